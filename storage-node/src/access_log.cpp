/*
 * Turns each request or server event into one text line and collects the lines in a buffer that
 * every logging thread shares. One thread at a time takes the whole buffer and writes it with the
 * mutex released, so logging goes on meanwhile. Request lines leave that write to the gathering
 * thread, while a note starts it on its caller's thread. The destructor raises the ending flag and
 * joins the gathering thread, which empties the buffer before it returns.
 */
#include "access_log.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "request_parsing.hpp"

namespace corvane::node {
namespace {

constexpr std::size_t kLongestLoggedPath = 200;

// Digits of `value`, zero-padded to `width`.
void append_digits(std::string& out, long long value, int width) {
  // Room for the longest long long, 20 characters with its sign, so the conversion cannot run out
  // of space.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  const auto length = static_cast<int>(end - digits);
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(digits, end);
}

// 2027-01-02T07:19:40.911Z, written without the C library's formatting: a log line per request
// is on every request's road.
void append_utc_timestamp(std::string& out) {
  using namespace std::chrono;
  // Date and time of day both come from this one reading, so a line logged at midnight cannot mix
  // two days.
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  append_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, time.hours().count(), 2);
  out += ':';
  append_digits(out, time.minutes().count(), 2);
  out += ':';
  append_digits(out, time.seconds().count(), 2);
  out += '.';
  append_digits(out, time.subseconds().count(), 3);
  out += 'Z';
}

std::string utc_timestamp() {
  std::string text;
  append_utc_timestamp(text);
  return text;
}

}  // namespace

std::string printable_ascii(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the space keeps a client's text within one field of the line; escaping the
    // backslash keeps a literal \x41 sent by a client distinct from an escaped byte.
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
  // The cut comes before the escaping, so it cannot split a \xHH, and 200 bytes may grow to 800
  // characters.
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
  // Tenths of a millisecond, rounded.
  const auto tenths = (std::chrono::duration_cast<std::chrono::microseconds>(took).count() + 50) / 100;
  std::string line;
  line.reserve(64 + target.size());
  append_utc_timestamp(line);
  line += ' ';
  line += printable_ascii(method.substr(0, 16));
  line += ' ';
  line += loggable_path(target);
  line += ' ';
  append_digits(line, status, 0);
  line += ' ';
  // For example, 1250 microseconds become 13 tenths above and are logged as 1.3ms.
  append_digits(line, tenths / 10, 0);
  line += '.';
  append_digits(line, tenths % 10, 0);
  line += "ms\n";
  append(line, When::gathered);
}

void AccessLog::note(std::string_view text) { append(utc_timestamp() + " " + std::string(text) + "\n", When::now); }

void AccessLog::append(const std::string& line, When when) {
  std::unique_lock lock(mutex_);
  // An empty buffer takes a line of any length; otherwise a line longer than the limit would wait
  // forever.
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
  // Nothing is lost by returning: the writing thread looks at the buffer again under the lock
  // before it stops.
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
    // Cleared before the write releases the lock, so a line that arrives during the write sets it
    // again and the next wait returns at once.
    gathering_ = false;
    // At the end the last lines must be out before the log is gone, whoever writes now.
    if (ending_) taken_.wait(lock, [this] { return !writing_; });
    write_waiting(lock);
    if (ending_) return;
  }
}

}  // namespace corvane::node
