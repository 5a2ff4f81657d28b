#include "core/fetch/native_http_client.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "core/fetch/cookie_jar.hpp"
#include "core/fetch/curl_handles.hpp"
#include "core/fetch/http_transfer.hpp"

namespace corvane {
namespace {

// How long the worker sleeps at most when nothing happens; a wake-up cuts it short.
constexpr int kIdlePollMilliseconds = 1000;

struct SendCommand {
  std::uint64_t id;
  NativeHttpClient::HeadCallback on_head;
};
struct ReadCommand {
  std::uint64_t id;
  NativeHttpClient::BodyCallback on_piece;
};
struct CancelCommand {
  std::uint64_t id;
};
struct CancelAllCommand {};
using Command = std::variant<SendCommand, ReadCommand, CancelCommand, CancelAllCommand>;

}  // namespace

// Owns the multi handle and every transfer; all libcurl work happens on its thread.
class NativeHttpClient::Worker {
 public:
  explicit Worker(Options options)
      : jar_(std::move(options.cookie_jar_path)),
        trusted_roots_pem_(std::move(options.trusted_roots_pem)),
        multi_(curl_multi_init()) {
    if (!curl_.ok() || !multi_) throw std::runtime_error("cannot set up the HTTP client");
    environment_.multi = multi_.get();
    environment_.jar = &jar_;
    environment_.user_agent = std::move(options.user_agent);
    environment_.url_allowed = std::move(options.url_allowed);
    environment_.body_buffer_limit = options.body_buffer_limit;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  ~Worker() {
    thread_.request_stop();
    curl_multi_wakeup(multi_.get());
    thread_.join();
    transfers_.clear();  // removes every easy handle from the multi handle before it goes
  }

  Result<std::uint64_t> start(FetchRequest request) {
    if (!environment_.url_allowed || !environment_.url_allowed(request.url)) return unexpected(scope_rejection(request.url));
    const auto headers = normalize_fetch_headers(request.headers, environment_.user_agent);
    if (!headers) return unexpected(headers.error());
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++last_id_;
    started_.emplace(id, std::move(request));
    return id;
  }

  void post(Command command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_.get());
  }

 private:
  void run(const std::stop_token& stop) {
    load_trust_store();
    while (!stop.stop_requested()) {
      run_commands();
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      finish_hops();
      reap();
      curl_multi_poll(multi_.get(), nullptr, 0, kIdlePollMilliseconds, nullptr);
    }
  }

  // Parsing a few hundred root certificates takes tens of milliseconds; done here, it is off
  // the window's start-up path, and the first request simply waits for it.
  void load_trust_store() {
    try {
      trust_store_ = make_trust_store(trusted_roots_pem_);
      environment_.trust_store = trust_store_.get();
    } catch (const std::exception& error) {
      trust_store_error_ = error.what();
    }
    trusted_roots_pem_ = std::string();
  }

  void run_commands() {
    std::vector<Command> commands;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
    }
    for (auto& command : commands) std::visit([this](auto& c) { run_command(c); }, command);
  }

  void run_command(SendCommand& command) {
    std::optional<FetchRequest> request;
    {
      std::lock_guard lock(mutex_);
      if (auto it = started_.find(command.id); it != started_.end()) {
        request = std::move(it->second);
        started_.erase(it);
      }
    }
    if (!request) return command.on_head(unexpected("unknown request"));
    if (!trust_store_) return command.on_head(unexpected(trust_store_error_));
    auto transfer = std::make_unique<HttpTransfer>(std::move(*request), environment_);
    HttpTransfer& started = *transfer;
    transfers_.emplace(command.id, std::move(transfer));
    started.send(std::move(command.on_head));
  }

  void run_command(ReadCommand& command) {
    const auto it = transfers_.find(command.id);
    if (it == transfers_.end()) return command.on_piece(BodyPiece{BodyPiece::Kind::error, {}, "unknown request"});
    it->second->read_body(std::move(command.on_piece));
  }

  void run_command(const CancelCommand& command) {
    {
      std::lock_guard lock(mutex_);
      started_.erase(command.id);
    }
    if (const auto it = transfers_.find(command.id); it != transfers_.end()) it->second->cancel();
  }

  void run_command(const CancelAllCommand&) {
    {
      std::lock_guard lock(mutex_);
      started_.clear();
    }
    for (auto& [id, transfer] : transfers_) transfer->cancel();
  }

  void finish_hops() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;  // read before the handle is removed
      for (auto& [id, transfer] : transfers_) {
        if (transfer->owns(easy)) {
          transfer->hop_done(result);
          break;
        }
      }
    }
  }

  void reap() {
    std::erase_if(transfers_, [](const auto& entry) { return entry.second->settled(); });
  }

  CurlGlobal curl_;
  CookieJar jar_;
  std::string trusted_roots_pem_;  // until the worker has parsed it
  X509StorePtr trust_store_;       // worker thread only
  std::string trust_store_error_;  // worker thread only
  CurlMultiPtr multi_;
  TransferEnvironment environment_;
  std::map<std::uint64_t, std::unique_ptr<HttpTransfer>> transfers_;  // worker thread only

  std::mutex mutex_;  // guards what other threads hand over
  std::vector<Command> commands_;
  std::map<std::uint64_t, FetchRequest> started_;
  std::uint64_t last_id_ = 0;

  std::jthread thread_;
};

NativeHttpClient::NativeHttpClient(Options options) : worker_(std::make_unique<Worker>(std::move(options))) {}

NativeHttpClient::~NativeHttpClient() = default;

Result<std::uint64_t> NativeHttpClient::start(FetchRequest request) { return worker_->start(std::move(request)); }

void NativeHttpClient::send(std::uint64_t request_id, HeadCallback on_head) {
  worker_->post(SendCommand{request_id, std::move(on_head)});
}

void NativeHttpClient::read_body(std::uint64_t request_id, BodyCallback on_piece) {
  worker_->post(ReadCommand{request_id, std::move(on_piece)});
}

void NativeHttpClient::cancel(std::uint64_t request_id) { worker_->post(CancelCommand{request_id}); }

void NativeHttpClient::cancel_all() { worker_->post(CancelAllCommand{}); }

}  // namespace corvane
