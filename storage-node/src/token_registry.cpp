/*
 * Turns the text of a token file into a list of digests and checks presented tokens against that
 * list. The text is taken line by line; each entry goes to the hashed or the plain parser, and the
 * first error ends the work, so a registry comes only from text that parsed whole. Both parsers
 * yield the same kind of entry, so the lookups need not know which form a line had. A plain token
 * is hashed as it is parsed and its text is not kept in the entry.
 */
#include "token_registry.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <openssl/crypto.h>

namespace corvane::node {
namespace {

constexpr std::string_view blanks = " \t\r\n\v\f";
constexpr std::string_view kCreatedShape = "dddd-dd-ddTdd:dd:ddZ";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte comes from two digits, the high one first: "a7" gives 10 * 16 + 7 = 167. Upper and
// lower case digits give the same digest. The length is checked before the loop, which indexes up
// to hex[63] for a 32-byte digest.
std::optional<TokenDigest> parse_hex_digest(std::string_view hex) {
  TokenDigest digest{};
  if (hex.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

// Checks the shape alone: a 'd' in the pattern stands for one digit and every other character for
// itself. Ranges are not checked, so a month of 13 passes.
bool has_created_shape(std::string_view text) {
  if (text.size() != kCreatedShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kCreatedShape[i] == 'd' ? !is_digit(text[i]) : text[i] != kCreatedShape[i]) return false;
  }
  return true;
}

// Expects a trimmed line, since a leading blank would give an empty first field. Trimming the rest
// after each field makes a run of blanks count as one separator. The fields are views into the
// line and must not outlive its text.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto end = line.find_first_of(blanks);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line = trim(line.substr(end));
  }
  return fields;
}

Result<TokenEntry> parse_hashed_entry(std::string_view line, const std::string& where) {
  const auto fields = split_fields(line);
  const auto fail = [&](const std::string& what) {
    return unexpected(where + " " + what + " (a hashed entry is 'sha256:<64 hex digits> LABEL YYYY-MM-DDTHH:MM:SSZ')");
  };
  // The count comes first because the checks below index all three fields.
  if (fields.size() != 3) return fail("does not have three fields");
  // The caller has seen the prefix at the start of the line, and the prefix holds no blank, so it
  // lies whole within the first field and substr cannot throw.
  const auto digest = parse_hex_digest(fields[0].substr(kHashedEntryPrefix.size()));
  if (!digest) return fail("does not hold 64 hex digits after 'sha256:'");
  if (!is_valid_label(fields[1])) return fail("has a label other than 1 to 64 letters, digits and . _ @ + -");
  if (!has_created_shape(fields[2])) return fail("has a creation time not written YYYY-MM-DDTHH:MM:SSZ");
  return TokenEntry{*digest, std::string(fields[1]), std::string(fields[2]), 0};
}

// The empty label and creation time mark the entry as plain, since hashed() looks only at the
// label.
Result<TokenEntry> parse_plain_token(std::string_view line, const std::string& where) {
  if (line.size() < kMinTokenLength) {
    return unexpected(where + " is shorter than " + std::to_string(kMinTokenLength) + " characters");
  }
  // Blanks lie outside the visible range, so a line of several words without the prefix is refused
  // here.
  if (!is_visible_ascii(line)) {
    return unexpected(where + " holds characters other than visible ASCII");
  }
  return TokenEntry{sha256(line), {}, {}, 0};
}

}  // namespace

std::string to_hex(const TokenDigest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    hex.push_back(digits[byte >> 4U]);
    hex.push_back(digits[byte & 0x0FU]);
  }
  return hex;
}

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '_' || c == '@' ||
           c == '+' || c == '-';
  });
}

// Writes the form that parse_hashed_entry reads back, without a newline. The entry must be a
// hashed one: with an empty label and time the line would have a single field and be refused on
// reading.
std::string hashed_entry_line(const TokenEntry& entry) {
  return std::string(kHashedEntryPrefix) + to_hex(entry.digest) + " " + entry.label + " " + entry.created;
}

Result<TokenRegistry> TokenRegistry::from_text(std::string_view text) {
  std::vector<TokenEntry> entries;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const auto newline = text.find('\n');
    const auto line = trim(text.substr(0, newline));
    // The last line may lack its newline; the text then becomes empty and the loop ends after this
    // line.
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto where = "token on line " + std::to_string(line_number);
    // A plain token never holds white space, so a line that does and starts with the prefix
    // can only be a hashed entry.
    const bool hashed = line.starts_with(kHashedEntryPrefix) && line.find_first_of(blanks) != std::string_view::npos;
    auto parsed = hashed ? parse_hashed_entry(line, where) : parse_plain_token(line, where);
    if (!parsed) return unexpected(parsed.error());
    TokenEntry entry = std::move(parsed).value();
    entry.line = line_number;
    // Only labels must be unique. Plain tokens have none, and comparing their empty labels would
    // refuse the second plain token in a file.
    if (entry.hashed()) {
      const auto same_label = std::find_if(entries.begin(), entries.end(),
                                           [&](const TokenEntry& earlier) { return earlier.label == entry.label; });
      if (same_label != entries.end()) {
        return unexpected(where + " has the label '" + entry.label + "' of line " + std::to_string(same_label->line));
      }
    }
    entries.push_back(std::move(entry));
  }
  return TokenRegistry(std::move(entries));
}

Result<TokenRegistry> TokenRegistry::from_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return unexpected("cannot read the token file " + path.string());
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return unexpected("cannot read the token file " + path.string());
  // The temporary string lives until from_text returns, and the entries hold their own copies, so
  // no view is left behind.
  return from_text(content.str());
}

std::optional<TokenIdentity> TokenRegistry::authenticate(std::string_view presented) const {
  if (presented.empty()) return std::nullopt;
  const auto candidate = sha256(presented);
  // Every digest is compared, so the time taken does not depend on which one matches.
  const TokenDigest* match = nullptr;
  for (const auto& entry : entries_) {
    // The loop goes on after a match. If the same token is listed twice the later entry wins,
    // which changes nothing because the identity is made from the digest alone.
    if (CRYPTO_memcmp(entry.digest.data(), candidate.data(), entry.digest.size()) == 0) match = &entry.digest;
  }
  if (match == nullptr) return std::nullopt;
  return TokenIdentity{to_hex(*match)};
}

bool TokenRegistry::accepts_digest(std::string_view digest_hex) const {
  const auto digest = parse_hex_digest(digest_hex);
  // Text that is not exactly 64 hex digits gives no digest and so is not accepted.
  return digest && std::any_of(entries_.begin(), entries_.end(),
                               [&](const TokenEntry& entry) { return entry.digest == *digest; });
}

}  // namespace corvane::node
