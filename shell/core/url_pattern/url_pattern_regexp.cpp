/*
 * Walks a regular expression once from left to right and gives the reason for the first construct
 * it refuses; nothing is compiled or matched. The walk is a recursive descent: alternatives are
 * split into terms, a group starts the same walk again for its contents, and bracketed classes
 * have their own rules. All the steps share one read position, and each expects it to stand on the
 * construct it handles. A refusal is thrown from any depth and becomes the returned reason at the
 * public function.
 */
#include "core/url_pattern/url_pattern_regexp.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace corvane::url_pattern {
namespace {

constexpr std::string_view kSyntaxCharacters = "^$\\.*+?()[]{}|/";
constexpr std::string_view kControlEscapes = "fnrtv";
// These escapes stand for a set of characters, so they have no single code and cannot bound a
// range in a class.
constexpr std::string_view kClassEscapes = "dDsSwW";
// Inside a class with the "v" flag: characters that must be escaped, and those that may be
// escaped there (and, doubled, are reserved).
constexpr std::string_view kClassSyntaxCharacters = "()[]{}/-\\|";
constexpr std::string_view kClassReservedPunctuators = "&-!#%,:;<=>@`~";
constexpr std::string_view kClassDoublePunctuators = "&!#$%*+,.:;<=>?@^`~";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::uint32_t hex_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    // Setting bit 0x20 lowers an ASCII letter, so both cases give the same digit: "4F" gives 4,
    // then 4 * 16 + 15 = 79. Callers pass hex digits that were already checked.
    value = value * 16 + static_cast<std::uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// The error thrown inside the checker, turned into the answer at its edge.
struct SyntaxError {
  std::string reason;
};

// One thing a class holds: a single character (with its code) or a class escape.
struct ClassAtom {
  bool is_set = false;
  // Meaningful when is_set is false; a range compares these codes to check its order.
  std::uint32_t code = 0;
};

class Checker {
 public:
  explicit Checker(std::string_view source) : source_(source) {}

  void check() {
    disjunction();
    // The walk stops early just at a ")" that no group has claimed, so leftover input means one
    // thing. An empty source passes.
    if (!at_end()) fail("unmatched \")\"");
  }

 private:
  bool at_end() const { return position_ >= source_.size(); }
  // Returns NUL past the end, which a NUL in the source also gives; at_end() or has() tells the
  // two apart.
  char peek(std::size_t ahead = 0) const {
    return position_ + ahead < source_.size() ? source_[position_ + ahead] : '\0';
  }
  bool has(std::size_t ahead) const { return position_ + ahead < source_.size(); }
  bool next_is(std::string_view text) const { return source_.substr(position_).starts_with(text); }
  [[noreturn]] static void fail(std::string reason) { throw SyntaxError{std::move(reason)}; }

  void disjunction() {
    alternative();
    while (peek() == '|' && has(0)) {
      ++position_;
      alternative();
    }
  }

  // May consume no terms at all, so empty branches as in "a||b" or "(?:)" are accepted.
  void alternative() {
    while (!at_end() && peek() != '|' && peek() != ')') term();
  }

  void term() {
    const char c = peek();
    if (c == '^' || c == '$') {
      ++position_;
      // An assertion matches a position and not text, so "^*" and "\b+" are refused here.
      return no_quantifier();
    }
    // This has to come before the general escape branch: outside a class "\b" is a word boundary,
    // while class_atom() reads it as a backspace.
    if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
      position_ += 2;
      return no_quantifier();
    }
    if (c == '(') return group();
    if (c == '[') {
      character_class();
      return quantifier();
    }
    if (c == '\\') {
      ++position_;
      atom_escape();
      return quantifier();
    }
    // A quantifier after an atom is consumed along with that atom, so one met here has nothing
    // before it. In "a**" the second "*" ends up here.
    if (c == '*' || c == '+' || c == '?') fail("nothing to repeat");
    if (c == '{') fail("lone \"{\"");
    if (c == '}' || c == ']') fail(std::string("lone \"") + c + "\"");
    ++position_;  // "." or a plain character
    quantifier();
  }

