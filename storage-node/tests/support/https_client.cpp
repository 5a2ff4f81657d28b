/*
 * Sends HTTP requests to the node with libcurl and collects the answers, in two ways. HttpsClient
 * runs one blocking transfer at a time on a reused handle and returns the answer whole.
 * ListenStream runs one open-ended transfer on its own thread, whose callbacks store status,
 * headers and text under a mutex and wake the test threads waiting on the condition variable. Both
 * build their handle and header list with the same helpers, so certificate checks are the same for
 * both.
 */
#include "https_client.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace corvane::node::testing {
namespace {

// NOSIGNAL keeps libcurl from using signals for its timeouts, which matters because ListenStream
// runs its handle on a second thread. The connect timeout bounds only the connection setup, not
// the transfer.
CurlHandle new_handle(const std::filesystem::path& ca_file) {
  CurlHandle handle(curl_easy_init());
  if (!handle) throw std::runtime_error("curl_easy_init failed");
  curl_easy_setopt(handle.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT_MS, 20'000L);
  return handle;
}

CurlList make_list(const Headers& headers) {
  curl_slist* list = nullptr;
  for (const auto& header : headers) {
    // On failure curl_slist_append returns null and leaves the old list as it was, so the result
    // goes to a second pointer first; otherwise the old list could no longer be freed.
    curl_slist* extended = curl_slist_append(list, header.c_str());
    if (extended == nullptr) {
      curl_slist_free_all(list);
      throw std::runtime_error("curl_slist_append failed");
    }
    list = extended;
  }
  return CurlList(list);
}

// Splits at the first colon, so a value may hold colons itself. "Content-Type: text/html\r\n" is
// stored as "content-type" with "text/html". Lines without a colon, such as the status line and
// the blank line ending the head, are ignored, and a repeated name keeps its last value.
void add_header_line(std::map<std::string, std::string>& headers, std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  headers[name] = std::string(value);
}

// libcurl may deliver the body in several pieces, hence the append. Returning any number other
// than the bytes received would make libcurl fail the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<HttpAnswer*>(target)->body.append(data, size * count);
  return size * count;
}

std::size_t append_header(char* data, std::size_t size, std::size_t count, void* target) {
  const std::string_view line(data, size * count);
  auto& answer = *static_cast<HttpAnswer*>(target);
  if (line.rfind("HTTP/", 0) == 0) answer.headers.clear();  // a 100 Continue head came first
  add_header_line(answer.headers, line);
  return size * count;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // The unsigned value is needed because std::isalnum is undefined for negative chars, and
    // because the shift below must give an index from 0 to 15. For example "/" is 0x2F and becomes
    // "%2F".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(hex[byte >> 4U]);
      encoded.push_back(hex[byte & 15U]);
    }
  }
  return encoded;
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

HttpsClient::HttpsClient(std::string base_url, std::filesystem::path ca_file)
    : base_url_(std::move(base_url)), ca_file_(std::move(ca_file)), handle_(new_handle(ca_file_)) {}

HttpAnswer HttpsClient::request(const std::string& method, const std::string& target, const Headers& headers,
                                const std::string& body) {
  HttpAnswer answer;
  CURL* curl = handle_.get();
  const auto url = base_url_ + target;
  auto list = make_list(headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  // The custom name replaces only the method's name in the request line; the options below choose
  // how the request is sent. A PUT with a body therefore goes out like a POST under the name PUT.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST" || !body.empty()) {
    // libcurl keeps this pointer without copying the text, so body must live until the transfer
    // ends. The explicit size lets the body hold zero bytes, and an empty POST still counts as a
    // POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // The handle keeps its options between requests, so a request without a body must switch it
    // back from an earlier POST.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // After HTTPGET, which turns NOBODY off again: an answer to HEAD has no body to wait for.
  curl_easy_setopt(curl, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60'000L);
  const CURLcode result = curl_easy_perform(curl);
  // The list is freed when this method returns, so the reused handle must not keep pointing to it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // On failure status stays 0 and error is filled, though part of the headers or body may already
  // have been stored.
  if (result != CURLE_OK) {
    answer.error = curl_easy_strerror(result);
    return answer;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

ListenStream::ListenStream(const std::string& url, const std::filesystem::path& ca_file, Headers headers)
    : handle_(new_handle(ca_file)), header_list_(make_list(headers)) {
  CURL* curl = handle_.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The list is a member because the transfer goes on after the constructor returns and libcurl
  // does not copy it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list_.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  // libcurl calls the progress function only with NOPROGRESS off. The destructor depends on that
  // call to stop a stream that is silent. No overall timeout is set here, so the stream may stay
  // open.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  reader_ = std::thread([this] {
    curl_easy_perform(handle_.get());
    // Setting head_done_ as well releases wait_for_status when the request failed before a head
    // arrived; status_ is then still 0.
    std::lock_guard lock(mutex_);
    ended_ = true;
    head_done_ = true;
    changed_.notify_all();
  });
}

ListenStream::~ListenStream() {
  // The reader sees the flag at its next progress call, which libcurl makes about once a second
  // even when no data flows, so the join can take that long. Joining here also keeps the handle
  // and the list alive until the transfer is over.
  abort_ = true;
  reader_.join();
}

std::size_t ListenStream::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& stream = *static_cast<ListenStream*>(self);
  std::lock_guard lock(stream.mutex_);
  stream.received_.append(data, size * count);
  stream.changed_.notify_all();
  return size * count;
}

std::size_t ListenStream::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& stream = *static_cast<ListenStream*>(self);
  const std::string_view line(data, size * count);
  std::lock_guard lock(stream.mutex_);
  // The blank line ends the head, so the status code is known by now and waiters can be woken.
  if (line == "\r\n") {
    curl_easy_getinfo(stream.handle_.get(), CURLINFO_RESPONSE_CODE, &stream.status_);
    stream.head_done_ = true;
    stream.changed_.notify_all();
  } else {
    add_header_line(stream.headers_, line);
  }
  return size * count;
}

int ListenStream::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than zero makes libcurl abort the transfer.
  return static_cast<ListenStream*>(self)->abort_.load() ? 1 : 0;
}

long ListenStream::wait_for_status(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return head_done_; });
  return status_;
}

bool ListenStream::wait_for(const std::string& needle, int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::size_t match_end = 0;
  const auto found = [&] {
    std::size_t position = taken_up_to_;
    // Matches do not overlap, since each search starts after the previous match. With "data:a
    // data:b" received, nothing taken yet, needle "data:" and count 2, the matches end at 5 and
    // 12, so match_end is 12 and "data:a data:" is taken.
    for (int seen = 0; seen < count; ++seen) {
      position = received_.find(needle, position);
      if (position == std::string::npos) return false;
      position += needle.size();
    }
    match_end = position;
    return true;
  };
  // The end of the stream also stops the wait, so found() is asked once more: text that came
  // before the end still counts. On failure nothing is taken, and a later call searches the same
  // text again.
  if (!changed_.wait_for(lock, limit, [&] { return found() || ended_; }) || !found()) return false;
  last_taken_ = received_.substr(taken_up_to_, match_end - taken_up_to_);
  taken_up_to_ = match_end;
  return true;
}

bool ListenStream::wait_for_end(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return ended_; });
}

std::string ListenStream::taken_text() const {
  std::lock_guard lock(mutex_);
  return last_taken_;
}

std::map<std::string, std::string> ListenStream::headers() const {
  // Returns a copy made under the lock, because the reader thread may still be adding headers.
  std::lock_guard lock(mutex_);
  return headers_;
}

}  // namespace corvane::node::testing
