#pragma once
// Changes to the token file made by `corvane-node token add|list|revoke`. Every change keeps the
// other lines as they were (comments and plain tokens included), is checked by parsing the
// result, and replaces the file whole by rename with its owner, group and mode kept, so that a
// running node never reads half a file and the node's user can still read it. Changes are
// serialised by a lock on the file's directory.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "token_registry.hpp"

namespace corvane::node {

// 32 random bytes, base64url without padding: 43 characters.
inline constexpr std::size_t kNewTokenBytes = 32;

struct AddedToken {
  std::string token;  // shown once; only its digest is stored
  TokenEntry entry;
};

// Adds a new random token under `label` (a default label is made from the token's digest when
// none is given). The file is created, readable by its owner only, when it does not exist.
Result<AddedToken> add_token(const std::filesystem::path& file, const std::optional<std::string>& label,
                             std::chrono::system_clock::time_point now);

// The entries of the file, in file order.
Result<std::vector<TokenEntry>> list_tokens(const std::filesystem::path& file);

// Removes the hashed entry with this label; returns it.
Result<TokenEntry> revoke_token(const std::filesystem::path& file, const std::string& label);

// "YYYY-MM-DDTHH:MM:SSZ"
std::string utc_timestamp(std::chrono::system_clock::time_point when);

}  // namespace corvane::node
