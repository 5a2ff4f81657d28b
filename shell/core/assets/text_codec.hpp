#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// "%" followed by two hexadecimal digits becomes that byte; any other "%" stays.
std::string percent_decode(std::string_view text);

// Reads bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_sanitize(std::string_view bytes);

// How many leading bytes of `bytes` are whole UTF-8 characters, when what follows them is the
// valid start of one that `bytes` cut off (or nothing); nothing when `bytes` are not UTF-8.
std::optional<std::size_t> utf8_whole_characters(std::string_view bytes);

}  // namespace corvane
