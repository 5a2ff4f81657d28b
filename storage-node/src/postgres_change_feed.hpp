#pragma once
// Hears the changes that other node processes on the same database store, and announces them on
// this process's change streams. A thread of its own holds one connection that LISTENs on the
// change channel. When that connection is lost, the thread connects again (waiting longer after
// each failure, up to a limit); announcements made meanwhile are lost with it, so once it is back
// it tells every open stream that its record may have changed.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "change_announcement.hpp"
#include "postgres_connection.hpp"
#include "router.hpp"

namespace corvane::node {

inline constexpr std::chrono::milliseconds kFeedFirstRetry{100};
inline constexpr std::chrono::milliseconds kFeedLongestRetry{5'000};

class PostgresChangeFeed {
 public:
  struct Handlers {
    std::function<void(const RecordChange&)> changed;  // a record changed in another process
    std::function<void()> all_may_have_changed;        // announcements may have been lost
    std::function<void(const std::string&)> note;      // for the log
  };

  // Connects and starts listening before it returns; throws StoreError when it cannot.
  // Announcements from `origin` (this process) are skipped: it announces its own changes itself.
  PostgresChangeFeed(const std::string& url, std::string origin, Handlers handlers);
  ~PostgresChangeFeed();
  PostgresChangeFeed(const PostgresChangeFeed&) = delete;
  PostgresChangeFeed& operator=(const PostgresChangeFeed&) = delete;

 private:
  void run(std::stop_token stop);
  bool listen_until_lost(std::stop_token stop);
  void deliver_notifications();
  bool wait_for_retry(std::stop_token stop, std::chrono::milliseconds delay);

  std::string origin_;
  Handlers handlers_;
  PgConnection connection_;
  int wake_fd_ = -1;  // an eventfd that ends the thread's wait
  std::jthread thread_;
};

}  // namespace corvane::node
