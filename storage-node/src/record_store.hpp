#pragma once
// Where the node keeps its records: one row per (namespace, record id), holding the canonical
// fragment body of the last accepted write and its entity tag. Two kinds exist, an embedded SQLite
// file and a PostgreSQL database that several node processes can share. Both are blocking; the
// server calls them off its network threads. Reads may come from several threads at once; writes
// come in batches from one thread, the group commit's writer.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entity_tag.hpp"
#include "store_error.hpp"

namespace corvane::node {

// Tells the operator of long work a store does while it opens (the node's log).
using StoreNote = std::function<void(const std::string&)>;

struct StoredRecord {
  std::string body;
  std::string tag;
};

// One write of a batch. The views stay valid until write_batch returns.
struct RecordWrite {
  std::string_view name_space;
  std::string_view record_id;
  std::string_view body;
  std::string_view tag;                // entity_tag_of(body)
  const IfMatch* condition = nullptr;  // none: the write replaces the record whatever it holds
};

struct WriteResult {
  bool stored = false;
  // After a stored write the record's new tag; after a refused one the tag it still has.
  std::string tag;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  virtual std::optional<StoredRecord> read(std::string_view name_space, std::string_view record_id) = 0;

  // The record's current tag without its body; kNeverWrittenTag for a record never written.
  virtual std::string read_tag(std::string_view name_space, std::string_view record_id) = 0;

  // Stores the writes in their order as one transaction, with one wait for the disk: each write
  // replaces its record whole, unless it carries a condition that the record's tag does not meet
  // at that point, that is after the writes before it in the batch. One result per write, in
  // order. Throws StoreError when the transaction did not commit; then none of the writes is
  // stored. Called from one thread at a time.
  virtual std::vector<WriteResult> write_batch(std::span<const RecordWrite> writes) = 0;
};

}  // namespace corvane::node
