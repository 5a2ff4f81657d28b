/*
 * Builds the bytes of one change event once, in chunked framing, and remembers where the bare
 * event lies inside them, so both framings share one string.
 */
#include "change_announcement.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane::node {
namespace {

constexpr std::size_t kMaxAnnouncedTagBytes = 130;
constexpr std::string_view kUpdateLine = "data: UPDATE\n\n";

std::string event_text(std::string_view tag) {
  if (!announceable_tag(tag)) return std::string(kUpdateLine);
  std::string text = "id: ";
  text.append(tag);
  text += '\n';
  text.append(kUpdateLine);
  return text;
}

}  // namespace

bool announceable_tag(std::string_view tag) {
  // At least two bytes, so that a lone quote cannot count as both the opening and the closing one.
  return tag.size() >= 2 && tag.size() <= kMaxAnnouncedTagBytes && tag.front() == '"' && tag.back() == '"' &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

ChangeAnnouncement::ChangeAnnouncement(std::string_view tag) {
  const auto event = event_text(tag);
  char size[20];
  const int digits = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
  chunked_.reserve(static_cast<std::size_t>(digits) + event.size() + 2);
  chunked_.append(size, static_cast<std::size_t>(digits));
  // Without a tag the event is 14 bytes: the size line is "e\r\n", so the plain part starts at 3.
  plain_offset_ = chunked_.size();
  plain_size_ = event.size();
  chunked_ += event;
  chunked_ += "\r\n";
}

SharedAnnouncement announcement_of(std::string_view tag) { return std::make_shared<const ChangeAnnouncement>(tag); }

}  // namespace corvane::node
