// The storage node's parsing of untrusted requests: the request target and its query
// (record id decoding), the Authorization header, the body of a write and its If-Match
// condition. The first byte chooses which; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "entity_tag.hpp"
#include "fragment_body.hpp"
#include "fuzz_check.hpp"
#include "request_parsing.hpp"
#include "utf8_check.hpp"

namespace {

using namespace corvane::node;
namespace fuzz = corvane::fuzz;

std::string percent_encode_all(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

void check_target(std::string_view target) {
  const RequestTarget split = split_target(target);
  FUZZ_CHECK(target.starts_with(split.path), "the path is not the start of the target");
  FUZZ_CHECK(split.path.find_first_of("?#") == std::string_view::npos, "the path holds a query or fragment");
  FUZZ_CHECK(split.query.find('#') == std::string_view::npos, "the query holds a fragment");

  FUZZ_CHECK(is_valid_utf8(target) == fuzz::is_strict_utf8(target), "UTF-8 checks disagree");

  const auto id = parse_record_id(split.query);
  if (!id) {
    FUZZ_CHECK(id.error().status == 400 || id.error().status == 414, "a query fault that is not 400 or 414");
    FUZZ_CHECK(!id.error().message.empty(), "a query fault without a message");
    return;
  }
  const std::string& record_id = id.value();
  FUZZ_CHECK(!record_id.empty(), "an empty record id");
  FUZZ_CHECK(record_id.size() <= kMaxRecordIdBytes, "a record id over its limit");
  FUZZ_CHECK(fuzz::is_strict_utf8(record_id), "a record id that is not UTF-8");
  // The page percent-encodes ids; any encoding of the id reads back as the id.
  const auto again = parse_record_id("recordId=" + percent_encode_all(record_id));
  FUZZ_CHECK(again && again.value() == record_id, "an encoded record id does not read back");
}

void check_authorization(std::string_view header) {
  const std::string_view token = bearer_token(header);
  if (token.empty()) return;
  FUZZ_CHECK(header.size() > 7 && header.ends_with(token) && header.size() == token.size() + 7,
             "the token is not what follows the scheme");
  std::string scheme(header.substr(0, 7));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  FUZZ_CHECK(scheme == "bearer ", "a token under another scheme");
}

void check_body(std::string_view body) {
  const auto fragments = validate_fragment_body(body);
  // The one-pass road for canonical bodies must store what the parser's road stores.
  const auto stored_body = stored_fragment_body(body);
  FUZZ_CHECK(stored_body.has_value() == fragments.has_value(), "the two roads disagree on a body");
  if (!fragments) {
    FUZZ_CHECK(!fragments.error().empty(), "a body fault without a message");
    return;
  }
  FUZZ_CHECK(stored_body.value().text == serialise_fragment_body(fragments.value()) &&
                 stored_body.value().fragments == fragments.value().size(),
             "the one-pass road stores another form");
  FUZZ_CHECK(fragments.value().size() <= kMaxFragmentsPerWrite, "too many fragments");
  for (const Fragment& fragment : fragments.value()) {
    FUZZ_CHECK(fragment.index >= 0 && fragment.index <= kMaxFragmentIndex, "a fragment index out of range");
  }
  // What is stored must read back as the same fragments.
  const std::string stored = serialise_fragment_body(fragments.value());
  const auto reread = validate_fragment_body(stored);
  FUZZ_CHECK(reread.has_value(), "the stored form of a valid body is refused");
  FUZZ_CHECK(reread.value() == fragments.value(), "the stored form reads back differently");
}

void check_if_match(std::string_view header) {
  const auto condition = parse_if_match(header);
  FUZZ_CHECK(parse_if_none_match(header).has_value() == condition.has_value(),
             "If-None-Match and If-Match parse differently");
  if (!condition) {
    FUZZ_CHECK(!condition.error().empty(), "an If-Match fault without a message");
    return;
  }
  const IfMatch& parsed = condition.value();
  FUZZ_CHECK(parsed.any != !parsed.tags.empty(), "a condition that is both '*' and a list, or neither");
  FUZZ_CHECK(parsed.tags.size() <= kMaxIfMatchTags, "more tags than the limit");
  for (const std::string& tag : parsed.tags) {
    FUZZ_CHECK(tag.size() >= 2 && tag.back() == '"', "a tag that is not quoted");
    // A listed strong tag matches itself; a weak one matches nothing.
    FUZZ_CHECK(parsed.matches(tag, true) != tag.starts_with("W/"), "strong comparison does not hold");
    // Weak comparison ignores the prefix: every listed tag matches its strong form.
    const std::string strong = tag.starts_with("W/") ? tag.substr(2) : tag;
    FUZZ_CHECK(parsed.matches_weakly(strong, true) && parsed.matches_weakly("W/" + strong, true),
               "weak comparison does not hold");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check_target(input); break;
    case 1: check_authorization(input); break;
    case 2: check_body(input); break;
    default: check_if_match(input); break;
  }
  return 0;
}
