#pragma once
#include <string>
#include <utility>

namespace corvane {

// What "http|fetch_read_body" answers for one answer body, piece by piece. While the body is
// UTF-8, a piece crosses as {"text": ...}: the bridge's JSON carries it as it is, with no Base64
// to make here and to undo on the page, and a quarter less to copy. Any other bytes cross as
// {"chunk": <Base64>}. A character that a piece cuts off waits for the next one, so each piece
// stays whole characters; the page turns a text back into the same bytes. Each piece comes as
// the JSON text of the reply, written in one pass.
class BodyPieceEncoder {
 public:
  std::string piece(std::string bytes);
  // {"done": true}, carrying as "chunk" the bytes of a character the body itself cut off.
  std::string last_piece();
  // The bytes held back from the last piece (the start of a character it cut off), handed over.
  std::string take_held() { return std::exchange(cut_character_, {}); }

 private:
  std::string cut_character_;
};

}  // namespace corvane
