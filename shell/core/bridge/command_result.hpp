#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace corvane::gtk {

// The answer of one bridge command run at once: a value, or an error text.
struct CommandOutcome {
  nlohmann::json value;
  std::string error;

  static CommandOutcome ok(nlohmann::json v = nullptr) { return {std::move(v), {}}; }
  static CommandOutcome fail(std::string text) { return {nullptr, std::move(text)}; }
};

inline std::string not_supported(std::string_view command) {
  return "Command " + std::string(command) + " is not supported by this shell";
}

}  // namespace corvane::gtk
