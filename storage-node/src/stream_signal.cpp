/*
 * Uses one timer as a wake-up bell: each event sets a flag and cancels the timer, and the waiting
 * coroutine reads the flags when it resumes. Calls from the hub are posted to the executor with a
 * shared pointer, so the flags need no lock and the object outlives the post.
 */
#include "stream_signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::node {
namespace asio = boost::asio;

void StreamSignal::record_changed() {
    asio::post(executor_, [self = shared_from_this()] {
        self->changed_ = true;
        self->timer_.cancel();
    });
}

void StreamSignal::hub_closing() {
    asio::post(executor_, [self = shared_from_this()] { self->end(); });
}

void StreamSignal::end() {
    ended_ = true;
    timer_.cancel();
}

void StreamSignal::reader_finished() {
    reader_done_ = true;
    timer_.cancel();
}

asio::awaitable<void> StreamSignal::wait_for_reader() {
    while (!reader_done_) {
        timer_.expires_after(std::chrono::hours(1));
        boost::system::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

asio::awaitable<StreamSignal::Wake> StreamSignal::wait(std::chrono::milliseconds keepalive) {
    // An event that came while nobody waited cancelled nothing, so its flag must be checked before
    // sleeping.
    if (!ended_ && !changed_) {
        timer_.expires_after(keepalive);
        boost::system::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // The end wins over a pending change.
    if (ended_) co_return Wake::ended;
    if (changed_) {
        // Changes that came while the previous piece was being written fold into one announcement.
        changed_ = false;
        co_return Wake::changed;
    }
    co_return Wake::keepalive;
}

}  // namespace corvane::node
