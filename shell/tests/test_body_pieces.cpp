// Answer bodies as they cross the bridge: texts while they are UTF-8, Base64 otherwise, and the
// same bytes on the far side whichever way a body is cut into pieces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/assets/text_codec.hpp"
#include "core/bridge/body_piece_encoder.hpp"
#include "core/bridge/json_text.hpp"
#include "core/fetch/base64.hpp"

namespace corvane {
namespace {

using nlohmann::json;

struct WholeCharactersCase {
  std::string bytes;
  std::optional<std::size_t> whole;
};

TEST(BodyPieces, CountsWholeUtf8CharactersAndRefusesWhatIsNotUtf8) {
  const std::vector<WholeCharactersCase> cases = {
      {"", 0},
      {"plain ascii, longer than one word of eight", 42},
      {std::string("nul \0 inside", 12), 12},
      {"\xC3\xA9", 2},                      // é
      {"ab\xC3", 2},                        // é cut after its first byte
      {"ab\xE2\x82", 2},                    // € cut after two
      {"ab\xF0\x9F\x91", 2},                // 👍 cut after three
      {"\xF0\x9F\x91\x8D\xE2\x82\xAC", 7},  // 👍€
      {"\xF4\x8F\xBF\xBF", 4},              // U+10FFFF, the last code point
      {"ab\xFF", std::nullopt},             // never a UTF-8 byte
      {"\x80", std::nullopt},               // a continuation with no lead
      {"\xC0\x80", std::nullopt},           // an overlong NUL
      {"\xE0\x80\xAF", std::nullopt},       // an overlong /
      {"\xED\xA0\x80", std::nullopt},       // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", std::nullopt},   // past U+10FFFF
      {"\xE2\x28\xA1", std::nullopt},       // a lead whose next byte is no continuation
      {"\xE2\x82 tail", std::nullopt},      // cut short before more text
      {"12345678\xC3\xA9"
       "12345678",
       18},  // past the eight-byte ASCII run
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_whole_characters(c.bytes), c.whole) << json(base64_encode(c.bytes));
}

// The bytes of one piece as the page takes them, from the reply's JSON text: a text's UTF-8,
// or the Base64 decoded.
std::string bytes_of(const std::string& piece) {
  const json crossed = json::parse(piece);
  if (crossed.contains("text")) return crossed["text"].get<std::string>();
  if (crossed.contains("chunk")) return base64_decode(crossed["chunk"].get<std::string>()).value_or("<bad Base64>");
  return {};
}

struct Crossing {
  std::string bytes;
  int base64_pieces = 0;
};

Crossing cross(const std::vector<std::string>& pieces) {
  BodyPieceEncoder encoder;
  Crossing crossing;
  for (const auto& piece : pieces) {
    const std::string sent = encoder.piece(piece);
    crossing.bytes += bytes_of(sent);
    crossing.base64_pieces += json::parse(sent).contains("chunk") ? 1 : 0;
  }
  const std::string last = encoder.last_piece();
  EXPECT_EQ(json::parse(last).value("done", false), true);
  crossing.bytes += bytes_of(last);
  crossing.base64_pieces += json::parse(last).contains("chunk") ? 1 : 0;
  return crossing;
}

TEST(BodyPieces, EveryCutOfABodyArrivesAsItsVeryBytes) {
  const std::string every_byte = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
  }();
  const std::vector<std::string> bodies = {
      R"({"parts":[{"i":0,"d":"AbC+/="}]})",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x91\x8D \"quoted\" \\ \n\t\x01 \xE2\x80\xA8",
      std::string("with \0 nul", 10),
      "valid start \xC3\xA9 then \xFF broken \xE2\x82\xAC after",
      every_byte,
  };
  for (const auto& body : bodies) {
    for (std::size_t first = 0; first <= body.size(); ++first) {
      for (std::size_t second = first; second <= body.size(); second += 3) {
        const auto crossing = cross({body.substr(0, first), body.substr(first, second - first), body.substr(second)});
        ASSERT_EQ(crossing.bytes, body) << "cut at " << first << " and " << second << " of "
                                        << json(base64_encode(body));
      }
    }
  }
}

TEST(BodyPieces, AUtf8BodyCrossesAsTextHoweverItIsCut) {
  const std::string body = "\xF0\x9F\x91\x8D caf\xC3\xA9 \xE2\x82\xAC";
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const auto crossing = cross({body.substr(0, cut), body.substr(cut)});
    EXPECT_EQ(crossing.bytes, body);
    EXPECT_EQ(crossing.base64_pieces, 0) << "cut at " << cut;
  }
  // A body that ends inside a character: the rest of it comes with the end, as bytes.
  BodyPieceEncoder encoder;
  EXPECT_EQ(json::parse(encoder.piece("ab\xE2\x82")), (json{{"text", "ab"}}));
  EXPECT_EQ(json::parse(encoder.last_piece()), (json{{"done", true}, {"chunk", base64_encode("\xE2\x82")}}));
  // Bytes that are not UTF-8 go as Base64 with the character held before them.
  EXPECT_EQ(json::parse(encoder.piece("x\xC3")), (json{{"text", "x"}}));
  EXPECT_EQ(json::parse(encoder.piece("\xA9\xFF")), (json{{"chunk", base64_encode("\xC3\xA9\xFF")}}));
  EXPECT_EQ(json::parse(encoder.piece("y")), (json{{"text", "y"}}));
  EXPECT_EQ(json::parse(encoder.last_piece()), (json{{"done", true}}));
}

// The one-pass JSON string reads back as the very text, for every ASCII byte (the control
// characters escaped, the rest copied) and for characters of every UTF-8 length, alone, in runs
// and at either end; its only escapes are the ones JSON needs.
TEST(BodyPieces, TheOnePassJsonStringReadsBackAsItsText) {
  std::string every_ascii;
  for (int i = 0; i < 0x80; ++i) every_ascii.push_back(static_cast<char>(i));
  const std::vector<std::string> texts = {
      "",
      every_ascii,
      "\"",
      "\\",
      std::string("\0", 1),
      "plain run with no escape at all",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x91\x8D \xE2\x80\xA8\xE2\x80\xA9",
      "\n\xF0\x9F\x91\x8D\"",
      R"({"parts":[{"i":0,"d":"AbC+/="}]})",
  };
  for (const auto& text : texts) {
    std::string written = "[";
    append_json_string(written, text);
    written += "]";
    const json read = json::parse(written);
    ASSERT_EQ(read.at(0).get<std::string>(), text) << written;
    EXPECT_EQ(written.find('\0'), std::string::npos) << "no NUL in the JSON text";
    for (const char c : written) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << written;
  }
  std::string quoted;
  append_json_string(quoted, "a\"b\\c/d\x7F");
  EXPECT_EQ(quoted, "\"a\\\"b\\\\c/d\x7F\"");
}

}  // namespace
}  // namespace corvane
