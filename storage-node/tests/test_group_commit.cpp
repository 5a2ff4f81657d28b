// The node's one writer, on both real stores: which writes share a commit, the bounds of the queue
// and of a batch, and conditions checked in the order the writes arrived. The writer is made to
// wait at a chosen moment by holding the store's write lock from outside.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "entity_tag.hpp"
#include "group_commit.hpp"
#include "node_fixture.hpp"
#include "record_store_factory.hpp"
#include "store_lock.hpp"

namespace corvane::node::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto guard = 30s;  // every wait only guards against a hang

// Puts the test records under "shared", the name the tests pass to read and read_tag when they
// look at the store.
RecordKey shared_key(const std::string& id) { return {"shared", id}; }

// Outcomes in the order the writes were submitted, and what the writer announced.
class Answers {
 public:
  // Makes room for the answer and returns the completion that fills it. The completion keeps a
  // pointer to this object, so the object must still exist when the completion runs.
  WriteCompletion slot(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (outcomes_.size() <= index) outcomes_.resize(index + 1);
    // Captures the index and not a reference to the element, since a later slot() can resize the
    // vector and move its elements.
    return WriteCompletion([this, index](WriteOutcome outcome) {
      std::lock_guard lock(mutex_);
      outcomes_[index] = std::move(outcome);
      // Counts refusals as well as stored writes, so the counts passed to wait_for include both.
      ++answered_;
      changed_.notify_all();
    });
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so answers given before this call are not
    // missed. False means the guard time ran out.
    return changed_.wait_for(lock, guard, [&] { return answered_ >= count; });
  }
  std::optional<WriteOutcome> at(std::size_t index) {
    std::lock_guard lock(mutex_);
    // Returns a copy, which is empty while the write is unanswered; an index that never had a slot
    // throws.
    return outcomes_.at(index);
  }
  std::size_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<WriteOutcome>> outcomes_;
  std::size_t answered_ = 0;
};

