// URL Pattern constructor strings (the allow-list entries) and URLs tested against them.
// Input: the pattern, a line feed, the URL; without a line feed the same text is both.
// A leading "!" compiles the pattern as an allow-list entry (compile_scope_pattern). An
// empty pattern line instead derives an allow-list entry from the URL's own host, which
// must admit the URL. Compiling is the slow part (each component becomes a regular
// expression), so each input compiles one pattern; fuzz_url_match covers many URLs
// against patterns compiled once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/url/url.hpp"
#include "core/url_pattern/url_pattern.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace corvane;

std::optional<UrlPattern> try_compile(std::string_view text, bool as_scope) {
  try {
    return as_scope ? compile_scope_pattern(text) : UrlPattern::compile(text);
  } catch (const UrlPatternError&) {
    return std::nullopt;  // a refused pattern is a clear error; anything else escapes and is a finding
  }
}

// Backslash before every byte that is pattern syntax, so the text stands for itself.
std::string escape_pattern_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\*+?:(){}[]/.#@").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A host-scoped entry made from the URL's own scheme and host admits it.
void check_host_scope_admits(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return;
  if ((parsed->protocol == "http" || parsed->protocol == "https") && !parsed->hostname.empty()) {
    std::string entry = parsed->protocol + "://" + escape_pattern_text(parsed->hostname);
    if (!parsed->port.empty()) entry += ":" + parsed->port;
    entry += "/";
    const auto scope = try_compile(entry, true);
    if (scope) FUZZ_CHECK(scope->test(*parsed), "a host scope does not admit a URL on that host");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool as_scope = input.starts_with('!');
  if (as_scope) input.remove_prefix(1);
  const auto newline = input.find('\n');
  const std::string_view pattern_text = input.substr(0, newline);
  const std::string_view url = newline == std::string_view::npos ? input : input.substr(newline + 1);

  if (pattern_text.empty() && newline != std::string_view::npos) {
    check_host_scope_admits(url);
    return 0;
  }
  const auto pattern = try_compile(pattern_text, as_scope);
  if (!pattern) return 0;
  const bool by_text = pattern->test(url);
  const auto parsed = parse_url(url);
  FUZZ_CHECK(by_text == (parsed && pattern->test(*parsed)), "testing text and parsed URL disagree");
  return 0;
}
