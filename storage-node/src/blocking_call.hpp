#pragma once
// Runs blocking work (SQLite with synchronous=FULL waits for the disk) on the store's thread pool
// and resumes the calling coroutine on its own executor with the result or the exception.

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::node {

template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(boost::asio::thread_pool& pool, Work work) {
    namespace asio = boost::asio;
    using Result = std::invoke_result_t<Work&>;
    static_assert(!std::is_void_v<Result> && std::is_default_constructible_v<Result>);
    // Tracked, so the network loop keeps running while the work is away on the pool.
    auto home = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        [&pool, home](auto handler, Work work) {
            asio::post(pool, [handler = std::move(handler), work = std::move(work), home]() mutable {
                std::exception_ptr failure;
                Result result{};
                try {
                    result = work();
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                    std::move(handler)(failure, std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace corvane::node
