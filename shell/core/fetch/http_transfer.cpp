#include "core/fetch/http_transfer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace corvane {
namespace {

bool status_has_no_body(long status) {
  return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// "HTTP/1.1 404 Not Found" → "Not Found"; "HTTP/2 200" → "".
std::string reason_phrase(std::string_view status_line) {
  const auto code_start = status_line.find(' ');
  if (code_start == std::string_view::npos) return {};
  const auto reason_start = status_line.find(' ', code_start + 1);
  if (reason_start == std::string_view::npos) return {};
  return std::string(trim(status_line.substr(reason_start + 1)));
}

// Gives null when memory runs out. libcurl does not copy the list, so the caller must keep it for
// as long as the easy handle uses it.
CurlSlistPtr build_header_list(const HeaderList& headers, const FetchRequest& request) {
  CurlSlistPtr list;
  auto append = [&list](const std::string& line) {
    // On failure the old list is untouched and still owned by `list`. On success the returned head
    // is usually the same pointer, so it must be released before reset(), which would otherwise
    // free the list it is about to own.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    // The match is exact and relies on the lower-case names normalize_fetch_headers() produces.
    has_content_type = has_content_type || name == "content-type";
    // "name:" would remove a header in libcurl; "name;" sends it with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return nullptr;
  }
  // libcurl would add a form content type and "Expect" on its own; the page decides.
  if (request.body && !has_content_type && !append("Content-Type:")) return nullptr;
  if (!append("Expect:")) return nullptr;
  return list;
}

}  // namespace

bool AttachedEasy::attach(CURLM* multi, CurlEasyPtr easy) {
  reset();
  // The handle is stored only once the multi handle has accepted it; on failure the by-value
  // parameter frees it on return.
  if (curl_multi_add_handle(multi, easy.get()) != CURLM_OK) return false;
  multi_ = multi;
  easy_ = std::move(easy);
  return true;
}

void AttachedEasy::reset() {
  // libcurl requires an easy handle to leave its multi handle before it is cleaned up.
  if (easy_ && multi_ != nullptr) curl_multi_remove_handle(multi_, easy_.get());
  easy_.reset();
  multi_ = nullptr;
}

HttpTransfer::HttpTransfer(FetchRequest request, const TransferEnvironment& environment)
    : request_(std::move(request)), environment_(environment) {}

void HttpTransfer::send(FetchHeadCallback on_head) {
  // A second send() fails its own callback and leaves the first request alone. on_head_ is emptied
  // when the head is delivered, so head_settled_ covers the time after that.
  if (on_head_ || head_settled_) {
    on_head(unexpected("request already sent"));
    return;
  }
  // Stored before start_hop(), which can fail at once and answers through on_head_.
  on_head_ = std::move(on_head);
  start_hop();
}

void HttpTransfer::start_hop() {
  const auto headers = normalize_fetch_headers(request_.headers, environment_.user_agent);
  if (!headers) return fail_head(headers.error());
  const auto url = canonical_http_url(request_.url);
  if (!url) return fail_head("invalid url: " + request_.url);

  CurlEasyPtr easy(curl_easy_init());
  header_list_ = build_header_list(*headers, request_);
  if (!easy || !header_list_) return fail_head("out of memory");
  CURL* e = easy.get();
  error_buffer_.fill('\0');
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_.data());
  curl_easy_setopt(e, CURLOPT_URL, url->c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Every hop is checked against the allow-list before it is requested.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // A GET or HEAD may go over a connection that an earlier one of them left open (the multi
  // handle's cache): a handshake per read cost more than the read. Every other request has a
  // connection of its own and closes it: libcurl sends a request again when a kept connection
  // dies before any answer, and a write must not be repeated. TLS sessions and resolved names
  // are shared either way (the jar's share handle).
  const long own_connection = is_safe_method(request_.method) ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, own_connection);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, own_connection);
  // Only the roots the shell holds, never the system's store or an environment proxy.
  // No CA file is named, so the shared store set on each TLS context is all there is.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, environment_.trust_store);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (request_.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request_.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request_.body || request_.method == "POST") {
      const auto size = request_.body ? request_.body->size() : std::size_t{0};
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body ? request_.body->data() : "");
    }
    if (request_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  if (environment_.jar != nullptr) environment_.jar->attach(e);

  status_text_.clear();
  response_headers_.clear();
  location_.clear();
  redirecting_ = false;
  if (!easy_.attach(environment_.multi, std::move(easy))) fail_head("cannot start the request");
}

