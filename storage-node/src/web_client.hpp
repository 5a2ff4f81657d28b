#pragma once
// The page built for the web (the same page the desktop shell carries), served at /app and
// /app/<file> to any browser, without an access token: it holds no data, only the client.
//
// The directory is read once, at start; requests are answered from memory, so no request can
// reach any other file. Hidden files are never served: `.content-security-policy`, written by
// the page's build, holds the policy sent with every file. A file whose name carries the first
// 16 hex digits of its content's SHA-256 ("main.0123456789abcdef.js") never changes under that
// name and is cached for a year; every other file (the HTML pages) is checked on each use.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http_answers.hpp"
#include "router.hpp"

namespace corvane::node {

inline constexpr std::string_view kWebClientPath = "/app";
inline constexpr std::string_view kWebClientPolicyFile = ".content-security-policy";
inline constexpr std::size_t kMaxWebClientFiles = 1000;
inline constexpr std::size_t kMaxWebClientBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxPolicyLength = 4096;
inline constexpr std::size_t kContentHashDigits = 16;
inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kRevalidateCacheControl = "no-cache";

struct StaticFile {
  std::string body;
  std::string content_type;
  std::string entity_tag;  // strong, from the content
  bool immutable = false;  // the name carries the content's hash
};

class WebClient {
 public:
  // Fails on a directory without index.html or a policy file, on a policy that is not one line
  // of printable ASCII, and past the limits on files and bytes.
  static Result<WebClient> load(const std::filesystem::path& directory);

  // True for /app and every path below /app/.
  static bool serves(std::string_view path);

  // The answer to a GET or HEAD of a path that serves() took; 304 when If-None-Match holds the
  // file's tag, 404 for no such file, 405 for other methods.
  Response answer(const Request& request, std::string_view path, bool keep_alive) const;

  std::size_t file_count() const { return files_.size(); }
  const StaticFile* find(const std::string& relative_path) const;

 private:
  std::map<std::string, StaticFile, std::less<>> files_;  // by path below the directory, "/"-separated
  std::string policy_;
};

// The Content-Type for a file name, by its extension.
std::string_view web_content_type(std::string_view file_name);

}  // namespace corvane::node
