/*
 * Turns a processed page directory into the directory served below kBasePath, with content hashes
 * in the names of files other than HTML. build_web_client first reads the files and settles their
 * served names, because a page may refer to any of them, and only then writes the output. For each
 * HTML page, rewrite_references finds the attribute values and rewritten_value resolves them
 * against the page's key and looks them up. A reference into the page that has no match ends the
 * build with a WebPageError. Keys begin with a slash; served names do not.
 */
#include "tools/web_page.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "core/assets/asset_files.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;

// The equals sign is part of the match, so a longer name such as srcset is not taken for src.
constexpr std::array<std::string_view, 2> kReferenceAttributes = {"src=", "href="};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WebPageError("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw WebPageError("cannot write " + path.string());
}

// Two lowercase digits per byte, high half first: 0xAF gives "af". The full result has 64 digits.
std::string sha256_hex(std::string_view content) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += kDigits[byte >> 4U];
    hex += kDigits[byte & 0x0FU];
  }
  return hex;
}

bool has_scheme(std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto scheme = value.substr(0, colon);
  const auto is_scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  return std::isalpha(static_cast<unsigned char>(scheme[0])) &&
         std::all_of(scheme.begin(), scheme.end(), is_scheme_char);
}

// "/a/b/../c/./d" → "/a/c/d"; false when ".." climbs above the root.
bool normalise(std::string_view path, std::string& out) {
  // The parts are views into path, so out must not be the string that path points to: it is
  // cleared before they are copied.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // Leading, doubled and trailing slashes produce empty parts, so "/a//b/" becomes "/a/b".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  out.clear();
  for (const auto part : parts) out.append("/").append(part);
  return true;
}

// Keeps the trailing slash: "/js/page.html" gives "/js/" and "/index.html" gives "/", so a
// relative path can be appended directly.
std::string directory_of_key(std::string_view key) { return std::string(key.substr(0, key.rfind('/') + 1)); }

// The replacement for one attribute value, or nothing when it is not a reference into the page.
std::optional<std::string> rewritten_value(std::string_view value, std::string_view html_key,
                                           const std::map<std::string, std::string>& served_names,
                                           std::string_view base) {
  // The query and fragment are set aside for the lookup and put back afterwards, so
  // "css/style.css?v=1#x" is looked up as the stylesheet alone.
  const auto suffix_at = value.find_first_of("?#");
  const auto path = value.substr(0, suffix_at);
  const auto suffix = suffix_at == std::string_view::npos ? std::string_view{} : value.substr(suffix_at);
  // An empty path is a reference within the same document, such as "#top", and "//" names another
  // host. Both must be ruled out before joining, which would turn them into page paths.
  if (path.empty() || has_scheme(value) || path.starts_with("//")) return std::nullopt;
  const std::string joined = path.starts_with('/') ? std::string(path) : directory_of_key(html_key) + std::string(path);
  std::string key;
  // Climbing above the root counts as a missing file. The lookup is exact, including case.
  const auto served = normalise(joined, key) ? served_names.find(key) : served_names.end();
  if (served == served_names.end()) {
    throw WebPageError(std::string(html_key) + " refers to " + std::string(value) + ", which the page does not have");
  }
  return std::string(base) + served->second + std::string(suffix);
}

}  // namespace

std::string hashed_name(std::string_view relative_path, std::string_view content) {
  const auto slash = relative_path.rfind('/');
  const auto dot = relative_path.rfind('.');
  // A dot counts only in the last path component and not as its first character after a slash, so
  // "a.b/file" and "js/.x" have no extension, while "css/style.css" splits before ".css".
  const bool has_extension = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1);
  const auto stem = has_extension ? relative_path.substr(0, dot) : relative_path;
  const auto extension = has_extension ? relative_path.substr(dot) : std::string_view{};
  return std::string(stem) + "." + sha256_hex(content).substr(0, kHashDigits) + std::string(extension);
}

