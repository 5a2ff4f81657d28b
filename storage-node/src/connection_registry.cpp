/*
 * Stops idle connections by posting a check to each one's executor, where idle_ and cancel_io_ can
 * be used without a lock.
 */
#include "connection_registry.hpp"

#include <vector>

#include <boost/asio/post.hpp>

namespace corvane::node {

void ConnectionControl::stop_if_idle(const std::shared_ptr<ConnectionControl>& self) {
  boost::asio::post(executor_, [self] {
    if (self->idle_ && self->cancel_io_) self->cancel_io_();
  });
}

ConnectionRegistry::Registration::Registration(ConnectionRegistry& registry, std::shared_ptr<ConnectionControl> control)
    : registry_(registry), control_(std::move(control)) {
  std::lock_guard lock(registry_.mutex_);
  registry_.open_.insert(control_);
}

ConnectionRegistry::Registration::~Registration() {
  // A check posted earlier may still run after this; it then finds no cancel_io_ to call.
  control_->detach();
  std::lock_guard lock(registry_.mutex_);
  registry_.open_.erase(control_);
}

void ConnectionRegistry::stop_idle_connections() {
  std::vector<std::shared_ptr<ConnectionControl>> open;
  {
    std::lock_guard lock(mutex_);
    // The copies keep each control alive after the lock is released, even if its Registration ends
    // meanwhile.
    open.assign(open_.begin(), open_.end());
  }
  for (const auto& control : open) control->stop_if_idle(control);
}

}  // namespace corvane::node