size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* self) {
  return static_cast<HttpTransfer*>(self)->take_header_line(std::string_view(data, size * count));
}

size_t HttpTransfer::on_body(char* data, size_t size, size_t count, void* self) {
  return static_cast<HttpTransfer*>(self)->take_body(std::string_view(data, size * count));
}

// Returning line.size() accepts the line, while any other count makes libcurl abort the transfer.
// The blank line that ends a header block decides between waiting for another block, redirecting
// and delivering the head.
size_t HttpTransfer::take_header_line(std::string_view line) {
  if (head_settled_) return line.size();  // trailers
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new block, so headers of an interim answer such as 103 do not leak
    // into the final one.
    status_text_ = reason_phrase(line);
    response_headers_.clear();
    location_.clear();
    return line.size();
  }
  if (!trim(line).empty()) {
    // A line that starts with a space or tab continues the previous header: "a" followed by " b"
    // is stored as "a b".
    if ((line[0] == ' ' || line[0] == '\t') && !response_headers_.empty()) {
      response_headers_.back().second.append(" ").append(trim(line));
      return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string name = lower_case(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (name == "location") location_ = value;
    response_headers_.emplace_back(std::move(name), std::move(value));
    return line.size();
  }
  // End of one header block.
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return line.size();  // interim answer, the real one follows
  // A redirect status without a Location is delivered to the caller as an ordinary answer.
  if (is_redirect_status(status) && !location_.empty()) {
    redirecting_ = true;
    return 0;  // stop this hop here: its body is of no use
  }
  has_body_ = !status_has_no_body(status) && request_.method != "HEAD";
  if (!has_body_) body_complete_ = true;
  deliver_head();
  return line.size();
}

size_t HttpTransfer::take_body(std::string_view bytes) {
  // Bytes nobody will read are reported as taken, because a smaller count would abort the
  // transfer.
  if (!head_settled_ || !has_body_ || body_settled_) return bytes.size();
  if (bytes.empty()) return 0;
  // The limit is tested before the bytes are added, so one write may overshoot it: with a limit of
  // 1048576 and 1048575 bytes held, a write of 16384 is still accepted and leaves 1064959.
  if (buffered_ >= environment_.body_buffer_limit) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and offers them again on resume
  }
  chunks_.emplace_back(bytes);
  buffered_ += bytes.size();
  serve_readers();
  return bytes.size();
}

void HttpTransfer::deliver_head() {
  FetchHead head;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &head.status);
  head.status_text = status_text_;
  head.url = request_.url;
  head.headers = std::move(response_headers_);
  head.has_body = has_body_;
  // The state is settled before the callback runs, so the callback can call read_body() at once.
  head_settled_ = true;
  if (!has_body_) body_settled_ = true;
  // Emptying on_head_ before the call ensures that the callback cannot run twice.
  auto callback = std::exchange(on_head_, nullptr);
  if (callback) callback(std::move(head));
}

void HttpTransfer::fail_head(std::string error) {
  easy_.reset();
  head_settled_ = true;
  body_settled_ = true;
  auto callback = std::exchange(on_head_, nullptr);
  if (callback) callback(unexpected(std::move(error)));
  for (auto& reader : std::exchange(readers_, {})) reader(BodyPiece{BodyPiece::Kind::error, {}, "no response"});
}

void HttpTransfer::read_body(FetchBodyCallback on_piece) {
  if (!head_settled_ || body_settled_ || !has_body_) {
    const std::string why = !head_settled_         ? "the response has not arrived"
                            : !body_error_.empty() ? body_error_
                                                   : "the body has been read";
    on_piece(BodyPiece{BodyPiece::Kind::error, {}, why});
    return;
  }
  readers_.push_back(std::move(on_piece));
  serve_readers();
}

