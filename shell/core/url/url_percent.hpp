#pragma once
#include <string>
#include <string_view>

namespace corvane::url {

// The byte sets that URL serialisation escapes, from the narrowest to the widest.
enum class EncodeSet {
  c0_control,     // controls and every byte above 0x7E
  fragment,       // + space " < > `
  query,          // + space " # < >
  special_query,  // query + '
  path,           // query + ? ` { }
  userinfo,       // path + / : ; = @ [ \ ] ^ |
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Escapes every byte of `input` that lies in `set` as "%XX" (upper-case hex); "%" itself
// is left alone, so text that is already escaped stays as it is.
std::string percent_encode(std::string_view input, EncodeSet set);

// Replaces each "%XX" with its byte; a "%" not followed by two hex digits stays literal.
std::string percent_decode(std::string_view input);

bool is_ascii_alpha(char c);
bool is_ascii_digit(char c);
bool is_ascii_hex_digit(char c);
char ascii_lower(char c);
std::string ascii_lowercase(std::string_view input);

}  // namespace corvane::url
