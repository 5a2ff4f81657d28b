#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/body_piece_encoder.hpp"
#include "core/bridge/reply.hpp"
#include "core/bridge/ui_thread.hpp"
#include "core/fetch/native_http_client.hpp"

namespace corvane {

// Bytes beside the reply cost one more message to the web process than bytes inside it; a body
// piece smaller than this stays in the reply, where that costs more than the text saves (a change
// stream's event, a small answer).
inline constexpr std::size_t kSmallestPieceAsBytes = 16u * 1024u;

// Largest answer body a whole fetch gathers before it fails.
inline constexpr std::size_t kWholeFetchBodyLimit = 64u * 1024u * 1024u;

// The final head of a native fetch and every byte of its body.
struct WholeFetchAnswer {
  FetchHead head;
  std::string body;
};
using WholeFetchCallback = std::function<void(Result<WholeFetchAnswer>)>;

// The page side of the native fetch: "http|fetch" (check and keep the request),
// "http|fetch_send" (answer with the head), "http|fetch_read_body" (answer with what is
// buffered, pulled by the page's body stream) and "http|fetch_cancel". Results come from
// the client's worker thread and are answered on the UI thread.
class FetchCommands {
 public:
  FetchCommands(NativeHttpClient::Options options, UiThread& ui);
  FetchCommands(const FetchCommands&) = delete;
  FetchCommands& operator=(const FetchCommands&) = delete;

  void run(std::string_view operation, const nlohmann::json& arguments, ReplyPtr reply);
  // Sends a checked request and answers once, on the UI thread, with the head and the whole
  // body, or the error. Nothing is answered once the commands are gone.
  void fetch_whole(FetchRequest request, WholeFetchCallback done);
  // The page that made the requests has gone: stop them all.
  void page_changed();

 private:
  // Replies waiting for the worker, by token, and the encoders of the bodies being read, by
  // request. UI thread only; the worker's callbacks hold it weakly, so a late result after
  // shutdown finds nothing to answer.
  struct Waiting {
    std::map<std::uint64_t, ReplyPtr> replies;
    std::map<std::uint64_t, BodyPieceEncoder> body_encoders;
    std::uint64_t last_token = 0;
    std::uint64_t park(ReplyPtr reply);
    ReplyPtr take(std::uint64_t token);
  };

  void send(std::uint64_t request_id, ReplyPtr reply);
  void read_body(std::uint64_t request_id, ReplyPtr reply);
  struct WholeFetch;
  void read_whole_body(std::shared_ptr<WholeFetch> fetch);

  UiThread& ui_;
  std::shared_ptr<Waiting> waiting_;
  std::unique_ptr<NativeHttpClient> client_;
};

}  // namespace corvane
