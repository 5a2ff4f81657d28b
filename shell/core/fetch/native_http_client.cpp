#include "core/fetch/native_http_client.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "core/fetch/cookie_jar.hpp"
#include "core/fetch/curl_handles.hpp"
#include "core/fetch/curl_share.hpp"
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
// A read goes out when it is started (see EarlyRead).
struct SendAtStartCommand {
  std::uint64_t id;
};
using Command = std::variant<SendCommand, ReadCommand, CancelCommand, CancelAllCommand, SendAtStartCommand>;

using Clock = std::chrono::steady_clock;

// A request between "start" and "send".
struct UnsentRequest {
  FetchRequest request;
  // Measured on the steady clock, so setting the system time neither shortens nor extends the
  // wait.
  Clock::time_point expires;
};

// A read that went out at its start, before the caller asked for its answer. Between the two,
// the caller (a page whose thread has other work) may be busy for many milliseconds, and the
// read's round trip need not wait for it: a read changes nothing on the server. A write still
// goes out only when it is sent.
struct EarlyRead {
  std::optional<FetchHeadResult> head;     // arrived before the caller asked for it
  NativeHttpClient::HeadCallback on_head;  // the caller has asked
  Clock::time_point expires;               // unclaimed past it, the read is cancelled
};

// A request without a body counts as 0 bytes, both when it is added to unsent_bytes_ and when it
// is taken off.
std::size_t body_size(const FetchRequest& request) { return request.body ? request.body->size() : 0; }

bool sends_at_start(const FetchRequest& request) { return is_safe_method(request.method) && !request.body; }

// The division drops the fraction: 1,572,864 bytes read as "1 MiB".
std::string mebibytes(std::size_t bytes) { return std::to_string(bytes / (1024u * 1024u)) + " MiB"; }

}  // namespace

// Owns the multi handle and every transfer; all libcurl work happens on its thread.
class NativeHttpClient::Worker {
 public:
  explicit Worker(Options options)
      : jar_(std::move(options.cookie_jar_path), shared_caches_.get()),
        trusted_roots_pem_(std::move(options.trusted_roots_pem)),
        multi_(curl_multi_init()),
        max_open_(options.max_open_requests),
        unsent_body_limit_(options.unsent_body_limit),
        unsent_lifetime_(options.unsent_lifetime) {
    if (!curl_.ok() || !multi_) throw std::runtime_error("cannot set up the HTTP client");
    environment_.multi = multi_.get();
    environment_.jar = &jar_;
    environment_.user_agent = std::move(options.user_agent);
    environment_.url_allowed = std::move(options.url_allowed);
    environment_.body_buffer_limit = options.body_buffer_limit;
    // Started last, because run() uses the multi handle and the environment at once; if the check
    // above throws, there is no thread to stop.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  ~Worker() {
    // The wake-up ends a poll that could otherwise hold up the join for a second. The join has to
    // come before the clear, since until then the worker may be using transfers_.
    thread_.request_stop();
    curl_multi_wakeup(multi_.get());
    thread_.join();
    transfers_.clear();  // removes every easy handle from the multi handle before it goes
  }

  Result<std::uint64_t> start(FetchRequest request) {
    if (!environment_.url_allowed || !environment_.url_allowed(request.url))
      return unexpected(scope_rejection(request.url));
    const auto headers = normalize_fetch_headers(request.headers, environment_.user_agent);
    if (!headers) return unexpected(headers.error());
    std::lock_guard lock(mutex_);
    if (open_ >= max_open_) {
      return unexpected("too many open requests (at most " + std::to_string(max_open_) +
                        "): read or cancel earlier responses first");
    }
    const std::size_t bytes = body_size(request);
    if (bytes > unsent_body_limit_ - unsent_bytes_) {
      return unexpected("too many request bytes waiting to be sent (at most " + mebibytes(unsent_body_limit_) + ")");
    }
    const std::uint64_t id = ++last_id_;
    const bool send_now = sends_at_start(request);
    started_.emplace(id, UnsentRequest{std::move(request), Clock::now() + unsent_lifetime_});
    unsent_bytes_ += bytes;
    ++open_;
    if (send_now) {
      commands_.emplace_back(SendAtStartCommand{id});
      curl_multi_wakeup(multi_.get());
    }
    return id;
  }

