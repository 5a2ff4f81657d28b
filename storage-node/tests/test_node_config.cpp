// The configuration file (--config): options as `name = value` lines, the command line winning,
// and a file with an unknown or bad option refused before the node starts.

#include <fstream>

#include "node_fixture.hpp"
#include "program_run.hpp"

namespace corvane::node::testing {
namespace {

// Each test writes its own node.conf, then either starts a node that stays up and probes it over
// HTTPS, or runs the program to its end and reads its exit status and output.
class NodeConfigTest : public NodeFixture {
 protected:
  std::filesystem::path write_config(const std::string& text) {
    const auto path = files_ / "node.conf";
    // The stream is a temporary, so the text is flushed and the file closed when this statement
    // ends, before a node opens it. A second call truncates the earlier text.
    std::ofstream(path) << text;
    return path;
  }
  TempDir files_;
};

TEST_F(NodeConfigTest, OptionsComeFromTheFileAndTheCommandLineWins) {
  const auto config = write_config(
      "# corvane-node\n"
      "body-limit = 100\n"
      "allow-origin = [\"https://one.example\", \"https://two.example\"]\n"
      "max-streams-per-token = 1\n"
      "keepalive-ms = 60000\n");
  start_node({"--config", config.string(), "--max-streams-per-token", "2"});
  auto c = client();
  const std::string small = R"({"parts":[{"i":0,"d":"x"}]})";
  EXPECT_EQ(c.post("/api/hereyouare?recordId=a", kit().token_a, small).status, 200) << failure_context();
  // 27 bytes pass the file's limit of 100, and 127 do not. Spaces after the JSON keep it valid, so
  // the 413 is about size alone.
  EXPECT_EQ(c.post("/api/hereyouare?recordId=a", kit().token_a, small + std::string(100, ' ')).status, 413);

  // Asks for the second listed origin, which a list cut short after its first entry would miss.
  const auto allowed = c.request("GET", "/healthz", {"Origin: https://two.example"});
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "https://two.example");
  EXPECT_EQ(c.request("GET", "/healthz", {"Origin: https://three.example"}).header("access-control-allow-origin"), "");

  // Both streams must stay open until the last request: together they fill the limit of 2, so the
  // 429 proves that a limit is in force at all.
  auto first = listen("a", kit().token_a);
  auto second = listen("b", kit().token_a);
  EXPECT_EQ(first->wait_for_status(), 200);
  EXPECT_EQ(second->wait_for_status(), 200) << "the command line's 2 streams per token, not the file's 1";
  EXPECT_EQ(c.get("/api/listen?recordId=c", kit().token_a).status, 429);
}

TEST_F(NodeConfigTest, AFileWithAFaultStopsTheNodeBeforeItStarts) {
  struct Case {
    std::string text, fault;
  };
  const auto db = (files_ / "node.sqlite").string();
  // Complete apart from the line each case adds, so that line is the one fault. The last case
  // leaves base out because its fault is the missing database.
  const auto base = "db = " + db + "\ntokens = " + kit().tokens_file.string() + "\nplain-http = true\n" +
                    "listen = [\"127.0.0.1:0\"]\n";
  for (const auto& c : {Case{base + "max-stream = 5\n", "max-stream"}, Case{base + "body-limit = 10\n", "body-limit"},
                        Case{base + "config = other.conf\n", "config"},
                        Case{"tokens = " + kit().tokens_file.string() + "\nplain-http = true\n", "--db"}}) {
    const auto result =
        run_node_command({"--config", write_config(c.text).string(), "--ready-file", (files_ / "ready").string()});
    EXPECT_NE(result.status, 0) << c.text;
    EXPECT_NE(result.err.find(c.fault), std::string::npos) << c.text << "\n" << result.err;
    // The ready file is shared by the cases, so one left by an earlier case would fail the later
    // ones too.
    EXPECT_FALSE(std::filesystem::exists(files_ / "ready")) << c.text;
  }
  // A file that is named but absent is an error, not an empty configuration.
  const auto missing = run_node_command({"--config", (files_ / "absent.conf").string()});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("absent.conf"), std::string::npos) << missing.err;
}

// The admin command takes the token file from the node's configuration file.
TEST_F(NodeConfigTest, TheTokenCommandReadsTheTokenFileFromTheConfiguration) {
  const auto tokens = files_ / "tokens";
  // The database path lies in a directory that does not exist, so the command succeeds only if it
  // can do without the database.
  const auto config = write_config("tokens = " + tokens.string() + "\ndb = /nonexistent/node.sqlite\n");
  const auto added = run_node_command({"--config", config.string(), "token", "add", "--label", "from-config"});
  ASSERT_EQ(added.status, 0) << added.err;
  // Here --config follows the subcommand, while the call before has it in front; both places must
  // work.
  const auto listed = run_node_command({"token", "list", "--config", config.string()});
  EXPECT_NE(listed.out.find("from-config"), std::string::npos) << listed.out << listed.err;
}

}  // namespace
}  // namespace corvane::node::testing
