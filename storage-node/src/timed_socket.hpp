#pragma once
// The socket of a TLS connection, with the time limit that Beast's timed stream gives the plain
// ones: whatever waits on the socket once the deadline has passed ends with `beast::error::timeout`,
// and so does everything after it. The TLS layer above reads and writes the socket's descriptor
// itself and only waits for it here, so the limit is kept by one timer per connection that fires
// at most once per deadline and is set again only when a deadline comes earlier than the one it
// waits for. The socket is cancelled, never closed, when the time is up: the TLS layer still holds
// its descriptor, and a closed descriptor's number can be given to the next connection.

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "connection_executor.hpp"

namespace corvane::node {

class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = ConnectionExecutor;

  // The socket is put in non-blocking mode: the TLS layer's reads and writes must never wait.
  explicit TimedSocket(ConnectionSocket socket);
  ~TimedSocket();
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  executor_type get_executor() const { return state_->socket.get_executor(); }
  ConnectionSocket& socket() { return state_->socket; }

  void expires_after(Clock::duration limit) { expires_at(Clock::now() + limit); }
  void expires_at(Clock::time_point deadline) { state_->deadline = deadline; }
  void expires_never() { state_->deadline = Clock::time_point::max(); }

  // Ends what waits on the socket now (operation_aborted); what comes after runs as usual.
  void cancel();

  bool timed_out() const { return state_->timed_out; }

  // Waits until the socket is ready for `what`, or the deadline has passed.
  template <typename Handler>
  void async_wait(boost::asio::socket_base::wait_type what, Handler&& handler) {
    watch_deadline();
    ++state_->waiting;
    state_->socket.async_wait(what, Waiting<std::decay_t<Handler>>{state_, std::forward<Handler>(handler)});
  }

  // The error that a wait ended with, as the waiting operation reports it.
  boost::system::error_code wait_failure(const boost::system::error_code& error) const;

 private:
  struct State {
    explicit State(ConnectionSocket s);
    ConnectionSocket socket;
    ConnectionTimer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point timer_due = Clock::time_point::max();  // max: the timer waits for nothing
    bool timed_out = false;
    int waiting = 0;  // waits under way: a deadline that passes while none is ends nothing
  };

  // The waiting operation's handler, counted while it waits.
  template <typename Handler>
  struct Waiting {
    std::shared_ptr<State> state;
    Handler handler;

    using executor_type = boost::asio::associated_executor_t<Handler, ConnectionExecutor>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler, state->socket.get_executor());
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }

    void operator()(const boost::system::error_code& error) {
      --state->waiting;
      handler(error);
    }
  };

  void watch_deadline();
  static void start_timer(const std::shared_ptr<State>& state);

  // Shared with the timer's handler, which may run after this socket has gone.
  std::shared_ptr<State> state_;
};

}  // namespace corvane::node
