#include "tls_stream.hpp"

#include <cerrno>
#include <cstdint>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

namespace corvane::node {
namespace {

int descriptor_of(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int receive(BIO* bio, char* into, int length) {
  BIO_clear_retry_flags(bio);
  const auto received = ::recv(descriptor_of(bio), into, static_cast<std::size_t>(length), 0);
  if (received >= 0) return static_cast<int>(received);
  if (would_block(errno)) BIO_set_retry_read(bio);
  return -1;
}

// MSG_NOSIGNAL: a client that has gone makes the write fail, not the node end on SIGPIPE.
int send_all(BIO* bio, const char* from, int length) {
  BIO_clear_retry_flags(bio);
  const auto sent = ::send(descriptor_of(bio), from, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (would_block(errno)) BIO_set_retry_write(bio);
  return -1;
}

long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int created(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

struct MethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// Made once and never changed after: a table of the functions above.
const BIO_METHOD* socket_method() {
  static const std::unique_ptr<BIO_METHOD, MethodFree> method = [] {
    std::unique_ptr<BIO_METHOD, MethodFree> made(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane connection socket"));
    if (!made || BIO_meth_set_read(made.get(), receive) != 1 || BIO_meth_set_write(made.get(), send_all) != 1 ||
        BIO_meth_set_ctrl(made.get(), control) != 1 || BIO_meth_set_create(made.get(), created) != 1) {
      throw std::bad_alloc();
    }
    return made;
  }();
  return method.get();
}

// OpenSSL tells why a call failed only when nothing older waits in the thread's error queue, and
// a failed system call only through errno.
void clear_errors() {
  ERR_clear_error();
  errno = 0;
}

boost::system::error_code openssl_error() {
  const auto code = ERR_get_error();
  clear_errors();
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace

TlsStream::TlsStream(ConnectionSocket socket, SSL_CTX* context) : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  if (!ssl_) throw std::bad_alloc();
  BIO* bio = BIO_new(socket_method());
  if (bio == nullptr) throw std::bad_alloc();
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.socket().native_handle())));
  SSL_set_bio(ssl_.get(), bio, bio);
  // Read as much as the socket holds in one call, not a record's header and then its body; give
  // back the record buffers whenever they are empty; take a write's retry from a moved buffer.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_mode(ssl_.get(),
               SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl_.get());
}

TlsStream::Result TlsStream::step(const Step& step) {
  if (socket_.timed_out()) return {State::done, boost::beast::error::timeout, 0};
  switch (step.kind) {
    case Step::Kind::handshake: return handshake_step();
    case Step::Kind::shutdown: return shutdown_step();
    case Step::Kind::read: return read_step(step.read);
    case Step::Kind::write: return write_step(step.write_gathered ? boost::asio::buffer(step.gathered) : step.write);
  }
  return {};
}

TlsStream::Result TlsStream::handshake_step() {
  clear_errors();
  return result_of(SSL_do_handshake(ssl_.get()), 0);
}

// Our close alert, then the client's: until both have passed the connection has not ended
// cleanly, and a close with the client's data unread would reset it under the last answer.
TlsStream::Result TlsStream::shutdown_step() {
  clear_errors();
  int returned = SSL_shutdown(ssl_.get());
  if (returned == 0) returned = SSL_shutdown(ssl_.get());
  return result_of(returned, 0);
}

TlsStream::Result TlsStream::read_step(boost::asio::mutable_buffer into) {
  if (into.size() == 0) return {};
  clear_errors();
  std::size_t got = 0;
  const int returned = SSL_read_ex(ssl_.get(), into.data(), into.size(), &got);
  return result_of(returned, got);
}

TlsStream::Result TlsStream::write_step(boost::asio::const_buffer from) {
  if (from.size() == 0) return {};
  clear_errors();
  std::size_t written = 0;
  const int returned = SSL_write_ex(ssl_.get(), from.data(), from.size(), &written);
  return result_of(returned, written);
}

TlsStream::Result TlsStream::result_of(int returned, std::size_t bytes) {
  if (returned > 0) return {State::done, {}, bytes};
  const int saved_errno = errno;
  switch (SSL_get_error(ssl_.get(), returned)) {
    case SSL_ERROR_WANT_READ: return {State::want_read, {}, 0};
    case SSL_ERROR_WANT_WRITE: return {State::want_write, {}, 0};
    case SSL_ERROR_ZERO_RETURN: return {State::done, boost::asio::error::eof, 0};
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() != 0) return {State::done, openssl_error(), 0};
      return {State::done,
              saved_errno != 0 ? boost::system::error_code(saved_errno, boost::system::system_category())
                               : boost::asio::error::eof,
              0};
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        clear_errors();
        return {State::done, boost::asio::ssl::error::stream_truncated, 0};
      }
      return {State::done, openssl_error(), 0};
    default: return {State::done, openssl_error(), 0};
  }
}

}  // namespace corvane::node
