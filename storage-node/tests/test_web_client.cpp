// The web client at /app: static files for any browser, no token, a strict policy on every answer,
// year-long caching only for files whose name carries their content's hash, and nothing else of
// the disk reachable.

#include <fstream>

#include "node_fixture.hpp"
#include "program_run.hpp"
#include "token_registry.hpp"

namespace corvane::node::testing {
namespace {

// Writes a small web client into a temporary directory, starts a node on it with --web-client and
// checks status, headers and body of what comes back under /app. make_web_client has to run before
// start_node, because the node serves what it read at its start. The constants here are both the
// content of the files and the expected answers. The last test spoils the directory in several
// ways and expects the node program to exit with a message instead of serving.
const std::string policy = "default-src 'none'; script-src 'self'; frame-ancestors 'none'";
const std::string index_html = "<!DOCTYPE html><title>web client</title><script src=\"/app/js/main.x.js\"></script>";
const std::string script = "console.log('web client');\n";

// Creates missing directories on the way, so callers can name nested paths at once. The stream is
// a temporary and closes at the end of its statement, so the text is written out before a node is
// started on it.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The name carries the first 16 hex digits of the SHA-256 of the script's content. It is computed
// from script, so editing that constant keeps name and content in step.
std::string hashed_script_name() { return "main." + to_hex(sha256(script)).substr(0, 16) + ".js"; }

class WebClientTest : public NodeFixture {
 protected:
  void make_web_client(const std::filesystem::path& dir) {
    write(dir / "index.html", index_html);
    write(dir / "js" / hashed_script_name(), script);
    write(dir / "js" / "main.0000000000000000.js", script);  // a name whose digits are not its hash
    // The content starts with a NUL, so its length of 8 has to be given; without it the file would
    // be empty.
    write(dir / "js" / "plain.wasm", std::string("\0asm\1\0\0\0", 8));
    // The file ends in a newline, but the header is expected to equal policy without it.
    write(dir / ".content-security-policy", policy + "\n");
    // A hidden directory inside the web client, which must stay out of reach although it lies
    // below the served directory.
    write(dir / ".git" / "config", "[core]\n");
  }
  TempDir files_;
};

TEST_F(WebClientTest, ServesThePageAtAppWithoutATokenAndWithItsPolicy) {
  const auto dir = files_ / "web";
  make_web_client(dir);
  start_node({"--web-client", dir.string()});
  auto c = client();
  // The query and the fragment play no part in choosing the file: all five targets must give the
  // same page with the same headers.
  for (const auto* target : {"/app", "/app/", "/app?join=0f3c-chat", "/app/index.html", "/app/#frag"}) {
    const auto answer = c.request("GET", target);
    ASSERT_EQ(answer.status, 200) << target << failure_context();
    EXPECT_EQ(answer.body, index_html) << target;
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer.header("content-security-policy"), policy);
    EXPECT_EQ(answer.header("cache-control"), "no-cache");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer.header("referrer-policy"), "no-referrer") << "an invite link's chat id stays on the page";
    EXPECT_EQ(answer.header("x-frame-options"), "DENY");
    EXPECT_EQ(answer.header("access-control-allow-origin"), "");
    EXPECT_FALSE(answer.header("etag").empty());
  }
  // The record endpoints still want a token.
  EXPECT_EQ(c.request("GET", "/api/getcurrent?recordId=x").status, 401);
}

TEST_F(WebClientTest, HashedFilesAreCachedForAYearAndOthersRevalidated) {
  const auto dir = files_ / "web";
  make_web_client(dir);
  start_node({"--web-client", dir.string()});
  auto c = client();
  struct Case {
    std::string target, type, cache;
  };
  // The first two files have the same content and the same form of name, 16 hex digits between
  // dots. Only the first one's digits match the content, so only it may be cached for 31536000
  // seconds, which is 365 days; the other must be asked for again each time.
  for (const auto& e : {Case{"/app/js/" + hashed_script_name(), "text/javascript; charset=utf-8",
                             "public, max-age=31536000, immutable"},
                        Case{"/app/js/main.0000000000000000.js", "text/javascript; charset=utf-8", "no-cache"},
                        Case{"/app/js/plain.wasm", "application/wasm", "no-cache"}}) {
    const auto answer = c.request("GET", e.target);
    ASSERT_EQ(answer.status, 200) << e.target << failure_context();
    EXPECT_EQ(answer.header("content-type"), e.type) << e.target;
    EXPECT_EQ(answer.header("cache-control"), e.cache) << e.target;
  }

  // Revalidation: the tag given back (strong or weak) gets 304 without a body; another tag the file.
  const auto first = c.request("GET", "/app");
  const auto tag = first.header("etag");
  // The header may also list several tags, of which one match is enough, and "*" matches whatever
  // the file's tag is.
  for (const auto& given : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
    const auto again = c.request("GET", "/app", {"If-None-Match: " + given});
    EXPECT_EQ(again.status, 304) << given;
    EXPECT_EQ(again.body, "") << given;
    EXPECT_EQ(again.header("etag"), tag);
    EXPECT_EQ(again.header("cache-control"), "no-cache");
  }
  EXPECT_EQ(c.request("GET", "/app", {"If-None-Match: \"other\""}).status, 200);
  // A value that is no tag at all counts as no match: the file is sent, and the request is not
  // refused.
  EXPECT_EQ(c.request("GET", "/app", {"If-None-Match: not a tag"}).status, 200);

  const auto head = c.request("HEAD", "/app/js/" + hashed_script_name());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD gives the length that GET would send, although its own body is empty.
  EXPECT_EQ(head.header("content-length"), std::to_string(script.size()));
}

