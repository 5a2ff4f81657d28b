#pragma once
// One line per request: time, method, path (never the query, a header or a body), status and
// duration. Paths are cut short, and every byte that is not printable ASCII is written as \xHH,
// so a client can neither forge lines nor put bytes into the log that a terminal or a log
// reader would take as anything but text.
//
// Lines are written whole and in the order they were logged. Request lines are gathered for a
// moment by a thread of the log's own and go out many in one write, so that a network thread
// makes no system call for its log line. A server event (a note) goes out at once, with every
// line logged before it: it may be the last thing a failing process says. The network threads do
// not queue behind one another's writes: a line logged while another thread writes is added to
// what waits, and that thread writes it with its next write.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::node {

// The text as printable ASCII: a space, a backslash, control bytes and bytes 0x7F-0xFF as \xHH.
std::string printable_ascii(std::string_view text);
// The path of a request target (never its query), cut at a length limit, as printable_ascii.
std::string loggable_path(std::string_view target);

// Past this many bytes waiting to be written (a stalled log reader), a thread that logs waits
// until the writing thread has taken them, rather than let them grow without bound.
inline constexpr std::size_t kLongestWaitingLog = 256 * 1024;
// Request lines wait this long for others to go out with them, or until this many bytes wait.
inline constexpr std::chrono::milliseconds kRequestLinesGathered{2};
inline constexpr std::size_t kRequestLinesGatheredBytes = 64 * 1024;

class AccessLog {
 public:
  explicit AccessLog(std::ostream& out, std::size_t longest_waiting = kLongestWaitingLog,
                     std::chrono::milliseconds gathered = kRequestLinesGathered);
  ~AccessLog();  // every line logged is out
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void request(std::string_view method, std::string_view target, unsigned status,
               std::chrono::steady_clock::duration took);
  void note(std::string_view text);  // a server event; must not hold secrets

 private:
  enum class When { gathered, now };
  void append(const std::string& line, When when);
  void write_waiting(std::unique_lock<std::mutex>& lock);
  void gather_request_lines();

  std::mutex mutex_;
  std::condition_variable taken_;
  std::condition_variable gather_;  // wakes the gathering thread
  std::string waiting_;             // logged, not yet handed to out_
  bool writing_ = false;            // a thread is writing to out_
  bool gathering_ = false;          // request lines wait for the gathering thread
  bool ending_ = false;
  std::ostream& out_;
  const std::size_t longest_waiting_;
  const std::chrono::milliseconds gathered_;
  std::thread gatherer_;  // last: it starts once the rest is made
};

}  // namespace corvane::node
