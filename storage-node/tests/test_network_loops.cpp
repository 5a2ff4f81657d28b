/*
 * Checks how many network loops a node runs by default, how work is spread over them and what
 * makes them end. Apart from the default count, the tests queue handlers or start a stopping
 * thread first and then call run(), which holds the test's thread until the loops have ended. The
 * handlers leave their results in local variables that are read once run() has returned. A loop
 * ends either through release(), which lets outstanding work finish, or through stop(), which
 * needs no release before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sched.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network_loops.hpp"
#include "node_config.hpp"

namespace corvane::node {
namespace {

namespace asio = boost::asio;

// The affinity is the calling thread's, so each case runs on a thread of its own and narrows
// only that thread.
unsigned default_threads_with_affinity(const cpu_set_t& processors) {
  unsigned threads = 0;
  // A failed ASSERT leaves only the lambda, so the count stays 0 and the caller's comparison fails
  // as well.
  std::thread([&] {
    cpu_set_t copy = processors;
    ASSERT_EQ(sched_setaffinity(0, sizeof copy, &copy), 0);
    threads = default_network_threads();
  }).join();
  return threads;
}

TEST(NetworkLoops, TheDefaultIsTwoLoopsForEachProcessorTheNodeMayRunOnNotForEachOfTheMachine) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // Processor 0 may be outside the allowed set, for example in a container, and pinning a thread
  // to it would then fail.
  int first_allowed = 0;
  while (!CPU_ISSET(first_allowed, &allowed)) ++first_allowed;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first_allowed, &one);

  EXPECT_EQ(default_threads_with_affinity(one), 2U);
  // With 8 allowed processors this expects 16, or kMaxNetworkThreads if that is lower.
  EXPECT_EQ(default_threads_with_affinity(allowed),
            std::min(2U * static_cast<unsigned>(CPU_COUNT(&allowed)), kMaxNetworkThreads));
}

TEST(NetworkLoops, EachLoopRunsOnOneThreadOfItsOwnAndNewWorkGoesToTheLoopsInTurn) {
  NetworkLoops loops(3);
  std::mutex mutex;
  std::map<asio::io_context*, std::set<std::thread::id>> threads_of_loop;
  std::vector<asio::io_context*> handed_out;
  // The handler that brings this to zero releases the loops, so none is released before all thirty
  // handlers have recorded their thread.
  std::atomic<int> left{30};
  for (int i = 0; i < 30; ++i) {
    auto& loop = loops.next();
    handed_out.push_back(&loop);
    asio::post(loop, [&, loop = &loop] {
      std::lock_guard lock(mutex);
      threads_of_loop[loop].insert(std::this_thread::get_id());
      if (--left == 0) loops.release();
    });
  }
  loops.run();

  ASSERT_EQ(threads_of_loop.size(), 3U);
  std::set<std::thread::id> all;
  for (const auto& [loop, threads] : threads_of_loop) {
    EXPECT_EQ(threads.size(), 1U);
    all.insert(threads.begin(), threads.end());
  }
  // One thread for each loop and three different threads in total mean that no two loops share a
  // thread.
  EXPECT_EQ(all.size(), 3U);
  // Item 3 must be the loop of item 0, item 4 that of item 1, and so on.
  for (std::size_t i = 3; i < handed_out.size(); ++i) EXPECT_EQ(handed_out[i], handed_out[i - 3]) << i;
  EXPECT_EQ(&loops.first(), handed_out.front());
}

TEST(NetworkLoops, AfterReleaseTheFirstLoopStillRunsWhatTheOthersHandItUntilTheyHaveEnded) {
  NetworkLoops loops(3);
  bool ran_on_first = false;
  auto* other = &loops.next();
  // A second call is enough to get past the first loop, because the loops are handed out in turn.
  if (other == &loops.first()) other = &loops.next();
  ASSERT_NE(other, &loops.first());
  // Still busy on another loop when the loops are released: what it then hands the first loop
  // must run, although the first had nothing to do at the release.
  asio::steady_timer busy(*other, std::chrono::milliseconds(100));
  busy.async_wait([&](const boost::system::error_code&) { asio::post(loops.first(), [&] { ran_on_first = true; }); });
  // The release runs as soon as the loops start, about 100 ms before the timer on the other loop
  // fires.
  asio::post(loops.first(), [&] { loops.release(); });
  loops.run();
  EXPECT_TRUE(ran_on_first);
}

TEST(NetworkLoops, WithoutReleaseALoopWithNothingToDoWaitsAndStopEndsThemAll) {
  for (const unsigned count : {1U, 3U}) {
    NetworkLoops loops(count);
    std::atomic<bool> stopped_by_us{false};
    // Declared last, so it is joined before the flag and the loops it uses are destroyed, even if
    // run() returns early.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Set before stop(), so a false flag after run() means that the loops ended by themselves.
      stopped_by_us = true;
      loops.stop();
    });
    loops.run();
    EXPECT_TRUE(stopped_by_us) << count << " loop(s) ended with nothing to do before release or stop";
  }
}

TEST(NetworkLoops, OneLoopEndsOnReleaseOnceItsWorkIsDone) {
  NetworkLoops loops(1);
  int steps = 0;
  asio::post(loops.first(), [&] {
    loops.release();
    // Posted after the release from inside a running handler: the loop still has to run it before
    // it ends.
    asio::post(loops.first(), [&] { ++steps; });
  });
  loops.run();
  EXPECT_EQ(steps, 1);
}

}  // namespace
}  // namespace corvane::node
