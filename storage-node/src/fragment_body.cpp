/*
 * Checks the body of a write and brings it into the one form that is stored. A body already in
 * that form with plain texts is recognised by a quick scan and kept byte for byte; any other goes
 * through an event-driven JSON parser that collects the fragments, which are then written out
 * again. The scan's literals and the serialiser's output must stay the same format, or equal
 * content would be stored in two forms. Limits on nesting and entry count are applied while
 * parsing, before the whole body has been read.
 */
#include "fragment_body.hpp"

#include <algorithm>
#include <bit>
#include <optional>

#include <nlohmann/json.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace corvane::node {
namespace {

using json = nlohmann::json;

// Where the parser stands in the expected shape.
enum class Expect { root, root_member, parts_value, part, fragment_member, index_value, text_value, finished };

// A state machine fed by the parser's events: expect_ says what may come next, and a handler that
// returns false stops the parse. For `{"parts":[{"i":0,"d":"x"}]}` it goes root, root_member,
// parts_value, part, fragment_member, index_value, fragment_member, text_value, fragment_member,
// part, root_member, finished. Each value handler must first deal with skipping, because expect_
// does not describe values inside an unknown member.
class FragmentBodyChecker : public nlohmann::json_sax<json> {
 public:
  std::vector<Fragment> fragments;
  std::string fault;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  // Every integer outside the allowed range is passed on as -1, so integer() can refuse them all
  // with one message.
  bool number_integer(number_integer_t value) override { return integer(value >= 0 ? value : -1); }
  bool number_unsigned(number_unsigned_t value) override {
    // Compared while still unsigned, so only values up to kMaxFragmentIndex are cast.
    return integer(value > static_cast<number_unsigned_t>(kMaxFragmentIndex) ? -1 : static_cast<long long>(value));
  }
  // A number written as 1.0 or 1e0 arrives here and is refused as an index, though its value is
  // whole.
  bool number_float(number_float_t, const string_t&) override { return scalar("a fraction"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool string(string_t& value) override {
    if (skipping()) return skip_scalar();
    if (expect_ == Expect::text_value) {
      current_.text = std::move(value);
      has_text_ = true;
      expect_ = Expect::fragment_member;
      return true;
    }
    return scalar("a string");
  }

  bool start_object(std::size_t) override {
    // Depth is counted before the skip test, so unknown members are held to the nesting limit too.
    if (!enter()) return false;
    if (skipping()) return skip_open();
    switch (expect_) {
      case Expect::root: expect_ = Expect::root_member; return true;
      case Expect::part:
        // Refused when the entry after the last allowed one opens. The message spells the limit
        // out in words and must change with kMaxFragmentsPerWrite.
        if (fragments.size() == kMaxFragmentsPerWrite) return fail("parts holds more than three entries");
        current_ = Fragment{-1, {}};
        // Forgets the previous entry's members; otherwise its flags would make the next i or d
        // look like a duplicate.
        has_index_ = has_text_ = false;
        expect_ = Expect::fragment_member;
        return true;
      default: return wrong_kind("an object");
    }
  }

  bool key(string_t& name) override {
    if (skipping()) return true;
    if (expect_ == Expect::root_member) {
      if (name != "parts") return start_skip();
      // Without this test a second list would add its entries to those of the first.
      if (seen_parts_) return fail("parts is given more than once");
      seen_parts_ = true;
      expect_ = Expect::parts_value;
      return true;
    }
    // Expect::fragment_member
    if (name == "i") {
      if (has_index_) return fail(part_name() + ".i is given more than once");
      expect_ = Expect::index_value;
      return true;
    }
    if (name == "d") {
      if (has_text_) return fail(part_name() + ".d is given more than once");
      expect_ = Expect::text_value;
      return true;
    }
    return start_skip();
  }

  // The depth falls for skipped objects as well, matching enter() in start_object. Outside a skip,
  // expect_ tells whether an entry or the whole body has ended.
  bool end_object() override {
    --depth_;
    if (skipping()) return skip_close();
    if (expect_ == Expect::fragment_member) {
      if (!has_index_) return fail(part_name() + " has no index i");
      if (!has_text_) return fail(part_name() + " has no text d");
      fragments.push_back(std::move(current_));
      expect_ = Expect::part;
      return true;
    }
    // Expect::root_member: the body object ends.
    if (!seen_parts_) return fail("body has no parts list");
    expect_ = Expect::finished;
    return true;
  }

  bool start_array(std::size_t) override {
    if (!enter()) return false;
    if (skipping()) return skip_open();
    if (expect_ != Expect::parts_value) return wrong_kind("a list");
    expect_ = Expect::part;
    return true;
  }

  bool end_array() override {
    --depth_;
    if (skipping()) return skip_close();
    expect_ = Expect::root_member;  // only the parts list is ever entered
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (fault.empty()) fault = "body is not valid JSON (at byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  Expect expect_ = Expect::root;
  // Containers open inside the value being skipped. For `"x":{"a":[1]}` it goes 1, 2, 1, 0 and the
  // skip ends at 0; the 1 in the list is met at depth 2 and ends nothing. For `"x":5` the scalar
  // arrives at depth 0 and ends the skip at once.
  std::size_t skip_depth_ = 0;
  bool skip_active_ = false;
  std::size_t depth_ = 0;
  bool seen_parts_ = false;
  Fragment current_{-1, {}};
  bool has_index_ = false;
  bool has_text_ = false;

  // Keeps the first fault and returns false, so a handler can report and stop the parse in one
  // statement.
  bool fail(std::string message) {
    if (fault.empty()) fault = std::move(message);
    return false;
  }

  // Only finished entries are in `fragments`, so its size is the index of the one being read:
  // during the second entry this gives `parts[1]`.
  std::string part_name() const { return "parts[" + std::to_string(fragments.size()) + "]"; }

  bool enter() {
    // The body object is level 1, the parts list 2 and an entry 3; a container at exactly
    // kMaxBodyNesting still passes.
    if (++depth_ > kMaxBodyNesting) return fail("body nests too deeply");
    return true;
  }

  bool skipping() const { return skip_active_; }
  // The value of an unknown member is read past; expect_ keeps the member context meanwhile.
  bool start_skip() {
    skip_active_ = true;
    skip_depth_ = 0;
    return true;
  }
  bool skip_scalar() {
    if (skip_depth_ == 0) skip_active_ = false;
    return true;
  }
  bool skip_open() {
    ++skip_depth_;
    return true;
  }
  bool skip_close() {
    if (--skip_depth_ == 0) skip_active_ = false;
    return true;
  }

  bool integer(long long value_or_minus_one) {
    if (skipping()) return skip_scalar();
    if (expect_ != Expect::index_value) return scalar("a number");
    if (value_or_minus_one < 0 || value_or_minus_one > kMaxFragmentIndex) {
      return fail(part_name() + ".i must be an integer from 0 to 2");
    }
    current_.index = static_cast<int>(value_or_minus_one);
    has_index_ = true;
    expect_ = Expect::fragment_member;
    return true;
  }

  bool scalar(const char* kind) {
    if (skipping()) return skip_scalar();
    return wrong_kind(kind);
  }

  bool wrong_kind(const std::string& kind) {
    switch (expect_) {
      case Expect::root: return fail("body must be a JSON object, not " + kind);
      case Expect::parts_value: return fail("parts must be a list, not " + kind);
      case Expect::part: return fail(part_name() + " must be an object, not " + kind);
      case Expect::index_value: return fail(part_name() + ".i must be an integer from 0 to 2, not " + kind);
      case Expect::text_value: return fail(part_name() + ".d must be a string, not " + kind);
      // JSON puts a key before every member value, so the two member states do not meet a value
      // here.
      default: return fail("body has an unexpected " + kind);
    }
  }
};

// Bytes past '~' end the run too, which leaves checking UTF-8 to the full parser.
constexpr bool ends_plain_text(unsigned char c) { return c < 0x20 || c > 0x7E || c == '"' || c == '\\'; }

// The length of the run of plain bytes (printable ASCII other than '"' and '\\') that `text`
// starts with. Every write's fragment texts pass through here, 16 bytes at a time where the
// processor has SSE2 (every x86-64 one does).
std::size_t plain_text_length(std::string_view text) {
  std::size_t at = 0;
#ifdef __SSE2__
  // Shifted by 0x60, the printable bytes 0x20-0x7E are the signed bytes -128 to -34: one compare
  // finds both control bytes and bytes past '~'.
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x60));
  // 0x7E + 0x60 is 0xDE, or -34 signed. The neighbours of the range land above it: 0x1F becomes
  // 127 and 0x7F becomes -33.
  const __m128i last_printable = _mm_set1_epi8(static_cast<char>(0x7E + 0x60));
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Runs only while 16 whole bytes remain, so no load passes the end of the text; the loop below
  // takes the last 15 or fewer.
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i outside = _mm_cmpgt_epi8(_mm_add_epi8(bytes, shift), last_printable);
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    const int ends = _mm_movemask_epi8(_mm_or_si128(outside, special));
    // Bit n of the mask stands for byte n, so the lowest set bit is the first byte that ends the
    // run: a mask of 0b100100 gives at + 2.
    if (ends != 0) return at + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(ends)));
  }
