#pragma once
// TLS on a connection's socket, with OpenSSL reading and writing the socket's descriptor itself.
// A TLS layer that keeps OpenSSL apart from the socket (through a pair of memory buffers) copies
// every record twice more and holds about 70 KiB of buffers per connection, idle or not; here a
// record goes from the socket into OpenSSL's own buffer, and an idle connection's buffers are
// given back (an idle change stream holds little more than its TLS session).
//
// The stream reads and writes as asio's streams do (Beast's HTTP reads and writes run over it),
// writes without waiting for a change stream's other threads (`write_some`), and waits on the
// socket only when OpenSSL asks for it, within the socket's deadline (timed_socket.hpp).

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "connection_executor.hpp"
#include "timed_socket.hpp"

namespace corvane::node {

class TlsStream {
 public:
  using executor_type = ConnectionExecutor;
  using next_layer_type = TimedSocket;

  // Throws std::bad_alloc when OpenSSL cannot make the connection's state.
  TlsStream(ConnectionSocket socket, SSL_CTX* context);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() const { return socket_.get_executor(); }
  TimedSocket& next_layer() { return socket_; }

  // The server's side of the handshake.
  template <typename Token>
  auto async_handshake(Token&& token) {
    return run<void(boost::system::error_code)>(Step{Step::Kind::handshake, {}}, std::forward<Token>(token));
  }

  // Sends the close alert and waits for the client's (within the deadline).
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return run<void(boost::system::error_code)>(Step{Step::Kind::shutdown, {}}, std::forward<Token>(token));
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto first = boost::asio::buffer_sequence_begin(buffers);
    const auto into = first == boost::asio::buffer_sequence_end(buffers) ? boost::asio::mutable_buffer()
                                                                         : boost::asio::mutable_buffer(*first);
    return run<void(boost::system::error_code, std::size_t)>(Step{Step::Kind::read, into}, std::forward<Token>(token));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return run<void(boost::system::error_code, std::size_t)>(write_of(buffers), std::forward<Token>(token));
  }

  // Writes what the socket takes now; would_block when it cannot take a whole record.
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
    const auto result = step(write_of(buffers));
    error = result.state == State::done ? result.error : boost::asio::error::would_block;
    return result.bytes;
  }

  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code error;
    const auto written = write_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return written;
  }

 private:
  enum class State { done, want_read, want_write };
  struct Result {
    State state = State::done;
    boost::system::error_code error;
    std::size_t bytes = 0;
  };
  struct Step {
    enum class Kind { handshake, shutdown, read, write };
    Kind kind;
    boost::asio::mutable_buffer read;
    boost::asio::const_buffer write{};
    std::string gathered{};       // small pieces of a write, put together for one record
    bool write_gathered = false;  // then `write` is `gathered`, wherever the step has moved to
  };

  template <typename ConstBuffers>
  static Step write_of(const ConstBuffers& buffers) {
    Step write{Step::Kind::write, {}};
    write.write = gathered(buffers, write.gathered);
    write.write_gathered = !write.gathered.empty();
    return write;
  }

  // One record from several small pieces rather than one record per piece: the first buffer
  // alone when it fills a record or nothing follows it, else up to a record's worth copied.
  template <typename ConstBuffers>
  static boost::asio::const_buffer gathered(const ConstBuffers& buffers, std::string& gather) {
    auto piece = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    if (piece == end) return {};
    const boost::asio::const_buffer first(*piece);
    if (first.size() >= kRecordBytes || std::next(piece) == end) return first;
    for (; piece != end && gather.size() < kRecordBytes; ++piece) {
      const boost::asio::const_buffer next(*piece);
      const auto take = std::min(next.size(), kRecordBytes - gather.size());
      gather.append(static_cast<const char*>(next.data()), take);
    }
    return boost::asio::buffer(gather);
  }

  Result step(const Step& step);
  Result handshake_step();
  Result shutdown_step();
  Result read_step(boost::asio::mutable_buffer into);
  Result write_step(boost::asio::const_buffer from);
  Result result_of(int returned, std::size_t bytes);

  // Runs the step until OpenSSL has done it, waiting on the socket when OpenSSL asks. A step
  // done without a wait completes through the executor, never inside the call that began it.
  template <typename Signature, typename Token>
  auto run(Step step, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(Operation<Signature>{*this, std::move(step)}, token,
                                                        socket_.get_executor());
  }

  template <typename Signature>
  struct Operation {
    TlsStream& stream;
    Step step;
    bool began = false;
    bool finished = false;
    Result result{};

    template <typename Self>
    void operator()(Self& self, const boost::system::error_code& wait_error = {}) {
      if (finished) return complete(self);
      if (wait_error) {
        result = {State::done, stream.socket_.wait_failure(wait_error), 0};
        return complete(self);
      }
      const bool first_turn = !began;
      began = true;
      result = stream.step(step);
      switch (result.state) {
        case State::done:
          if (!first_turn) return complete(self);
          finished = true;
          boost::asio::post(std::move(self));
          return;
        case State::want_read: stream.socket_.async_wait(boost::asio::socket_base::wait_read, std::move(self)); return;
        case State::want_write:
          stream.socket_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
          return;
      }
    }

    template <typename Self>
    void complete(Self& self) {
      if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>) {
        self.complete(result.error);
      } else {
        self.complete(result.error, result.bytes);
      }
    }
  };

  static constexpr std::size_t kRecordBytes = 16 * 1024;

  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // The socket outlives OpenSSL's state, which holds its descriptor.
  TimedSocket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace corvane::node