  void group() {
    bool quantifiable = true;
    // The longer openings are tested before the bare "(?", which would otherwise catch look-aheads
    // and "(?:" as well. Look-aheads are accepted but may not be repeated.
    if (next_is("(?=") || next_is("(?!")) {
      position_ += 3;
      quantifiable = false;
    } else if (next_is("(?<=") || next_is("(?<!")) {
      fail("look-behind is not supported");
    } else if (next_is("(?:")) {
      position_ += 3;
    } else if (next_is("(?")) {
      fail("named or modified groups are not supported");
    } else {
      ++position_;
    }
    disjunction();
    // The inner walk stops at "|", ")" or the end, and it consumes "|" itself, so without a ")"
    // the source has run out.
    if (peek() != ')' || at_end()) fail("unterminated group");
    ++position_;
    if (quantifiable) quantifier();
    else no_quantifier();
  }

  void no_quantifier() {
    const char c = peek();
    if (!at_end() && (c == '*' || c == '+' || c == '?' || c == '{')) fail("nothing to repeat");
  }

  void quantifier() {
    const char c = peek();
    if (at_end()) return;
    if (c == '*' || c == '+' || c == '?') {
      ++position_;
    } else if (c == '{') {
      braced_quantifier();
    } else {
      return;
    }
    if (peek() == '?' && !at_end()) ++position_;  // lazy
  }

  void braced_quantifier() {
    ++position_;
    const auto low = number();
    if (!low) fail("lone \"{\"");
    // A missing upper bound means unlimited: "{2,}" leaves high empty and skips the order check,
    // "{3}" uses 3 for both, and "{,3}" has already failed for lack of a lower bound.
    std::optional<std::uint64_t> high = low;
    if (peek() == ',') {
      ++position_;
      high = is_digit(peek()) ? number() : std::nullopt;
    }
    if (peek() != '}' || at_end()) fail("lone \"{\"");
    ++position_;
    if (high && *high < *low) fail("numbers out of order in a quantifier");
  }

  std::optional<std::uint64_t> number() {
    if (!is_digit(peek())) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint32_t>::max();
    while (is_digit(peek()) && !at_end()) {
      // Clamping at each digit keeps the 64-bit product from wrapping, however long the number is.
      value = std::min(kSaturated, value * 10 + static_cast<std::uint64_t>(peek() - '0'));
      ++position_;
    }
    return value;
  }

  // After a "\" outside a class.
  void atom_escape() {
    if (at_end()) fail("\"\\\" at the end");
    const char c = peek();
    if (c >= '1' && c <= '9') fail("back-references are not supported");
    if (c == 'k') fail("named back-references are not supported");
    if (c == '-') fail("invalid escape \"\\-\"");
    (void)escaped_atom();
  }

  // The escapes that mean the same inside and outside a class; the position is after "\".
  ClassAtom escaped_atom() {
    // Both callers have ruled out the end of the source and the digits 1 to 9, so this read is in
    // range and "\0" is the one digit escape left.
    const char c = peek();
    ++position_;
    if (kClassEscapes.find(c) != std::string_view::npos) return {true, 0};
    if (c == 'p' || c == 'P') fail("property escapes are not supported");
    if (const auto at = kControlEscapes.find(c); at != std::string_view::npos) {
      // Indexed by the position in kControlEscapes, so the two lists must keep the same order.
      constexpr std::uint32_t kCodes[] = {0x0C, 0x0A, 0x0D, 0x09, 0x0B};
      return {false, kCodes[at]};
    }
    if (c == 'c') {
      if (!is_ascii_letter(peek()) || at_end()) fail("invalid escape \"\\c\"");
      const char letter = peek();
      ++position_;
      // The remainder drops the letter's case and leaves its place in the alphabet: "J" is 74 and
      // "j" is 106, and both give 10, a line feed.
      return {false, static_cast<std::uint32_t>(letter) % 32};
    }
    if (c == '0') {
      if (is_digit(peek()) && !at_end()) fail("invalid escape \"\\0\" followed by a digit");
      return {false, 0};
    }
    if (c == 'x') return hex_escape(2, "\\x");
    if (c == 'u') {
      if (peek() == '{') fail("\"\\u{...}\" is not supported");
      return hex_escape(4, "\\u");
    }
    if (kSyntaxCharacters.find(c) != std::string_view::npos) return {false, static_cast<std::uint8_t>(c)};
    fail(std::string("invalid escape \"\\") + c + "\"");
  }

