#pragma once
// Wakes one change stream: on a change of its record, when the node stops, when the client
// hangs up, or when the keep-alive interval has passed. Lives on the stream's executor; the hub
// reaches it from other threads by posting there.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "change_hub.hpp"

namespace corvane::node {

class StreamSignal : public ChangeListener, public std::enable_shared_from_this<StreamSignal> {
public:
    enum class Wake { changed, keepalive, ended };

    explicit StreamSignal(boost::asio::any_io_executor executor) : executor_(executor), timer_(executor) {}

    void record_changed() override;
    void hub_closing() override;

    // On the stream's executor only.
    void end();
    boost::asio::awaitable<Wake> wait(std::chrono::milliseconds keepalive);
    // The reader that watches the client's side of the connection has stopped.
    void reader_finished();
    boost::asio::awaitable<void> wait_for_reader();

private:
    boost::asio::any_io_executor executor_;
    boost::asio::steady_timer timer_;
    bool changed_ = false;
    bool ended_ = false;
    bool reader_done_ = false;
};

}  // namespace corvane::node
