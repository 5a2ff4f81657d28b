// The bridge host's routing with a fake window, UI thread, opener and reply; the native
// fetch goes to a real HTTPS server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/bridge/bridge_host.hpp"
#include "core/bridge/fetch_route.hpp"
#include "core/fetch/base64.hpp"
#include "core/policy/fetch_scope.hpp"
#include "core/policy/policy_grants.hpp"
#include "core/url/url_percent.hpp"
#include "support/test_https_server.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing_support::TempFolder;
using testing_support::TestHttpsServer;

// The origin the host is told to serve. kIndexPage is a page on it and the default caller in the
// helpers below, so a test names a page only when it wants a foreign one.
constexpr std::string_view kPageOrigin = "corvane://localhost";
constexpr std::string_view kIndexPage = "corvane://localhost/index.html";
// Only guards against a hung test; no assertion depends on it.
constexpr auto kGuard = std::chrono::seconds(30);

// What the page's promise ended as.
struct Answer {
  // The count is never capped, so a second answer shows as 2 instead of being hidden.
  int settled = 0;  // how many times it was answered: must end as 1
  bool resolved = false;
  json value;
  std::string error;
  bool takes_bytes = false;  // whether the page takes answer body bytes beside the reply
  std::vector<std::pair<std::uint64_t, std::string>> bytes_sent;
};

