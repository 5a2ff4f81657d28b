#include "timed_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace corvane::node {

TimedSocket::State::State(ConnectionSocket s) : socket(std::move(s)), timer(socket.get_executor()) {}

TimedSocket::TimedSocket(ConnectionSocket socket) : state_(std::make_shared<State>(std::move(socket))) {
  state_->socket.non_blocking(true);
}

TimedSocket::~TimedSocket() {
  boost::system::error_code ignored;
  state_->timer.cancel();
  state_->socket.close(ignored);
}

void TimedSocket::cancel() {
  boost::system::error_code ignored;
  state_->socket.cancel(ignored);
}

boost::system::error_code TimedSocket::wait_failure(const boost::system::error_code& error) const {
  if (state_->timed_out && error == boost::asio::error::operation_aborted) return boost::beast::error::timeout;
  return error;
}

// A timer that waits already for a deadline no later than this one sees to it when it fires.
void TimedSocket::watch_deadline() {
  auto& state = *state_;
  if (state.deadline == Clock::time_point::max() || state.timer_due <= state.deadline) return;
  state.timer_due = state.deadline;
  start_timer(state_);
}

void TimedSocket::start_timer(const std::shared_ptr<State>& state) {
  state->timer.expires_at(state->timer_due);
  state->timer.async_wait([state](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;  // set again, or the socket is gone
    state->timer_due = Clock::time_point::max();
    if (state->deadline == Clock::time_point::max()) return;
    if (Clock::now() < state->deadline) {
      state->timer_due = state->deadline;  // the deadline moved on since the timer was set
      start_timer(state);
      return;
    }
    if (state->waiting > 0) {
      state->timed_out = true;
      boost::system::error_code ignored;
      state->socket.cancel(ignored);
    }
  });
}

}  // namespace corvane::node
