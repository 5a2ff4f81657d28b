/*
 * Checks who hears of a record's change, what the announcement says, and when a subscription is
 * refused or ended. Subscribing yields either a subscription, which keeps its place for as long as
 * the object lives, or the reason for the refusal; the tests therefore hold each subscription in a
 * variable even where they never use it again. Counting listeners stand in for the streams, and
 * the counts returned by the hub are compared with what these saw.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <mutex>
#include <string>

#include "change_hub.hpp"

namespace corvane::node {
namespace {

class CountingListener : public ChangeListener {
 public:
  // The text is guarded by the mutex and copied so that it outlasts the call; the counters are
  // atomic because the tests read them without the lock.
  void record_changed(const SharedAnnouncement& announcement) override {
    std::lock_guard lock(mutex);
    last_event = std::string(announcement->piece().plain);
    ++changes;
  }
  // Called both when the hub closes and when the streams of one token are ended.
  void hub_closing() override { ++closings; }
  std::string last() {
    std::lock_guard lock(mutex);
    return last_event;
  }
  std::atomic<int> changes{0};
  std::atomic<int> closings{0};

 private:
  std::mutex mutex;
  std::string last_event;
};

const RecordKey chat_one{"shared", "chat-1"};
const RecordKey chat_two{"shared", "chat-2"};
// The two keychains share a record id and differ in the namespace, so a hub that compared ids
// alone would mix them up.
const RecordKey keychain_a{"token:a", "keychain"};
const RecordKey keychain_b{"token:b", "keychain"};

TEST(ChangeHub, TellsOnlyTheListenersOfTheChangedRecord) {
  ChangeHub hub(10, 10);
  auto one = std::make_shared<CountingListener>();
  auto two = std::make_shared<CountingListener>();
  auto key_a = std::make_shared<CountingListener>();
  auto s1 = hub.subscribe(chat_one, "a", one);
  auto s2 = hub.subscribe(chat_two, "b", two);
  auto s3 = hub.subscribe(keychain_a, "a", key_a);
  ASSERT_TRUE(s1.has_value() && s2.has_value() && s3.has_value());

  // The result is the number of subscriptions told. The next line publishes a key nobody listens
  // to and gets 0, although keychain_a has the same record id.
  EXPECT_EQ(hub.publish({chat_one, "\"v2\""}), 1U);
  EXPECT_EQ(hub.publish({keychain_b, "\"v2\""}), 0U);
  EXPECT_EQ(one->changes, 1);
  EXPECT_EQ(one->last(), "id: \"v2\"\ndata: UPDATE\n\n");
  EXPECT_EQ(two->changes, 0);
  EXPECT_EQ(key_a->changes, 0);

  // After announcements that may have been lost, every stream hears of a change of no known version.
  EXPECT_EQ(hub.publish_all(), 3U);
  // Without a known version there is no id line, just the data line.
  EXPECT_EQ(two->last(), "data: UPDATE\n\n");
}

// The event names the version only when the tag can stand on its line as it is; the chunk's
// size is the event's, in hexadecimal.
TEST(ChangeAnnouncement, NamesTheVersionWhenItIsANodeTag) {
  const std::string node_tag = "\"" + std::string(32, 'a') + "\"";
  const struct {
    std::string tag;
    std::string event;
  } cases[] = {
      {node_tag, "id: " + node_tag + "\ndata: UPDATE\n\n"},
      {"", "data: UPDATE\n\n"},
      {"\"a\nb\"", "data: UPDATE\n\n"},        // a line break would end the id line early
      {"\"a\rdata: X\"", "data: UPDATE\n\n"},  // so would a carriage return
      {"unquoted", "data: UPDATE\n\n"},
      {"\"" + std::string(200, 'a') + "\"", "data: UPDATE\n\n"},
  };
  for (const auto& [tag, event] : cases) {
    const ChangeAnnouncement announcement(tag);
    EXPECT_EQ(announcement.piece().plain, event) << tag;
    char size[8];
    // The event without a version has 14 bytes, so its chunk starts with "e". With the node tag of
    // 34 bytes it has 4 + 34 + 1 + 14 = 53, hence "35".
    std::snprintf(size, sizeof size, "%zx", event.size());
    EXPECT_EQ(announcement.piece().chunked, std::string(size) + "\r\n" + event + "\r\n") << tag;
  }
}

// A withdrawn token's streams end, whichever record they listen to; others go on.
TEST(ChangeHub, EndsTheStreamsOfOneToken) {
  ChangeHub hub(10, 10);
  auto a_chat = std::make_shared<CountingListener>();
  auto a_keychain = std::make_shared<CountingListener>();
  auto b_chat = std::make_shared<CountingListener>();
  auto s1 = hub.subscribe(chat_one, "a", a_chat);
  auto s2 = hub.subscribe(keychain_a, "a", a_keychain);
  auto s3 = hub.subscribe(chat_one, "b", b_chat);
  ASSERT_TRUE(s1.has_value() && s2.has_value() && s3.has_value());

  // The token given at subscribing decides, not the record's namespace: "a" loses its stream on
  // the shared chat as well as the one on its keychain, while "b" keeps the same chat.
  EXPECT_EQ(hub.end_streams_of("a"), 2U);
  EXPECT_EQ(a_chat->closings, 1);
  EXPECT_EQ(a_keychain->closings, 1);
  EXPECT_EQ(b_chat->closings, 0);
  EXPECT_EQ(hub.end_streams_of("c"), 0U);
  // The hub still takes new listeners.
  EXPECT_TRUE(hub.subscribe(chat_two, "b", b_chat).has_value());
}

TEST(ChangeHub, LimitsPerTokenAndInTotalAndFreesPlacesOnLeaving) {
  // Three places in total and two per token. Token a is refused its third while a place is still
  // free; token b gets that place and then meets the total limit.
  ChangeHub hub(3, 2);
  auto listener = std::make_shared<CountingListener>();
  auto a1 = hub.subscribe(chat_one, "a", listener);
  auto a2 = hub.subscribe(chat_one, "a", listener);
  auto a3 = hub.subscribe(chat_two, "a", listener);
  ASSERT_TRUE(a1.has_value() && a2.has_value());
  ASSERT_FALSE(a3.has_value());
  EXPECT_EQ(a3.error(), SubscribeRefusal::token_limit);

  auto b1 = hub.subscribe(chat_one, "b", listener);
  ASSERT_TRUE(b1.has_value());
  auto b2 = hub.subscribe(chat_one, "b", listener);
  ASSERT_FALSE(b2.has_value());
  EXPECT_EQ(b2.error(), SubscribeRefusal::total_limit);
  // One listener object holds all three subscriptions and is told once for each.
  EXPECT_EQ(hub.publish({chat_one, ""}), 3U);

  { auto leaving = std::move(a1); }  // the subscription ends with its owner
  // The moved-to subscription ended with its block, which leaves a2 and b1 and gives token a a
  // place again.
  EXPECT_EQ(hub.open_count(), 2U);
  auto a4 = hub.subscribe(chat_two, "a", listener);
  EXPECT_TRUE(a4.has_value());
  // The new subscription is on the other chat, so a2 and b1 are the two told.
  EXPECT_EQ(hub.publish({chat_one, ""}), 2U);
}

TEST(ChangeHub, ClosingTellsEveryListenerAndRefusesNewOnes) {
  ChangeHub hub(10, 10);
  auto first = std::make_shared<CountingListener>();
  auto second = std::make_shared<CountingListener>();
  auto s1 = hub.subscribe(chat_one, "a", first);
  auto s2 = hub.subscribe(keychain_b, "b", second);
  hub.close();
  EXPECT_EQ(first->closings, 1);
  EXPECT_EQ(second->closings, 1);
  auto late = hub.subscribe(chat_one, "a", first);
  ASSERT_FALSE(late.has_value());
  // Eight places are still free, so the refusal has to give the closing as its reason and not a
  // limit.
  EXPECT_EQ(late.error(), SubscribeRefusal::closed);
}

}  // namespace
}  // namespace corvane::node
