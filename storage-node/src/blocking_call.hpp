#pragma once
// Runs blocking work (SQLite with synchronous=FULL waits for the disk) on the store's thread pool
// and resumes the awaiting coroutine on its own executor with the result or the exception.
//
// Coroutine code in this directory keeps every co_await out of expressions that also build
// objects with destructors (executors, std::function, Beast chunks): g++ 12 can destroy such
// temporaries twice. Bind them to a named variable first.

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvane::node {

template <typename Work, typename CompletionToken>
auto run_blocking(boost::asio::thread_pool& pool, Work work, CompletionToken&& token) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<Work&>;
  static_assert(!std::is_void_v<Result> && std::is_default_constructible_v<Result>);
  return asio::async_initiate<CompletionToken, void(std::exception_ptr, Result)>(
      [&pool](auto handler, Work work) {
        // Tracked, so the network loop keeps running while the work is away on the pool.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), work = std::move(work), home = std::move(home)]() mutable {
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
      token, std::move(work));
}

}  // namespace corvane::node
