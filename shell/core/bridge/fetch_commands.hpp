#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/context/context.hpp"
#include "core/fetch/native_http_client.hpp"
#include "platform/gtk/pending_reply.hpp"

namespace corvane::gtk {

// The page side of the native fetch: "http|fetch" (check and keep the request),
// "http|fetch_send" (answer with the head), "http|fetch_read_body" (answer with the next
// chunk, pulled by the page's body stream) and "http|fetch_cancel". Results come from
// the client's worker thread and are answered on the main thread.
class FetchCommands {
 public:
  explicit FetchCommands(const GeneratedContext& context);
  FetchCommands(const FetchCommands&) = delete;
  FetchCommands& operator=(const FetchCommands&) = delete;

  void run(std::string_view operation, const nlohmann::json& arguments, PendingReply reply);
  // The page that made the requests has gone: stop them all.
  void page_changed();

 private:
  // Replies waiting for the worker, by token. Main thread only; the worker's callbacks
  // hold it weakly, so a late result after shutdown finds nothing to answer.
  struct Waiting {
    std::map<std::uint64_t, PendingReply> replies;
    std::uint64_t last_token = 0;
    std::uint64_t park(PendingReply reply);
    std::optional<PendingReply> take(std::uint64_t token);
  };

  void send(std::uint64_t request_id, PendingReply reply);
  void read_body(std::uint64_t request_id, PendingReply reply);

  std::shared_ptr<Waiting> waiting_;
  std::unique_ptr<NativeHttpClient> client_;
};

}  // namespace corvane::gtk
