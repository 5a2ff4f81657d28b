/*
 * Turns one component pattern into a list of parts and that list into an anchored regular
 * expression. The parser reads strict tokens from left to right and gathers fixed text in
 * pending_fixed_, which is encoded and stored as one part when a group or the end is reached. The
 * generator then escapes fixed text and wraps each group according to its modifier. Both steps
 * need the same options, as the delimiter shapes the segment wildcard and the prefix decides which
 * character joins a group.
 */
#include "core/url_pattern/url_pattern_parts.hpp"

#include <optional>

#include "core/url_pattern/url_pattern_error.hpp"
#include "core/url_pattern/url_pattern_tokenizer.hpp"

namespace corvane::url_pattern {
namespace {

constexpr std::string_view kFullWildcardRegexp = ".*";

// Puts a backslash before each character with a meaning in regular expressions, so that "a.b"
// becomes "a\.b" and matches only a real dot.
std::string escape_regexp(std::string_view input) {
  std::string out;
  for (const char c : input) {
    switch (c) {
      case '.':
      case '+':
      case '*':
      case '?':
      case '^':
      case '$':
      case '{':
      case '}':
      case '(':
      case ')':
      case '[':
      case ']':
      case '|':
      case '/':
      case '\\': out += '\\'; break;
      default: break;
    }
    out += c;
  }
  return out;
}

// Matches one or more characters up to the delimiter: with "/" the result is "[^\/]+?".
std::string segment_wildcard_regexp(const ComponentOptions& options) {
  return "[^" + escape_regexp(options.delimiter) + "]+?";
}

std::string_view modifier_text(Modifier modifier) {
  switch (modifier) {
    case Modifier::optional: return "?";
    case Modifier::zero_or_more: return "*";
    case Modifier::one_or_more: return "+";
    case Modifier::none: return "";
  }
  return "";
}

Part fixed_part(std::string value, Modifier modifier) {
  Part part;
  part.type = PartType::fixed_text;
  part.value = std::move(value);
  part.modifier = modifier;
  return part;
}

// Keeps references to the options and the callback, so both must outlive the parser. The token
// list is not changed after construction, which keeps the Token pointers handed around below
// valid.
class PatternParser {
 public:
  PatternParser(std::string_view input, const ComponentOptions& options, const EncodingCallback& encode)
      : input_(input),
        tokens_(tokenize(input, TokenizePolicy::strict)),
        options_(options),
        encode_(encode),
        segment_wildcard_(segment_wildcard_regexp(options)) {}

  std::vector<Part> run() {
    while (index_ < tokens_.size()) {
      // <prefix char><name><regexp or wildcard><modifier>, any of them absent.
      const Token* char_token = try_consume(TokenType::character);
      const Token* name_token = try_consume(TokenType::name);
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::string prefix = char_token ? char_token->value : "";
        // Only the configured prefix character joins the group that follows. With prefix "/",
        // "/:id" yields a group with prefix "/", while in "a:id" the "a" goes back to the fixed
        // text.
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_fixed_ += prefix;
          prefix.clear();
        }
        // Text read before the group has to become a part before the group does, or the parts
        // would be out of order.
        flush_pending_fixed();
        const Token* modifier = try_consume_modifier();
        add_part(prefix, name_token, regexp_or_wildcard, "", modifier);
        continue;
      }
      // The character token was already consumed above, so it is used here instead of being looked
      // for again.
      const Token* fixed = char_token ? char_token : try_consume(TokenType::escaped_character);
      if (fixed) {
        pending_fixed_ += fixed->value;
        continue;
      }
      // {<text><name><regexp or wildcard><text>}<modifier>
      if (try_consume(TokenType::open)) {
        const std::string prefix = consume_text();
        const Token* group_name = try_consume(TokenType::name);
        const Token* group_regexp = try_consume_regexp_or_wildcard(group_name);
        const std::string suffix = consume_text();
        consume_required(TokenType::close, "an unclosed \"{\" group");
        const Token* modifier = try_consume_modifier();
        add_part(prefix, group_name, group_regexp, suffix, modifier);
        continue;
      }
      // Only the end token may remain here. Anything else is misplaced syntax, such as the "+" in
      // "a+", where there is no group to modify.
      flush_pending_fixed();
      consume_required(TokenType::end, "unexpected pattern syntax");
    }
    return std::move(parts_);
  }