// Writes what the host answers into an Answer shared with the test. The host owns the reply and
// may destroy it at once; the Answer lives on for the assertions.
class RecordingReply final : public Reply {
 public:
  explicit RecordingReply(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
  // Dropping a reply unanswered counts as a rejection, as it does for the real page promise. A
  // call that the host forgets therefore ends with this error text instead of leaving the test
  // waiting.
  ~RecordingReply() override {
    if (answer_->settled == 0) reject("bridge call dropped");
  }
  void resolve(const json& value) override {
    ++answer_->settled;
    answer_->resolved = true;
    answer_->value = value;
  }
  void reject(const std::string& message) override {
    ++answer_->settled;
    answer_->error = message;
  }
  bool carries_body_bytes() const override { return answer_->takes_bytes; }
  void send_body_bytes(std::uint64_t request_id, std::string bytes) override {
    // The page has to hold the bytes by the time the reply that counts them arrives, so sending
    // them after settling is an error even if the bytes are right.
    EXPECT_EQ(answer_->settled, 0) << "bytes must go before the reply";
    answer_->bytes_sent.emplace_back(request_id, std::move(bytes));
  }

 private:
  std::shared_ptr<Answer> answer_;
};

// The UI thread is the test's own: posted work waits until the test runs it.
class QueuedUiThread final : public UiThread {
 public:
  // The lock is needed because work may be posted from a thread other than the test's while the
  // test is draining the queue.
  void post(std::function<void()> work) override {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  // Runs posted work until `answer` is settled.
  void run_until_settled(const Answer& answer) {
    // The deadline is checked between batches, so it ends a wait for work that never comes but
    // cannot interrupt an item that blocks. The exception then fails the test.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    // Tested before the queue is touched: an answer that is already settled returns at once and
    // leaves posted work where it is.
    while (answer.settled == 0) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no answer in time");
      std::vector<std::function<void()>> work;
      {
        // The batch is taken under the lock and run without it. An item may post more work, and
        // doing so with the mutex held would deadlock, since std::mutex is not recursive.
        const std::lock_guard lock(mutex_);
        work.swap(queue_);
      }
      for (auto& item : work) item();
      // `work` still holds the items just run, so it is empty only when nothing was queued. The
      // pause applies to an idle round; after a busy one the answer is checked again straight
      // away.
      if (work.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
};

// Stands in for the real window: actions are logged in `calls` in the order they come, and queries
// answer from fields a test can set. Queries are not logged, so an empty `calls` means that no
// action was taken. Sizes and positions are unscaled; the host is expected to multiply them by
// `scale`.
class FakeWindow final : public WindowControl {
 public:
  std::vector<std::string> calls;
  std::set<WindowFlag> flags{WindowFlag::resizable, WindowFlag::visible};
  int scale = 1;
  std::optional<Point> cursor;
  DragRefusal drag = DragRefusal::none;
  std::vector<MonitorInfo> screens;

  void minimize() override { calls.emplace_back("minimize"); }
  // Changes the flag as well as the log, so that a later is_maximized or toggle sees the new
  // state.
  void maximize() override {
    calls.emplace_back("maximize");
    flags.insert(WindowFlag::maximized);
  }
  void unmaximize() override {
    calls.emplace_back("unmaximize");
    flags.erase(WindowFlag::maximized);
  }
  void close() override { calls.emplace_back("close"); }
  // Logged even when `drag` makes it a refusal, so the log shows the attempt and not its success.
  DragRefusal start_dragging() override {
    calls.emplace_back("start_dragging");
    return drag;
  }
  bool is(WindowFlag flag) const override { return flags.count(flag) != 0; }
  std::string title() const override { return "Corvane Rizivi Hub"; }
  bool prefers_dark_theme() const override { return true; }
  int scale_factor() const override { return scale; }
  Point inner_position() const override { return {10, 20}; }
  Point outer_position() const override { return {8, 0}; }
  Extent inner_size() const override { return {1000, 700}; }
  Extent outer_size() const override { return {1004, 722}; }
  std::optional<Point> cursor_position() const override { return cursor; }
  // The first entry of `screens` serves as both the current and the primary monitor; an empty list
  // means there is none.
  std::optional<MonitorInfo> current_monitor() const override {
    return screens.empty() ? std::nullopt : std::optional(screens.front());
  }
  std::optional<MonitorInfo> primary_monitor() const override { return current_monitor(); }
  std::vector<MonitorInfo> monitors() const override { return screens; }
};

class RecordingOpener final : public LinkOpener {
 public:
  std::vector<std::string> opened;
  std::optional<std::string> refusal;  // what the system says, when it cannot launch
  // Logs the URL before looking at `refusal`, so `opened` also holds launches that failed. `done`
  // is called before open returns, which lets the opener tests expect their answer at once.
  void open(const std::string& url, Done done) override {
    opened.push_back(url);
    if (refusal) done(unexpected(*refusal));
    else done(Result<void>());
  }
};

// Puts the three nodes and the image origin on one address, so a single server, or none, can play
// them all.
BuildSettings settings_with_nodes(const std::string& origin) {
  BuildSettings settings;
  settings.scheme = "corvane";
  settings.nodes = {origin, origin, origin};
  settings.image_origin = origin;
  settings.user_agent = "CorvaneHub/0.3.0";
  return settings;
}

// Runs a real BridgeHost against the fakes. Tests post messages as the page would, then look at
// the Answer and at what the fakes recorded. value_of and error_of suit commands answered inside
// handle; a command answered through posted work also needs the UI queue to be run.
class BridgeHostTest : public ::testing::Test {
 protected:
  // `node_origin` stands in for every node; `roots` are the fetch's trusted roots.
  void start_host(const std::string& node_origin, const std::string& roots = {}) {
    // The policy is set first because both the fetch's URL filter and the host are built from it.
    policy_ = AccessPolicy::for_main_window(settings_with_nodes(node_origin));
    NativeHttpClient::Options options;
    options.trusted_roots_pem = roots;
    options.user_agent = "CorvaneHub/0.3.0";
    options.url_allowed = fetch_scope(policy_);
    host_ = std::make_unique<BridgeHost>(
        BridgeSetup{policy_, identity_, config_, std::string(kPageOrigin), std::move(options)},
        BridgePlatform{window_, ui_, opener_});
  }
  // No server is started for this address. A fixture that needs one overrides SetUp and starts the
  // host with the server's own origin.
  void SetUp() override { start_host("https://localhost:9441"); }

  // Takes the raw message text, so a test can also send what is not valid JSON or lacks a field.
  // The answer may still be unsettled on return.
  std::shared_ptr<Answer> post(const std::string& message, std::string_view page = kIndexPage,
                               bool takes_bytes = false) {
    auto answer = std::make_shared<Answer>();
    answer->takes_bytes = takes_bytes;
    host_->handle(message, page, std::make_unique<RecordingReply>(answer));
    return answer;
  }
  std::shared_ptr<Answer> call(const std::string& command, const json& args = json::object(),
                               std::string_view page = kIndexPage, bool takes_bytes = false) {
    // Call ids count up from 1 within a test, so no two calls made through here share one.
    return post(json{{"id", ++last_id_}, {"cmd", command}, {"args", args}}.dump(), page, takes_bytes);
  }
  // The value of a call that must resolve at once.
  json value_of(const std::string& command, const json& args = json::object()) {
    // The UI queue is not run here. A command that answers through posted work would leave
    // `settled` at 0 and fail the next check.
    const auto answer = call(command, args);
    EXPECT_EQ(answer->settled, 1) << command;
    EXPECT_TRUE(answer->resolved) << command << ": " << answer->error;
    return answer->value;
  }
  // The error of a call that must reject at once.
  std::string error_of(const std::string& command, const json& args = json::object(),
                       std::string_view page = kIndexPage) {
    const auto answer = call(command, args, page);
    EXPECT_EQ(answer->settled, 1) << command;
    EXPECT_FALSE(answer->resolved) << command << " resolved with " << answer->value.dump();
    return answer->error;
  }

  AppIdentity identity_;
  MainWindowConfig config_;
  AccessPolicy policy_;
  FakeWindow window_;
  QueuedUiThread ui_;
  RecordingOpener opener_;
  // Declared after the fakes it works with, so it is destroyed before them and cannot reach a dead
  // window, UI thread or opener while shutting down.
  std::unique_ptr<BridgeHost> host_;
  std::uint64_t last_id_ = 0;
};

std::string not_supported_text(std::string_view command) {
  return "Command " + std::string(command) + " is not supported by this shell";
}

// Calls the granted commands with no arguments. Many of them then reject for a missing argument,
// which is fine here: what counts is that the policy let the command in and that its module, not
// the fallback, gave the answer.
TEST_F(BridgeHostTest, EveryGrantedCommandReachesItsModule) {
  const std::set<std::string_view> unsupported_modules = {"webview", "event", "path",     "image",
                                                          "menu",    "tray",  "resources"};
  for (const std::string_view command : granted_commands()) {
    const std::string name(command);
    // The module is the part before the bar, so "window|close" gives "window".
    const std::string_view module = command.substr(0, command.find('|'));
    const auto answer = call(name);
    ASSERT_EQ(answer->settled, 1) << name;
    EXPECT_NE(answer->error, "Command " + name + " not allowed by ACL");
    // The one command that is handled in a module otherwise listed as unsupported, so it has to be
    // tested before the module lookup.
    if (name == "event|emit") {
      EXPECT_EQ(answer->error, "event|emit needs an event name");
    } else if (unsupported_modules.count(module) != 0) {
      EXPECT_EQ(answer->error, not_supported_text(name));
    } else if (module == "window" || module == "http" || module == "opener") {
      EXPECT_NE(answer->error, not_supported_text(name)) << "routed nowhere";
    }
  }
  // The toggle found the window unmaximized again, so it maximized it.
  EXPECT_EQ(window_.calls,
            (std::vector<std::string>{"minimize", "maximize", "unmaximize", "close", "start_dragging", "maximize"}));
}

// Name, version and identifier are compared with the identity the host was given, not with fixed
// texts. The last line shows the difference between a command that is granted but not handled and
// one the policy refuses.
TEST_F(BridgeHostTest, AppCommandsAnswerFromTheIdentity) {
  EXPECT_EQ(value_of("app|name"), identity_.product_name);
  EXPECT_EQ(value_of("app|version"), identity_.version);
  EXPECT_EQ(value_of("app|shell_version"), identity_.version);
  EXPECT_EQ(value_of("app|identifier"), identity_.identifier);
  EXPECT_EQ(value_of("app|bundle_type"), nullptr);
  EXPECT_EQ(error_of("app|register_listener"), not_supported_text("app|register_listener"));
}

// Follows one flag in the host through event|emit: set, left alone by bad or unrelated events,
// cleared by the page, and cleared again when the page changes.
TEST_F(BridgeHostTest, WhatThePageReportsOfUnstoredChangesHoldsUntilItTurnsOrANewPageComes) {
  const auto emit = [](const json& event, const json& payload) { return json{{"event", event}, {"payload", payload}}; };
  const json waiting = {{"waiting", true}};
  EXPECT_FALSE(host_->page_has_unstored_changes());
  EXPECT_EQ(value_of("event|emit", emit("unstored-changes", waiting)), nullptr);
  EXPECT_TRUE(host_->page_has_unstored_changes());

  const std::string payload_needed = "unstored-changes needs a payload {waiting: <boolean>}";
  const std::string bad_name = "an event name holds 1 to 256 letters, digits, '-', '/', ':' or '_'";
  // These are sent while the flag is true, so a message that was refused but still applied in part
  // would show as a flag turned false. The name of 257 letters is one past the limit of 256, and
  // the string "false" and the number 0 show that nothing is converted to a boolean.
  const std::vector<std::pair<json, std::string>> refused = {
      {json::object(), "event|emit needs an event name"},
      {emit(7, waiting), "event|emit needs an event name"},
      {emit("", waiting), bad_name},
      {emit("unstored changes", waiting), bad_name},
      {emit(std::string(257, 'a'), waiting), bad_name},
      {json{{"event", "unstored-changes"}}, payload_needed},
      {emit("unstored-changes", json::array({false})), payload_needed},
      {emit("unstored-changes", {{"waiting", "false"}}), payload_needed},
      {emit("unstored-changes", {{"waiting", 0}}), payload_needed},
  };
  for (const auto& [arguments, error] : refused) {
    EXPECT_EQ(error_of("event|emit", arguments), error) << arguments.dump();
    EXPECT_TRUE(host_->page_has_unstored_changes()) << arguments.dump();
  }
  // An event the shell does not hear is taken and changes nothing.
  EXPECT_EQ(value_of("event|emit", emit("chat:opened/1", {{"waiting", false}})), nullptr);
  EXPECT_TRUE(host_->page_has_unstored_changes());
  // Emitting is handled but listening is not, even with arguments that emit would accept.
  EXPECT_EQ(error_of("event|listen", emit("unstored-changes", waiting)), not_supported_text("event|listen"));

  EXPECT_EQ(value_of("event|emit", emit("unstored-changes", {{"waiting", false}})), nullptr);
  EXPECT_FALSE(host_->page_has_unstored_changes());
  // Set once more, so that the clearing seen below can come only from page_changed.
  value_of("event|emit", emit("unstored-changes", waiting));
  host_->page_changed();
  EXPECT_FALSE(host_->page_has_unstored_changes());
}

// Refusal comes in two stages, and neither may act: first who calls and which command, then the
// shape of the message. The window log at the end covers both.
TEST_F(BridgeHostTest, RefusedCallersAndBadMessagesTouchNothing) {
  // The second page begins with the real origin's text, and the third has "localhost" as user info
  // in front of the host x. Comparing by prefix would admit both. The empty string stands for a
  // page with no URL.
  for (const std::string_view page :
       {"https://evil.example/", "corvane://localhost.evil/", "corvane://localhost@x/", ""}) {
    EXPECT_EQ(error_of("window|close", json::object(), page), "Command window|close not allowed by ACL") << page;
    EXPECT_EQ(error_of("__internal|fetch_queued", json::object(), page),
              "Command __internal|fetch_queued not allowed by ACL")
        << page;
  }
  EXPECT_EQ(error_of("window|set_size"), "Command window|set_size not allowed by ACL");
  EXPECT_EQ(error_of("opener|open_path", {{"path", "/bin/sh"}}), "Command opener|open_path not allowed by ACL");
  // The same internal command works from the page itself, so its refusals above came from the
  // caller's page and not from the command.
  EXPECT_EQ(value_of("__internal|fetch_queued"), json::array());

  // The rows get further one at a time: text that does not parse, a value that is no object, no
  // id, a name without a bar, and arguments of the wrong type.
  const std::vector<std::pair<std::string, std::string>> malformed = {
      {"not json", "bridge message is not valid JSON"},
      {"[]", "bridge message must be an object"},
      {R"({"cmd":"window|close"})", "bridge message needs a call id"},
      {R"({"id":1,"cmd":"window"})", "invalid command name"},
      {R"({"id":1,"cmd":"window|close","args":[]})", "command arguments must be an object"},
  };
  for (const auto& [message, error] : malformed) {
    const auto answer = post(message);
    EXPECT_EQ(answer->settled, 1) << message;
    EXPECT_EQ(answer->error, error) << message;
  }
  EXPECT_TRUE(window_.calls.empty());
}

// With a scale of 2 the fake's inner position 10,20 is answered as 20,40 and its outer size 1004
// by 722 as 2008 by 1444.
TEST_F(BridgeHostTest, WindowAnswersArePhysicalPixelsOfThisWindowOnly) {
  window_.scale = 2;
  EXPECT_EQ(value_of("window|inner_position"), (json{{"x", 20}, {"y", 40}}));
  EXPECT_EQ(value_of("window|outer_size"), (json{{"width", 2008}, {"height", 1444}}));
  EXPECT_EQ(value_of("window|scale_factor"), 2);
  EXPECT_EQ(value_of("window|theme"), "dark");
  EXPECT_EQ(value_of("window|get_all_windows"), json::array({"main"}));
  // The fake has no cursor yet, and that is a rejection rather than a null value or 0,0. Once set,
  // 3,4 is answered as 6,8.
  EXPECT_EQ(error_of("window|cursor_position"), "no pointer device");
  window_.cursor = Point{3, 4};
  EXPECT_EQ(value_of("window|cursor_position"), (json{{"x", 6}, {"y", 8}}));

  // A label other than this window's is refused before the window is touched; leaving the label
  // out or giving "main" means this window.
  EXPECT_EQ(error_of("window|minimize", {{"label", "other"}}), "window not found: other");
  EXPECT_TRUE(window_.calls.empty());
  EXPECT_EQ(value_of("window|minimize", {{"label", "main"}}), nullptr);
  EXPECT_EQ(window_.calls, std::vector<std::string>{"minimize"});
}

TEST_F(BridgeHostTest, MaximizeToggleAndDragFollowTheWindowState) {
  EXPECT_EQ(value_of("window|is_maximizable"), true);
  // The fake starts out not maximized, so the first toggle maximizes it and the second one
  // restores it.
  value_of("window|internal_toggle_maximize");
  EXPECT_EQ(value_of("window|is_maximized"), true);
  value_of("window|internal_toggle_maximize");
  EXPECT_EQ(value_of("window|is_maximized"), false);

  // A window that cannot be resized cannot be maximized either, and the toggle then resolves
  // without doing anything. The log is cleared first, so the earlier toggles do not count.
  window_.flags.erase(WindowFlag::resizable);
  EXPECT_EQ(value_of("window|is_maximizable"), false);
  window_.calls.clear();
  value_of("window|internal_toggle_maximize");
  EXPECT_TRUE(window_.calls.empty());

  // The two refusals keep their own error texts, so the page can tell a drag without any press
  // from one that came too late.
  window_.drag = DragRefusal::no_press;
  EXPECT_EQ(error_of("window|start_dragging"), "no mouse press to start dragging from");
  window_.drag = DragRefusal::button_released;
  EXPECT_EQ(error_of("window|start_dragging"), "the mouse button is no longer pressed");
}

// The point is divided by the window's scale to find the monitor, while the monitor's own geometry
// is multiplied by the monitor's scale. The left screen has scale 1 and the window scale 2, which
// keeps the two factors apart.
TEST_F(BridgeHostTest, MonitorsAreFoundByPhysicalPoint) {
  window_.scale = 2;
  window_.screens = {MonitorInfo{"left", {{0, 0}, {1920, 1080}}, {{0, 32}, {1920, 1048}}, 1},
                     MonitorInfo{std::nullopt, {{1920, 0}, {1280, 1024}}, {{1920, 0}, {1280, 1024}}, 2}};
  // 3850 divided by 2 is 1925, inside the right screen, which spans 1920 to 3200. Its answer uses
  // its own scale of 2: x 1920 becomes 3840, and 1280 by 1024 becomes 2560 by 2048.
  const json right = value_of("window|monitor_from_point", {{"x", 2 * 1920 + 10}, {"y", 100}});
  EXPECT_EQ(right["name"], nullptr);
  EXPECT_EQ(right["position"], (json{{"x", 3840}, {"y", 0}}));
  EXPECT_EQ(right["size"], (json{{"width", 2560}, {"height", 2048}}));
  EXPECT_EQ(right["scaleFactor"], 2);
  // 3839.5 divided by 2 is 1919.75, still left of the border at 1920. Rounding the input up to
  // 3840 first would pick the right screen. The work area's y stays 32 because this screen's scale
  // is 1.
  const json left = value_of("window|monitor_from_point", {{"x", 3839.5}, {"y", 0}});
  EXPECT_EQ(left["name"], "left");
  EXPECT_EQ(left["workArea"]["position"], (json{{"x", 0}, {"y", 32}}));

  // A point on no screen gives null and is not an error. The huge value shows that a number far
  // beyond the integer range gets the same answer.
  EXPECT_EQ(value_of("window|monitor_from_point", {{"x", -1}, {"y", 0}}), nullptr);
  EXPECT_EQ(value_of("window|monitor_from_point", {{"x", 1e300}, {"y", 0}}), nullptr);
  EXPECT_EQ(error_of("window|monitor_from_point", {{"x", "10"}, {"y", 0}}), "monitor_from_point needs numbers x and y");
  EXPECT_EQ(value_of("window|available_monitors").size(), 2u);
  EXPECT_EQ(value_of("window|current_monitor")["name"], "left");
  window_.screens.clear();
  EXPECT_EQ(value_of("window|current_monitor"), nullptr);
}

// Refusals are tried first and `opened` is checked to be empty before the allowed links, so a
// refused link that was launched anyway cannot hide among them.
TEST_F(BridgeHostTest, OpenerLaunchesOnlyWhatTheLinkRuleAdmits) {
  EXPECT_EQ(error_of("opener|open_url"), "opener|open_url needs a url");
  EXPECT_EQ(error_of("opener|open_url", {{"url", "https://example.org/"}, {"with", "xterm"}}),
            "opening with a chosen program is not allowed");
  // The list holds two schemes that are not admitted, an https URL without a host and one with a
  // NUL inside. The explicit length of 11 keeps the NUL and the "b" after it, where a plain
  // literal would end at "a".
  const std::vector<std::string> refused = {"file:///etc/passwd", "javascript:alert(1)", "https://",
                                            std::string("https://a\0b", 11)};
  for (const std::string& url : refused) {
    EXPECT_EQ(error_of("opener|open_url", {{"url", url}}), "Not allowed to open url " + url);
  }
  EXPECT_TRUE(opener_.opened.empty());
  // A null "with" counts as no chosen program, unlike the "xterm" refused above.
  EXPECT_EQ(value_of("opener|open_url", {{"url", "https://example.org/x"}, {"with", nullptr}}), nullptr);
  EXPECT_EQ(value_of("opener|open_url", {{"url", "mailto:someone@example.org"}}), nullptr);
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{"https://example.org/x", "mailto:someone@example.org"}));
  // What the system reports reaches the page unchanged as the call's error.
  opener_.refusal = "no handler for tel";
  EXPECT_EQ(error_of("opener|open_url", {{"url", "tel:123"}}), "no handler for tel");
}

// Adds a live HTTPS server to the fixture. The certificates are made once for the suite, because
// tests can share them; the server and its request log are new for each test, so counting requests
// starts from zero.
class BridgeHostFetchTest : public BridgeHostTest {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<TempFolder>();
    testing_support::make_test_pki(pki_->path());
  }
  static void TearDownTestSuite() { pki_.reset(); }

