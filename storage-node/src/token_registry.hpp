#pragma once
// The accepted access tokens. Only their SHA-256 digests are held, and a presented token is
// compared against every digest in constant time, so neither memory nor timing gives one away.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.hpp"

namespace corvane::node {

inline constexpr std::size_t min_token_length = 21;

using TokenDigest = std::array<unsigned char, 32>;

TokenDigest sha256(std::string_view text);

struct TokenIdentity {
    std::string digest_hex;  // names the token's own namespace; never the token itself
};

class TokenRegistry {
public:
    // One token per line; blank lines and lines starting with '#' are skipped, surrounding white
    // space is trimmed. Fails on a token shorter than min_token_length, on a token holding
    // characters other than visible ASCII, and on a file without tokens.
    static Outcome<TokenRegistry> from_text(std::string_view text);
    static Outcome<TokenRegistry> from_file(const std::filesystem::path& path);

    // The identity of an accepted token, or nothing.
    std::optional<TokenIdentity> authenticate(std::string_view presented) const;

    std::size_t size() const { return digests_.size(); }

private:
    explicit TokenRegistry(std::vector<TokenDigest> digests) : digests_(std::move(digests)) {}
    std::vector<TokenDigest> digests_;
};

}  // namespace corvane::node
