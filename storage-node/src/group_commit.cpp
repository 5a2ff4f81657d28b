#include "group_commit.hpp"

#include <algorithm>
#include <tuple>

namespace corvane::node {
namespace {

WriteOutcome outcome_of(WriteResult result) {
  return {result.stored ? WriteStatus::stored : WriteStatus::refused, std::move(result.tag)};
}

bool key_less(const RecordChange& a, const RecordChange& b) {
  return std::tie(a.key.name_space, a.key.record_id) < std::tie(b.key.name_space, b.key.record_id);
}

// One change per record: the last of its writes, which left the version the record now has.
void keep_last_change_of_each_record(std::vector<RecordChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(), key_less);
  std::vector<RecordChange> last;
  last.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 == changes.size() || changes[i].key != changes[i + 1].key) last.push_back(std::move(changes[i]));
  }
  changes = std::move(last);
}

}  // namespace

GroupCommit::GroupCommit(RecordStore& store, GroupCommitLimits limits, StoredHandler on_stored, NoteHandler note)
    : store_(store), limits_(limits), on_stored_(std::move(on_stored)), note_(std::move(note)), writer_([this] {
        run();
      }) {}

GroupCommit::~GroupCommit() {
  // Must come before the join: run() returns only when stopping_ is set and the queue is empty.
  stop();
  writer_.join();
}

void GroupCommit::submit(WriteRequest request, WriteCompletion done) {
  // Computed before the lock is taken, so a large body costs its own submitter time and does not
  // hold up the others that need mutex_.
  auto tag = entity_tag_of(request.body);
  std::optional<WriteStatus> refusal;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      refusal = WriteStatus::stopping;
    } else if (pending_ >= limits_.max_pending_writes) {
      // pending_ counts the batch being committed as well as the queue: with a limit of 4, three
      // writes in the batch and one waiting, the next is refused.
      refusal = WriteStatus::busy;
    } else {
      ++pending_;
      waiting_.push_back(Pending{std::move(request), std::move(tag), std::move(done)});
    }
  }
  if (refusal) {
    // Answered after the lock is released, since the callback may come back into this object.
    done(WriteOutcome{*refusal, {}});
    return;
  }
  wake_.notify_one();
}

void GroupCommit::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
}

GroupCommitCounters GroupCommit::counters() const {
  std::lock_guard lock(mutex_);
  auto counters = counters_;
  // These two fields of counters_ are not kept up to date; they are filled in here under one lock,
  // so waiting never exceeds pending.
  counters.pending = pending_;
  counters.waiting = waiting_.size();
  return counters;
}

// The condition is passed as a pointer into this Pending, so the batch must stay alive and in
// place until the store is done with the write.
RecordWrite GroupCommit::Pending::write() const {
  return {request.key.name_space, request.key.record_id, request.body, tag,
          request.condition ? &*request.condition : nullptr};
}

// Everything that waits, in arrival order, up to the batch limits; always at least one write.
std::vector<GroupCommit::Pending> GroupCommit::take_batch() {
  std::vector<Pending> batch;
  std::size_t bytes = 0;
  while (!waiting_.empty() && batch.size() < limits_.max_batch_writes) {
    const auto next_bytes = waiting_.front().request.body.size();
    // With a limit of 100 bytes and bodies of 60, 30 and 20, the first two go (90) and the third
    // waits for the next batch. A body larger than the limit still goes, alone, because the check
    // is skipped for an empty batch.
    if (!batch.empty() && bytes + next_bytes > limits_.max_batch_bytes) break;
    bytes += next_bytes;
    batch.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return batch;
}

// Gives the outcomes in batch order, as run() pairs them with the writes by index. Called without
// mutex_, so submit() can go on queueing during the disk wait.
std::vector<WriteOutcome> GroupCommit::commit(const std::vector<Pending>& batch) {
  std::vector<RecordWrite> writes;
  writes.reserve(batch.size());
  for (const auto& pending : batch) writes.push_back(pending.write());
  try {
    auto results = store_.write_batch(writes);
    count_commit();
    std::vector<WriteOutcome> outcomes;
    outcomes.reserve(results.size());
    for (auto& result : results) outcomes.push_back(outcome_of(std::move(result)));
    return outcomes;
  } catch (const StoreError& failure) {
    note_("store write failed (" + std::to_string(batch.size()) + " write(s) in the batch): " + failure.what());
    // No second try if the batch may be stored already: a conditional write could then be refused
    // because of its own first success. For a batch of one, trying alone would only repeat the
    // same call.
    if (failure.may_have_committed() || batch.size() == 1) {
      return std::vector<WriteOutcome>(batch.size(), WriteOutcome{WriteStatus::failed, {}});
    }
  } catch (const std::exception& failure) {
    note_(std::string("store write failed: ") + failure.what());
    return std::vector<WriteOutcome>(batch.size(), WriteOutcome{WriteStatus::failed, {}});
  }
  // The batch as a whole failed and nothing of it was stored: one write that the store cannot
  // take must not take the others down with it, so each is tried alone, still in order.
  std::vector<WriteOutcome> outcomes;
  outcomes.reserve(batch.size());
  for (const auto& write : writes) {
    try {
      // A transaction of its own for each write: if one of three fails here, the other two are
      // stored and add two commits.
      outcomes.push_back(outcome_of(std::move(store_.write_batch(std::span(&write, 1)).front())));
      count_commit();
    } catch (const std::exception& failure) {
      note_(std::string("store write failed: ") + failure.what());
      outcomes.push_back({WriteStatus::failed, {}});
    }
  }
  return outcomes;
}

void GroupCommit::count_commit() {
  // Takes mutex_ itself, so the caller must not hold it.
  std::lock_guard lock(mutex_);
  ++counters_.commits;
}

void GroupCommit::answer(std::vector<Pending>& batch, std::vector<WriteOutcome>& outcomes) {
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(outcomes[i]));
}

void GroupCommit::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
    if (waiting_.empty()) return;  // stopping, and every admitted write is answered
    auto batch = take_batch();
    lock.unlock();

    auto outcomes = commit(batch);
    lock.lock();
    pending_ -= batch.size();
    counters_.writes += batch.size();
    counters_.largest_batch = std::max(counters_.largest_batch, batch.size());
    lock.unlock();

    std::vector<RecordChange> changed;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (outcomes[i].status == WriteStatus::stored) changed.push_back({batch[i].request.key, outcomes[i].tag});
    }
    answer(batch, outcomes);
    // Announced only once stored (a listener that reads at once finds the new record), and
    // once per record however many writes of it the batch held.
    keep_last_change_of_each_record(changed);
    if (!changed.empty() && on_stored_) on_stored_(changed);
    lock.lock();
  }
}

}  // namespace corvane::node