  // Replaces the base SetUp instead of calling it, so the host is built once, with the server's
  // origin as its nodes. The test CA goes in as trusted roots, since the server's certificate
  // comes from this folder and not from a public authority.
  void SetUp() override {
    server_ = std::make_unique<TestHttpsServer>(pki_->path() / "server.pem", pki_->path() / "server-key.pem",
                                                work_.path() / "server.log");
    start_host(server_->origin(), testing_support::read_text(pki_->path() / "ca.pem"));
  }

  // Calls `command` and runs the UI thread's work until it is answered.
  std::shared_ptr<Answer> settle(const std::string& command, const json& args, bool takes_bytes = false) {
    // A command that was answered at once is fine here too, since the queue is then not run at
    // all.
    auto answer = call(command, args, kIndexPage, takes_bytes);
    ui_.run_until_settled(*answer);
    EXPECT_EQ(answer->settled, 1) << command;
    return answer;
  }

  static inline std::unique_ptr<TempFolder> pki_;
  // Declared before the server that logs into it, so the server is destroyed first and the folder
  // outlasts it.
  TempFolder work_;
  std::unique_ptr<TestHttpsServer> server_;
};

// Walks the order a page has to keep: http|fetch checks the request and gives a `rid`, fetch_send
// waits for the status and headers, and fetch_read_body is repeated until a piece has "done".
TEST_F(BridgeHostFetchTest, FetchSendAndReadTheBodyToItsEnd) {
  const std::string url = server_->origin() + "/status/201";
  const json started = value_of("http|fetch", {{"method", "GET"}, {"url", url}, {"headers", json::array()}});
  ASSERT_TRUE(started.contains("rid")) << started.dump();
  const json rid = started["rid"];

  const auto head = settle("http|fetch_send", {{"rid", rid}});
  ASSERT_TRUE(head->resolved) << head->error;
  EXPECT_EQ(head->value["rid"], rid);
  EXPECT_EQ(head->value["status"], 201);
  EXPECT_EQ(head->value["url"], url);
  EXPECT_EQ(head->value["hasBody"], true);

  std::string body;
  for (;;) {
    const auto piece = settle("http|fetch_read_body", {{"rid", rid}});
    ASSERT_TRUE(piece->resolved) << piece->error;
    // Leaving on "done" without looking for more is enough here: the body is plain ASCII, so no
    // cut character can be left over for the last piece.
    if (piece->value.contains("done")) break;
    // A UTF-8 body crosses as text (the Base64 of other bytes: test_body_pieces.cpp).
    ASSERT_TRUE(piece->value.contains("text")) << piece->value.dump();
    body += piece->value["text"].get<std::string>();
  }
  EXPECT_EQ(body, "status body");
  // Cancelling after the body has been read to its end is not an error, so a page may clean up
  // without knowing how far it got.
  EXPECT_EQ(value_of("http|fetch_cancel", {{"rid", rid}}), nullptr);
}

// Where the page takes bytes, a piece of 16 KiB or more goes as its bytes ahead of a reply that
// counts them, and a smaller one in the reply as before: any bytes at all, the same as the server
// sent, whole and in order.
TEST_F(BridgeHostFetchTest, APageThatTakesBytesGetsLargePiecesAsTheirBytes) {
  constexpr std::size_t kSize = 3u * 1024u * 1024u + 17u;  // several pieces of the shell's buffer
  const json rid = value_of("http|fetch",
                            {{"method", "GET"}, {"url", server_->origin() + "/big?n=" + std::to_string(kSize)}})["rid"];
  ASSERT_TRUE(settle("http|fetch_send", {{"rid", rid}})->resolved);
  std::string body;
  int pieces_as_bytes = 0;
  for (;;) {
    // The last argument makes this reply one that takes bytes. It belongs to the single read, not
    // to the request, so other reads of the same request may differ.
    const auto piece = settle("http|fetch_read_body", {{"rid", rid}}, true);
    ASSERT_TRUE(piece->resolved) << piece->error;
    if (piece->value.contains("done")) {
      // The whole object is compared, so leftover bytes in the last piece would fail the test as
      // well.
      EXPECT_EQ(piece->value, json({{"done", true}}));
      EXPECT_TRUE(piece->bytes_sent.empty());
      break;
    }
    // The network decides where pieces end, so a small one can turn up anywhere in the stream.
    // Being below the limit, it has to come in the reply itself, as text or as Base64 depending on
    // its bytes.
    if (piece->value.contains("chunk") || piece->value.contains("text")) {
      const auto bytes = piece->value.contains("text") ? std::optional(piece->value["text"].get<std::string>())
                                                       : base64_decode(piece->value["chunk"].get<std::string>());
      ASSERT_TRUE(bytes);
      EXPECT_LT(bytes->size(), kSmallestPieceAsBytes);
      EXPECT_TRUE(piece->bytes_sent.empty());
      body += *bytes;
      continue;
    }
    ASSERT_TRUE(piece->value.contains("bytes")) << piece->value.dump();
    // The reply holds just the count; the content went ahead under the request's id. Count, id and
    // content must agree, because the page has to match the two messages.
    const auto size = piece->value["bytes"].get<std::size_t>();
    EXPECT_GE(size, kSmallestPieceAsBytes);
    ASSERT_EQ(piece->bytes_sent.size(), 1u);
    EXPECT_EQ(piece->bytes_sent.front().first, rid.get<std::uint64_t>());
    EXPECT_EQ(piece->bytes_sent.front().second.size(), size);
    body += piece->bytes_sent.front().second;
    ++pieces_as_bytes;
  }
  ASSERT_EQ(body.size(), kSize);
  // The server's byte at position i is i modulo 256, so a lost, repeated or swapped stretch shows
  // up at its first wrong position, unless it shifts the rest by a multiple of 256. The total size
  // checked above catches a plain loss of that kind.
  for (std::size_t i = 0; i < kSize; ++i) {
    ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 256) << "at byte " << i;
  }
  // More than one, so that the order between pieces is tested and not just a single large send.
  EXPECT_GT(pieces_as_bytes, 1);

