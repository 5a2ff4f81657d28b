#pragma once
#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "core/fetch/cookie_jar.hpp"
#include "core/fetch/curl_handles.hpp"
#include "core/fetch/fetch_request.hpp"
#include "core/fetch/fetch_types.hpp"
#include "core/fetch/trust_store.hpp"

namespace corvane {

// What every transfer of one client shares; lives as long as the client's worker.
struct TransferEnvironment {
  CURLM* multi = nullptr;
  X509_STORE* trust_store = nullptr;  // parsed once, shared by every handshake
  const CookieJar* jar = nullptr;
  std::string user_agent;
  std::function<bool(std::string_view)> url_allowed;
  std::size_t body_buffer_limit = kFetchBodyBufferLimit;
};

// An easy handle while it sits in the multi handle; removed from it before cleanup.
class AttachedEasy {
 public:
  AttachedEasy() = default;
  AttachedEasy(const AttachedEasy&) = delete;
  AttachedEasy& operator=(const AttachedEasy&) = delete;
  ~AttachedEasy() { reset(); }
  // Adds `easy` to `multi`; false (and `easy` cleaned up) when libcurl refuses it.
  bool attach(CURLM* multi, CurlEasyPtr easy);
  void reset();
  CURL* get() const { return easy_.get(); }
  explicit operator bool() const { return static_cast<bool>(easy_); }

 private:
  CURLM* multi_ = nullptr;
  CurlEasyPtr easy_;
};

// One native fetch from its first hop to the last body byte. Used on the worker thread only.
class HttpTransfer {
 public:
  HttpTransfer(FetchRequest request, const TransferEnvironment& environment);
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Starts the first hop; `on_head` is answered exactly once.
  void send(FetchHeadCallback on_head);
  void read_body(FetchBodyCallback on_piece);
  // Called when libcurl reports the current hop done.
  void hop_done(CURLcode result);
  // Settles every pending callback with "request cancelled" and drops the connection.
  void cancel();
  bool owns(CURL* easy) const { return easy_ && easy_.get() == easy; }
  // Nothing left to deliver: the transfer may be forgotten.
  bool settled() const;

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  size_t take_header_line(std::string_view line);
  size_t take_body(std::string_view bytes);
  void start_hop();
  void follow_redirect();
  void fail_head(std::string error);
  void deliver_head();
  void serve_readers();
  // Everything buffered, as one piece; chunks_ must not be empty.
  std::string take_buffered();
  std::string error_text(CURLcode result) const;

  FetchRequest request_;
  const TransferEnvironment& environment_;
  FetchHeadCallback on_head_;
  std::deque<FetchBodyCallback> readers_;

  AttachedEasy easy_;
  CurlSlistPtr header_list_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  int redirects_ = 0;

  // The answer of the current hop.
  std::string status_text_;
  HeaderList response_headers_;
  std::string location_;
  bool redirecting_ = false;
  bool head_settled_ = false;
  bool has_body_ = false;

  // The body, held until the page reads it.
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool paused_ = false;
  bool body_complete_ = false;
  std::string body_error_;
  bool body_settled_ = false;
};

}  // namespace corvane