std::string rewrite_references(std::string_view html, std::string_view html_key,
                               const std::map<std::string, std::string>& served_names, std::string_view base) {
  std::string out;
  out.reserve(html.size());
  // Everything before this position is already in out. A replacement appends the text up to and
  // including the opening quote, then the new value, and moves this to the closing quote. Values
  // left alone are simply carried along with the next piece.
  std::size_t copied = 0;
  for (std::size_t at = 0; at < html.size(); ++at) {
    // Requiring whitespace before the name keeps out data-src and text directly after a tag.
    const bool after_space = at > 0 && std::isspace(static_cast<unsigned char>(html[at - 1]));
    if (!after_space) continue;
    for (const auto attribute : kReferenceAttributes) {
      const auto quote_at = at + attribute.size();
      if (html.compare(at, attribute.size(), attribute) != 0 || quote_at >= html.size()) continue;
      const char quote = html[quote_at];
      if (quote != '"' && quote != '\'') continue;
      const auto end = html.find(quote, quote_at + 1);
      if (end == std::string_view::npos) throw WebPageError(std::string(html_key) + ": an attribute value never ends");
      const auto value = html.substr(quote_at + 1, end - quote_at - 1);
      if (const auto replacement = rewritten_value(value, html_key, served_names, base)) {
        out.append(html.substr(copied, quote_at + 1 - copied)).append(*replacement);
        copied = end;
      }
      // Resumes after the value, so text inside it that looks like an attribute is not matched.
      at = end;
      break;
    }
  }
  out.append(html.substr(copied));
  return out;
}

void build_web_client(const fs::path& page_dir, const fs::path& out_dir, const BuildSettings& settings) {
  const auto files = collect_asset_files(page_dir);
  std::map<std::string, std::string> served_names;
  std::map<std::string, std::string> contents;
  for (const auto& [key, path] : files) {
    const std::string relative = key.substr(1);
    // Hidden files and anything in hidden directories are left out of both maps, so a page that
    // refers to one fails to build.
    if (relative.starts_with('.') || relative.find("/.") != std::string::npos) continue;
    contents[key] = read_file(path);
    // HTML keeps its name, so a page's address stays the same when its content changes. Other
    // files get a new name with each change of content.
    served_names[key] = key.ends_with(".html") ? relative : hashed_name(relative, contents[key]);
  }
  // Reading, naming and this check come before the old output is removed, so a failure up to here
  // leaves it in place. An error while rewriting comes after the removal.
  if (!contents.contains("/index.html")) throw WebPageError(page_dir.string() + " holds no index.html");

  fs::remove_all(out_dir);
  fs::create_directories(out_dir);
  for (const auto& [key, content] : contents) {
    if (!key.ends_with(".html")) {
      // Under its own name too, for a script that fetches a neighbour by name (the Argon2 loader
      // fetches argon2.wasm beside it); the server revalidates those names on each use.
      write_file(out_dir / served_names[key], content);
      write_file(out_dir / key.substr(1), content);
      continue;
    }
    std::string html = rewrite_references(content, key, served_names, kBasePath);
    if (key == "/index.html") {
      const std::string desktop_policy = "content=\"" + settings.content_security_policy() + "\"";
      // The desktop policy must occur exactly once as a double-quoted content attribute. The
      // second search starts one character past the first match, so a repeat stops the build
      // rather than leaving one copy unchanged.
      const auto at = html.find(desktop_policy);
      if (at == std::string::npos || html.find(desktop_policy, at + 1) != std::string::npos) {
        throw WebPageError("index.html does not carry the page's policy exactly once");
      }
      html.replace(at, desktop_policy.size(), "content=\"" + settings.web_content_security_policy() + "\"");
    }
    write_file(out_dir / served_names[key], html);
  }
  // Holds the header form of the web policy and one newline; the test compares the file byte for
  // byte.
  write_file(out_dir / kPolicyFile, settings.web_content_security_policy_header() + "\n");
}

}  // namespace corvane::web
