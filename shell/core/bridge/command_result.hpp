#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane {

// The answer of one bridge command run at once: a value, or an error text.
using CommandResult = Result<nlohmann::json>;

inline std::string not_supported(std::string_view command) {
  return "Command " + std::string(command) + " is not supported by this shell";
}

}  // namespace corvane
