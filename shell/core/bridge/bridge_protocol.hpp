#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane {

// Largest message the page may post (request bodies travel inside it, Base64-encoded).
inline constexpr std::size_t kMaxBridgeMessageBytes = 64u * 1024u * 1024u;
// Deepest nesting of arrays and objects accepted in a message.
inline constexpr std::size_t kMaxBridgeMessageDepth = 32;
inline constexpr std::size_t kMaxCommandNameBytes = 128;

// One call from the page: {"id": <call id>, "cmd": "module|operation", "args": {...}}.
struct BridgeCall {
  std::uint64_t id = 0;
  std::string command;  // "module|operation", as the access policy names it
  std::string module;
  std::string operation;
  nlohmann::json arguments = nlohmann::json::object();
};

// Decodes a message posted by the page. Every field is untrusted: any fault gives an
// error text, never an exception.
Result<BridgeCall> decode_bridge_message(std::string_view text);

// Typed reads of call arguments; nothing when absent or of another type.
std::optional<std::string> string_argument(const nlohmann::json& arguments, std::string_view key);
std::optional<std::uint64_t> id_argument(const nlohmann::json& arguments, std::string_view key);

}  // namespace corvane
