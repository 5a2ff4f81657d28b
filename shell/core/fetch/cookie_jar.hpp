#pragma once
#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "core/fetch/curl_handles.hpp"

namespace corvane {

// "$XDG_CACHE_HOME/<app_identifier>/cookies.txt", or "$HOME/.cache/..." when
// XDG_CACHE_HOME is unset or relative (XDG base directory rules); empty when neither
// gives an absolute folder.
std::string default_cookie_jar_path(std::string_view app_identifier);

// The one cookie store of all native fetches: a libcurl share handle with locking, loaded
// from `file_path` at construction and written back to it whenever a transfer that uses
// it ends (and by flush()). An empty path keeps the cookies in memory only.
class CookieJar {
 public:
  explicit CookieJar(std::string file_path);
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
  ~CookieJar();

  // Makes `easy` read and update this jar, and write it to the file when cleaned up.
  void attach(CURL* easy) const;
  // Writes the jar to its file now.
  void flush() const;
  const std::string& file_path() const { return file_path_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);
  void load() const;

  std::string file_path_;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CurlSharePtr share_;
};

}  // namespace corvane
