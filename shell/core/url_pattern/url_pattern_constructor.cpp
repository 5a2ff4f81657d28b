/*
 * Splits a constructor string into component pattern strings with a state machine over its tokens.
 * Each state looks for the token that ends its component; change_state then cuts the text out of
 * the input and moves on. Where the kind of component is known only after reading ahead, the
 * parser rewinds to the component's start and reads it again in another state. The results are
 * slices of the original text, neither canonicalised nor checked as patterns.
 */
#include "core/url_pattern/url_pattern_constructor.hpp"

#include <vector>

#include "core/url_pattern/url_pattern_tokenizer.hpp"

namespace corvane::url_pattern {
namespace {

enum class State { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

// Single use: run() consumes the state. The input and the scheme callback are only referred to, so
// both must outlive the parser.
class ConstructorParser {
 public:
  ConstructorParser(std::string_view input, const SpecialSchemeCheck& protocol_is_special)
      : input_(input), tokens_(tokenize(input, TokenizePolicy::lenient)), protocol_is_special_(protocol_is_special) {}

  PatternInit run() {
    while (token_index_ < tokens_.size()) {
      // Reset on every round. change_state and rewind set it to 0, so that the token they have
      // just moved to is itself examined next and not stepped over.
      token_increment_ = 1;
      if (tokens_[token_index_].type == TokenType::end) {
        if (state_ == State::init) {
          // No protocol: a relative pattern that starts at the path, search or hash.
          rewind();
          if (is_hash_prefix()) {
            change_state(State::hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::search, 1);
          } else {
            // Nothing is skipped, as the text at the start already belongs to the path.
            change_state(State::pathname, 0);
          }
          token_index_ += token_increment_;
          continue;
        }
        if (state_ == State::authority) {
          // No "@" was found, so there are no credentials.
          rewind_and_set_state(State::hostname);
          token_index_ += token_increment_;
          continue;
        }
        // Moving to done stores the last component. Components never reached stay unset.
        change_state(State::done, 0);
        break;
      }
      // Component boundaries never fall inside a "{...}" group.
      if (tokens_[token_index_].type == TokenType::open) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[token_index_].type == TokenType::close) {
          // After the closing brace the code falls through to step(), which sees a "}" token that
          // is no boundary in any state.
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      step();
      token_index_ += token_increment_;
    }
    // A hostname without a port means the default port, not any port, so the port is set to empty
    // before the caller can turn it into a wildcard.
    if (result_.hostname && !result_.port) result_.port = "";
    return result_;
  }

