/*
 * Turns text posted by the page into a checked call, and reads typed arguments out of it for the
 * commands. Decoding goes from cheap to costly: size, nesting and NUL bytes are tested on the raw
 * text before the JSON parser builds anything. The fields are then checked one by one, and the
 * first fault ends the work with an error text.
 */
#include "core/bridge/bridge_protocol.hpp"

#include <algorithm>
#include <limits>

namespace corvane {
namespace {

using nlohmann::json;

// Largest integer a page number holds exactly (2^53 - 1).
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// Nesting depth of arrays and objects, counted outside strings; stops early past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  // A scan without parsing: {"a":[1]} gives 2, and brackets inside a string count for nothing. A
  // closing bracket without an opening one is ignored, since depth is unsigned and would wrap
  // below zero; the parser rejects such text later.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and expose its brackets to the count.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
    // One level past the limit is enough for the caller to refuse, so the result may be less than
    // the true depth.
    if (deepest > limit) break;
  }
  return deepest;
}

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool is_valid_part(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), is_name_char);
}

}  // namespace

Result<BridgeCall> decode_bridge_message(std::string_view text) {
  if (text.size() > kMaxBridgeMessageBytes) return unexpected("bridge message too large");
  if (nesting_depth(text, kMaxBridgeMessageDepth) > kMaxBridgeMessageDepth) {
    return unexpected("bridge message nested too deeply");
  }
  // A raw NUL never belongs in JSON text; the parser would take it for the end.
  if (text.find('\0') != std::string_view::npos) return unexpected("bridge message is not valid JSON");
  // The false turns exceptions off; a syntax error then yields a discarded value, tested next.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return unexpected("bridge message is not valid JSON");
  if (!doc.is_object()) return unexpected("bridge message must be an object");

  BridgeCall call;
  const auto id = doc.find("id");
  // Only a non-negative integer passes: -1, 1.0 and "1" are all refused. Above 2^53 - 1 the page
  // could not hold the id exactly, and an answer might be matched to the wrong call.
  if (id == doc.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > kMaxSafeInteger) {
    return unexpected("bridge message needs a call id");
  }
  call.id = id->get<std::uint64_t>();

  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return unexpected("bridge message needs a command name");
  call.command = cmd->get<std::string>();
  // Splits at the first bar: "http|fetch" has it at 4, giving "http" and "fetch". A second bar
  // lands in the operation, where it is no name character, so the name is refused. The npos test
  // must come before the substr calls.
  const auto bar = call.command.find('|');
  if (call.command.size() > kMaxCommandNameBytes || bar == std::string::npos ||
      !is_valid_part(std::string_view(call.command).substr(0, bar)) ||
      !is_valid_part(std::string_view(call.command).substr(bar + 1))) {
    return unexpected("invalid command name");
  }
  call.module = call.command.substr(0, bar);
  call.operation = call.command.substr(bar + 1);

  const auto args = doc.find("args");
  // Missing or null arguments leave the default empty object, so commands can look up keys without
  // a test.
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return unexpected("command arguments must be an object");
    call.arguments = std::move(*args);
  }
  return call;
}

std::optional<std::string> string_argument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> id_argument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  // Same bound as for call ids: a larger number may already have been rounded on the page.
  if (value > kMaxSafeInteger) return std::nullopt;
  return value;
}

}  // namespace corvane