  // The 11 bytes of "status body" are below the limit, so they stay in the reply although this
  // page takes bytes.
  const json small = value_of("http|fetch", {{"method", "GET"}, {"url", server_->origin() + "/status/200"}})["rid"];
  ASSERT_TRUE(settle("http|fetch_send", {{"rid", small}})->resolved);
  const auto piece = settle("http|fetch_read_body", {{"rid", small}}, true);
  EXPECT_EQ(piece->value, json({{"text", "status body"}}));
  EXPECT_TRUE(piece->bytes_sent.empty());
}

// A text piece may hold back the start of a character it cut off; a piece sent as bytes after it
// begins with those bytes, so nothing of the body is lost.
TEST_F(BridgeHostFetchTest, BytesAfterATextPieceBeginWithTheCharacterItCut) {
  const json rid = value_of("http|fetch", {{"method", "GET"}, {"url", server_->origin() + "/cut-character"}})["rid"];
  ASSERT_TRUE(settle("http|fetch_send", {{"rid", rid}})->resolved);
  // This read does not take bytes, so it goes through the text encoder. The server has sent "caf"
  // and the first byte of é; the encoder gives out the three whole characters and holds the 0xC3
  // back.
  const auto text = settle("http|fetch_read_body", {{"rid", rid}});
  ASSERT_TRUE(text->resolved) << text->error;
  EXPECT_EQ(text->value, json({{"text", "caf"}}));
  // A second request tells the server to send what it held back of the first one, so the test
  // decides when the rest arrives.
  const auto release = value_of("http|fetch", {{"method", "GET"}, {"url", server_->origin() + "/release"}})["rid"];
  ASSERT_TRUE(settle("http|fetch_send", {{"rid", release}})->resolved);
  // The rest arrives in the shell's buffer before it is read, so that it crosses as one piece.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto bytes = settle("http|fetch_read_body", {{"rid", rid}}, true);
  ASSERT_TRUE(bytes->resolved) << bytes->error;
  ASSERT_EQ(bytes->bytes_sent.size(), 1u) << bytes->value.dump();
  // The held 0xC3 comes first, then the 0xA9 and the 100000 marks from the server: 100002 bytes in
  // one send.
  EXPECT_EQ(bytes->bytes_sent.front().second, "\xc3\xa9" + std::string(100000, '!'));
  // The held byte went out with the bytes above, so it must not appear a second time in a final
  // chunk.
  const auto last = settle("http|fetch_read_body", {{"rid", rid}}, true);
  EXPECT_EQ(last->value, json({{"done", true}}));
}

