/*
 * Encodes a body as JSON pieces, carrying a cut character from one call to the next, so pieces
 * must come in body order and last_piece after them.
 */
#include "core/bridge/body_piece_encoder.hpp"

#include <string_view>
#include <utility>

#include "core/assets/text_codec.hpp"
#include "core/fetch/base64.hpp"

namespace corvane {

nlohmann::json BodyPieceEncoder::piece(std::string bytes) {
  if (!cut_character_.empty()) bytes.insert(0, std::exchange(cut_character_, {}));
  const auto whole = utf8_whole_characters(bytes);
  // The held bytes are already in front, so the Base64 carries them too.
  if (!whole) return {{"chunk", base64_encode(bytes)}};
  // A piece ending in E2 82 sends what precedes them and holds those two bytes.
  cut_character_.assign(std::string_view(bytes).substr(*whole));
  bytes.resize(*whole);
  return {{"text", std::move(bytes)}};
}

nlohmann::json BodyPieceEncoder::last_piece() {
  nlohmann::json last{{"done", true}};
  if (!cut_character_.empty()) last["chunk"] = base64_encode(std::exchange(cut_character_, {}));
  return last;
}

}  // namespace corvane
