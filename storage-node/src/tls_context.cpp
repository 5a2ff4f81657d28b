/*
 * Builds the server's TLS settings: protocol versions, certificate chain, private key and the ALPN
 * choice made during each handshake. The key is checked against the certificate here, so a
 * mismatch shows up when the context is made, not when clients connect.
 */
#include "tls_context.hpp"

#include <cstring>

#include <openssl/ssl.h>

namespace corvane::node {
namespace {

// The node speaks HTTP/1.1 only; a client that offers something else alone gets no ALPN answer.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                  unsigned int offered_length, void*) {
  // The ALPN wire format puts a length byte before each name; "http/1.1" has 8 characters.
  static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // OpenSSL also sets chosen when nothing matches, so it is passed on only after a real match.
  // NOACK lets the handshake continue without ALPN.
  if (SSL_select_next_proto(&chosen, out_length, http11, sizeof http11, offered, offered_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

boost::asio::ssl::context make_tls_context(const std::filesystem::path& certificate_chain,
                                           const std::filesystem::path& private_key) {
  namespace ssl = boost::asio::ssl;
  ssl::context tls(ssl::context::tls_server);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  tls.use_certificate_chain_file(certificate_chain.string());
  tls.use_private_key_file(private_key.string(), ssl::context::pem);
  if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
    throw boost::system::system_error(boost::asio::error::invalid_argument,
                                      "the TLS key does not belong to the certificate");
  }
  SSL_CTX_set_alpn_select_cb(tls.native_handle(), select_http11, nullptr);
  return tls;
}

}  // namespace corvane::node
