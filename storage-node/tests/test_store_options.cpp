// The command line's bounds on the store and the write path, each tried on both sides, and the
// announcements that node processes on one database send each other, which come from outside.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.hpp"
#include "postgres_record_store.hpp"
#include "request_parsing.hpp"

namespace corvane::node {
namespace {

// Runs the real command line parser on otherwise complete arguments plus one flag under test. argv
// points into the strings of `arguments`, so that vector must be filled before the pointers are
// taken and stay unchanged until the parser returns.
ParsedCommandLine parse(const std::string& flag, const std::string& value) {
  std::vector<std::string> arguments{"corvane-node", "--db",         "node.sqlite", "--tokens",
                                     "/dev/null",    "--plain-http", flag,          value};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// The bounds come from the same constants as the options, so changing a limit needs no edit here.
// The member pointer lets one loop check that each flag lands in its own field.
TEST(StoreOptions, EachBoundIsTakenAndOneBeyondItRefused) {
  struct Case {
    std::string flag;
    std::size_t lowest, highest;
    std::size_t NodeConfig::*field;
  };
  const std::vector<Case> cases{
      {"--store-connections", kMinStoreConnections, kMaxStoreConnections, &NodeConfig::store_connections},
      {"--max-pending-writes", kMinPendingWrites, kMaxPendingWritesLimit, &NodeConfig::max_pending_writes},
      {"--max-batch-writes", kMinBatchWrites, kMaxBatchWritesLimit, &NodeConfig::max_batch_writes},
  };
  for (const auto& c : cases) {
    for (const auto value : {c.lowest, c.highest}) {
      const auto parsed = parse(c.flag, std::to_string(value));
      ASSERT_TRUE(std::holds_alternative<NodeConfig>(parsed)) << c.flag << " " << value;
      EXPECT_EQ(std::get<NodeConfig>(parsed).*c.field, value) << c.flag;
    }
    // These are unsigned: with a lowest bound of 0, lowest - 1 would wrap to the largest
    // std::size_t and test the upper side twice.
    for (const auto value : {c.lowest - 1, c.highest + 1}) {
      const auto parsed = parse(c.flag, std::to_string(value));
      ASSERT_TRUE(std::holds_alternative<ExitRequest>(parsed)) << c.flag << " " << value;
      // A refusal must end the program with a failure status; an ExitRequest with status 0 would
      // look like success to whoever started it.
      EXPECT_NE(std::get<ExitRequest>(parsed).status, 0) << c.flag << " " << value;
    }
  }
}

// 0 is a valid setting and reaches the config as 0. The value below it has to be passed as the
// text "-1", since an unsigned cannot hold it.
TEST(StoreOptions, NetworkThreadsUpToTheirBoundAreTakenAndOneMoreRefused) {
  for (const unsigned value : {0U, 1U, kMaxNetworkThreads}) {
    const auto parsed = parse("--threads", std::to_string(value));
    ASSERT_TRUE(std::holds_alternative<NodeConfig>(parsed)) << value;
    EXPECT_EQ(std::get<NodeConfig>(parsed).threads, value);
  }
  for (const std::string& value : {std::to_string(kMaxNetworkThreads + 1), std::string("-1")}) {
    const auto parsed = parse("--threads", value);
    ASSERT_TRUE(std::holds_alternative<ExitRequest>(parsed)) << value;
    EXPECT_NE(std::get<ExitRequest>(parsed).status, 0) << value;
  }
}

TEST(ChangeAnnouncements, ReadBackWhatANodeSendsAndRefuseAnythingElse) {
  // The explicit length of 9 bytes keeps the NUL, at which a plain C string would end. The quote,
  // backslash and two-byte character check that escaping survives the round trip.
  const std::string awkward_id = std::string("a\0b \"\\ \xC3\xBC", 9);
  const auto sent = change_announcement("origin-1", "token:abc", awkward_id, "\"0123abcd\"");
  const auto read = parse_change_announcement(sent);
  ASSERT_TRUE(read.has_value()) << sent;
  EXPECT_EQ(read->origin, "origin-1");
  EXPECT_EQ(read->name_space, "token:abc");
  EXPECT_EQ(read->record_id, awkward_id);
  EXPECT_EQ(read->tag, "\"0123abcd\"");
  // An id of exactly the largest size is taken, and so is an empty tag.
  EXPECT_TRUE(parse_change_announcement(change_announcement("o", "shared", std::string(kMaxRecordIdBytes, 'x'), "")));
  // A node process of the version before names no tag.
  const auto untagged = parse_change_announcement(R"(["o","shared","id"])");
  ASSERT_TRUE(untagged.has_value());
  EXPECT_EQ(untagged->tag, "");

  // Beyond broken JSON, the refused payloads are arrays of two or five elements, an object, a
  // number in place of the tag or namespace, and an empty namespace. The last has an id one byte
  // over the limit: change_announcement still builds it, so the reading side has to enforce the
  // bound.
  for (const std::string& payload :
       {std::string(""), std::string("not json"), std::string(R"(["o","shared"])"),
        std::string(R"(["o","shared","id","\"t\"","x"])"), std::string(R"(["o","shared","id",7])"),
        std::string(R"({"o":"shared"})"), std::string(R"(["o",7,"id"])"), std::string(R"(["o","","id"])"),
        change_announcement("o", "shared", std::string(kMaxRecordIdBytes + 1, 'x'), "")}) {
    // The cut keeps a failure message readable when the payload carries the oversized id.
    EXPECT_FALSE(parse_change_announcement(payload).has_value()) << payload.substr(0, 60);
  }
}

}  // namespace
}  // namespace corvane::node
