/*
 * Counts open connections under one mutex, in total and per address bucket. admit() checks both
 * caps and counts the connection, and destroying the Slot it returns takes the count back through
 * release(), so the limiter must outlive its slots.
 */
#include "connection_limiter.hpp"

namespace corvane::node {

namespace {
constexpr std::size_t kIpv6NetworkBytes = 8;
}

std::string address_bucket(const boost::asio::ip::address& client) {
  if (client.is_v6() && client.to_v6().is_v4_mapped()) {
    return address_bucket(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, client.to_v6()));
  }
  if (client.is_v4()) {
    const auto bytes = client.to_v4().to_bytes();
    return "4:" + std::string(bytes.begin(), bytes.end());
  }
  const auto bytes = client.to_v6().to_bytes();
  return "6:" + std::string(bytes.begin(), bytes.begin() + kIpv6NetworkBytes);
}

ConnectionLimiter::Slot::~Slot() {
  // A moved-from slot holds null here, so one admission is released once.
  if (limiter_ != nullptr) limiter_->release(bucket_);
}

std::variant<ConnectionLimiter::Slot, ConnectionRefusal> ConnectionLimiter::admit(
    const boost::asio::ip::address& client) {
  auto bucket = address_bucket(client);
  std::lock_guard lock(mutex_);
  if (open_ >= caps_.total) return ConnectionRefusal::total_cap;
  // This may insert a zero count, but a refusal below needs a count of at least 1, so it leaves no
  // empty entry behind.
  auto& from_address = open_per_bucket_[bucket];
  if (caps_.per_address != 0 && from_address >= caps_.per_address) return ConnectionRefusal::address_cap;
  ++from_address;
  ++open_;
  return Slot(*this, std::move(bucket));
}

std::size_t ConnectionLimiter::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionLimiter::release(const std::string& bucket) {
  std::lock_guard lock(mutex_);
  --open_;
  const auto found = open_per_bucket_.find(bucket);
  if (--found->second == 0) open_per_bucket_.erase(found);
}

}  // namespace corvane::node