#endif
  while (at < text.size() && !ends_plain_text(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// Counts the fragments of a body in the canonical form whose texts need no escape:
// {"parts":[{"i":D,"d":"T"},...]} with at most kMaxFragmentsPerWrite entries, D a digit from 0 to
// kMaxFragmentIndex and T printable ASCII other than '"' and '\\'. Anything else, even valid JSON
// with the same meaning, is left to the full parser (nullopt).
std::optional<std::size_t> count_plain_canonical_fragments(std::string_view body) {
  constexpr std::string_view kOpening = R"({"parts":[)";
  constexpr std::string_view kEntryOpening = R"({"i":)";
  constexpr std::string_view kTextOpening = R"(,"d":")";
  constexpr std::string_view kClosing = "]}";
  // From here `body` shrinks from the front as each expected piece is matched. `{"parts":[]}`
  // meets the closing at once and counts 0 fragments, which the full parser accepts as well.
  if (!body.starts_with(kOpening)) return std::nullopt;
  body.remove_prefix(kOpening.size());
  std::size_t count = 0;
  while (!body.starts_with(kClosing)) {
    if (count == kMaxFragmentsPerWrite) return std::nullopt;
    if (count > 0) {
      if (!body.starts_with(',')) return std::nullopt;
      body.remove_prefix(1);
    }
    if (!body.starts_with(kEntryOpening)) return std::nullopt;
    body.remove_prefix(kEntryOpening.size());
    // Takes a single digit, so the comparison holds only while kMaxFragmentIndex is below 10. An
    // index written as `10` fails at the next literal.
    if (body.empty() || body[0] < '0' || body[0] > '0' + kMaxFragmentIndex) return std::nullopt;
    body.remove_prefix(1);
    if (!body.starts_with(kTextOpening)) return std::nullopt;
    body.remove_prefix(kTextOpening.size());
    const std::size_t text_length = plain_text_length(body);
    // The size is tested first, since a text without a closing quote leaves nothing to index. A
    // backslash or a non-ASCII byte also ends up here.
    if (text_length == body.size() || body[text_length] != '"') return std::nullopt;
    body.remove_prefix(text_length + 1);
    if (!body.starts_with('}')) return std::nullopt;
    body.remove_prefix(1);
    ++count;
  }
  // Anything after the closing, even a line break, sends the body to the full parser.
  if (body.size() != kClosing.size()) return std::nullopt;
  return count;
}

}  // namespace

