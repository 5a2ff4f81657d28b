#pragma once
// One line per request: time, method, path (never the query, a header or a body), status and
// duration. Paths are cut short and control characters escaped so a client cannot forge lines.

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane::node {

std::string loggable_path(std::string_view target);

class AccessLog {
public:
    explicit AccessLog(std::ostream& out) : out_(out) {}
    void request(std::string_view method, std::string_view target, unsigned status,
                 std::chrono::steady_clock::duration took);
    void note(std::string_view text);  // a server event; must not hold secrets

private:
    std::mutex mutex_;
    std::ostream& out_;
};

}  // namespace corvane::node
