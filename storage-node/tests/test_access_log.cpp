// The access log: what a request can put into it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <thread>

#include "access_log.hpp"
#include "node_fixture.hpp"
#include "tls_connection.hpp"

namespace corvane::node::testing {
namespace {

// Space and newline are accepted because they separate a log's fields and lines. The cast matters
// where char is signed: 0xC3 would be negative there.
bool all_printable_ascii_lines(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\n' || (byte >= 0x20 && byte < 0x7F);
  });
}

TEST(AccessLogText, EveryByteThatIsNotPrintableAsciiIsEscaped) {
  for (unsigned value = 0; value < 256; ++value) {
    const std::string byte(1, static_cast<char>(value));
    // A space is escaped too, though printable, because it separates the fields of a log line; a
    // backslash is, because it starts an escape. So 0x20 becomes \x20 and 0x5C becomes \x5C.
    const bool kept = value > 0x20 && value < 0x7F && value != '\\';
    // Four characters, such as \x0A for 10, and the terminator.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", value);
    EXPECT_EQ(printable_ascii(byte), kept ? byte : std::string(escaped)) << "byte " << value;
  }
  struct Case {
    std::string target, logged;
  };
  // The query is cut off before anything else, so a target with nothing in front of it is logged
  // as "-", just like an empty one.
  for (const auto& c : std::vector<Case>{
           {"/api/getcurrent?recordId=secret", "/api/getcurrent"},
           {"/caf\xC3\xA9/\x80\xFF", "/caf\\xC3\\xA9/\\x80\\xFF"},
           {"/a\\x41", "/a\\x5Cx41"},  // a backslash cannot pass for an escape
           {"/\r\n2026-01-01T00:00:00.000Z GET /forged 200",
            "/\\x0D\\x0A2026-01-01T00:00:00.000Z\\x20GET\\x20/forged\\x20200"},
           {"/\x1B[2J", "/\\x1B[2J"},
           {"", "-"},
           {"?only=query", "-"},
           {"/" + std::string(300, 'a'), "/" + std::string(199, 'a') + "..."},
           {"/" + std::string(300, '\xFF'), "/" +
                                                [] {
                                                  std::string s;
                                                  // The length limit counts bytes of the path before
                                                  // escaping: the slash and 199 bytes stay, although
                                                  // they come out as 1 + 199 * 4 = 797 characters
                                                  // before the dots.
                                                  for (int i = 0; i < 199; ++i) s += "\\xFF";
                                                  return s;
                                                }() +
                                                "..."},
       }) {
    EXPECT_EQ(loggable_path(c.target), c.logged);
  }
}

// A log reader that takes nothing until it is let go, as a stalled pipe would.
class HeldBackOutput : public std::streambuf {
 public:
  // Lets the held write and every later one through; nothing sets the hold again.
  void let_go() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  // Returns once the first write has begun. The flag is never reset, so later calls return at
  // once.
  void wait_until_writing() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return writing_; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 protected:
  // Announces that a write has begun, then blocks until let go. The wait gives up the mutex, so
  // text() and writes() can be called meanwhile, and the bytes are added after the hold ends.
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    std::unique_lock lock(mutex_);
    writing_ = true;
    released_.notify_all();
    released_.wait(lock, [this] { return !held_; });
    text_.append(bytes, static_cast<std::size_t>(count));
    ++writes_;
    return count;
  }
  // The buffer has no put area, so single characters arrive here; they take the same held path and
  // count as a write each.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    xsputn(&byte, 1);
    return c;
  }

 private:
  std::mutex mutex_;
  // Serves both events, a write beginning and the hold ending, so each change notifies all waiters
  // and every waiter checks its own condition.
  std::condition_variable released_;
  bool held_ = true;
  bool writing_ = false;
  std::string text_;
  std::size_t writes_ = 0;
};

TEST(AccessLogWriting, LinesWaitBesideAStalledWriteUpToTheLimitAndPastItTheLoggerWaits) {
  HeldBackOutput output;
  std::ostream stream(&output);
  const std::string line(40, 'x');  // with its time stamp and newline, 72 bytes a line
  // A line is 24 characters of time stamp, a space, a six-character name, the 40 of line and a
  // newline: 72. The limit of 144 thus holds exactly two waiting lines.
  AccessLog log(stream, 2 * 72);

  auto writer = std::async(std::launch::async, [&] { log.note("first " + line); });
  // Without this wait the second line could be logged before the first had left the waiting text,
  // and the limit would be met one line early.
  output.wait_until_writing();
  // The first line is being written and the log reader takes nothing; two lines fit beside it.
  for (const char* name : {"second", "third "}) {
    auto logged = std::async(std::launch::async, [&, name] { log.note(std::string(name) + line); });
    EXPECT_EQ(logged.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
  }
  auto past_limit = std::async(std::launch::async, [&] { log.note("fourth" + line); });
  // Still blocked after 200 ms: a fourth line would bring the waiting text to 216 bytes, past the
  // 144 allowed.
  EXPECT_EQ(past_limit.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // Has to come before the two get() calls, which wait for loggers that the held output blocks.
  output.let_go();
  writer.get();
  past_limit.get();
  std::istringstream lines(output.text());
  std::vector<std::string> names;
  for (std::string text; std::getline(lines, text);) {
    ASSERT_EQ(text.size(), 24 + 1 + 6 + line.size()) << text;
    names.push_back(text.substr(25, 6));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"first ", "second", "third ", "fourth"}));
}

