/*
 * Takes each page message through decoding, the access policy and then one command group, turning
 * a failure on the way into a rejection. Commands that finish at once return a CommandResult,
 * which dispatch makes into the answer; http and opener calls take the reply with them and answer
 * it themselves. The fetch route comes in separately but passes the same policy and ends in the
 * same FetchCommands.
 */
#include "core/bridge/bridge_host.hpp"

#include <memory>
#include <string>
#include <utility>

#include "core/bridge/fetch_route.hpp"
#include "core/bridge/link_rule.hpp"
#include "core/bridge/window_commands.hpp"
#include "core/policy/policy_grants.hpp"

namespace corvane {
namespace {

// "app|<operation>": what the page may learn about the application.
CommandResult run_app_command(std::string_view operation, const AppIdentity& identity) {
  if (operation == "name") return nlohmann::json(identity.product_name);
  if (operation == "version") return nlohmann::json(identity.version);
  if (operation == "identifier") return nlohmann::json(identity.identifier);
  if (operation == "shell_version") return nlohmann::json(identity.version);
  if (operation == "bundle_type") return nlohmann::json(nullptr);  // not packaged
  return unexpected(not_supported("app|" + std::string(operation)));
}

// "opener|open_url": hands the URL to the platform's opener if the link rule admits it.
// Never runs a program of the page's choosing.
void run_open_url(const nlohmann::json& arguments, LinkOpener& opener, ReplyPtr reply) {
  const auto url = string_argument(arguments, "url");
  if (!url) return reply->reject("opener|open_url needs a url");
  // A "with" of null counts as absent; any other value is refused, whatever its type.
  const auto with = arguments.find("with");
  if (with != arguments.end() && !with->is_null()) return reply->reject("opening with a chosen program is not allowed");
  // The rule looks only at the start of the URL, so a NUL further on would pass it. It is refused
  // here because code that reads the URL as a C string would stop there and open a shorter address
  // than the one checked.
  if (!link_rule_admits(*url) || url->find('\0') != std::string::npos) {
    return reply->reject("Not allowed to open url " + *url);
  }
  // Shared: the opener's callback must be copyable.
  opener.open(*url, [reply = std::shared_ptr<Reply>(std::move(reply))](Result<void> launched) {
    if (launched) reply->resolve(nullptr);
    else reply->reject(launched.error());
  });
}

}  // namespace

BridgeHost::BridgeHost(BridgeSetup setup, BridgePlatform platform)
    : policy_(setup.policy),
      identity_(setup.identity),
      window_config_(setup.window_config),
      page_origin_(std::move(setup.page_origin)),
      platform_(platform),
      fetch_(std::move(setup.fetch_options), platform.ui) {}

Caller BridgeHost::caller_on(std::string_view page_url) const {
  const std::string_view label = window_config_.label;
  return Caller{page_url, page_origin_, label, label};
}

void BridgeHost::handle(std::string_view message, std::string_view page_url, ReplyPtr reply) {
  const auto call = decode_bridge_message(message);
  if (!call) return reply->reject(call.error());
  // Checked before dispatch, so a command the policy denies gets the policy's error even when no
  // module here would run it.
  if (const auto allowed = policy_.check(call->command, caller_on(page_url)); !allowed) {
    return reply->reject(allowed.error());
  }
  dispatch(*call, std::move(reply));
}

void BridgeHost::fetch_through_route(std::string_view encoded_call, std::string body, std::string_view page_url,
                                     WholeFetchCallback done) {
  // The command name is fixed here, not read from the call, so a denied page is turned away before
  // its call is decoded.
  if (const auto allowed = policy_.check("http|fetch", caller_on(page_url)); !allowed) {
    return done(unexpected(allowed.error()));
  }
  auto request = decode_fetch_route_call(encoded_call, std::move(body));
  if (!request) return done(unexpected(request.error()));
  fetch_.fetch_whole(std::move(*request), std::move(done));
}

void BridgeHost::dispatch(const BridgeCall& call, ReplyPtr reply) {
  if (call.command == kInternalTransportCommand) return reply->resolve(nlohmann::json::array());  // nothing is queued
  if (call.module == "http") return fetch_.run(call.operation, call.arguments, std::move(reply));
  if (call.module == "opener" && call.operation == "open_url") {
    return run_open_url(call.arguments, platform_.opener, std::move(reply));
  }
  // Starts out as the refusal, which stands for an unknown module and also for an opener operation
  // other than open_url.
  CommandResult result = unexpected(not_supported(call.command));
  if (call.module == "window") {
    result =
        run_window_command(call.operation, call.arguments, {platform_.window, window_config_.label, window_config_});
  } else if (call.module == "app") {
    result = run_app_command(call.operation, identity_);
  } else if (call.module == "event") {
    result = run_event_command(call.operation, call.arguments, page_reports_);
  }
  if (!result) return reply->reject(result.error());
  // Answer before acting on "close": the page may be gone afterwards.
  reply->resolve(*result);
}

void BridgeHost::page_changed() {
  fetch_.page_changed();
  // Back to the defaults: page_has_unstored_changes() is false until the new document reports
  // otherwise.
  page_reports_ = {};
}

}  // namespace corvane
