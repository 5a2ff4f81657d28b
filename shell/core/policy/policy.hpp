#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/settings/settings.hpp"
#include "core/url_pattern/url_pattern.hpp"

namespace corvane {

// Who is making a bridge call, as the native side knows it.
struct Caller {
  std::string_view page_url;     // the calling web view's current URI
  std::string_view page_origin;  // the configured page origin, "<scheme>://localhost"
  std::string_view window_label;
  std::string_view webview_label;
};

// The URLs the native HTTP module may reach: a URL is allowed when no deny pattern and
// at least one allow pattern matches it.
struct HttpScope {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;
};

// One grant of an operation: to local pages only, in windows (or web views) whose label
// matches one of the glob patterns, with an optional HTTP scope.
struct GrantEntry {
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::size_t> scope_id;
};

// The access policy, fixed at build time: one grant for the main window's local pages
// and the HTTP scopes built from the settings. Nothing is denied outright: what is not
// granted is refused.
class AccessPolicy {
 public:
  // Compiles the HTTP allow-list; throws UrlPatternError if a pattern is invalid.
  static AccessPolicy for_main_window(const BuildSettings& settings);

  // Decides whether `caller` may run `command` ("module|operation"); refused with
  // "Command <name> not allowed by ACL".
  Result<void> check(std::string_view command, const Caller& caller) const;

  // The scope check of "http|fetch", for the first URL and for every redirect hop.
  bool http_url_allowed(std::string_view url) const;

 private:
  // The scope check on a URL under the given scopes: refused when any deny pattern
  // matches, else allowed when any allow pattern matches. Unknown ids add nothing.
  bool scopes_allow_url(const std::vector<std::size_t>& scope_ids, std::string_view url) const;

  using Table = std::map<std::string, std::vector<GrantEntry>, std::less<>>;
  Table granted_;
  std::map<std::size_t, HttpScope> scopes_;
};

// True when `page_url` is a page served under `page_origin`: the origin followed by
// nothing, "/", "?" or "#". "corvane://localhost.evil/" and "corvane://localhost@x/"
// are not local.
bool is_local_page(std::string_view page_url, std::string_view page_origin);

// Glob match of a window or web view label: "*" any run, "?" any one character.
bool label_matches(std::string_view pattern, std::string_view label);

// The text a refused call rejects with.
std::string acl_rejection(std::string_view command);

}  // namespace corvane
