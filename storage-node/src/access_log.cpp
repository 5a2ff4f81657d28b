#include "access_log.hpp"

#include <cstdio>
#include <ctime>

#include "request_parsing.hpp"

namespace corvane::node {
namespace {

constexpr std::size_t kLongestLoggedPath = 200;

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace

std::string printable_ascii(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      safe += escaped;
    } else {
      safe.push_back(c);
    }
  }
  return safe;
}

std::string loggable_path(std::string_view target) {
  const auto path = split_target(target).path;
  auto safe = printable_ascii(path.substr(0, kLongestLoggedPath));
  if (path.size() > kLongestLoggedPath) safe += "...";
  return safe.empty() ? "-" : safe;
}

AccessLog::AccessLog(std::ostream& out, std::size_t longest_waiting, std::chrono::milliseconds gathered)
    : out_(out),
      longest_waiting_(longest_waiting),
      gathered_(gathered),
      gatherer_([this] { gather_request_lines(); }) {}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  gather_.notify_one();
  gatherer_.join();
}

void AccessLog::request(std::string_view method, std::string_view target, unsigned status,
                        std::chrono::steady_clock::duration took) {
  const double millis = std::chrono::duration<double, std::milli>(took).count();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1fms", millis);
  const std::string line = utc_timestamp() + " " + printable_ascii(method.substr(0, 16)) + " " + loggable_path(target) +
                           " " + std::to_string(status) + " " + duration + "\n";
  append(line, When::gathered);
}

void AccessLog::note(std::string_view text) { append(utc_timestamp() + " " + std::string(text) + "\n", When::now); }

void AccessLog::append(const std::string& line, When when) {
  std::unique_lock lock(mutex_);
  taken_.wait(lock, [&] { return waiting_.empty() || waiting_.size() + line.size() <= longest_waiting_; });
  waiting_ += line;
  if (when == When::now) {
    write_waiting(lock);
  } else if (!gathering_ || waiting_.size() >= kRequestLinesGatheredBytes) {
    gathering_ = true;
    gather_.notify_one();
  }
}

// Writes what waits, and what comes meanwhile, unless another thread is at it already.
void AccessLog::write_waiting(std::unique_lock<std::mutex>& lock) {
  if (writing_) return;
  writing_ = true;
  std::string batch;
  while (!waiting_.empty()) {
    batch.clear();
    batch.swap(waiting_);
    taken_.notify_all();
    lock.unlock();
    out_ << batch << std::flush;
    lock.lock();
  }
  writing_ = false;
  taken_.notify_all();
}

void AccessLog::gather_request_lines() {
  std::unique_lock lock(mutex_);
  while (true) {
    gather_.wait(lock, [this] { return gathering_ || ending_; });
    gather_.wait_for(lock, gathered_, [this] { return ending_ || waiting_.size() >= kRequestLinesGatheredBytes; });
    gathering_ = false;
    // At the end the last lines must be out before the log is gone, whoever writes now.
    if (ending_) taken_.wait(lock, [this] { return !writing_; });
    write_waiting(lock);
    if (ending_) return;
  }
}

}  // namespace corvane::node
