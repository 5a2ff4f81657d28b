#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::url_pattern {

enum class TokenType {
  open,
  close,
  regexp,
  name,
  character,
  escaped_character,
  other_modifier,
  asterisk,
  end,
  invalid
};

struct Token {
  TokenType type;
  std::size_t index;  // byte offset of the token in the input
  std::string value;
};

// Strict tokenising rejects malformed groups and names with UrlPatternError; lenient
// tokenising turns each fault into an `invalid` token, which the constructor-string
// parser treats as an ordinary character.
enum class TokenizePolicy { strict, lenient };

// Splits a pattern string into tokens; the list always ends with an `end` token.
// Group names are limited to ASCII identifier characters (letters, digits, "_", "$").
std::vector<Token> tokenize(std::string_view input, TokenizePolicy policy);

bool is_name_character(char c, bool first);

}  // namespace corvane::url_pattern
