#pragma once
// Caps on open connections, in total and per client address, checked when a connection is
// accepted and before anything is read from it. An admitted connection holds a slot until it
// ends; change streams hold theirs like any other connection. An IPv6 client is counted by its
// /64 network, since one host commonly holds a whole /64.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace corvane::node {

struct ConnectionCaps {
  std::size_t total;
  std::size_t per_address;  // 0: no per-address cap
};

enum class ConnectionRefusal { total_cap, address_cap };

class ConnectionLimiter {
 public:
  // Released when destroyed; move-only.
  class Slot {
   public:
    Slot(ConnectionLimiter& limiter, std::string bucket) : limiter_(&limiter), bucket_(std::move(bucket)) {}
    Slot(Slot&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)), bucket_(std::move(other.bucket_)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    ConnectionLimiter* limiter_;
    std::string bucket_;
  };

  explicit ConnectionLimiter(ConnectionCaps caps) : caps_(caps) {}

  std::variant<Slot, ConnectionRefusal> admit(const boost::asio::ip::address& client);
  const ConnectionCaps& caps() const { return caps_; }
  std::size_t open() const;

 private:
  void release(const std::string& bucket);

  const ConnectionCaps caps_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> open_per_bucket_;
};

// The key a client address is counted under: the IPv4 address (also when it comes mapped into
// IPv6), or the first 64 bits of an IPv6 address.
std::string address_bucket(const boost::asio::ip::address& client);

}  // namespace corvane::node