// Until the writer has taken every waiting write into a batch (which the held lock then stops).
bool waiting(const GroupCommit& writer, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  // Asks for the exact number, so it suits moments when the held lock keeps the writer from taking
  // more. Writes in the batch under way are not in this number, though they are in pending.
  while (writer.counters().waiting != count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
// Zero is also the count before anything was submitted, so this tells something only after a
// submit. Once it holds, that write is in a batch of its own, and whatever is submitted next has
// to wait for a later one.
bool taken(const GroupCommit& writer) { return waiting(writer, 0); }

class GroupCommitTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Must come before location(), which reads the database's URL for this backend; with SQLite
    // the pointer stays null and is not used.
    if (GetParam() == Backend::postgresql) postgres_ = std::make_unique<TestDatabase>();
    store_ = open_record_store(location(), 1).store;
  }

  // Serves both the store and StoreWriteLock, so the lock taken by a test is on the same database
  // that the writer uses.
  std::string location() const {
    return GetParam() == Backend::sqlite ? (directory_ / "records.sqlite").string() : postgres_->url();
  }

  // The writer refers to the store and to this fixture, so a test must let go of it before the
  // fixture ends. Passing {} gives the default limits.
  std::unique_ptr<GroupCommit> writer(GroupCommitLimits limits) {
    return std::make_unique<GroupCommit>(
        *store_, limits,
        [this](std::span<const RecordChange> changed) {
          // Needs the mutex because announced() reads the list from the test's thread. The span is
          // only a view, so its changes are copied into a list of their own, one for each call.
          std::lock_guard lock(mutex_);
          announced_.emplace_back(changed.begin(), changed.end());
        },
        [](const std::string&) {});
  }

  // Submits a write of `body` to record `id`.
  void submit(GroupCommit& writer, Answers& answers, std::size_t index, const std::string& id, const std::string& body,
              std::optional<IfMatch> condition = {}) {
    writer.submit(WriteRequest{shared_key(id), body, std::move(condition)}, answers.slot(index));
  }

  // The lists of changed records announced so far, once there are `count` of them (announcements
  // follow the answers of their batch).
  std::vector<std::vector<RecordChange>> announced(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // When time runs out this returns what there is, so callers check the size before they
        // index the result.
        if (announced_.size() >= count || std::chrono::steady_clock::now() > give_up) return announced_;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // Members are destroyed from the last to the first, so the store goes before the database or
  // directory that holds its data.
  TempDir directory_;
  std::unique_ptr<TestDatabase> postgres_;
  std::unique_ptr<RecordStore> store_;
  std::mutex mutex_;
  std::vector<std::vector<RecordChange>> announced_;
};
CORVANE_FOR_EACH_STORE(GroupCommitTest);

// Matches when the record's current tag is among those given; the other form below matches any
// version, but needs the record to exist.
IfMatch if_match(std::vector<std::string> tags) { return IfMatch{false, std::move(tags)}; }
IfMatch if_any() { return IfMatch{true, {}}; }

TEST_P(GroupCommitTest, WritesThatArriveDuringACommitShareTheNextOne) {
  auto first = writer({});
  Answers answers;
  // Taken before the first write, or that write could commit before the others arrive and the
  // batches would depend on timing.
  StoreWriteLock lock(location());
  submit(*first, answers, 0, "a", "first");
  ASSERT_TRUE(taken(*first));
  for (std::size_t i = 1; i <= 10; ++i)
    submit(*first, answers, i, "r" + std::to_string(i), "body " + std::to_string(i));
  // Makes sure the ten are queued before the lock goes: write 0 is then commit 1 and writes 1 to
  // 10 are commit 2, giving 11 writes and a largest batch of 10.
  ASSERT_TRUE(waiting(*first, 10));
  EXPECT_EQ(answers.answered(), 0U) << "a write was answered before its commit";
  lock.release();
  ASSERT_TRUE(answers.wait_for(11));
  const auto counters = first->counters();
  EXPECT_EQ(counters.commits, 2U);
  EXPECT_EQ(counters.writes, 11U);
  EXPECT_EQ(counters.largest_batch, 10U);
  // Read right after the last answer, so the writer has to give back a batch's places before it
  // finishes answering.
  EXPECT_EQ(counters.pending, 0U);
  for (std::size_t i = 0; i <= 10; ++i) EXPECT_EQ(answers.at(i)->status, WriteStatus::stored) << i;
  ASSERT_EQ(store_->read("shared", "r7")->body, "body 7");
  // Waits again, since the answers can be in before the second list is announced. The first list
  // belongs to write 0 alone.
  const auto lists = announced(2);
  ASSERT_EQ(lists.size(), 2U);
  EXPECT_EQ(lists[1].size(), 10U) << "each changed record once, after its commit";
}

TEST_P(GroupCommitTest, ABatchIsAnsweredInTheOrderItsWritesArrived) {
  std::mutex order_mutex;
  std::vector<std::size_t> answered;
  auto first = writer({});
  Answers answers;
  const auto slot = [&](std::size_t index) {
    // Wraps the usual completion to note the order. The index is noted before the answer is passed
    // on, so when wait_for(11) returns the order list is complete.
    return WriteCompletion([&, index, answer = answers.slot(index)](WriteOutcome outcome) mutable {
      {
        std::lock_guard lock(order_mutex);
        answered.push_back(index);
      }
      answer(std::move(outcome));
    });
  };
  StoreWriteLock lock(location());
  first->submit(WriteRequest{shared_key("a"), "first", {}}, slot(0));
  ASSERT_TRUE(taken(*first));
  for (std::size_t i = 1; i <= 10; ++i) {
    // Even writes go to a and odd ones to b, so the two records alternate in one batch and
    // grouping the writes by record would break the expected order.
    first->submit(WriteRequest{shared_key(i % 2 == 0 ? "a" : "b"), "next " + std::to_string(i), {}}, slot(i));
  }
  ASSERT_TRUE(waiting(*first, 10));
  lock.release();
  ASSERT_TRUE(answers.wait_for(11));
  EXPECT_EQ(first->counters().commits, 2U);
  {
    std::lock_guard guard_answered(order_mutex);
    EXPECT_EQ(answered, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
  // Each record is announced once, with the version its last write in the batch left.
  const auto lists = announced(2);
  ASSERT_EQ(lists.size(), 2U);
  ASSERT_EQ(lists[1].size(), 2U);
  for (const auto& change : lists[1]) {
    const auto last_body = change.key.record_id == "a" ? "next 10" : "next 9";
    EXPECT_EQ(change.tag, entity_tag_of(last_body)) << change.key.record_id;
    // The announced tag must also be what the store now holds, not just the tag of the expected
    // body.
    EXPECT_EQ(change.tag, store_->read_tag("shared", change.key.record_id));
  }
}

TEST_P(GroupCommitTest, ABatchTakesAtMostTheBatchLimit) {
  struct Case {
    std::size_t limit, commits_after_the_first, largest;
  };
  // Ten writes wait each time: a limit of 10 takes them in one commit, 9 splits them into 9 and 1,
  // and 1 needs ten commits. The held write 0 adds one commit of its own.
  for (const auto& c : {Case{10, 1, 10}, Case{9, 2, 9}, Case{1, 10, 1}}) {
    auto writer_under_test = writer({kDefaultMaxPendingWrites, c.limit, kDefaultMaxBatchBytes});
    Answers answers;
    StoreWriteLock lock(location());
    submit(*writer_under_test, answers, 0, "a", "first");
    ASSERT_TRUE(taken(*writer_under_test));
    for (std::size_t i = 1; i <= 10; ++i) submit(*writer_under_test, answers, i, "r" + std::to_string(i), "x");
    ASSERT_TRUE(waiting(*writer_under_test, 10));
    lock.release();
    ASSERT_TRUE(answers.wait_for(11));
    const auto counters = writer_under_test->counters();
    EXPECT_EQ(counters.commits, 1 + c.commits_after_the_first) << "limit " << c.limit;
    EXPECT_EQ(counters.largest_batch, c.largest) << "limit " << c.limit;
  }
}

TEST_P(GroupCommitTest, ABatchStopsBeforeTheByteLimitButTakesOneLargerWriteAlone) {
  // The limit is 100 bytes, and two bodies of 60 and 40 must fit together, so the record names do
  // not count towards it.
  auto writer_under_test = writer({kDefaultMaxPendingWrites, kDefaultMaxBatchWrites, 100});
  Answers answers;
  StoreWriteLock lock(location());
  submit(*writer_under_test, answers, 0, "a", "first");
  ASSERT_TRUE(taken(*writer_under_test));
  // 60 + 40 bytes fill a batch exactly; the next 1 byte starts another; 150 bytes go alone.
  submit(*writer_under_test, answers, 1, "b", std::string(60, 'b'));
  submit(*writer_under_test, answers, 2, "c", std::string(40, 'c'));
  submit(*writer_under_test, answers, 3, "d", "d");
  submit(*writer_under_test, answers, 4, "e", std::string(150, 'e'));
  ASSERT_TRUE(waiting(*writer_under_test, 4));
  lock.release();
  ASSERT_TRUE(answers.wait_for(5));
  // The 1 byte of d stays alone because 1 + 150 would pass the limit. A body above the limit must
  // still be taken, or it would block the queue for good.
  EXPECT_EQ(writer_under_test->counters().commits, 4U);  // [a] [b c] [d] [e]
  EXPECT_EQ(writer_under_test->counters().largest_batch, 2U);
  EXPECT_EQ(store_->read("shared", "e")->body, std::string(150, 'e'));
}

TEST_P(GroupCommitTest, PastThePendingLimitAWriteIsRefusedAtOnce) {
  // Five places: write 0 in the held batch and writes 1 to 4 in the queue fill them, so write 5 is
  // one too many.
  auto writer_under_test = writer({5, kDefaultMaxBatchWrites, kDefaultMaxBatchBytes});
  Answers answers;
  StoreWriteLock lock(location());
  // The write in the batch under way counts as pending like the four that wait.
  submit(*writer_under_test, answers, 0, "a", "first");
  ASSERT_TRUE(taken(*writer_under_test));
  for (std::size_t i = 1; i < 5; ++i) submit(*writer_under_test, answers, i, "r" + std::to_string(i), "x");
  EXPECT_EQ(answers.answered(), 0U) << "a write within the limit was refused";
  submit(*writer_under_test, answers, 5, "over", "x");
  // Checked without waiting, so the refusal has to be given before submit returns.
  ASSERT_EQ(answers.answered(), 1U) << "the write past the limit waited";
  EXPECT_EQ(answers.at(5)->status, WriteStatus::busy);
  lock.release();
  // Six answers are the five stored writes and the refusal that came earlier.
  ASSERT_TRUE(answers.wait_for(6));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(answers.at(i)->status, WriteStatus::stored) << i;
  EXPECT_FALSE(store_->read("shared", "over").has_value());
  // Answered writes free their places.
  submit(*writer_under_test, answers, 6, "later", "x");
  ASSERT_TRUE(answers.wait_for(7));
  EXPECT_EQ(answers.at(6)->status, WriteStatus::stored);
}

TEST_P(GroupCommitTest, EachConditionSeesWhatTheEarlierWritesOfItsBatchLeft) {
  auto writer_under_test = writer({});
  Answers answers;
  StoreWriteLock lock(location());
  submit(*writer_under_test, answers, 0, "a", "first");
  ASSERT_TRUE(taken(*writer_under_test));
  // This tag stands for a record that does not exist yet, so a condition on it means "create
  // only".
  const std::string never(kNeverWrittenTag);
  // Record r goes from absent to "one"; write 2 is refused because r now exists; writes 3 and 4
  // match and leave "three" and then "four".
  submit(*writer_under_test, answers, 1, "r", "one", if_match({never}));
  submit(*writer_under_test, answers, 2, "r", "two", if_match({never}));
  submit(*writer_under_test, answers, 3, "r", "three", if_match({entity_tag_of("one")}));
  submit(*writer_under_test, answers, 4, "r", "four", if_any());
  // Refused although "four" is current: the first tag is out of date, and the W/ prefix marks a
  // weak tag, which If-Match does not accept as a match.
  submit(*writer_under_test, answers, 5, "r", "five", if_match({entity_tag_of("one"), "W/" + entity_tag_of("four")}));
  submit(*writer_under_test, answers, 6, "r", "six");
  // Any version would do, but s has none, so the write is refused and reports the never-written
  // tag.
  submit(*writer_under_test, answers, 7, "s", "never", if_any());
  // One matching tag in the list is enough, here the last one, since q does not exist.
  submit(*writer_under_test, answers, 8, "q", "after", if_match({"\"nope\"", entity_tag_of("x"), never}));
  ASSERT_TRUE(waiting(*writer_under_test, 8));
  lock.release();
  ASSERT_TRUE(answers.wait_for(9));
  EXPECT_EQ(writer_under_test->counters().commits, 2U) << "the eight writes were one batch";

  struct Expected {
    WriteStatus status;
    // For a refused write this is the tag the record had at that moment, which tells the sender
    // what it was up against.
    std::string tag;
  };
  const std::vector<Expected> expected{
      {WriteStatus::stored, entity_tag_of("one")},
      {WriteStatus::refused, entity_tag_of("one")},
      {WriteStatus::stored, entity_tag_of("three")},
      {WriteStatus::stored, entity_tag_of("four")},
      {WriteStatus::refused, entity_tag_of("four")},
      {WriteStatus::stored, entity_tag_of("six")},
      {WriteStatus::refused, never},
      {WriteStatus::stored, entity_tag_of("after")},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The table leaves out write 0, which was in the batch before, so row 0 belongs to write 1.
    const auto outcome = answers.at(i + 1);
    EXPECT_EQ(outcome->status, expected[i].status) << "write " << i + 1;
    EXPECT_EQ(outcome->tag, expected[i].tag) << "write " << i + 1;
  }
  const auto stored = store_->read("shared", "r");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->body, "six");
  EXPECT_EQ(stored->tag, entity_tag_of("six"));
  EXPECT_FALSE(store_->read("shared", "s").has_value());
  const auto lists = announced(2);
  ASSERT_EQ(lists.size(), 2U);
  // Record r appears once with its final tag despite four stored versions. It comes after q
  // although it was written first, so the list does not follow arrival.
  EXPECT_EQ(lists[1], (std::vector<RecordChange>{{shared_key("q"), entity_tag_of("after")},
                                                 {shared_key("r"), entity_tag_of("six")}}))
      << "refused records are not announced, and a refused write names no version";
}

TEST_P(GroupCommitTest, AfterStopNewWritesAreRefusedAndAdmittedOnesStored) {
  auto writer_under_test = writer({});
  Answers answers;
  StoreWriteLock lock(location());
  submit(*writer_under_test, answers, 0, "a", "first");
  ASSERT_TRUE(taken(*writer_under_test));
  submit(*writer_under_test, answers, 1, "b", "second");
  // Has to return while the lock is still held, so it cannot wait for the admitted writes to be
  // stored.
  writer_under_test->stop();
  submit(*writer_under_test, answers, 2, "c", "late");
  ASSERT_EQ(answers.answered(), 1U);
  EXPECT_EQ(answers.at(2)->status, WriteStatus::stopping);
  // Must come before the reset below, which waits for writes that the held lock keeps from
  // committing.
  lock.release();
  writer_under_test.reset();  // answers every admitted write, then ends
  // No wait_for is needed, because the writer is gone and has answered what it had admitted.
  EXPECT_EQ(answers.at(0)->status, WriteStatus::stored);
  EXPECT_EQ(answers.at(1)->status, WriteStatus::stored);
  EXPECT_EQ(store_->read("shared", "b")->body, "second");
  EXPECT_FALSE(store_->read("shared", "c").has_value());
}

// PostgreSQL refuses text that is not UTF-8 (the node's request checks keep it out; here it stands
// for any write that the store cannot take): the batch fails as a whole, and each write is then
// tried alone, so only that one fails.
TEST(GroupCommitOnPostgres, OneWriteThatTheStoreRefusesFailsAloneNotItsBatch) {
  TestDatabase database;
  auto store = open_record_store(database.url(), 1).store;
  // The announcing callback is left empty, as this test looks only at answers and at the store.
  GroupCommit writer(*store, {}, {}, [](const std::string&) {});
  Answers answers;
  StoreWriteLock lock(database.url());
  writer.submit(WriteRequest{shared_key("a"), "first", {}}, answers.slot(0));
  ASSERT_TRUE(taken(writer));
  writer.submit(WriteRequest{shared_key("b"), "good", {}}, answers.slot(1));
  // The byte FF does not occur in valid UTF-8. The write stands between two good ones, so both an
  // earlier and a later neighbour must survive its failure.
  writer.submit(WriteRequest{shared_key("c"), "bad \xff", {}}, answers.slot(2));
  writer.submit(WriteRequest{shared_key("d"), "good too", {}}, answers.slot(3));
  // With all three waiting behind the held write, they fall into one batch; otherwise the bad
  // write might fail alone from the start and the retry would go untested.
  ASSERT_TRUE(waiting(writer, 3));
  lock.release();
  ASSERT_TRUE(answers.wait_for(4));
  EXPECT_EQ(answers.at(1)->status, WriteStatus::stored);
  EXPECT_EQ(answers.at(2)->status, WriteStatus::failed);
  EXPECT_EQ(answers.at(3)->status, WriteStatus::stored);
  EXPECT_EQ(store->read("shared", "d")->body, "good too");
  // The failed write must leave nothing behind, neither from the shared attempt nor from its own.
  EXPECT_FALSE(store->read("shared", "c").has_value());
}

}  // namespace
}  // namespace corvane::node::testing
