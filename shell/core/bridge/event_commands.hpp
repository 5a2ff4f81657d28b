#pragma once
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/bridge/command_result.hpp"

namespace corvane {

// What the page has told the shell of itself through "event|emit".
struct PageReports {
  // Changes of the page wait to be stored on the storage nodes: a close of the window asks first,
  // also when the page is too busy to ask itself.
  bool unstored_changes = false;
};

// Runs "event|<operation>". Only "emit" is supported: {"event": <name>, "payload": <any>}. The
// shell hears one event, "unstored-changes" with {"waiting": <boolean>}; an event of any other
// name is taken and heard by no one.
CommandResult run_event_command(std::string_view operation, const nlohmann::json& arguments, PageReports& reports);

}  // namespace corvane