// Scope and body are checked by http|fetch itself, before a `rid` exists. A `rid` that is missing
// or negative is a malformed call, while 4242 is well formed and simply belongs to no request,
// hence the different error.
TEST_F(BridgeHostFetchTest, RefusalsComeBeforeAnythingIsSent) {
  EXPECT_EQ(error_of("http|fetch", {{"method", "GET"}, {"url", "https://example.invalid/"}}),
            "url not allowed on the configured scope: https://example.invalid/");
  EXPECT_EQ(error_of("http|fetch", {{"method", "GET"}, {"url", server_->origin() + "/"}, {"body", "eA=="}}),
            "a GET or HEAD request cannot have a body");
  EXPECT_EQ(error_of("http|fetch_send"), "http|fetch_send needs a request id \"rid\"");
  EXPECT_EQ(error_of("http|fetch_read_body", {{"rid", -1}}), "http|fetch_read_body needs a request id \"rid\"");
  const auto unknown = settle("http|fetch_send", {{"rid", 4242}});
  EXPECT_EQ(unknown->error, "unknown request");
  // The server's own log is the proof; the error texts alone would not show that nothing went out.
  EXPECT_TRUE(server_->requests().empty());
}

// Reads one piece first, so that the request is known to be in the middle of its body when the
// page changes.
TEST_F(BridgeHostFetchTest, ANewPageCancelsWhatTheOldOneWasReading) {
  const json started = value_of("http|fetch", {{"method", "GET"}, {"url", server_->origin() + "/chunks"}});
  const json rid = started["rid"];
  ASSERT_TRUE(settle("http|fetch_send", {{"rid", rid}})->resolved);
  const auto first = settle("http|fetch_read_body", {{"rid", rid}});
  ASSERT_TRUE(first->resolved) << first->error;
  // The server holds the rest back: this read waits until the page goes.
  const auto waiting = call("http|fetch_read_body", {{"rid", rid}});
  // The pending read must still be answered, with an error, and not be left open. That answer may
  // come through the UI queue, so the queue is run afterwards.
  host_->page_changed();
  ui_.run_until_settled(*waiting);
  EXPECT_EQ(waiting->error, "request cancelled");
}