std::vector<std::string> logged_paths(const std::string& text) {
  std::istringstream lines(text);
  std::vector<std::string> paths;
  // The path starts at 24 (time stamp) + 1 (space) + 4 ("GET ") = 29 and ends at the next space,
  // so this fits lines of GET requests.
  for (std::string line; std::getline(lines, line);) paths.push_back(line.substr(29, line.find(' ', 29) - 29));
  return paths;
}

// Request lines go out from the log's own thread, many in one write: the thread that logs one
// never waits for the log reader, and every line is out by the time the log ends.
TEST(AccessLogWriting, RequestLinesGoOutTogetherFromTheLogsOwnThreadAndAllAreOutAtItsEnd) {
  HeldBackOutput output;
  std::ostream stream(&output);
  std::vector<std::string> paths;
  {
    // The inner block ends the log before the output is read, while the stream it writes to still
    // lives.
    AccessLog log(stream);
    log.request("GET", "/0", 200, std::chrono::milliseconds(1));
    paths.push_back("/0");
    output.wait_until_writing();  // the log's thread holds the first line, the reader takes nothing
    for (int n = 1; n <= 100; ++n) {
      paths.push_back("/" + std::to_string(n));
      log.request("GET", paths.back(), 200, std::chrono::milliseconds(1));
    }
    // Must precede the end of the block: the log writes out its waiting lines as it ends, and a
    // held output would never let that finish.
    output.let_go();
  }
  EXPECT_EQ(logged_paths(output.text()), paths);
  // One write carries "/0", which leaves at most two for the other hundred lines.
  EXPECT_LE(output.writes(), 3U) << "the hundred lines logged while the reader stalled went out together";
}

TEST(AccessLogWriting, ANoteGoesOutAtOnceAfterTheRequestLinesBeforeIt) {
  std::ostringstream output;
  AccessLog log(output, kLongestWaitingLog, std::chrono::hours(1));  // the log's thread would not write them
  log.request("GET", "/first", 200, std::chrono::milliseconds(1));
  log.request("POST", "/second", 412, std::chrono::milliseconds(2));
  log.note("stopping");
  const std::string text = output.str();
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find(" GET /first 200 "), std::string::npos) << text;
  EXPECT_LT(text.find(" GET /first 200 "), text.find(" POST /second 412 ")) << text;
  // A text that is missing gives npos, the largest position. A lost POST line therefore fails
  // here, although it would pass the comparison above.
  EXPECT_LT(text.find(" POST /second 412 "), text.find(" stopping\n")) << text;
}

TEST(AccessLogWriting, LinesFromManyThreadsComeOutWholeAndEachThreadsInItsOrder) {
  std::ostringstream output;
  AccessLog log(output, 512);  // small, so that threads also wait for one another's writes
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // run.
    threads.emplace_back([&log, thread] {
      for (int n = 0; n < kLines; ++n) log.note("t" + std::to_string(thread) + " n" + std::to_string(n));
    });
  }
  for (auto& thread : threads) thread.join();

  // Holds, per thread, the number its next line must carry. A lost or swapped line shows as a
  // mismatch, whatever other threads' lines stand in between.
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(output.str());
  int count = 0;
  for (std::string text; std::getline(lines, text); ++count) {
    int thread = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + 25, "t%d n%d", &thread, &n), 2) << text;
    // Checked with an assertion that ends the test, since the number indexes next.
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << text;
    EXPECT_EQ(n, next[thread]++) << text;
  }
  // The order check cannot notice that a thread's last lines are missing; the total of 8 * 2000 =
  // 16000 does.
  EXPECT_EQ(count, kThreads * kLines);
}

class AccessLogTest : public NodeFixture {};

TEST_F(AccessLogTest, ARequestPathWithBytesPastAsciiIsLoggedEscapedAndItsQueryNotAtAll) {
  start_node();
  TlsConnection connection(node().port(), kit().ca_file);
  ASSERT_TRUE(connection.handshake()) << failure_context();
  // Written by hand so that the raw bytes reach the node as they are. The backslash before x41 is
  // a real one, which the log has to show as \x5Cx41.
  connection.send(
      "GET /caf\xC3\xA9/\x80\xFF\\x41?recordId=secret-id HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string received;
  ASSERT_TRUE(connection.read_until_closed(received));
  EXPECT_EQ(received.rfind("HTTP/1.1 404", 0), 0U) << received;

  // The line may be written after the client has its answer, so the test waits for it before
  // taking the whole log.
  EXPECT_TRUE(node().wait_for_log(" GET /caf\\xC3\\xA9/\\x80\\xFF\\x5Cx41 404 ")) << failure_context();
  const auto log = node().log();
  EXPECT_TRUE(all_printable_ascii_lines(log)) << log;
  EXPECT_EQ(log.find("secret-id"), std::string::npos);
}

}  // namespace
}  // namespace corvane::node::testing
