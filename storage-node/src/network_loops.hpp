#pragma once
// The node's network threads, each running a loop of its own. A connection is given to one loop
// when it is accepted and stays there: every step of its requests (each TLS record of a large
// answer, each resumed coroutine) runs on that loop's thread and is queued there without waking
// another thread. With one loop shared by all threads, each such step went to whichever thread
// was idle, and a 2.4 MB answer took four times as long with fifteen threads as with one.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::node {

// Two loops for each processor the node may run on (its affinity, which taskset or a cgroup may
// narrow, not the machine's count), at most kMaxNetworkThreads. The store's threads share those
// processors, and a network thread that waits for one holds every connection of its loop; with a
// second loop per processor the other connections go on (measured in bench/README.md, "Storage
// node at scale").
unsigned default_network_threads();

class NetworkLoops {
 public:
  explicit NetworkLoops(unsigned count);
  NetworkLoops(const NetworkLoops&) = delete;
  NetworkLoops& operator=(const NetworkLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  // Listening sockets, signals and the token file live here.
  boost::asio::io_context& first() { return *loops_.front(); }
  // The loops in turn, from any thread: for each new connection and each share of a fan-out.
  boost::asio::io_context& next();

  // Runs the first loop on the calling thread and each other loop on a thread of its own, and
  // returns once all have ended. Until release(), a loop with nothing to do waits for work.
  void run();
  // From any thread: each loop ends once it has nothing left to do. The first loop ends last,
  // since the others' connections may still hand it work.
  void release();
  // From any thread: every loop ends now.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> keep_waiting_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace corvane::node
