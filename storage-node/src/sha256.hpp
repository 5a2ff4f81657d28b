#pragma once
// SHA-256 of a text, for entity tags and token digests.

#include <array>
#include <string_view>

namespace corvane::node {

using Sha256Digest = std::array<unsigned char, 32>;

// Throws std::runtime_error when the crypto library has no SHA-256.
Sha256Digest sha256(std::string_view text);

}  // namespace corvane::node
