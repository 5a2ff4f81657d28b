#pragma once
// A TLS connection made by hand over a RawConnection (OpenSSL, non-blocking, every wait with a
// limit), for clients that no HTTP library lets a test be: one that completes the handshake and
// then says nothing, or stops half-way through a request header. It verifies the node's
// certificate against the test CA and the name "localhost".

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "raw_socket.hpp"

namespace corvane::node::testing {

struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class TlsConnection {
 public:
  static constexpr std::chrono::milliseconds guard{20'000};  // only against a hang

  TlsConnection(int port, const std::filesystem::path& ca_file, const std::string& source_address = {});

  // False when the node ended the connection (or the limit passed) before the handshake was done.
  bool handshake(std::chrono::milliseconds limit = guard);
  void send(const std::string& bytes);
  // Each piece a TLS record of its own, the records held back and sent in one segment, so that
  // they reach the node together.
  void send_records_together(const std::vector<std::string>& pieces);
  // Asks the node for new traffic keys (TLS 1.3): reading what follows makes the node write.
  void request_key_update();
  // Reads until `received` holds `needle`; false when the connection ended or the limit passed first.
  bool read_until(const std::string& needle, std::string& received, std::chrono::milliseconds limit = guard);
  // Reads until the node ends the connection; false when it is still open at the limit.
  bool read_until_closed(std::string& received, std::chrono::milliseconds limit = guard);

 private:
  enum class ReadResult { data, closed, timed_out };
  ReadResult read_some(std::string& received, std::chrono::steady_clock::time_point deadline);
  bool wait_until_ready(int ssl_result, std::chrono::steady_clock::time_point deadline);

  RawConnection socket_;
  std::unique_ptr<SSL_CTX, SslContextFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// "GET /healthz" with the connection closed after the answer; `keep_alive` leaves it open.
std::string health_request(bool keep_alive = false);

// Whether a client from `source_address` gets the health answer over a fresh TLS connection.
bool health_answered(int port, const std::filesystem::path& ca_file, const std::string& source_address = {});

}  // namespace corvane::node::testing
