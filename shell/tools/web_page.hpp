#pragma once
// Turns the processed page (the one the desktop shell embeds) into the web client a storage node
// serves at /app: every file but the HTML pages gets a copy under a name that carries its
// content's hash, the HTML pages refer to their files by those names below the base path, the
// main page's policy becomes the web policy, and the policy a server sends goes into
// `.content-security-policy`. The files stay under their own names as well, for scripts that
// fetch a neighbour by name.
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/settings/settings.hpp"

namespace corvane::web {

inline constexpr std::string_view kBasePath = "/app/";
inline constexpr std::string_view kPolicyFile = ".content-security-policy";
inline constexpr std::size_t kHashDigits = 16;

class WebPageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "js/main.js" with its content → "js/main.<first 16 hex digits of SHA-256>.js".
std::string hashed_name(std::string_view relative_path, std::string_view content);

// Rewrites the src and href attribute values of `html` (the page whose asset key is `html_key`,
// such as "/index.html") that name a file of the page, relatively or from the root, into `base` +
// that file's served name (looked up by asset key in `served_names`), keeping any query or
// fragment. Addresses with a scheme, network-path references and bare fragments stay as they are.
// Throws WebPageError for a reference to a file the page does not have.
std::string rewrite_references(std::string_view html, std::string_view html_key,
                               const std::map<std::string, std::string>& served_names, std::string_view base);

// Writes the web client of `page_dir` into `out_dir` (emptied first).
void build_web_client(const std::filesystem::path& page_dir, const std::filesystem::path& out_dir,
                      const BuildSettings& settings);

}  // namespace corvane::web
