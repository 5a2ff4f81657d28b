/*
 * Opens a plain IPv4 connection to a local port, sends raw bytes, and watches for the peer's close
 * either up to a deadline or at this instant.
 */
#include "raw_socket.hpp"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::node::testing {
namespace {

sockaddr_in loopback(const std::string& address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<uint16_t>(port));
  // Only numeric addresses pass; a host name is refused.
  if (inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  return result;
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& source_address) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (!source_address.empty()) {
    // Port 0 lets the kernel pick a free source port.
    const auto source = loopback(source_address, 0);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      // The destructor does not run when the constructor throws, so the socket is closed here.
      close(fd_);
      throw std::runtime_error("cannot bind to " + source_address);
    }
  }
  const auto node = loopback("127.0.0.1", port);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&node), sizeof node) != 0) {
    close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { close(fd_); }

void RawConnection::send(const std::string& bytes) {
  // A partial send counts as a failure. MSG_NOSIGNAL turns a write to a closed connection into an
  // error instead of a SIGPIPE.
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("send failed");
  }
}

bool RawConnection::read_until_closed(std::string& received, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // go on.
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const auto n = recv(fd_, buffer, sizeof buffer, 0);
    // Both an orderly close (0) and an error such as a reset (-1) count as closed.
    if (n <= 0) return true;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

bool RawConnection::closed_by_peer() const {
  pollfd waiting{fd_, POLLIN, 0};
  if (poll(&waiting, 1, 0) <= 0) return false;
  char byte = 0;
  // MSG_PEEK leaves the byte in place for a later read.
  const auto n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace corvane::node::testing
