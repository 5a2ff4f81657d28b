#pragma once
// One open change stream once its head and opening comment are out: it sends an announcement
// (the record's new version, then "data: UPDATE") after each change of its record and a
// keep-alive comment when nothing was sent for the keep-alive interval, until the client hangs up
// or sends anything, or the node stops.
//
// A change costs the stream one write and nothing else: the thread that announces the change
// writes to the connection itself, under the stream's own lock, with no post to the connection's
// executor, no allocation and no copy (the announcement is encoded once for all the record's
// streams, the other pieces once here).
// The write does not wait: the connection's socket is in non-blocking mode from the opening on, and
// a client whose socket cannot take a piece at once has left hundreds of kilobytes of them unread,
// so its stream ends. No timer is touched per change either: the keep-alive timer, when it fires,
// looks at the time of the last write. The client's side is watched for readiness only, with no
// buffer and no TLS read: whatever arrives (a close, an alert, a byte) ends the stream.
//
// Until the stream has started, and once it has ended, the connection belongs to its executor
// alone and a change writes nothing.

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include <sys/socket.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "change_hub.hpp"
#include "connection_executor.hpp"

namespace corvane::node {

inline constexpr StreamPiece kStreamOpening{"d\r\n: listening\n\n\r\n", ": listening\n\n"};
inline constexpr StreamPiece kStreamKeepalive{"e\r\n: keep-alive\n\n\r\n", ": keep-alive\n\n"};
inline constexpr StreamPiece kStreamEnd{"0\r\n\r\n", ""};

// The chunk framing above holds the size of each piece in hexadecimal.
constexpr bool framed(const StreamPiece& piece) {
  const auto size = piece.plain.size();
  const char digit = static_cast<char>(size < 10 ? '0' + size : 'a' + size - 10);
  return size < 16 && piece.chunked.size() == piece.plain.size() + 5 && piece.chunked[0] == digit &&
         piece.chunked.substr(3, size) == piece.plain;
}
static_assert(framed(kStreamOpening) && framed(kStreamKeepalive));

template <typename Stream>
class ChangeStream final : public ChangeListener, public std::enable_shared_from_this<ChangeStream<Stream>> {
 public:
  using Clock = std::chrono::steady_clock;

  ChangeStream(Stream& stream, ConnectionExecutor executor, bool chunked, std::chrono::milliseconds keepalive)
      : stream_(stream), executor_(std::move(executor)), timer_(executor_), chunked_(chunked), keepalive_(keepalive) {}

  // From any thread: writes the announcement at once. One that comes while the head is still
  // being written goes out right after the opening.
  void record_changed(const SharedAnnouncement& announcement) override {
    std::unique_lock lock(mutex_);
    if (state_ == State::starting) missed_change_ = announcement;
    if (state_ != State::running) return;
    if (!write_locked(announcement->piece())) fail(lock);
  }

  void hub_closing() override { wake_to_end(); }

  // On the stream's executor, once the opening has been written. Returns when the stream has
  // ended; true when the client is still there (and has been sent the end of the body).
  ConnectionTask<bool> run() {
    namespace asio = boost::asio;
    auto& socket = boost::beast::get_lowest_layer(stream_).socket();
    boost::beast::get_lowest_layer(stream_).expires_never();
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    {
      std::lock_guard lock(mutex_);
      last_write_ = Clock::now();
      if (state_ == State::starting) state_ = State::running;
      if (state_ == State::running && missed_change_ && !write_locked(missed_change_->piece())) {
        state_ = State::client_gone;
      }
      missed_change_.reset();
    }
    watch_client(socket);
    for (;;) {
      Clock::time_point due;
      {
        std::unique_lock lock(mutex_);
        if (state_ != State::running) break;
        if (Clock::now() - last_write_ >= keepalive_ && !write_locked(kStreamKeepalive)) {
          state_ = State::client_gone;
          break;
        }
        due = last_write_ + keepalive_;
      }
      timer_.expires_at(due);
      co_await timer_.async_wait(asio::redirect_error(kOnConnection, ignored));
    }
    bool client_there = false;
    {
      // From here on the connection is the executor's again: changes write nothing.
      std::lock_guard lock(mutex_);
      client_there = state_ != State::client_gone;
      if (client_there && chunked_) write_locked(kStreamEnd);
      state_ = State::ended;
    }
    socket.cancel(ignored);  // ends the watch; the connection must not be used until it has
    while (!watch_done_) {
      timer_.expires_after(std::chrono::hours(1));
      co_await timer_.async_wait(asio::redirect_error(kOnConnection, ignored));
    }
    co_return client_there;
  }

 private:
  enum class State { starting, running, ending, client_gone, ended };

  // Readiness is only a hint (it can come from data that a read has already taken), so the
  // socket is asked whether something is really there before the stream ends for it.
  template <typename Socket>
  void watch_client(Socket& socket) {
    socket.async_wait(Socket::wait_read,
                      [self = this->shared_from_this(), &socket](const boost::system::error_code& error) {
                        if (!error && !client_has_spoken(socket.native_handle())) {
                          self->watch_client(socket);
                          return;
                        }
                        self->watch_done_ = true;
                        if (error != boost::asio::error::operation_aborted) self->end();
                        self->timer_.cancel();
                      });
  }

  static bool client_has_spoken(int descriptor) {
    char byte = 0;
    const auto peeked = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // On the executor: the stream ends at its next turn.
  void end() {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::running || state_ == State::starting) state_ = State::ending;
    }
    timer_.cancel();
  }

  // From any thread: the executor ends the stream (its timer is the executor's alone).
  void wake_to_end() {
    boost::asio::post(executor_, [self = this->shared_from_this()] { self->end(); });
  }

  // A write by another thread failed: the client is gone or does not read.
  void fail(std::unique_lock<std::mutex>& lock) {
    state_ = State::client_gone;
    lock.unlock();
    wake_to_end();
  }

  // With mutex_ held. A write that does not wait; false when the socket cannot take it whole.
  bool write_locked(const StreamPiece& piece) {
    const auto text = chunked_ ? piece.chunked : piece.plain;
    boost::system::error_code error;
    boost::asio::write(stream_, boost::asio::const_buffer(text.data(), text.size()), error);
    if (error) return false;
    last_write_ = Clock::now();
    return true;
  }

  Stream& stream_;
  ConnectionExecutor executor_;
  ConnectionTimer timer_;  // the executor's only
  const bool chunked_;
  const std::chrono::milliseconds keepalive_;
  bool watch_done_ = false;  // the executor's only
  std::mutex mutex_;         // the connection while the stream runs, and what follows
  State state_ = State::starting;
  SharedAnnouncement missed_change_;  // the last change announced while the head was written
  Clock::time_point last_write_{};
};

}  // namespace corvane::node
