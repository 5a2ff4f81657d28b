#include "sha256.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace corvane::node {
namespace {

struct DigestReleaser {
  void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
};

// Fetched once: handing EVP_sha256() to each digest makes the library look its implementation up
// again every time, which costs more than hashing a token and a fifth of hashing a 2 KiB body.
const EVP_MD* sha256_implementation() {
  static const std::unique_ptr<EVP_MD, DigestReleaser> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!fetched) throw std::runtime_error("SHA-256 is not available");
  return fetched.get();
}

}  // namespace

Sha256Digest sha256(std::string_view text) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, sha256_implementation(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

}  // namespace corvane::node