// A call of the fetch route as the page's script writes it into the route's header.
std::string route_call(const json& args, std::string_view command = "http|fetch") {
  // Encoding turns quotes, braces and non-ASCII characters into percent escapes, so the JSON fits
  // in a header value. The call id is always 1 here, since a route request carries its own answer
  // and needs no id to find it.
  return url::percent_encode(json{{"id", 1}, {"cmd", command}, {"args", args}}.dump(), url::EncodeSet::userinfo);
}

// Tests the second way to fetch: one request carries the call in a header and the body as raw
// bytes, and one callback brings the whole answer, with no `rid` and no reading in pieces.
class FetchRouteTest : public BridgeHostFetchTest {
 protected:
  // Sends one route request and runs the UI thread's work until it is answered: the answer's
  // status, headers and body as {"status", "headers", "body"}, or the error.
  std::shared_ptr<Answer> route(const std::string& encoded_call, std::string body = {},
                                std::string_view page = kIndexPage) {
    auto answer = start_route(encoded_call, std::move(body), page);
    ui_.run_until_settled(*answer);
    EXPECT_EQ(answer->settled, 1);
    return answer;
  }
  // The same, left to run: the UI thread's work is the caller's to run.
  std::shared_ptr<Answer> start_route(const std::string& encoded_call, std::string body = {},
                                      std::string_view page = kIndexPage) {
    auto answer = std::make_shared<Answer>();
    // The callback holds its own share of the answer, so it stays valid even if the host calls it
    // after the test has let go.
    host_->fetch_through_route(encoded_call, std::move(body), page, [answer](Result<WholeFetchAnswer> whole) {
      ++answer->settled;
      if (!whole) {
        answer->error = whole.error();
        return;
      }
      answer->resolved = true;
      json headers = json::object();
      // An object holds one value per name, so a header that comes twice keeps its last value
      // here.
      for (const auto& [name, value] : whole->head.headers) headers[name] = value;
      // The body is stored as a JSON string without a check of its bytes. Reading it back with get
      // is fine for any content, but dump would throw on a body that is not UTF-8, so failure
      // messages print the error instead.
      answer->value = {{"status", whole->head.status}, {"headers", headers}, {"body", whole->body}};
    });
    return answer;
  }
};

