#pragma once
// What a change stream sends about one change of its record: an event that names the record's new
// version ("id:" with the record's entity tag) before the "data: UPDATE" line, so that a client
// that already holds that version from this node can skip the read the announcement asks for.
// Encoded once per change and shared by every stream of the record. A change whose version is not
// known (announcements that may have been lost) is announced by "data: UPDATE" alone.

#include <memory>
#include <string>
#include <string_view>

#include "router.hpp"

namespace corvane::node {

// A piece of a change stream in both framings: a chunk of the chunked encoding (HTTP/1.1), or as
// it is (HTTP/1.0, which ends the body by closing the connection).
struct StreamPiece {
  std::string_view chunked;
  std::string_view plain;
};

// A stored change of a record: its key and its new entity tag ("" when not known).
struct RecordChange {
  RecordKey key;
  std::string tag;
  bool operator==(const RecordChange&) const = default;
};

class ChangeAnnouncement {
 public:
  // A tag that could not stand on an event's line as it is (see announceable_tag) is left out.
  explicit ChangeAnnouncement(std::string_view tag);

  // The event in both framings; the views last as long as the announcement.
  StreamPiece piece() const { return {chunked_, std::string_view(chunked_).substr(plain_offset_, plain_size_)}; }

 private:
  std::string chunked_;
  std::size_t plain_offset_ = 0;
  std::size_t plain_size_ = 0;
};

using SharedAnnouncement = std::shared_ptr<const ChangeAnnouncement>;

SharedAnnouncement announcement_of(std::string_view tag);

// True for an entity tag as the node makes them: a quoted string of visible ASCII, short enough.
bool announceable_tag(std::string_view tag);

}  // namespace corvane::node
