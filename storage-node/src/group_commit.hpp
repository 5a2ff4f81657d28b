#pragma once
// The node's one writer. Writes wait in a queue in the order they arrive; the writer thread takes
// every write that is waiting (up to the batch limits) and stores them with one transaction, so
// one wait for the disk serves them all, while the writes that arrive meanwhile wait for the next
// batch. Each write is answered only once its batch has committed. Writes of one record keep the
// order in which they arrived, and a conditional write is checked against what the writes before
// it in its batch left.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "change_announcement.hpp"
#include "entity_tag.hpp"
#include "record_store.hpp"
#include "router.hpp"
#include "write_limits.hpp"

namespace corvane::node {

struct GroupCommitLimits {
  std::size_t max_pending_writes = kDefaultMaxPendingWrites;
  std::size_t max_batch_writes = kDefaultMaxBatchWrites;
  std::size_t max_batch_bytes = kDefaultMaxBatchBytes;
};

struct WriteRequest {
  RecordKey key;
  std::string body;  // the canonical stored form
  std::optional<IfMatch> condition;
};

enum class WriteStatus {
  stored,
  refused,   // the condition did not hold; `tag` is the record's tag
  failed,    // the store failed; nothing of this write was stored (or, rarely, it is unknown)
  busy,      // refused at once: too many writes pending
  stopping,  // refused at once: the node is stopping
};

struct WriteOutcome {
  WriteStatus status = WriteStatus::failed;
  std::string tag;  // stored: the new tag; refused: the tag the record still has
};

// A move-only callback for one write's outcome.
class WriteCompletion {
 public:
  template <typename Function>
  explicit WriteCompletion(Function function) : call_(std::make_unique<Call<Function>>(std::move(function))) {}

  // Runs the callback; a completion is called once.
  void operator()(WriteOutcome outcome) {
    auto call = std::move(call_);
    call->run(std::move(outcome));
  }

 private:
  struct CallBase {
    virtual ~CallBase() = default;
    virtual void run(WriteOutcome outcome) = 0;
  };
  template <typename Function>
  struct Call final : CallBase {
    explicit Call(Function f) : function(std::move(f)) {}
    void run(WriteOutcome outcome) override { function(std::move(outcome)); }
    Function function;
  };
  std::unique_ptr<CallBase> call_;
};

struct GroupCommitCounters {
  std::uint64_t commits = 0;      // transactions that committed
  std::uint64_t writes = 0;       // writes answered after a commit or a failure
  std::size_t largest_batch = 0;  // writes in the largest batch so far
  std::size_t pending = 0;        // admitted and not yet answered
  std::size_t waiting = 0;        // of those, not yet taken into a batch
};

class GroupCommit {
 public:
  // Called on the writer thread after a commit with the records it changed, each once with the
  // tag its last write in the batch left.
  using StoredHandler = std::function<void(std::span<const RecordChange>)>;
  using NoteHandler = std::function<void(const std::string&)>;

  GroupCommit(RecordStore& store, GroupCommitLimits limits, StoredHandler on_stored, NoteHandler note);
  // Answers every admitted write, then ends the writer thread.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues the write. `done` is called exactly once: on the writer thread once the write's batch
  // has committed or failed, a batch's writes in their order of arrival, or at once on this thread
  // when the write is refused (busy, stopping).
  void submit(WriteRequest request, WriteCompletion done);

  // Refuses writes from now on; those already admitted are still stored and answered.
  void stop();

  GroupCommitCounters counters() const;
  const GroupCommitLimits& limits() const { return limits_; }

 private:
  struct Pending {
    WriteRequest request;
    std::string tag;
    WriteCompletion done;
    RecordWrite write() const;
  };

  void run();
  void answer(std::vector<Pending>& batch, std::vector<WriteOutcome>& outcomes);
  std::vector<Pending> take_batch();  // with mutex_ held
  std::vector<WriteOutcome> commit(const std::vector<Pending>& batch);
  void count_commit();

  RecordStore& store_;
  const GroupCommitLimits limits_;
  StoredHandler on_stored_;
  NoteHandler note_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> waiting_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  GroupCommitCounters counters_;
  std::thread writer_;  // last: started once everything above exists
};

}  // namespace corvane::node
