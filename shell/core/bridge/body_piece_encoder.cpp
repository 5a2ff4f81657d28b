/*
 * Turns the successive byte pieces of one body into reply JSON, with cut_character_ carrying an
 * unfinished character from one call to the next. Pieces must therefore arrive in order, and
 * last_piece comes after them.
 */
#include "core/bridge/body_piece_encoder.hpp"

#include <string_view>
#include <utility>

#include "core/assets/text_codec.hpp"
#include "core/bridge/json_text.hpp"
#include "core/fetch/base64.hpp"

namespace corvane {
namespace {

std::string object_of(std::string_view name, std::string_view text) {
  std::string json = "{\"";
  json.append(name).append("\":");
  append_json_string(json, text);
  json += '}';
  return json;
}

}  // namespace

std::string BodyPieceEncoder::piece(std::string bytes) {
  if (!cut_character_.empty()) bytes.insert(0, std::exchange(cut_character_, {}));
  const auto whole = utf8_whole_characters(bytes);
  if (!whole) return object_of("chunk", base64_encode(bytes));
  // For the bytes 61 E2 82, whole is 1: "a" goes out now and E2 82 is put in front of the next
  // piece.
  cut_character_.assign(std::string_view(bytes).substr(*whole));
  return object_of("text", std::string_view(bytes).substr(0, *whole));
}

std::string BodyPieceEncoder::last_piece() {
  if (cut_character_.empty()) return R"({"done":true})";
  std::string last = R"({"done":true,"chunk":)";
  append_json_string(last, base64_encode(std::exchange(cut_character_, {})));
  last += '}';
  return last;
}

}  // namespace corvane
