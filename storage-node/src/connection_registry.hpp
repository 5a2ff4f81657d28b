#pragma once
// The open connections, so that a stopping node can close those that wait idle for their next
// request, while those in the middle of a request finish it first.

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "connection_executor.hpp"

namespace corvane::node {

class ConnectionControl {
 public:
  // cancel_io runs on the connection's own executor and must cancel its pending reads.
  ConnectionControl(ConnectionExecutor executor, std::function<void()> cancel_io)
      : executor_(std::move(executor)), cancel_io_(std::move(cancel_io)) {}

  // On the connection's executor only.
  void set_idle(bool idle) { idle_ = idle; }
  void detach() { cancel_io_ = nullptr; }

  // From any thread.
  void stop_if_idle(const std::shared_ptr<ConnectionControl>& self);

 private:
  ConnectionExecutor executor_;
  std::function<void()> cancel_io_;
  bool idle_ = false;
};

class ConnectionRegistry {
 public:
  class Registration {
   public:
    Registration(ConnectionRegistry& registry, std::shared_ptr<ConnectionControl> control);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    ConnectionControl& control() { return *control_; }

   private:
    ConnectionRegistry& registry_;
    std::shared_ptr<ConnectionControl> control_;
  };

  void stop_idle_connections();

 private:
  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<ConnectionControl>> open_;
};

}  // namespace corvane::node
