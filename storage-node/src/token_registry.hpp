#pragma once
// The accepted access tokens. Only their SHA-256 digests are held, and a presented token is
// compared against every digest in constant time, so neither memory nor timing gives one away.
//
// The token file holds one entry per line, in either of two forms:
//   a plain token:   the token itself (at least kMinTokenLength visible ASCII characters);
//   a hashed entry:  "sha256:<64 hex digits of the token's SHA-256> <label> <created>", as
//                    `corvane-node token add` writes it, so that the file never holds a token.
// Blank lines and lines starting with '#' are skipped; surrounding white space is trimmed.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sha256.hpp"

namespace corvane::node {

inline constexpr std::size_t kMinTokenLength = 21;
inline constexpr std::size_t kMaxLabelLength = 64;
inline constexpr std::string_view kHashedEntryPrefix = "sha256:";

using TokenDigest = Sha256Digest;

std::string to_hex(const TokenDigest& digest);

struct TokenIdentity {
  std::string digest_hex;  // names the token's own namespace; never the token itself
};

struct TokenEntry {
  TokenDigest digest{};
  std::string label;    // empty for a plain token
  std::string created;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"; empty for a plain token
  std::size_t line = 0;

  bool hashed() const { return !label.empty(); }
};

// Letters, digits and . _ @ + -, from 1 to kMaxLabelLength characters.
bool is_valid_label(std::string_view label);

// The line that stands for a hashed entry in the token file.
std::string hashed_entry_line(const TokenEntry& entry);

class TokenRegistry {
 public:
  // Fails, naming the line, on a plain token shorter than kMinTokenLength or holding characters
  // other than visible ASCII, on a malformed hashed entry, and on a label used twice. A file
  // without entries is a registry that accepts no token.
  static Result<TokenRegistry> from_text(std::string_view text);
  static Result<TokenRegistry> from_file(const std::filesystem::path& path);

  // The identity of an accepted token, or nothing.
  std::optional<TokenIdentity> authenticate(std::string_view presented) const;
  // Whether a token with this digest (as TokenIdentity::digest_hex gives it) is accepted.
  bool accepts_digest(std::string_view digest_hex) const;

  const std::vector<TokenEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  explicit TokenRegistry(std::vector<TokenEntry> entries) : entries_(std::move(entries)) {}
  std::vector<TokenEntry> entries_;
};

}  // namespace corvane::node
