#pragma once
#include <string_view>

namespace corvane {

inline constexpr int kFatalExitStatus = 101;

// Prints one line on standard error and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace corvane
