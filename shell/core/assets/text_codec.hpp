#pragma once
#include <string>
#include <string_view>

namespace corvane {

// "%" followed by two hexadecimal digits becomes that byte; any other "%" stays.
std::string percent_decode(std::string_view text);

// Reads bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_sanitize(std::string_view bytes);

}  // namespace corvane
