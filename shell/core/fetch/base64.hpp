#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Standard Base64 with padding (RFC 4648, section 4); the encoder lives with the script
// hashes (core/script_hash.cpp), which were its first user.
std::string base64_encode(std::string_view bytes);
// Nothing when `text` is not canonical padded Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace corvane