 private:
  const Token* try_consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }

  const Token* try_consume_modifier() {
    const Token* token = try_consume(TokenType::other_modifier);
    return token ? token : try_consume(TokenType::asterisk);
  }

  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* token = try_consume(TokenType::regexp);
    // After a name, "*" is left for try_consume_modifier: ":id*" repeats the group. Without one it
    // is a wildcard, so in "**" the first star is the wildcard and the second its modifier.
    if (!name_token && !token) token = try_consume(TokenType::asterisk);
    return token;
  }

  void consume_required(TokenType type, const char* what) {
    if (!try_consume(type)) {
      const std::size_t offset = index_ < tokens_.size() ? tokens_[index_].index : input_.size();
      throw UrlPatternError(std::string(what) + " at offset " + std::to_string(offset) + " of \"" +
                            std::string(input_) + "\"");
    }
  }

  std::string consume_text() {
    std::string result;
    while (true) {
      const Token* token = try_consume(TokenType::character);
      if (!token) token = try_consume(TokenType::escaped_character);
      if (!token) return result;
      result += token->value;
    }
  }

  // Encodes the whole run in one call, so the callback sees neighbouring characters together: a
  // port "8080" is checked as one number and not digit by digit.
  void flush_pending_fixed() {
    if (pending_fixed_.empty()) return;
    parts_.push_back(fixed_part(encode_(pending_fixed_), Modifier::none));
    pending_fixed_.clear();
  }

  static Modifier to_modifier(const Token* token) {
    if (!token) return Modifier::none;
    if (token->value == "?") return Modifier::optional;
    if (token->value == "*") return Modifier::zero_or_more;
    // "+" is the only modifier left at this point.
    return Modifier::one_or_more;
  }

  void add_part(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard,
                const std::string& suffix, const Token* modifier_token) {
    const Modifier modifier = to_modifier(modifier_token);
    if (!name_token && !regexp_or_wildcard && modifier == Modifier::none) {
      // A plain "{text}" group is just more fixed text.
      pending_fixed_ += prefix;
      return;
    }
    flush_pending_fixed();
    if (!name_token && !regexp_or_wildcard) {
      // "{text}?": optional fixed text, kept as a part of its own.
      if (prefix.empty()) return;
      parts_.push_back(fixed_part(encode_(prefix), modifier));
      return;
    }
    Part part;
    part.type = PartType::regexp;
    part.modifier = modifier;
    std::string regexp_value;
    if (!regexp_or_wildcard) {
      regexp_value = segment_wildcard_;
    } else if (regexp_or_wildcard->type == TokenType::asterisk) {
      regexp_value = kFullWildcardRegexp;
    } else {
      regexp_value = regexp_or_wildcard->value;
    }
    // Compares the text of the expression, so a written-out "(.*)" is stored as the same kind of
    // part as "*". Only other expressions need part.value, since the generator rebuilds the two
    // wildcards from their type.
    if (regexp_value == segment_wildcard_) {
      part.type = PartType::segment_wildcard;
    } else if (regexp_value == kFullWildcardRegexp) {
      part.type = PartType::full_wildcard;
    } else {
      part.value = regexp_value;
    }
    if (name_token) {
      part.name = name_token->value;
    } else {
      // Unnamed groups are numbered from 0 on their own counter: "*", ":a" and "(x)" in a row are
      // named "0", "a" and "1".
      part.name = std::to_string(next_numeric_name_++);
    }
    for (const Part& existing : parts_) {
      if (existing.name == part.name) throw UrlPatternError("the group name \"" + part.name + "\" is used twice");
    }
    // Encoded separately from the surrounding text, and also when empty, so a callback has to cope
    // with an empty string.
    part.prefix = encode_(prefix);
    part.suffix = encode_(suffix);
    parts_.push_back(std::move(part));
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  const ComponentOptions& options_;
  const EncodingCallback& encode_;
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_fixed_;
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
};

}  // namespace

std::vector<Part> parse_pattern_string(std::string_view input, const ComponentOptions& options,
                                       const EncodingCallback& encode) {
  return PatternParser(input, options, encode).run();
}

// Joins the parts between "^" and "$". The options must be those the parts were parsed with, or a
// segment wildcard would stop at a different delimiter.
std::string generate_regular_expression(const std::vector<Part>& parts, const ComponentOptions& options) {
  std::string result = "^";
  for (const Part& part : parts) {
    const std::string_view modifier = modifier_text(part.modifier);
    if (part.type == PartType::fixed_text) {
      if (part.modifier == Modifier::none) {
        result += escape_regexp(part.value);
      } else {
        // The group makes the modifier cover the whole text: "{ab}?" becomes "(?:ab)?" and not
        // "ab?".
        result += "(?:" + escape_regexp(part.value) + ")" + std::string(modifier);
      }
      continue;
    }
    std::string value = part.value;
    if (part.type == PartType::segment_wildcard) value = segment_wildcard_regexp(options);
    if (part.type == PartType::full_wildcard) value = kFullWildcardRegexp;
    const bool repeating = part.modifier == Modifier::zero_or_more || part.modifier == Modifier::one_or_more;
    if (part.prefix.empty() && part.suffix.empty()) {
      // For a repeated group the modifier goes inside the outer parentheses, so that they span the
      // whole run: "((?:V)+)" for a value V. The inner group is needed because V may end in a
      // quantifier of its own or hold several alternatives.
      result +=
          repeating ? "((?:" + value + ")" + std::string(modifier) + ")" : "(" + value + ")" + std::string(modifier);
      continue;
    }
    const std::string prefix = escape_regexp(part.prefix);
    const std::string suffix = escape_regexp(part.suffix);
    // The modifier covers the prefix and suffix too. With "/" as prefix and delimiter, "/foo/:id?"
    // gives "^\/foo(?:\/([^\/]+?))?$", which matches "/foo" as well as "/foo/7".
    if (!repeating) {
      result += "(?:" + prefix + "(" + value + ")" + suffix + ")" + std::string(modifier);
      continue;
    }
    // The prefix and suffix separate repetitions but do not surround the whole run.
    result += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" + suffix + ")";
    // The expression above needs at least one repetition. For prefix "/", no suffix and value V it
    // is "(?:\/((?:V)(?:\/(?:V))*))", which takes "/a" and "/a/b"; the "?" adds the case of none.
    if (part.modifier == Modifier::zero_or_more) result += "?";
  }
  return result + "$";
}

}  // namespace corvane::url_pattern