// Three requests cover a body going out, a large one coming back and an error status. The count at
// the end shows that each was sent exactly once.
TEST_F(FetchRouteTest, SendsTheBodyAsItsBytesAndAnswersWhole) {
  // The é and the emoji take two and four bytes in UTF-8, so a body that was re-encoded on the way
  // would come back different.
  const std::string text = "{\"d\":\"\xc3\xa9\xf0\x9f\x91\x8d\"}";
  const auto echoed = route(route_call({{"method", "POST"},
                                        {"url", server_->origin() + "/echo"},
                                        {"headers", json::array({json::array({"Content-Type", "application/json"}),
                                                                 json::array({"If-Match", "\"v1\""})})}}),
                            text);
  ASSERT_TRUE(echoed->resolved) << echoed->error;
  EXPECT_EQ(echoed->value["status"], 200);
  const json request = json::parse(echoed->value["body"].get<std::string>());
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["body"], text);
  const auto& sent = request["headers"];
  // The server lists header names in lower case, so "If-Match" is looked for as "if-match". The
  // braces make a JSON array of two strings, the same shape as the entries of the list.
  EXPECT_NE(std::find(sent.begin(), sent.end(), json{"if-match", "\"v1\""}), sent.end()) << sent.dump();
  EXPECT_NE(std::find(sent.begin(), sent.end(), json{"content-type", "application/json"}), sent.end()) << sent.dump();

  // An answer past the read buffer arrives whole; a refusal is an answer like any other.
  const std::size_t big = 3u * 1024u * 1024u + 5u;
  const auto large =
      route(route_call({{"method", "GET"}, {"url", server_->origin() + "/big?n=" + std::to_string(big)}}));
  ASSERT_TRUE(large->resolved) << large->error;
  // Taken by reference to avoid copying 3 MiB. The bytes are not valid UTF-8 as a whole, which
  // does no harm as long as they are not dumped.
  const auto& bytes = large->value["body"].get_ref<const std::string&>();
  ASSERT_EQ(bytes.size(), big);
  // The last index is 3145732, which leaves 4 modulo 256. With the size checked as well, the
  // answer was neither cut nor padded.
  EXPECT_EQ(static_cast<unsigned char>(bytes[big - 1]), (big - 1) % 256);
  // Status 412 still resolves: a refusal by the server is an answer with a status, and only a
  // failure to get an answer becomes an error.
  const auto refused = route(route_call({{"method", "POST"}, {"url", server_->origin() + "/status/412"}}), "x");
  ASSERT_TRUE(refused->resolved) << refused->error;
  EXPECT_EQ(refused->value["status"], 412);
  EXPECT_EQ(refused->value["body"], "status body");
  EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(FetchRouteTest, RefusesWhatTheBridgeRefusesBeforeAnythingIsSent) {
  const std::string echo = server_->origin() + "/echo";
  // `error` is the part of the message that has to appear, not the whole of it, because some
  // refusals also name the command.
  struct Case {
    std::string call;
    std::string body;
    std::string_view page;
    std::string error;
  };
  // The rows differ in the caller's page, the header, the command, the place of the body and the
  // target. "%7B%22id" decodes to an object cut off after its first letters, so it gets past the
  // decoding and fails as JSON. The window|close row is granted on the bridge but must not be
  // carried by this route.
  const std::vector<Case> cases = {
      {route_call({{"method", "POST"}, {"url", echo}}), "x", "https://example.org/", "not allowed by ACL"},
      {"", "x", kIndexPage, "the fetch route needs its call in Corvane-Fetch-Call"},
      {"%7B%22id", "x", kIndexPage, "bridge message is not valid JSON"},
      {route_call({{"label", "main"}}, "window|close"), "", kIndexPage, "the fetch route carries only http|fetch"},
      {route_call({{"method", "POST"}, {"url", echo}, {"bodyText", "y"}}), "x", kIndexPage,
       "the fetch route takes the body as its own bytes"},
      {route_call({{"method", "GET"}, {"url", echo}}), "x", kIndexPage, "a GET or HEAD request cannot have a body"},
      {route_call({{"method", "POST"}, {"url", "https://example.invalid/"}}), "x", kIndexPage,
       "url not allowed on the configured scope: https://example.invalid/"},
  };
  for (const auto& c : cases) {
    const auto answer = route(c.call, c.body, c.page);
    EXPECT_FALSE(answer->resolved) << c.call;
    EXPECT_NE(answer->error.find(c.error), std::string::npos) << c.call << ": " << answer->error;
  }
  // The window|close row would have left an entry here if the route had run it.
  EXPECT_TRUE(window_.calls.empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(FetchRouteTest, ANewPageEndsWhatTheOldOneWasFetching) {
  // The server holds the rest of this answer back until /release, which never comes.
  const auto waiting = start_route(route_call({{"method", "GET"}, {"url", server_->origin() + "/chunks"}}));
  while (server_->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called only after the server has logged the request, so a fetch under way is ended and not one
  // that was still waiting to start.
  host_->page_changed();
  ui_.run_until_settled(*waiting);
  EXPECT_FALSE(waiting->resolved);
  EXPECT_EQ(waiting->error, "request cancelled");
}

// Names are matched without regard to case: "Content-Length" and "transfer-encoding" are both held
// back. "record-etag" passes, so the rule does not depend on a list of standard names to let
// through.
TEST(FetchRoute, PassesTheAnswerHeadersButNotThoseOfTheTransfer) {
  for (const char* name : {"Content-Length", "transfer-encoding", "Connection", "content-encoding", "Keep-Alive"}) {
    EXPECT_FALSE(passes_fetch_route(name)) << name;
  }
  for (const char* name : {"etag", "Content-Type", "record-etag", "cache-control"}) {
    EXPECT_TRUE(passes_fetch_route(name)) << name;
  }
}

}  // namespace
}  // namespace corvane
