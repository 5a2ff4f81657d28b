#pragma once
#include <string>
#include <string_view>

#include "core/bridge/bridge_protocol.hpp"
#include "core/bridge/event_commands.hpp"
#include "core/bridge/fetch_commands.hpp"
#include "core/bridge/link_opener.hpp"
#include "core/bridge/reply.hpp"
#include "core/bridge/ui_thread.hpp"
#include "core/bridge/window_control.hpp"
#include "core/fetch/native_http_client.hpp"
#include "core/policy/policy.hpp"
#include "core/settings/identity.hpp"

namespace corvane {

// What the host answers from and checks against; it outlives the host.
struct BridgeSetup {
  const AccessPolicy& policy;
  const AppIdentity& identity;
  const MainWindowConfig& window_config;  // the label callers run under, and what the window allows
  std::string page_origin;                // "<scheme>://localhost"
  NativeHttpClient::Options fetch_options;
};

// What the web engine's side lends the host; it outlives the host.
struct BridgePlatform {
  WindowControl& window;
  UiThread& ui;
  LinkOpener& opener;
};

// The native end of __HOST__ for one window, whatever the web engine: decodes a call,
// checks the caller against the access policy (the page must be on the page origin, the
// window the one the grant names), and routes it to the app, window, fetch, opener or event
// commands (the page's reports of itself). Every call is answered exactly once through its
// reply. UI thread only.
class BridgeHost {
 public:
  BridgeHost(BridgeSetup setup, BridgePlatform platform);
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  // One message the page posted while the view showed `page_url`.
  void handle(std::string_view message, std::string_view page_url, ReplyPtr reply);
  // A call of the private scheme's fetch route (see fetch_route.hpp) made while the view
  // showed `page_url`: checked like "http|fetch", then answered whole through `done`.
  void fetch_through_route(std::string_view encoded_call, std::string body, std::string_view page_url,
                           WholeFetchCallback done);
  // A new document: whatever the old one was fetching is of no use to anyone, and what it told
  // of itself no longer holds.
  void page_changed();
  // Whether the page said that changes of its wait to be stored (and has not said otherwise since).
  bool page_has_unstored_changes() const { return page_reports_.unstored_changes; }

 private:
  // Whoever calls from the page at `page_url`, in this host's window.
  Caller caller_on(std::string_view page_url) const;
  void dispatch(const BridgeCall& call, ReplyPtr reply);

  const AccessPolicy& policy_;
  const AppIdentity& identity_;
  const MainWindowConfig& window_config_;
  const std::string page_origin_;
  BridgePlatform platform_;
  FetchCommands fetch_;
  PageReports page_reports_;
};

}  // namespace corvane
