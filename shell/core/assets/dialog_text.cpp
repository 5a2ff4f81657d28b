#include "core/assets/dialog_text.hpp"

#include "core/assets/text_codec.hpp"

namespace corvane {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string dialog_text(std::string_view message, std::size_t limit) {
  // Each character takes at most four bytes once sanitised, so only a bounded prefix is
  // read; a sequence cut at that edge is mended into U+FFFD and lies past the limit anyway.
  const std::string text = utf8_sanitize(message.substr(0, (limit + 1) * 4));
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_continuation(static_cast<unsigned char>(text[at]))) continue;
    if (characters == limit) return text.substr(0, at) + std::string(kEllipsis);
    ++characters;
  }
  return text;
}

}  // namespace corvane
