#pragma once
// An HTTPS client for the tests, on libcurl: it verifies the node's certificate against the test
// CA and the name "localhost", and keeps its connection alive between requests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace corvane::node::testing {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using CurlList = std::unique_ptr<curl_slist, CurlListCleanup>;

using Headers = std::vector<std::string>;  // "Name: value"

struct HttpAnswer {
  long status = 0;  // 0: no HTTP answer
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;                           // libcurl's, when there was no answer

  std::string header(const std::string& lower_case_name) const {
    const auto found = headers.find(lower_case_name);
    return found == headers.end() ? std::string() : found->second;
  }
};

std::string percent_encode(std::string_view text);
std::string bearer(const std::string& token);

class HttpsClient {
 public:
  HttpsClient(std::string base_url, std::filesystem::path ca_file);

  HttpAnswer request(const std::string& method, const std::string& target, const Headers& headers = {},
                     const std::string& body = {});
  HttpAnswer get(const std::string& target, const std::string& token) {
    return request("GET", target, {bearer(token)});
  }
  HttpAnswer post(const std::string& target, const std::string& token, const std::string& body) {
    return request("POST", target, {bearer(token), "Content-Type: application/json"}, body);
  }

 private:
  std::string base_url_;
  std::filesystem::path ca_file_;
  CurlHandle handle_;
};

// A change stream read on a thread of its own; the test waits for text with a deadline that
// only guards against a hang.
class ListenStream {
 public:
  ListenStream(const std::string& url, const std::filesystem::path& ca_file, Headers headers);
  ~ListenStream();
  ListenStream(const ListenStream&) = delete;
  ListenStream& operator=(const ListenStream&) = delete;

  // The status once the head has arrived (0 when the request failed).
  long wait_for_status(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the text received after the last taken position holds `needle` `count` times;
  // returns that text up to and including the last match and moves past it.
  bool wait_for(const std::string& needle, int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the node ends the stream.
  bool wait_for_end(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string taken_text() const;  // the text that the last wait_for moved past
  std::map<std::string, std::string> headers() const;

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  std::size_t taken_up_to_ = 0;
  std::string last_taken_;
  std::map<std::string, std::string> headers_;
  long status_ = 0;
  bool head_done_ = false;
  bool ended_ = false;
  std::atomic<bool> abort_{false};
  CurlHandle handle_;
  CurlList header_list_;
  std::thread reader_;
};

}  // namespace corvane::node::testing