  void post(Command command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    // Queued first, woken second: libcurl remembers a wake-up that arrives outside a poll and lets
    // the next poll return at once, so the command does not wait out the idle time.
    curl_multi_wakeup(multi_.get());
  }

 private:
  // One pass takes new commands, moves the transfers on, handles finished hops, then forgets what
  // has settled. Reaping comes after the first three because a cancel or a finished hop can settle
  // a transfer in the same pass.
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      run_commands();
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      finish_hops();
      reap();
      drop_expired();
      curl_multi_poll(multi_.get(), nullptr, 0, kIdlePollMilliseconds, nullptr);
    }
  }

  // Parsing a few hundred root certificates takes tens of milliseconds and a few MiB; done
  // at the first send, neither start-up nor a page that never fetches pays for it.
  void load_trust_store() {
    if (trust_store_loaded_) return;
    // Set before parsing, so a bundle that fails is not parsed again; later sends get the stored
    // error text.
    trust_store_loaded_ = true;
    try {
      trust_store_ = make_trust_store(trusted_roots_pem_);
      environment_.trust_store = trust_store_.get();
    } catch (const std::exception& error) {
      trust_store_error_ = error.what();
    }
    // Assigning a new string gives the memory back, where clear() would keep the capacity.
    trusted_roots_pem_ = std::string();
  }

  void run_commands() {
    std::vector<Command> commands;
    {
      std::lock_guard lock(mutex_);
      // The batch is swapped out and run without the lock, because the handlers lock mutex_
      // themselves and it is not recursive. Commands posted meanwhile wait for the next pass.
      commands.swap(commands_);
    }
    for (auto& command : commands) std::visit([this](auto& c) { run_command(c); }, command);
  }

  // The started request under this id, taken out of those waiting to be sent.
  std::optional<FetchRequest> take_unsent(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = started_.find(id);
    if (it == started_.end()) return std::nullopt;
    unsent_bytes_ -= body_size(it->second.request);
    auto request = std::move(it->second.request);
    started_.erase(it);
    return request;
  }

  void start_transfer(std::uint64_t id, FetchRequest request, HeadCallback on_head) {
    load_trust_store();
    if (!trust_store_) {
      closed(1);
      return on_head(unexpected(trust_store_error_));
    }
    auto transfer = std::make_unique<HttpTransfer>(std::move(request), environment_);
    HttpTransfer& started = *transfer;
    transfers_.emplace(id, std::move(transfer));
    started.send(std::move(on_head));
  }

  void run_command(SendCommand& command) {
    if (const auto early = early_reads_.find(command.id); early != early_reads_.end()) {
      if (early->second.on_head) return command.on_head(unexpected("unknown request"));
      if (!early->second.head) {
        early->second.on_head = std::move(command.on_head);
        return;
      }
      auto head = std::move(*early->second.head);
      early_reads_.erase(early);
      return command.on_head(std::move(head));
    }
    auto request = take_unsent(command.id);
    if (!request) return command.on_head(unexpected("unknown request"));
    start_transfer(command.id, std::move(*request), std::move(command.on_head));
  }

  void run_command(const SendAtStartCommand& command) {
    auto request = take_unsent(command.id);
    if (!request) return;  // cancelled already
    // In place before the transfer starts: a request that fails at once answers at once.
    early_reads_[command.id].expires = Clock::now() + unsent_lifetime_;
    start_transfer(command.id, std::move(*request), [this, id = command.id](FetchHeadResult head) {
      const auto early = early_reads_.find(id);
      if (early == early_reads_.end()) return;  // cancelled or expired before anyone asked
      if (!early->second.on_head) {
        early->second.head = std::move(head);
        return;
      }
      auto on_head = std::move(early->second.on_head);
      early_reads_.erase(early);
      on_head(std::move(head));
    });
  }

  // An early read nobody asked for yet is dropped; one asked for gets the cancellation as its answer.
  void forget_unclaimed_early_read(std::uint64_t id) {
    const auto early = early_reads_.find(id);
    if (early != early_reads_.end() && !early->second.on_head) early_reads_.erase(early);
  }

  // Looks in transfers_ only, so reading a request that is not yet sent, or is already reaped,
  // gives the error piece.
  void run_command(ReadCommand& command) {
    const auto it = transfers_.find(command.id);
    if (it == transfers_.end()) return command.on_piece(BodyPiece{BodyPiece::Kind::error, {}, "unknown request"});
    it->second->read_body(std::move(command.on_piece));
  }

  void run_command(const CancelCommand& command) {
    {
      std::lock_guard lock(mutex_);
      if (const auto it = started_.find(command.id); it != started_.end()) forget_unsent(it);
    }
    if (const auto it = transfers_.find(command.id); it != transfers_.end()) it->second->cancel();
    forget_unclaimed_early_read(command.id);
  }

  void run_command(const CancelAllCommand&) {
    {
      std::lock_guard lock(mutex_);
      while (!started_.empty()) forget_unsent(started_.begin());
    }
    for (auto& [id, transfer] : transfers_) {
      transfer->cancel();
      forget_unclaimed_early_read(id);
    }
  }

  void finish_hops() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;  // read before the handle is removed
      // The map is keyed by request id, not by handle, hence the scan; it covers at most max_open_
      // entries.
      for (auto& [id, transfer] : transfers_) {
        if (transfer->owns(easy)) {
          transfer->hop_done(result);
          break;
        }
      }
    }
  }

  void reap() {
    closed(std::erase_if(transfers_, [](const auto& entry) { return entry.second->settled(); }));
  }

  void drop_expired() {
    const auto now = Clock::now();
    for (auto it = early_reads_.begin(); it != early_reads_.end();) {
      if (it->second.on_head || it->second.expires > now) {
        ++it;
        continue;
      }
      const auto id = it->first;
      it = early_reads_.erase(it);  // first: the cancellation's answer then finds no one to keep it for
      if (const auto transfer = transfers_.find(id); transfer != transfers_.end()) transfer->second->cancel();
    }
    std::lock_guard lock(mutex_);
    for (auto it = started_.begin(); it != started_.end();) {
      it = it->second.expires <= now ? forget_unsent(it) : std::next(it);
    }
  }

  // With mutex_ held.
  std::map<std::uint64_t, UnsentRequest>::iterator forget_unsent(std::map<std::uint64_t, UnsentRequest>::iterator it) {
    unsent_bytes_ -= body_size(it->second.request);
    --open_;
    return started_.erase(it);
  }

  // Locks mutex_ itself, so it must not be called with the lock held. The early return spares
  // passes that reaped nothing from locking.
  void closed(std::size_t count) {
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    open_ -= count;
  }

  CurlGlobal curl_;
  CurlSharedCaches shared_caches_;  // outlives the jar, the multi handle and every easy handle
  CookieJar jar_;
  std::string trusted_roots_pem_;    // until the worker has parsed it
  X509StorePtr trust_store_;         // worker thread only
  std::string trust_store_error_;    // worker thread only
  bool trust_store_loaded_ = false;  // worker thread only
  CurlMultiPtr multi_;
  TransferEnvironment environment_;
  std::map<std::uint64_t, std::unique_ptr<HttpTransfer>> transfers_;  // worker thread only
  std::map<std::uint64_t, EarlyRead> early_reads_;                    // worker thread only

  std::mutex mutex_;  // guards what other threads hand over
  std::vector<Command> commands_;
  std::map<std::uint64_t, UnsentRequest> started_;
  std::uint64_t last_id_ = 0;
  std::size_t open_ = 0;          // unsent requests and transfers not yet reaped
  std::size_t unsent_bytes_ = 0;  // request bodies in started_
  const std::size_t max_open_;
  const std::size_t unsent_body_limit_;
  const std::chrono::milliseconds unsent_lifetime_;

  std::jthread thread_;
};

NativeHttpClient::NativeHttpClient(Options options) : worker_(std::make_unique<Worker>(std::move(options))) {}

// Defined here because unique_ptr needs the complete Worker type to delete it.
NativeHttpClient::~NativeHttpClient() = default;

Result<std::uint64_t> NativeHttpClient::start(FetchRequest request) { return worker_->start(std::move(request)); }

void NativeHttpClient::send(std::uint64_t request_id, HeadCallback on_head) {
  // Returns at once; even an unknown id is reported through the callback, on the worker thread.
  worker_->post(SendCommand{request_id, std::move(on_head)});
}

void NativeHttpClient::read_body(std::uint64_t request_id, BodyCallback on_piece) {
  worker_->post(ReadCommand{request_id, std::move(on_piece)});
}

void NativeHttpClient::cancel(std::uint64_t request_id) { worker_->post(CancelCommand{request_id}); }

void NativeHttpClient::cancel_all() { worker_->post(CancelAllCommand{}); }

}  // namespace corvane
