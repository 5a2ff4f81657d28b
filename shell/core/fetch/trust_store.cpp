/*
 * Reads a PEM bundle certificate by certificate into an OpenSSL store, then hands that store to
 * the SSL context of a connection; OpenSSL's reference counts keep it alive while either side uses
 * it.
 */
#include "core/fetch/trust_store.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace corvane {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

X509StorePtr make_trust_store(std::string_view pem_bundle) {
  X509StorePtr store(X509_STORE_new());
  // The BIO reads the caller's bytes in place, so `pem_bundle` must stay valid until the loop
  // ends.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem_bundle.data(), static_cast<int>(pem_bundle.size())));
  if (!store || !bio) throw std::runtime_error("cannot set up the trust store");
  int added = 0;
  while (true) {
    std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    // The store takes its own reference, so the local one can be freed on each turn.
    if (X509_STORE_add_cert(store.get(), certificate.get()) == 1) ++added;
  }
  ERR_clear_error();  // the end of the bundle reads as an error
  if (added == 0) throw std::runtime_error("the trusted root list holds no certificate");
  return store;
}

int use_trust_store(void* /*curl*/, void* ssl_ctx, void* store) {
  // SSL_CTX_set1_cert_store takes its own reference and drops the context's default store.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  // Any other value would make libcurl abort the connection.
  return CURLE_OK;
}

}  // namespace corvane