void HttpTransfer::serve_readers() {
  // Buffered bytes go first, then an error, then the end, so a transfer that breaks off still
  // hands over what had arrived. The conditions are tested again after each callback, since a
  // reader may call back into this object.
  while (!readers_.empty() && !body_settled_) {
    BodyPiece piece;
    if (!chunks_.empty()) {
      piece = {BodyPiece::Kind::chunk, take_buffered(), {}};
    } else if (!body_error_.empty()) {
      piece = {BodyPiece::Kind::error, {}, body_error_};
      body_settled_ = true;
    } else if (body_complete_) {
      piece = {BodyPiece::Kind::end, {}, {}};
      body_settled_ = true;
    } else {
      break;
    }
    auto reader = std::move(readers_.front());
    readers_.pop_front();
    reader(std::move(piece));
  }
  if (body_settled_) {
    // Once the end or an error has been handed out, nothing is left for the other readers. With
    // two waiting at the end, the first gets `end` and the second this error.
    for (auto& reader : std::exchange(readers_, {})) {
      reader(BodyPiece{BodyPiece::Kind::error, {}, "the body has been read"});
    }
  }
  if (paused_ && easy_ && buffered_ < environment_.body_buffer_limit) {
    // Cleared before the resume, because take_body() can run inside curl_easy_pause() and set it
    // again; clearing it afterwards would lose that second pause.
    paused_ = false;
    // May call take_body() at once with the bytes held back.
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }
}

std::string HttpTransfer::take_buffered() {
  // Every round trip to the page costs its main thread far more than the bytes do, so one
  // read takes all that is buffered (at most the buffer limit and one write of libcurl's).
  std::string bytes = std::move(chunks_.front());
  // chunks_ must not be empty on entry, which serve_readers() checks before it calls.
  chunks_.pop_front();
  // buffered_ still counts the first chunk, so this reserves the size of the whole result.
  bytes.reserve(buffered_);
  for (const auto& chunk : chunks_) bytes += chunk;
  chunks_.clear();
  buffered_ = 0;
  return bytes;
}

std::string HttpTransfer::error_text(CURLcode result) const {
  if (error_buffer_[0] != '\0') return std::string(error_buffer_.data());
  return curl_easy_strerror(result);
}

void HttpTransfer::hop_done(CURLcode result) {
  // Tested before `result`, because the 0 returned by take_header_line() makes libcurl report an
  // error for a hop that was stopped on purpose.
  if (redirecting_) return follow_redirect();
  const std::string error = result == CURLE_OK ? std::string() : error_text(result);
  easy_.reset();  // writes the cookie jar
  if (!head_settled_) return fail_head(error.empty() ? "no response" : error);
  if (!error.empty()) {
    body_error_ = error;
  } else {
    body_complete_ = true;
  }
  serve_readers();
}

void HttpTransfer::follow_redirect() {
  long status = 0;
  // The status is stored in the easy handle, so it has to be read before the reset below.
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  easy_.reset();  // the redirect's own body is not read; its cookies are kept
  // Counting from zero, the tenth redirect is still followed, as 10 > 10 is false, and the
  // eleventh fails.
  if (++redirects_ > kMaxFetchRedirects) {
    return fail_head("Maximum (" + std::to_string(kMaxFetchRedirects) + ") redirects followed");
  }
  auto next = plan_redirect(request_, status, location_);
  if (!next) return fail_head(next.error());
  // An unset url_allowed refuses the hop and does not let it through.
  if (!environment_.url_allowed || !environment_.url_allowed(next->url)) {
    return fail_head(scope_rejection(next->url));
  }
  // The old body goes away here, which is possible only because the handle that pointed into it
  // was reset above.
  request_ = std::move(*next);
  start_hop();
}

void HttpTransfer::cancel() {
  easy_.reset();
  if (!head_settled_) return fail_head("request cancelled");
  if (!body_settled_) {
    // With the buffer emptied, serve_readers() goes straight to the error: the first waiting
    // reader gets "request cancelled". When none waits, the body is settled below, and a later
    // read_body() still reports that text.
    chunks_.clear();
    buffered_ = 0;
    body_error_ = "request cancelled";
    serve_readers();
    body_settled_ = true;
  }
}

// A body that has arrived in full but has not been read to its end keeps this false.
bool HttpTransfer::settled() const { return !easy_ && head_settled_ && body_settled_ && !on_head_ && readers_.empty(); }

}  // namespace corvane
