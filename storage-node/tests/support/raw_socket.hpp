#pragma once
// A bare TCP connection to a node on 127.0.0.1, for clients that no HTTP client would be: one
// that sends a malformed request, or nothing at all. It can come from another loopback address
// (127.0.0.2, ...), so that one test can be several clients.

#include <chrono>
#include <string>

namespace corvane::node::testing {

class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& source_address = {});
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }
  void send(const std::string& bytes);
  // Reads until the peer closes; false when it is still open at the limit.
  bool read_until_closed(std::string& received, std::chrono::milliseconds limit);
  // Whether the peer has closed the connection by now, without waiting; unread bytes count
  // as open.
  bool closed_by_peer() const;

 private:
  int fd_ = -1;
};

}  // namespace corvane::node::testing
