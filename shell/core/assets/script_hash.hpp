#pragma once
#include <string>
#include <string_view>

namespace corvane {

// "'sha256-" + Base64(SHA-256(script with CRLF pairs turned into LF)) + "'": 53 characters.
std::string script_hash(std::string_view script);

std::string base64_encode(std::string_view bytes);

}  // namespace corvane
