#include "core/bridge/bridge_host.hpp"

#include <utility>

#include "core/bridge/app_commands.hpp"
#include "core/bridge/opener_command.hpp"
#include "core/bridge/window_commands.hpp"
#include "core/policy/policy_grants.hpp"

namespace corvane {

BridgeHost::BridgeHost(BridgeSetup setup, BridgePlatform platform)
    : policy_(setup.policy),
      identity_(setup.identity),
      window_config_(setup.window_config),
      page_origin_(std::move(setup.page_origin)),
      platform_(platform),
      fetch_(std::move(setup.fetch_options), platform.ui) {}

void BridgeHost::handle(std::string_view message, std::string_view page_url, ReplyPtr reply) {
  const auto call = decode_bridge_message(message);
  if (!call) return reply->reject(call.error());
  const std::string_view label = window_config_.label;
  const Caller caller{page_url, page_origin_, label, label};
  if (const auto allowed = policy_.check(call->command, caller); !allowed) return reply->reject(allowed.error());
  dispatch(*call, std::move(reply));
}

void BridgeHost::dispatch(const BridgeCall& call, ReplyPtr reply) {
  if (call.command == kInternalTransportCommand) return reply->resolve(nlohmann::json::array());  // nothing is queued
  if (call.module == "http") return fetch_.run(call.operation, call.arguments, std::move(reply));
  if (call.module == "opener" && call.operation == "open_url") {
    return run_open_url(call.arguments, platform_.opener, std::move(reply));
  }
  CommandResult result = unexpected(not_supported(call.command));
  if (call.module == "window") {
    result = run_window_command(call.operation, call.arguments, {platform_.window, window_config_.label, window_config_});
  } else if (call.module == "app") {
    result = run_app_command(call.operation, identity_);
  }
  if (!result) return reply->reject(result.error());
  // Answer before acting on "close": the page may be gone afterwards.
  reply->resolve(*result);
}

void BridgeHost::page_changed() { fetch_.page_changed(); }

}  // namespace corvane
