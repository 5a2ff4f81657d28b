#pragma once
// Hands a write to the group commit and resumes the awaiting coroutine on its own executor once
// the write is answered.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>

#include "group_commit.hpp"

namespace corvane::node {

template <typename CompletionToken>
auto submit_write(GroupCommit& writer, WriteRequest request, CompletionToken&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<CompletionToken, void(WriteOutcome)>(
      [&writer](auto handler, WriteRequest request) {
        // Tracked, so the network loop keeps running while the write waits for its batch.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        writer.submit(std::move(request), WriteCompletion([handler = std::move(handler),
                                                           home = std::move(home)](WriteOutcome outcome) mutable {
                        asio::post(home, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                          std::move(handler)(std::move(outcome));
                        });
                      }));
      },
      token, std::move(request));
}

}  // namespace corvane::node
