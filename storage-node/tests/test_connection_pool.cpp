// The store's pool of read connections from both sides of its size: as many reads at once as it
// holds connections, and the next one waits for a connection to come back.

#include <chrono>
#include <future>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "connection_pool.hpp"

namespace corvane::node {
namespace {

TEST(ConnectionPool, LendsEachConnectionToOneReadAtATimeAndTheNextReadWaits) {
  ConnectionPool<int> pool;
  pool.add(1);
  pool.add(2);

  auto first = std::make_unique<ConnectionPool<int>::Lease>(pool);
  ConnectionPool<int>::Lease second(pool);
  EXPECT_EQ((std::set<int>{**first, *second}), (std::set<int>{1, 2}));

  auto third = std::async(std::launch::async, [&pool] {
    ConnectionPool<int>::Lease lease(pool);
    return *lease;
  });
  // A pool that lent more than it holds would answer here at once.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  const int returned = **first;
  first.reset();
  ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(third.get(), returned);
}

}  // namespace
}  // namespace corvane::node
