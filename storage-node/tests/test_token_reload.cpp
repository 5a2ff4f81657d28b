// A running node takes changes of its token file without a restart: tokens added with the admin
// command are accepted, revoked ones are refused and their change streams end, on a file change
// or on SIGHUP; a file with a fault leaves the tokens in force.

#include <csignal>
#include <fstream>
#include <thread>

#include "node_fixture.hpp"
#include "program_run.hpp"
#include "token_file.hpp"

namespace corvane::node::testing {
namespace {

constexpr auto kGiveUpAfter = std::chrono::seconds(20);  // only guards against a hang

class TokenReloadTest : public NodeFixture {
 protected:
  // The node's own token file, holding token A of the kit.
  void start_with_own_file(const std::filesystem::path& tokens_path) {
    std::ofstream(tokens_path) << "# the test's tokens\n" << kit().token_a << "\n";
    start_node({"--tokens", tokens_path.string()});
  }
  long status_with(const std::string& token) { return client().get("/api/getcurrent?recordId=chat", token).status; }
  // Polls until requests with the token get `status`.
  bool wait_for_status(const std::string& token, long status) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
    while (status_with(token) != status) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string add(const std::filesystem::path& file, const std::string& label) {
    const auto added = run_node_command({"token", "add", "--label", label, "--tokens", file.string()});
    EXPECT_EQ(added.status, 0) << added.err;
    return added.out.substr(0, added.out.find('\n'));
  }

  TempDir files_;
};

TEST_F(TokenReloadTest, AddedTokensWorkAndRevokedOnesLoseTheirRequestsAndStreams) {
  const auto file = files_ / "tokens";
  start_with_own_file(file);
  const auto alice = add(file, "alice");
  const auto bob = add(file, "bob");
  ASSERT_TRUE(wait_for_status(alice, 200)) << failure_context();
  ASSERT_TRUE(wait_for_status(bob, 200)) << failure_context();

  auto alice_stream = listen("chat", alice);
  auto alice_keychain = listen("keychain", alice);
  auto bob_stream = listen("chat", bob);
  for (auto* stream : {alice_stream.get(), alice_keychain.get(), bob_stream.get()}) {
    ASSERT_EQ(stream->wait_for_status(), 200) << failure_context();
    ASSERT_TRUE(stream->wait_for(": listening\n\n"));
  }

  const auto revoked = run_node_command({"token", "revoke", "alice", "--tokens", file.string()});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_TRUE(alice_stream->wait_for_end()) << failure_context();
  EXPECT_TRUE(alice_keychain->wait_for_end()) << failure_context();
  EXPECT_EQ(status_with(alice), 401);
  EXPECT_EQ(client().get("/api/listen?recordId=chat", alice).status, 401);
  EXPECT_TRUE(node().wait_for_log("1 withdrawn, 2 change stream(s) ended")) << failure_context();

  // Bob, and the token that was in the file from the start, go on as before.
  EXPECT_EQ(status_with(bob), 200);
  EXPECT_EQ(status_with(kit().token_a), 200);
  ASSERT_EQ(client().post("/api/hereyouare?recordId=chat", kit().token_a, R"({"parts":[]})").status, 200);
  EXPECT_TRUE(bob_stream->wait_for("data: UPDATE\n\n")) << failure_context();

  // Revoking the last tokens leaves a node that refuses every token, and keeps running.
  ASSERT_EQ(run_node_command({"token", "revoke", "bob", "--tokens", file.string()}).status, 0);
  std::ofstream(file, std::ios::trunc) << "# no tokens left\n";
  EXPECT_TRUE(bob_stream->wait_for_end()) << failure_context();
  EXPECT_TRUE(wait_for_status(kit().token_a, 401)) << failure_context();
  EXPECT_EQ(client().get("/healthz", "").status, 200);
}

// A token file reached through a symbolic link into another directory changes where the node
// does not watch; SIGHUP tells it to read the file again.
TEST_F(TokenReloadTest, SighupReadsTheFileAgain) {
  TempDir elsewhere;
  const auto target = elsewhere / "tokens";
  const auto link = files_ / "tokens";
  std::ofstream(target) << kit().token_a << "\n";
  std::filesystem::create_symlink(target, link);
  start_node({"--tokens", link.string()});
  ASSERT_EQ(status_with(kit().token_a), 200);

  std::ofstream(target, std::ios::app) << kit().token_b << "\n";
  ASSERT_EQ(::kill(node().pid(), SIGHUP), 0);
  EXPECT_TRUE(wait_for_status(kit().token_b, 200)) << failure_context();
  EXPECT_TRUE(node().wait_for_log("token file read again (SIGHUP): 2 token(s) accepted")) << failure_context();
}

TEST_F(TokenReloadTest, AFileWithAFaultLeavesTheTokensInForce) {
  const auto file = files_ / "tokens";
  start_with_own_file(file);
  std::ofstream(file, std::ios::trunc) << kit().token_b << "\ntoo-short\n";
  EXPECT_TRUE(node().wait_for_log("token file not read again (the file changed): token on line 2 is shorter"))
      << failure_context();
  EXPECT_EQ(status_with(kit().token_a), 200);
  EXPECT_EQ(status_with(kit().token_b), 401);

  std::ofstream(file, std::ios::trunc) << kit().token_b << "\n";
  EXPECT_TRUE(wait_for_status(kit().token_b, 200)) << failure_context();
  EXPECT_EQ(status_with(kit().token_a), 401);
}

}  // namespace
}  // namespace corvane::node::testing
