/*
 * Swaps the shared registry under a lock and finds which tokens the swap withdrew.
 */
#include "live_tokens.hpp"

#include <algorithm>

namespace corvane::node {

std::shared_ptr<const TokenRegistry> LiveTokens::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::string> LiveTokens::replace(TokenRegistry next) {
  auto replacement = std::make_shared<const TokenRegistry>(std::move(next));
  std::shared_ptr<const TokenRegistry> previous;
  {
    // Held for the pointer swap only; the comparison below works on `previous`, which stays alive
    // through its own reference.
    std::lock_guard lock(mutex_);
    previous = std::exchange(current_, replacement);
  }
  std::vector<std::string> withdrawn;
  for (const auto& entry : previous->entries()) {
    auto digest = to_hex(entry.digest);
    // A digest listed twice in the old registry is reported once.
    if (!replacement->accepts_digest(digest) &&
        std::find(withdrawn.begin(), withdrawn.end(), digest) == withdrawn.end()) {
      withdrawn.push_back(std::move(digest));
    }
  }
  return withdrawn;
}

}  // namespace corvane::node
