// The access log: what a request can put into it.

#include <algorithm>
#include <cstdio>

#include "access_log.hpp"
#include "node_fixture.hpp"
#include "tls_connection.hpp"

namespace corvane::node::testing {
namespace {

// An empty text passes, so a caller has to show separately that the log holds something. The cast
// gives bytes from 0x80 up their values 128 to 255, whatever the sign of char. The newline is let
// through because it ends each log line.
bool all_printable_ascii_lines(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\n' || (byte >= 0x20 && byte < 0x7F);
  });
}

TEST(AccessLogText, EveryByteThatIsNotPrintableAsciiIsEscaped) {
  for (unsigned value = 0; value < 256; ++value) {
    const std::string byte(1, static_cast<char>(value));
    // The space is printable and still escaped, hence > and not >=, so a path cannot add fields to
    // a log line.
    const bool kept = value > 0x20 && value < 0x7F && value != '\\';
    // Room for four characters and the closing zero: value 10 gives \x0A.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", value);
    EXPECT_EQ(printable_ascii(byte), kept ? byte : std::string(escaped)) << "byte " << value;
  }
  struct Case {
    std::string target, logged;
  };
  // The length limit counts bytes of the path before they are escaped: a slash and 199 bytes of
  // 0xFF are kept and grow to 1 + 199 * 4 = 797 characters, followed by the dots.
  for (const auto& c : std::vector<Case>{
           {"/api/getcurrent?recordId=secret", "/api/getcurrent"},
           {"/caf\xC3\xA9/\x80\xFF", "/caf\\xC3\\xA9/\\x80\\xFF"},
           {"/a\\x41", "/a\\x5Cx41"},  // a backslash cannot pass for an escape
           {"/\r\n2026-01-01T00:00:00.000Z GET /forged 200",
            "/\\x0D\\x0A2026-01-01T00:00:00.000Z\\x20GET\\x20/forged\\x20200"},
           {"/\x1B[2J", "/\\x1B[2J"},
           {"", "-"},
           {"?only=query", "-"},
           {"/" + std::string(300, 'a'), "/" + std::string(199, 'a') + "..."},
           {"/" + std::string(300, '\xFF'), "/" +
                                                [] {
                                                  std::string s;
                                                  for (int i = 0; i < 199; ++i) s += "\\xFF";
                                                  return s;
                                                }() +
                                                "..."},
       }) {
    EXPECT_EQ(loggable_path(c.target), c.logged);
  }
}

class AccessLogTest : public NodeFixture {};

TEST_F(AccessLogTest, ARequestPathWithBytesPastAsciiIsLoggedEscapedAndItsQueryNotAtAll) {
  start_node();
  TlsConnection connection(node().port(), kit().ca_file);
  ASSERT_TRUE(connection.handshake()) << failure_context();
  // The request is written byte by byte over a bare connection. Connection: close makes the node
  // end it, which the read below waits for.
  connection.send(
      "GET /caf\xC3\xA9/\x80\xFF\\x41?recordId=secret-id HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string received;
  ASSERT_TRUE(connection.read_until_closed(received));
  EXPECT_EQ(received.rfind("HTTP/1.1 404", 0), 0U) << received;

  // The blanks on both sides pin down the whole path field, so the query cannot have been logged
  // behind it.
  EXPECT_TRUE(node().wait_for_log(" GET /caf\\xC3\\xA9/\\x80\\xFF\\x5Cx41 404 ")) << failure_context();
  const auto log = node().log();
  EXPECT_TRUE(all_printable_ascii_lines(log)) << log;
  EXPECT_EQ(log.find("secret-id"), std::string::npos);
}

}  // namespace
}  // namespace corvane::node::testing