  ClassAtom hex_escape(std::size_t digits, std::string_view name) {
    // substr() shortens the result near the end of the source, so the size test catches an escape
    // such as "\x4" that is cut off.
    const auto text = source_.substr(position_, digits);
    if (text.size() != digits || !std::all_of(text.begin(), text.end(), is_hex)) {
      fail("invalid escape \"" + std::string(name) + "\"");
    }
    position_ += digits;
    return {false, hex_value(text)};
  }

  void character_class() {
    ++position_;
    // Just the first "^" negates. The loop then tests for "]" before reading an atom, so "[]" and
    // "[^]" are accepted as empty classes.
    if (peek() == '^' && !at_end()) ++position_;
    while (true) {
      if (at_end()) fail("unterminated character class");
      if (peek() == ']') break;
      if (next_is("&&")) fail("class intersection (\"&&\") is not supported");
      if (next_is("--")) fail("class subtraction (\"--\") is not supported");
      const ClassAtom first = class_atom();
      // Without a "-" the atom stands alone, and a class escape such as "\d" is fine there. With
      // one, a second atom must follow: "[a-z]" compares 97 with 122, while "[z-a]" is refused.
      if (peek() != '-' || at_end()) continue;
      if (next_is("--")) fail("class subtraction (\"--\") is not supported");
      ++position_;
      if (peek() == ']' || at_end()) fail("\"-\" must be escaped in a character class");
      const ClassAtom last = class_atom();
      if (first.is_set || last.is_set) fail("a class escape cannot bound a range");
      if (first.code > last.code) fail("range out of order in a character class");
    }
    ++position_;
  }

  ClassAtom class_atom() {
    const char c = peek();
    if (c == '[') fail("nested character classes are not supported");
    if (c != '\\') {
      if (kClassSyntaxCharacters.find(c) != std::string_view::npos) {
        fail(std::string("\"") + c + "\" must be escaped in a character class");
      }
      // One such character is literal, but the pair is refused: "[!]" passes and "[!!]" does not.
      if (peek(1) == c && has(1) && kClassDoublePunctuators.find(c) != std::string_view::npos) {
        fail(std::string("\"") + c + c + "\" is reserved in a character class");
      }
      ++position_;
      return {false, static_cast<std::uint8_t>(c)};
    }
    ++position_;
    if (at_end()) fail("\"\\\" at the end");
    const char escaped = peek();
    if (escaped == 'b') {
      ++position_;
      return {false, 0x08};
    }
    // These are tested before escaped_atom(), which would refuse most of them: "\-" is valid in a
    // class but not outside one.
    if (kClassReservedPunctuators.find(escaped) != std::string_view::npos) {
      ++position_;
      return {false, static_cast<std::uint8_t>(escaped)};
    }
    if (escaped == 'q') fail("class strings (\"\\q{...}\") are not supported");
    if (is_digit(escaped) && escaped != '0') fail("invalid escape in a character class");
    if (escaped == 'B' || escaped == 'k') fail("invalid escape in a character class");
    return escaped_atom();
  }

  std::string_view source_;
  // Next unread byte. It never passes source_.size(), which next_is() and hex_escape() rely on
  // because substr() throws beyond that.
  std::size_t position_ = 0;
};

}  // namespace

std::optional<std::string> regexp_syntax_error(std::string_view source) {
  try {
    Checker(source).check();
    return std::nullopt;
  } catch (const SyntaxError& error) {
    return error.reason;
  }
}

}  // namespace corvane::url_pattern
