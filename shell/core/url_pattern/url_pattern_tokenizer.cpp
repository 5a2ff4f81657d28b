/*
 * Cuts a pattern string into tokens in a single forward scan. The main loop picks a handler by the
 * current character, and each handler finds where its token ends, then appends it and moves the
 * shared index past it. Names and regular expression groups look ahead with a position of their
 * own, so the index still marks the token's start if they fail. The policy decides whether a
 * failure throws or becomes a token.
 */
#include "core/url_pattern/url_pattern_tokenizer.hpp"

#include "core/url_pattern/url_pattern_error.hpp"

namespace corvane::url_pattern {
namespace {

class Tokenizer {
 public:
  Tokenizer(std::string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

  std::vector<Token> run() {
    while (index_ < input_.size()) {
      const char c = input_[index_];
      switch (c) {
        case '*': add_single(TokenType::asterisk); break;
        case '+':
        case '?': add_single(TokenType::other_modifier); break;
        case '\\': escaped(); break;
        case '{': add_single(TokenType::open); break;
        case '}': add_single(TokenType::close); break;
        case ':': name(); break;
        case '(': regexp(); break;
        default: add_single(TokenType::character); break;
      }
    }
    tokens_.push_back({TokenType::end, index_, ""});
    // The list is moved out, so a Tokenizer is good for one run.
    return std::move(tokens_);
  }

 private:
  void add(TokenType type, std::size_t next, std::size_t value_start, std::size_t value_length) {
    // index_ must be read before it moves, since it is the token's offset. The value can start
    // later: for ":id" the offset is that of the ":" and the value is "id".
    tokens_.push_back({type, index_, std::string(input_.substr(value_start, value_length))});
    index_ = next;
  }
  void add_single(TokenType type) { add(type, index_ + 1, index_, 1); }

  // In lenient mode the offending text becomes one `invalid` token and scanning goes on
  // after it.
  void fail(std::size_t next, std::size_t value_start, const char* what) {
    if (policy_ == TokenizePolicy::strict) {
      throw UrlPatternError(std::string(what) + " at offset " + std::to_string(index_) + " of \"" +
                            std::string(input_) + "\"");
    }
    // Every caller sets next one past the current character, so the invalid token holds just that
    // character and the rest is scanned afresh. A lenient "(a" gives an invalid "(", then "a" as a
    // character.
    add(TokenType::invalid, next, value_start, next - value_start);
  }

  void escaped() {
    if (index_ + 1 == input_.size()) return fail(index_ + 1, index_, "a trailing backslash");
    add(TokenType::escaped_character, index_ + 2, index_ + 1, 1);
  }

  void name() {
    const std::size_t start = index_ + 1;
    std::size_t position = start;
    while (position < input_.size() && is_name_character(input_[position], position == start)) ++position;
    if (position == start) return fail(start, index_, "a \":\" without a group name");
    add(TokenType::name, position, start, position - start);
  }

  void regexp() {
    const std::size_t start = index_ + 1;
    std::size_t position = start;
    // Counts open parentheses, the outer one included. Unescaped ones count even inside a
    // bracketed class, so a literal ")" there has to be written "\)".
    int depth = 1;
    while (position < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[position]);
      if (c > 0x7F) return fail(start, index_, "a non-ASCII character in a regular expression group");
      if (position == start && c == '?') return fail(start, index_, "a regular expression group starting with \"?\"");
      if (c == '\\') {
        if (position + 1 == input_.size()) return fail(start, index_, "a trailing backslash in a regular expression");
        if (static_cast<unsigned char>(input_[position + 1]) > 0x7F) {
          return fail(start, index_, "a non-ASCII character in a regular expression group");
        }
        // Skips the escaped character as well, so "\(" and "\)" leave the depth alone.
        position += 2;
        continue;
      }
      if (c == ')') {
        if (--depth == 0) {
          ++position;
          break;
        }
      } else if (c == '(') {
        ++depth;
        // Nested groups must be non-capturing ("(?...)") so that group numbering stays
        // the pattern's own.
        if (position + 1 == input_.size() || input_[position + 1] != '?') {
          return fail(start, index_, "a capturing group inside a regular expression group");
        }
      }
      ++position;
    }
    if (depth != 0) return fail(start, index_, "an unclosed regular expression group");
    // position is now one past the closing ")", which the extra 1 leaves out. For "(a(?:b))" start
    // is 1 and position is 8, so the value is the 6 characters "a(?:b)".
    const std::size_t length = position - start - 1;
    if (length == 0) return fail(start, index_, "an empty regular expression group");
    add(TokenType::regexp, position, start, length);
  }

  std::string_view input_;
  TokenizePolicy policy_;
  std::size_t index_ = 0;
  std::vector<Token> tokens_;
};

}  // namespace

bool is_name_character(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  return first ? letter : (letter || (c >= '0' && c <= '9'));
}

std::vector<Token> tokenize(std::string_view input, TokenizePolicy policy) { return Tokenizer(input, policy).run(); }

}  // namespace corvane::url_pattern
