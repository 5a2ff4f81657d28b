/*
 * Keeps cookies in a libcurl share handle that transfers join, and mirrors them in a file when a
 * path is given; with an empty path they stay in memory. The constructor enables sharing and loads
 * the file, attach joins a transfer, and flush writes the file, also on destruction. The share
 * handle must therefore outlive the jar.
 */
#include "core/fetch/cookie_jar.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace corvane {
namespace {

// Unset, empty and relative values all give an empty string, so the jar's path never depends on
// the working directory.
std::string absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// The jar holds session secrets: its folder is readable by the user only.
void prepare_folder(const std::filesystem::path& file) {
  std::error_code error;
  const auto folder = file.parent_path();
  if (folder.empty()) return;
  // An existing folder is no error, so its permissions are narrowed too. The error_code overloads
  // keep a failure here from throwing.
  std::filesystem::create_directories(folder, error);
  if (!error) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
}

}  // namespace

// With XDG_CACHE_HOME unset, HOME=/home/u and the identifier "app" give
// /home/u/.cache/app/cookies.txt. Without either variable the path is empty.
std::string default_cookie_jar_path(std::string_view app_identifier) {
  std::string cache = absolute_env("XDG_CACHE_HOME");
  if (cache.empty()) {
    const std::string home = absolute_env("HOME");
    if (home.empty()) return {};
    cache = home + "/.cache";
  }
  return cache + "/" + std::string(app_identifier) + "/cookies.txt";
}

CookieJar::CookieJar(std::string file_path, CURLSH* share) : file_path_(std::move(file_path)), share_(share) {
  if (share_ == nullptr || curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
    throw std::runtime_error("cannot share cookies between transfers");
  }
  if (!file_path_.empty()) {
    prepare_folder(file_path_);
    load();
  }
}

CookieJar::~CookieJar() { flush(); }

void CookieJar::load() const {
  CurlEasyPtr loader(curl_easy_init());
  if (!loader) throw std::runtime_error("cannot load the cookie jar");
  curl_easy_setopt(loader.get(), CURLOPT_SHARE, share_);
  curl_easy_setopt(loader.get(), CURLOPT_COOKIEFILE, file_path_.c_str());
  // Setting the file name alone reads nothing until a transfer starts; RELOAD reads it now. The
  // share was set first, so the cookies land in the common store and outlive this handle.
  curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, "RELOAD");
}

void CookieJar::attach(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  // An empty file name switches the cookie engine on without reading any file.
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  // With this set, libcurl also writes the jar whenever an attached handle is cleaned up.
  if (!file_path_.empty()) curl_easy_setopt(easy, CURLOPT_COOKIEJAR, file_path_.c_str());
}

// Returns quietly when no handle can be made, since the destructor calls it and must not throw.
void CookieJar::flush() const {
  if (file_path_.empty() || !share_) return;
  CurlEasyPtr writer(curl_easy_init());
  if (!writer) return;
  curl_easy_setopt(writer.get(), CURLOPT_SHARE, share_);
  curl_easy_setopt(writer.get(), CURLOPT_COOKIEJAR, file_path_.c_str());
  curl_easy_setopt(writer.get(), CURLOPT_COOKIELIST, "FLUSH");
  // Cleaning up the writer would write the jar a second time; detach it first.
  curl_easy_setopt(writer.get(), CURLOPT_COOKIEJAR, nullptr);
  curl_easy_setopt(writer.get(), CURLOPT_SHARE, nullptr);
}

}  // namespace corvane
