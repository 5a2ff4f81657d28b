// `corvane-node token add|list|revoke`: the token file as the admin command leaves it, and what
// it prints.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "program_run.hpp"
#include "temp_dir.hpp"
#include "token_file.hpp"

namespace corvane::node::testing {
namespace {

// Runs the token file through its whole life, first by calling add_token, revoke_token and
// list_tokens directly, then through the node program's token command. After a change the tests
// compare the file's bytes, its mode or a freshly read TokenRegistry with what is expected, so
// they judge what is on disk and not only what a call returned. Every test works on a file in its
// own TempDir. This helper reads in binary, so that line ends and a missing last newline show up
// in the comparisons.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const std::filesystem::path& path) {
  // Zeroed first, so that a failed stat is reported by the expectation and then gives mode 0
  // rather than an indeterminate value.
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  // st_mode also holds the file type; the mask leaves the permission, set-id and sticky bits, so
  // that the result compares directly with 0600 or 0640.
  return status.st_mode & 07777;
}

// A fixed time makes the creation field of a new line predictable to the second.
const auto now = std::chrono::system_clock::from_time_t(1'714'564'800);  // 2024-05-01T12:00:00Z

TEST(TokenFile, AddStoresOnlyTheDigestAndTheNewTokenIsAccepted) {
  TempDir dir;
  const auto file = dir / "tokens";
  const auto added = add_token(file, std::string("alice"), now);
  ASSERT_TRUE(added.has_value()) << added.error();
  const auto& token = added.value().token;
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
  EXPECT_EQ(mode_of(file), 0600U) << "a new token file is its owner's only";

  const auto text = read_file(file);
  // Comparing the whole text, and not searching it, also shows that the token itself was written
  // nowhere in the file.
  EXPECT_EQ(text, "sha256:" + to_hex(sha256(token)) + " alice 2024-05-01T12:00:00Z\n");
  const auto registry = TokenRegistry::from_file(file);
  ASSERT_TRUE(registry.has_value()) << registry.error();
  EXPECT_TRUE(registry.value().authenticate(token));

  const auto second = add_token(file, std::nullopt, now);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(second.value().token, token);
  // Without a label the entry is named after its token: "token-" and the first 8 hex digits of the
  // token's digest.
  EXPECT_EQ(second.value().entry.label, "token-" + to_hex(sha256(second.value().token)).substr(0, 8));
  EXPECT_EQ(second.value().entry.line, 2U);
}

// Comments and plain tokens stay as they were; the file keeps its mode; a revoke takes out the one
// line.
TEST(TokenFile, ChangesKeepTheRestOfTheFileAndItsMode) {
  TempDir dir;
  const auto file = dir / "tokens";
  // The last line deliberately has no newline. The first add has to end it before writing its own
  // line, or the new entry would become part of the comment "# end".
  const std::string before = "# tokens of node 1\nplain-token-0123456789abcdef\n\n# end";
  std::ofstream(file) << before;
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  const auto bob = add_token(file, std::string("bob"), now);
  const auto carol = add_token(file, std::string("carol"), now);
  ASSERT_TRUE(bob.has_value() && carol.has_value());
  EXPECT_EQ(read_file(file), before + "\n" + hashed_entry_line(bob.value().entry) + "\n" +
                                 hashed_entry_line(carol.value().entry) + "\n");
  EXPECT_EQ(mode_of(file), 0640U);

  const auto revoked = revoke_token(file, "bob");
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  EXPECT_EQ(revoked.value().label, "bob");
  // Only bob's line goes. The newline that his add put after "# end" stays, so the file is not
  // byte for byte what it would be had he never been added.
  EXPECT_EQ(read_file(file), before + "\n" + hashed_entry_line(carol.value().entry) + "\n");
  EXPECT_EQ(mode_of(file), 0640U);
  const auto registry = TokenRegistry::from_file(file);
  ASSERT_TRUE(registry.has_value());
  EXPECT_FALSE(registry.value().authenticate(bob.value().token));
  EXPECT_TRUE(registry.value().authenticate(carol.value().token));
  EXPECT_TRUE(registry.value().authenticate("plain-token-0123456789abcdef"));

  const auto listed = list_tokens(file);
  ASSERT_TRUE(listed.has_value());
  // Comments and the blank line are not entries: of the five lines only the plain token and
  // carol's are listed, in the order of the file.
  ASSERT_EQ(listed.value().size(), 2U);
  EXPECT_FALSE(listed.value()[0].hashed());
  EXPECT_EQ(listed.value()[1].label, "carol");
  // Nothing but the two entries' own lines changed: no file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(TokenFile, RefusedChangesLeaveTheFileAsItWas) {
  TempDir dir;
  const auto file = dir / "tokens";
  ASSERT_TRUE(add_token(file, std::string("alice"), now).has_value());
  const auto before = read_file(file);
  struct Case {
    std::string what;
    Result<bool> outcome;
    std::string fault;
  };
  // add_token and revoke_token succeed with different types. Reducing both to Result<bool> keeps
  // the error text and lets one table hold them.
  const auto as_bool = [](const auto& outcome) {
    return outcome ? Result<bool>(true) : Result<bool>(unexpected(outcome.error()));
  };
  // The three attempts run while this list is built, before the loop body is first entered. If one
  // of them changed the file, the comparison therefore already fails at the first case, whichever
  // attempt did it.
  for (const auto& c : {Case{"label in use", as_bool(add_token(file, std::string("alice"), now)), "in use already"},
                        Case{"bad label", as_bool(add_token(file, std::string("al ice"), now)), "is not"},
                        Case{"unknown label", as_bool(revoke_token(file, "bob")), "no token has the label 'bob'"}}) {
    ASSERT_FALSE(c.outcome.has_value()) << c.what;
    EXPECT_NE(c.outcome.error().find(c.fault), std::string::npos) << c.what << ": " << c.outcome.error();
    EXPECT_EQ(read_file(file), before) << c.what;
  }

  // A file with a fault is not changed, so that the fault is not buried under new lines.
  std::ofstream(file, std::ios::app) << "short\n";
  const auto broken = read_file(file);
  const auto refused = add_token(file, std::string("bob"), now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("line 2 is shorter"), std::string::npos) << refused.error();
  // alice is in the file, so this refusal comes from the faulty line and not from an unknown
  // label.
  EXPECT_FALSE(revoke_token(file, "alice").has_value());
  EXPECT_EQ(read_file(file), broken);
  // A revoke on a missing file fails and must not create the file on the way.
  EXPECT_FALSE(revoke_token(dir / "absent", "alice").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

// Admin commands run at once (two operators, or a script) must not lose each other's tokens.
TEST(TokenFile, AddsAtTheSameTimeAllLand) {
  TempDir dir;
  const auto file = dir / "tokens";
  constexpr int adders = 8;
  // Sized before the threads start, so that each writes only its own element and no lock is
  // needed.
  std::vector<std::string> tokens(adders);
  {
    // The jthreads join when this vector is destroyed at the end of the block; only after that are
    // the file and tokens read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < adders; ++i) {
      threads.emplace_back([&, i] {
        const auto added = add_token(file, "user-" + std::to_string(i), now);
        // A failed add leaves its element empty, and the loop at the end of the test reports that.
        // gtest's fatal assertions would only leave this lambda.
        if (added) tokens[static_cast<std::size_t>(i)] = added.value().token;
      });
    }
  }
  const auto registry = TokenRegistry::from_file(file);
  ASSERT_TRUE(registry.has_value()) << registry.error();
  EXPECT_EQ(registry.value().size(), static_cast<std::size_t>(adders));
  for (const auto& token : tokens) EXPECT_TRUE(!token.empty() && registry.value().authenticate(token));
}

// The command as an operator runs it: the token on standard output once, a note on standard
// error, and the list never showing a token.
TEST(TokenCommand, PrintsTheTokenOnceAndListsLabelsOnly) {
  TempDir dir;
  const auto file = (dir / "tokens").string();
  const auto added = run_node_command({"token", "add", "--label", "ops@example", "--tokens", file});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(std::regex_match(added.out, std::regex("[A-Za-z0-9_-]{43}\n"))) << added.out;
  // Cuts off the newline, which is part of the output but not of the token.
  const auto token = added.out.substr(0, 43);
  EXPECT_NE(added.err.find("'ops@example'"), std::string::npos) << added.err;
  EXPECT_EQ(added.err.find(token), std::string::npos);
  // The options may also stand before the command word. No label is given here, so the list below
  // shows this entry as "token-" and 8 hex digits.
  EXPECT_EQ(run_node_command({"--tokens", file, "token", "add"}).status, 0);
  std::ofstream(file, std::ios::app) << "plain-token-0123456789abcdef\n";

  const auto listed = run_node_command({"token", "list", "--tokens", file});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(^LABEL +CREATED\n)"))) << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(\nops@example +\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)")))
      << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(\ntoken-[0-9a-f]{8} +\d{4}-)"))) << listed.out;
  // A plain token has neither label nor creation time. It is listed by its line number with a
  // dash, never by its text.
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(\n\(plain token, line 3\) +-\n$)"))) << listed.out;
  EXPECT_EQ(listed.out.find(token), std::string::npos);
  EXPECT_EQ(listed.out.find("plain-token"), std::string::npos);
  EXPECT_EQ(listed.out.find(to_hex(sha256(token))), std::string::npos);

  const auto revoked = run_node_command({"token", "revoke", "ops@example", "--tokens", file});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(run_node_command({"token", "list", "--tokens", file}).out.find("ops@example"), std::string::npos);
  // The label went with the first revoke, so repeating the command is an error with status 1 and
  // not a silent success.
  const auto again = run_node_command({"token", "revoke", "ops@example", "--tokens", file});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("no token has the label 'ops@example'"), std::string::npos) << again.err;

  EXPECT_NE(run_node_command({"token", "add"}).status, 0) << "no token file named";
  EXPECT_NE(run_node_command({"token", "revoke", "--tokens", file}).status, 0) << "no label";
  EXPECT_NE(run_node_command({"token", "--tokens", file}).status, 0) << "no action";
}

}  // namespace
}  // namespace corvane::node::testing
