/*
 * Drives an OpenSSL client by hand over a raw socket. Each operation tries its SSL call first;
 * when OpenSSL wants the socket readable or writable, the shared wait polls for that up to a
 * deadline and the call is tried again. The two reading loops build on one single-read step and
 * append to the caller's string. The handshake has to come first, because it is what puts the
 * connection in the client role.
 */
#include "tls_connection.hpp"

#include <stdexcept>

#include <csignal>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace corvane::node::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Gives poll its timeout. A deadline already past becomes 0, a mere check, because poll takes a
// negative timeout as waiting without end.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the node has closed the
// connection already, as it does with one refused at a cap; the test process must see EPIPE instead.
void ignore_broken_pipes() {
  // The static's initialiser runs once per process, even with several threads; later calls just
  // read the result.
  static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  if (!ignored) throw std::runtime_error("cannot ignore SIGPIPE");
}

}  // namespace

TlsConnection::TlsConnection(int port, const std::filesystem::path& ca_file, const std::string& source_address)
    : socket_(port, source_address), context_(SSL_CTX_new(TLS_client_method())) {
  ignore_broken_pipes();
  if (!context_) throw std::runtime_error("SSL_CTX_new failed");
  if (SSL_CTX_load_verify_locations(context_.get(), ca_file.c_str(), nullptr) != 1) {
    throw std::runtime_error("cannot load " + ca_file.string());
  }
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
  ssl_.reset(SSL_new(context_.get()));
  // The name is set twice for two purposes: once to be sent to the server in the handshake, once
  // to be compared with the certificate. The descriptor stays owned by socket_; ssl_ merely uses
  // it.
  if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.fd()) != 1 || SSL_set_tlsext_host_name(ssl_.get(), "localhost") != 1 ||
      SSL_set1_host(ssl_.get(), "localhost") != 1) {
    throw std::runtime_error("cannot set up the TLS connection");
  }
  // From here on SSL calls return at once with WANT_READ or WANT_WRITE instead of blocking,
  // without which no deadline could be kept.
  fcntl(socket_.fd(), F_SETFL, fcntl(socket_.fd(), F_GETFL) | O_NONBLOCK);
}

// True when the operation that returned ssl_result may be tried again now.
bool TlsConnection::wait_until_ready(int ssl_result, Clock::time_point deadline) {
  // A read can want POLLOUT and a write POLLIN, since TLS has messages of its own, so the
  // direction comes from OpenSSL and not from the caller.
  short events = 0;
  switch (SSL_get_error(ssl_.get(), ssl_result)) {
    case SSL_ERROR_WANT_READ: events = POLLIN; break;
    case SSL_ERROR_WANT_WRITE: events = POLLOUT; break;
    default: return false;
  }
  pollfd waiting{socket_.fd(), events, 0};
  return poll(&waiting, 1, milliseconds_left(deadline)) > 0;
}

bool TlsConnection::handshake(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const int result = SSL_connect(ssl_.get());
    if (result == 1) return true;
    if (!wait_until_ready(result, deadline)) return false;
  }
}

void TlsConnection::send(const std::string& bytes) {
  const auto deadline = Clock::now() + guard;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    std::size_t written = 0;
    // After a WANT result OpenSSL expects the same bytes again; sent moves on success alone, so
    // the retry passes them unchanged.
    const int result = SSL_write_ex(ssl_.get(), bytes.data() + sent, bytes.size() - sent, &written);
    if (result == 1) {
      sent += written;
    } else if (!wait_until_ready(result, deadline)) {
      throw std::runtime_error("TLS send failed");
    }
  }
}

void TlsConnection::send_records_together(const std::vector<std::string>& pieces) {
  const auto cork = [this](int on) {
    if (setsockopt(socket_.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0)
      throw std::runtime_error("TCP_CORK failed");
  };
  // While corked, the kernel holds back partial segments; taking the cork out flushes them. An
  // empty piece adds no record, as send then has nothing to loop over.
  cork(1);
  for (const auto& piece : pieces) send(piece);
  cork(0);
}

void TlsConnection::request_key_update() {
  // This schedules the update; the message itself goes out with the next read or write.
  if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) != 1) throw std::runtime_error("SSL_key_update failed");
}

TlsConnection::ReadResult TlsConnection::read_some(std::string& received, Clock::time_point deadline) {
  for (;;) {
    char buffer[4096];
    std::size_t read = 0;
    const int result = SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &read);
    if (result == 1) {
      received.append(buffer, read);
      return ReadResult::data;
    }
    const int error = SSL_get_error(ssl_.get(), result);
    // An orderly close, a cut connection and a protocol error all count as closed.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return ReadResult::closed;
    if (!wait_until_ready(result, deadline)) return ReadResult::timed_out;
  }
}

bool TlsConnection::read_until(const std::string& needle, std::string& received, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The search comes before the first read, so bytes left in received by an earlier call can
  // satisfy it without waiting.
  while (received.find(needle) == std::string::npos) {
    if (read_some(received, deadline) != ReadResult::data) return false;
  }
  return true;
}

bool TlsConnection::read_until_closed(std::string& received, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    switch (read_some(received, deadline)) {
      case ReadResult::data: break;
      case ReadResult::closed: return true;
      case ReadResult::timed_out: return false;
    }
  }
}

std::string health_request(bool keep_alive) {
  return std::string("GET /healthz HTTP/1.1\r\nHost: localhost\r\n") + (keep_alive ? "" : "Connection: close\r\n") +
         "\r\n";
}

bool health_answered(int port, const std::filesystem::path& ca_file, const std::string& source_address) {
  TlsConnection connection(port, ca_file, source_address);
  if (!connection.handshake()) return false;
  connection.send(health_request());
  std::string received;
  // The result is not needed: the request asks for the connection to be closed, and the text
  // received decides.
  connection.read_until_closed(received);
  return received.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && received.find(R"({"status":"ok"})") != std::string::npos;
}

}  // namespace corvane::node::testing
