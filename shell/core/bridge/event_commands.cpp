/*
 * Answers the page's event calls. The operation and the form of the name are checked first; then
 * "unstored-changes" updates the PageReports that the caller owns, while other well-formed names
 * get null and change nothing.
 */
#include "core/bridge/event_commands.hpp"

#include <algorithm>
#include <string>

#include "core/bridge/bridge_protocol.hpp"

namespace corvane {
namespace {

using nlohmann::json;

constexpr std::string_view kUnstoredChangesEvent = "unstored-changes";

// The names an event may have: letters, digits and "-/:_", as page frameworks use them.
bool is_event_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test. The limit counts
  // bytes.
  return !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

CommandResult take_unstored_changes(const json& arguments, PageReports& reports) {
  const auto payload = arguments.find("payload");
  if (payload == arguments.end() || !payload->is_object()) {
    return unexpected("unstored-changes needs a payload {waiting: <boolean>}");
  }
  const auto waiting = payload->find("waiting");
  if (waiting == payload->end() || !waiting->is_boolean()) {
    return unexpected("unstored-changes needs a payload {waiting: <boolean>}");
  }
  // Reached only after both checks, so a malformed payload leaves the earlier report standing. A
  // number does not pass for a boolean: {"waiting": 1} is an error.
  reports.unstored_changes = waiting->get<bool>();
  return json(nullptr);
}

}  // namespace

CommandResult run_event_command(std::string_view operation, const json& arguments, PageReports& reports) {
  if (operation != "emit") return unexpected(not_supported("event|" + std::string(operation)));
  const auto name = string_argument(arguments, "event");
  if (!name) return unexpected("event|emit needs an event name");
  if (!is_event_name(*name)) {
    return unexpected("an event name holds 1 to 256 letters, digits, '-', '/', ':' or '_'");
  }
  if (*name == kUnstoredChangesEvent) return take_unstored_changes(arguments, reports);
  return json(nullptr);
}

}  // namespace corvane
