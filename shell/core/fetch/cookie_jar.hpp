#pragma once
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "core/fetch/curl_handles.hpp"

namespace corvane {

// "$XDG_CACHE_HOME/<app_identifier>/cookies.txt", or "$HOME/.cache/..." when
// XDG_CACHE_HOME is unset or relative (XDG base directory rules); empty when neither
// gives an absolute folder.
std::string default_cookie_jar_path(std::string_view app_identifier);

// The one cookie store of all native fetches, kept in the client's share handle (which
// must outlive the jar), loaded from `file_path` at construction and written back to it
// whenever a transfer that uses it ends (and by flush()). An empty path keeps the cookies
// in memory only.
class CookieJar {
 public:
  CookieJar(std::string file_path, CURLSH* share);
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
  ~CookieJar();

  // Makes `easy` read and update this jar, and write it to the file when cleaned up.
  void attach(CURL* easy) const;
  // Writes the jar to its file now.
  void flush() const;
  const std::string& file_path() const { return file_path_; }

 private:
  void load() const;

  std::string file_path_;
  CURLSH* share_;
};

}  // namespace corvane