 private:
  void step() {
    switch (state_) {
      case State::init:
        // Finding ":" proves there is a protocol, so the text is read again from the start, now in
        // the protocol state.
        if (is_non_special_char(token_index_, ":")) rewind_and_set_state(State::protocol);
        break;
      case State::protocol:
        if (is_non_special_char(token_index_, ":")) {
          // Must run before the state changes, while component_start_ still marks the beginning of
          // the protocol. The answer is also kept for the default path in change_state.
          protocol_matches_special_ = protocol_is_special_(make_component_string());
          State next = State::pathname;
          int skip = 1;
          if (next_is_authority_slashes()) {
            next = State::authority;
            skip = 3;
          } else if (protocol_matches_special_) {
            // A special scheme has an authority even without "//", as in "https:example.com"; here
            // only the ":" is skipped.
            next = State::authority;
          }
          change_state(next, skip);
        }
        break;
      // A look-ahead state: it stores nothing and only finds out whether an "@" comes before the
      // path, search or hash. Either way it rewinds, since the text passed over is the username or
      // the hostname.
      case State::authority:
        if (is_non_special_char(token_index_, "@")) {
          rewind_and_set_state(State::username);
        } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
          rewind_and_set_state(State::hostname);
        }
        break;
      case State::username:
        if (is_non_special_char(token_index_, ":")) {
          change_state(State::password, 1);
        } else if (is_non_special_char(token_index_, "@")) {
          change_state(State::hostname, 1);
        }
        break;
      case State::password:
        if (is_non_special_char(token_index_, "@")) change_state(State::hostname, 1);
        break;
      case State::hostname:
        if (is_non_special_char(token_index_, "[")) {
          // Colons inside brackets belong to the address. In "[::1]:8080" the depth is back to 0
          // only at the last colon, which starts the port.
          ++ipv6_bracket_depth_;
        } else if (is_non_special_char(token_index_, "]")) {
          --ipv6_bracket_depth_;
        } else if (is_non_special_char(token_index_, ":") && ipv6_bracket_depth_ == 0) {
          change_state(State::port, 1);
        } else if (is_pathname_start()) {
          // The "/" is part of the path and is kept, whereas ":", "?" and "#" are separators and
          // are skipped.
          change_state(State::pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::port:
        if (is_pathname_start()) {
          change_state(State::pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::pathname:
        if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::search:
        if (is_hash_prefix()) change_state(State::hash, 1);
        break;
      case State::hash:
      case State::done: break;
    }
  }

  // Returns null for init, authority and done, which have no text of their own to store.
  std::optional<std::string>* slot(State state) {
    switch (state) {
      case State::protocol: return &result_.protocol;
      case State::username: return &result_.username;
      case State::password: return &result_.password;
      case State::hostname: return &result_.hostname;
      case State::port: return &result_.port;
      case State::pathname: return &result_.pathname;
      case State::search: return &result_.search;
      case State::hash: return &result_.hash;
      default: return nullptr;
    }
  }

  static bool one_of(State s, std::initializer_list<State> states) {
    for (const State candidate : states) {
      if (s == candidate) return true;
    }
    return false;
  }

  // Ends the current component and enters the next one after skipping `skip` separator tokens. The
  // text has to be cut first, because it runs from component_start_ to token_index_, and both are
  // moved at the end.
  void change_state(State next, std::size_t skip) {
    if (auto* component = slot(state_)) *component = make_component_string();
    if (state_ != State::init && next != State::done) {
      // Components before the one being entered that were skipped over are empty,
      // not wildcards: "https://example.com?q" has an empty port and path "/".
      using enum State;
      if (one_of(state_, {protocol, authority, username, password}) && one_of(next, {port, pathname, search, hash}) &&
          !result_.hostname) {
        result_.hostname = "";
      }
      if (one_of(state_, {protocol, authority, username, password, hostname, port}) && one_of(next, {search, hash}) &&
          !result_.pathname) {
        // For special schemes an omitted path is "/", the path such URLs have when none is
        // written.
        result_.pathname = protocol_matches_special_ ? "/" : "";
      }
      if (one_of(state_, {protocol, authority, username, password, hostname, port, pathname}) && next == hash &&
          !result_.search) {
        result_.search = "";
      }
    }
    state_ = next;
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  // Goes back to the first token of the current component; component_start_ is left alone, so the
  // re-read component begins at the same place.
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }

  void rewind_and_set_state(State state) {
    rewind();
    state_ = state;
  }

  // Looking past the end gives the last token, which lets callers peek ahead without checking
  // bounds. It needs at least one token, which holds inside the loop in run().
  const Token& safe_token(std::size_t index) const { return index < tokens_.size() ? tokens_[index] : tokens_.back(); }

  bool is_non_special_char(std::size_t index, std::string_view value) const {
    const Token& token = safe_token(index);
    if (token.value != value) return false;
    // Tokens of type invalid count as well, so that text which the lenient policy marks without
    // refusing can still be a boundary. A character that is part of a name or regexp token cannot
    // match here.
    return token.type == TokenType::character || token.type == TokenType::escaped_character ||
           token.type == TokenType::invalid;
  }

  bool next_is_authority_slashes() const {
    return is_non_special_char(token_index_ + 1, "/") && is_non_special_char(token_index_ + 2, "/");
  }

  bool is_pathname_start() const { return is_non_special_char(token_index_, "/"); }
  bool is_hash_prefix() const { return is_non_special_char(token_index_, "#"); }

  // A "?" that follows a group, name, regexp or wildcard is that group's modifier, not
  // the start of the search.
  bool is_search_prefix() const {
    if (is_non_special_char(token_index_, "?")) return true;
    // A "?" may also arrive as a modifier token, and then the token before it decides: in "/a?b"
    // it starts the search, in "/:id?b" it makes the group optional.
    if (tokens_[token_index_].value != "?") return false;
    if (token_index_ == 0) return true;
    const TokenType previous = safe_token(token_index_ - 1).type;
    return previous != TokenType::name && previous != TokenType::regexp && previous != TokenType::close &&
           previous != TokenType::asterisk;
  }

  std::string make_component_string() const {
    // Token indexes are offsets into the input, so the slice keeps escapes and group syntax
    // exactly as written.
    const std::size_t start = safe_token(component_start_).index;
    const std::size_t end = tokens_[token_index_].index;
    if (start > end) return {};
    return std::string(input_.substr(start, end - start));
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  const SpecialSchemeCheck& protocol_is_special_;
  PatternInit result_;
  State state_ = State::init;
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  int group_depth_ = 0;
  int ipv6_bracket_depth_ = 0;
  bool protocol_matches_special_ = false;
};

}  // namespace

PatternInit parse_constructor_string(std::string_view input, const SpecialSchemeCheck& protocol_is_special) {
  return ConstructorParser(input, protocol_is_special).run();
}

}  // namespace corvane::url_pattern
