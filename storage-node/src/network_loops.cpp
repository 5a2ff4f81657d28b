#include "network_loops.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <sched.h>

#include <boost/asio/post.hpp>

#include "node_config.hpp"

namespace corvane::node {

namespace asio = boost::asio;

unsigned default_network_threads() {
  constexpr unsigned kLoopsPerProcessor = 2;
  cpu_set_t usable;
  CPU_ZERO(&usable);
  unsigned processors = 0;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) processors = static_cast<unsigned>(CPU_COUNT(&usable));
  if (processors == 0) processors = std::max(1U, std::thread::hardware_concurrency());
  return std::clamp(kLoopsPerProcessor * processors, 1U, kMaxNetworkThreads);
}

NetworkLoops::NetworkLoops(unsigned count) {
  // One thread runs each loop: asio queues what that thread posts to its own loop without locking
  // out or waking anyone.
  constexpr int kOneThread = 1;
  for (unsigned i = 0; i < std::max(1U, count); ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(kOneThread));
    keep_waiting_.emplace_back(loops_.back()->get_executor());
  }
}

asio::io_context& NetworkLoops::next() { return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % size()]; }

void NetworkLoops::run() {
  std::atomic<std::size_t> others_running{size() - 1};
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < size(); ++i) {
    threads.emplace_back([this, i, &others_running] {
      loops_[i]->run();
      // The last of the others to end lets the first end too, once it is released.
      if (others_running.fetch_sub(1) == 1) asio::post(first(), [this] { keep_waiting_.front().reset(); });
    });
  }
  first().run();
}

void NetworkLoops::release() {
  // Each guard is let go on its own loop's thread, where nothing else touches it.
  for (std::size_t i = 1; i < size(); ++i) asio::post(*loops_[i], [this, i] { keep_waiting_[i].reset(); });
  if (size() == 1) asio::post(first(), [this] { keep_waiting_.front().reset(); });
}

void NetworkLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace corvane::node
