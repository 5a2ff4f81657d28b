#pragma once
#include <openssl/x509_vfy.h>

#include <memory>
#include <string_view>

namespace corvane {

struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Parses a PEM bundle of root certificates once, so that every TLS handshake of the native
// fetch can share it instead of parsing a few hundred certificates again. Throws when the
// bundle holds no certificate.
X509StorePtr make_trust_store(std::string_view pem_bundle);

// For CURLOPT_SSL_CTX_FUNCTION with the store as CURLOPT_SSL_CTX_DATA: makes the
// connection verify against the shared store, and nothing else.
int use_trust_store(void* curl, void* ssl_ctx, void* store);

}  // namespace corvane
