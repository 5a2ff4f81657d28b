#pragma once
// A fixed set of database connections shared by the store's reading threads: a read takes one for
// as long as it runs and gives it back, waiting when all are taken.

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::node {

template <typename Connection>
class ConnectionPool {
 public:
  // Holds one connection of the pool for one use.
  class Lease {
   public:
    explicit Lease(ConnectionPool& pool) : pool_(pool), connection_(pool.take()) {}
    ~Lease() { pool_.give_back(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() { return connection_; }
    Connection* operator->() { return &connection_; }

   private:
    ConnectionPool& pool_;
    Connection connection_;
  };

  void add(Connection connection) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(connection));
    }
    available_.notify_one();
  }

 private:
  Connection take() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [this] { return !idle_.empty(); });
    Connection connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }
  void give_back(Connection connection) { add(std::move(connection)); }

  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Connection> idle_;
};

}  // namespace corvane::node
