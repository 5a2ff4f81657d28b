#pragma once
// The token registry a running node answers with, replaced whole when the token file is read
// again. A request works on the registry it took at its start; a replacement never changes a
// registry in use.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "token_registry.hpp"

namespace corvane::node {

class LiveTokens {
 public:
  explicit LiveTokens(TokenRegistry initial) : current_(std::make_shared<const TokenRegistry>(std::move(initial))) {}

  std::shared_ptr<const TokenRegistry> current() const;

  // Puts `next` in force; returns the digests (as TokenIdentity::digest_hex) of the tokens that
  // were accepted before and are not any more.
  std::vector<std::string> replace(TokenRegistry next);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const TokenRegistry> current_;
};

}  // namespace corvane::node
