#pragma once
// A bare TCP connection to a plain-HTTP node, for requests that no HTTP client would send.

#include <chrono>
#include <string>

namespace corvane::node::testing {

class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes);
    // Reads until the peer closes; false when it is still open at the limit.
    bool read_until_closed(std::string& received, std::chrono::milliseconds limit);

private:
    int fd_ = -1;
};

}  // namespace corvane::node::testing