Result<std::vector<Fragment>> validate_fragment_body(std::string_view body) {
  FragmentBodyChecker checker;
  const bool parsed = json::sax_parse(body.begin(), body.end(), &checker);
  if (!parsed) {
    return unexpected(checker.fault.empty() ? "body is not valid JSON" : checker.fault);
  }
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // every text would be copied.
  return std::move(checker.fragments);
}

// dump() writes no spaces, as the quick scan expects, and throws on text that is not valid UTF-8.
// Texts from validate_fragment_body have passed the parser's UTF-8 check.
std::string serialise_fragment_body(const std::vector<Fragment>& fragments) {
  // Ordered, so that each fragment reads back as "i" then "d", the order the page writes.
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const auto& fragment : fragments) {
    nlohmann::ordered_json entry;
    entry["i"] = fragment.index;
    entry["d"] = fragment.text;
    parts.push_back(std::move(entry));
  }
  nlohmann::ordered_json body;
  body["parts"] = std::move(parts);
  return body.dump();
}

Result<StoredFragmentBody> stored_fragment_body(std::string_view body) {
  if (const auto count = count_plain_canonical_fragments(body)) return StoredFragmentBody{std::string(body), *count};
  auto fragments = validate_fragment_body(body);
  if (!fragments) return unexpected(std::move(fragments).error());
  return StoredFragmentBody{serialise_fragment_body(fragments.value()), fragments.value().size()};
}

}  // namespace corvane::node