TEST_F(WebClientTest, NothingButTheLoadedFilesIsReachable) {
  const auto dir = files_ / "web";
  make_web_client(dir);
  // Lies right beside the served directory, so that "/app/../secret.txt" would lead to it if the
  // path were simply joined to that directory.
  write(files_ / "secret.txt", "not for the web\n");
  start_node({"--web-client", dir.string()});
  // Written after the start: the node serves what it read at start only.
  write(dir / "late.html", "<p>late</p>");
  auto c = client();
  struct Case {
    std::string method, target;
    long status;
  };
  // The dots are tried plainly and as %2e, since a check made before decoding would miss the
  // second form. "/app/js" is a directory and gets no listing. "%zz" is not a valid escape, hence
  // 400 and not 404. "/application" only begins with the same letters as "/app" and must not be
  // taken for a path below it.
  for (const auto& e :
       {Case{"GET", "/app/.content-security-policy", 404}, Case{"GET", "/app/.git/config", 404},
        Case{"GET", "/app/../secret.txt", 404}, Case{"GET", "/app/%2e%2e/secret.txt", 404},
        Case{"GET", "/app/js/%2e%2e/index.html", 404}, Case{"GET", "/app/js", 404}, Case{"GET", "/app/late.html", 404},
        Case{"GET", "/app/missing.js", 404}, Case{"GET", "/app/%zz", 400}, Case{"GET", "/application", 404},
        Case{"GET", "/", 404}, Case{"POST", "/app", 405}, Case{"OPTIONS", "/app/", 405},
        Case{"DELETE", "/app/index.html", 405}}) {
    const auto answer = c.request(e.method, e.target);
    EXPECT_EQ(answer.status, e.status) << e.method << " " << e.target << failure_context();
    // The status alone would not show a leak in the text of an error answer, so the body is
    // searched for the secret's words and, below, for the policy's.
    EXPECT_EQ(answer.body.find("not for the web"), std::string::npos) << e.target;
    EXPECT_EQ(answer.body.find("default-src"), std::string::npos) << e.target;
    // HTTP requires a 405 answer to name the methods that are allowed.
    if (e.status == 405) {
      EXPECT_EQ(answer.header("allow"), "GET, HEAD") << e.target;
    }
  }
  // %2F decodes to a separator inside the directory, like the page's own asset lookup.
  EXPECT_EQ(c.request("GET", "/app/js%2F" + hashed_script_name()).status, 200);
}

TEST_F(WebClientTest, WithoutTheOptionNothingIsServedAtApp) {
  start_node();
  EXPECT_EQ(client().request("GET", "/app").status, 404);
}

TEST_F(WebClientTest, ADirectoryThatIsNoWebClientStopsTheStart) {
  struct Case {
    std::string what, fault;
    // The lambdas below capture nothing, so they convert to this plain function pointer, which
    // also fixes their auto parameter as a path.
    void (*spoil)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"no policy", ".content-security-policy",
       [](const auto& d) { std::filesystem::remove(d / ".content-security-policy"); }},
      {"no index", "no index.html", [](const auto& d) { std::filesystem::remove(d / "index.html"); }},
      {"two-line policy", "one line", [](const auto& d) { write(d / ".content-security-policy", "a\nb\n"); }},
      {"no directory", "web", [](const auto& d) { std::filesystem::remove_all(d); }},
  };
  for (const auto& c : cases) {
    const auto dir = files_ / "web";
    // Each case starts from a whole web client, whatever the one before it removed or rewrote.
    std::filesystem::remove_all(dir);
    make_web_client(dir);
    c.spoil(dir);
    // Run as a program and not through start_node, since the expected outcome is an exit with a
    // status and an error text. The other options are complete, so that the directory is the one
    // thing to object to.
    const auto result =
        run_node_command({"--listen", "127.0.0.1:0", "--db", (files_ / "db.sqlite").string(), "--tokens",
                          kit().tokens_file.string(), "--plain-http", "--web-client", dir.string()});
    EXPECT_EQ(result.status, 1) << c.what << ": " << result.err;
    // The message has to name the option as well as the fault, so that an operator knows which
    // setting to correct.
    EXPECT_NE(result.err.find("--web-client"), std::string::npos) << c.what << ": " << result.err;
    EXPECT_NE(result.err.find(c.fault), std::string::npos) << c.what << ": " << result.err;
  }
}

}  // namespace
}  // namespace corvane::node::testing
