#pragma once
// One line per request: time, method, path (never the query, a header or a body), status and
// duration. Paths are cut short, and every byte that is not printable ASCII is written as \xHH,
// so a client can neither forge lines nor put bytes into the log that a terminal or a log
// reader would take as anything but text.

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane::node {

// The text as printable ASCII: a space, a backslash, control bytes and bytes 0x7F-0xFF as \xHH.
std::string printable_ascii(std::string_view text);
// The path of a request target (never its query), cut at a length limit, as printable_ascii.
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
