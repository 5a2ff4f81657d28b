#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "core/context/generated.hpp"
#include "core/fetch/fetch_types.hpp"
#include "core/policy/policy.hpp"
#include "core/policy/policy_grants.hpp"
#include "core/settings/settings.hpp"

namespace corvane {
namespace {

BuildSettings real_settings() { return parse_settings(generated::settings_json()); }

BuildSettings example_settings() {
  BuildSettings settings;
  settings.scheme = "corvane";
  settings.nodes = {"https://node1.example", "https://node2.example:8443", "https://10.0.0.3:9443"};
  settings.image_origin = "https://img.example";
  return settings;
}

class AccessCheck : public ::testing::Test {
 protected:
  BuildSettings settings = real_settings();
  AccessPolicy policy = AccessPolicy::for_main_window(settings);
  std::string origin = settings.page_origin();
  std::string index_page = origin + "/index.html";

  Caller caller(std::string_view page_url, std::string_view window = "main", std::string_view webview = "main") const {
    return Caller{page_url, origin, window, webview};
  }
};

TEST_F(AccessCheck, LocalPageInMainWindowMayCallEveryGrantedOperation) {
  for (const std::string_view command : granted_commands()) {
    const auto result = policy.check(command, caller(index_page));
    EXPECT_TRUE(result.has_value()) << command << ": " << result.error();
  }
}

TEST_F(AccessCheck, TitleBarControlsAndQueriesAreGranted) {
  for (const char* command :
       {"window|minimize", "window|maximize", "window|unmaximize", "window|close", "window|start_dragging",
        "window|internal_toggle_maximize", "window|is_maximized", "app|name", "app|version", "app|identifier",
        "http|fetch", "http|fetch_read_body", "opener|open_url"}) {
    EXPECT_TRUE(policy.check(command, caller(index_page)).has_value()) << command;
  }
}

TEST_F(AccessCheck, EveryPageAddressOnTheOriginIsLocal) {
  for (const std::string& page : {origin, origin + "/", origin + "/inspector.html", origin + "?join=x",
                                  origin + "#token=abc", origin + "/index.html?join=x#token=abc"}) {
    EXPECT_TRUE(policy.check("window|minimize", caller(page)).has_value()) << page;
  }
}

TEST_F(AccessCheck, RemoteAndLookalikePagesAreRefused) {
  const std::string lookalikes[] = {
      "https://evil.example/",
      "http://localhost/",
      settings.nodes[0] + "/",
      origin + ".evil/",
      origin + "x/",
      origin + "@evil.example/",
      origin + ":8080/",
      "x" + origin + "/",
      settings.scheme + ":/localhost/",
      settings.scheme + "://LOCALHOST/",
      "about:blank",
      "",
  };
  for (const auto& page : lookalikes) {
    const auto result = policy.check("window|minimize", caller(page));
    EXPECT_FALSE(result.has_value()) << page;
    EXPECT_EQ(result.error(), "Command window|minimize not allowed by ACL") << page;
  }
}

TEST_F(AccessCheck, OtherWindowsAreRefusedWhateverTheWebViewLabel) {
  for (const auto& [window, webview] : {std::pair{"other", "other"}, std::pair{"other", "main"},
                                        std::pair{"Main", "main"}, std::pair{"main2", "main"}, std::pair{"", ""}}) {
    const auto result = policy.check("window|close", caller(index_page, window, webview));
    EXPECT_FALSE(result.has_value()) << window << "/" << webview;
    EXPECT_EQ(result.error(), "Command window|close not allowed by ACL");
  }
}

TEST_F(AccessCheck, UngrantedOperationsAreRefusedWithTheExactText) {
  for (const char* command : {"window|set_size",
                              "window|set_position",
                              "window|hide",
                              "window|show",
                              "window|set_focus",
                              "window|set_title",
                              "window|set_decorations",
                              "window|toggle_maximize",
                              "window|create",
                              "webview|create_webview",
                              "webview|navigate",
                              "webview|print",
                              "webview|set_zoom",
                              "opener|open_path",
                              "shell|execute",
                              "shell|spawn",
                              "shell|stdin_write",
                              "shell|kill",
                              "window|minimize ",
                              "WINDOW|minimize",
                              "minimize",
                              "",
                              "__internal|other"}) {
    const auto result = policy.check(command, caller(index_page));
    EXPECT_FALSE(result.has_value()) << command;
    EXPECT_EQ(result.error(), "Command " + std::string(command) + " not allowed by ACL");
  }
}

TEST_F(AccessCheck, InternalTransportNeedsOnlyALocalPage) {
  EXPECT_TRUE(policy.check(kInternalTransportCommand, caller(index_page)).has_value());
  EXPECT_TRUE(policy.check(kInternalTransportCommand, caller(index_page, "other", "other")).has_value());
  const auto remote = policy.check(kInternalTransportCommand, caller("https://evil.example/"));
  EXPECT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), acl_rejection(kInternalTransportCommand));
}

TEST(RejectionTexts, AreExact) {
  EXPECT_EQ(acl_rejection("window|set_size"), "Command window|set_size not allowed by ACL");
  EXPECT_EQ(scope_rejection("https://evil.example/x?y"),
            "url not allowed on the configured scope: https://evil.example/x?y");
}

std::string with_other_port(const std::string& authority) {
  const auto colon = authority.rfind(':');
  const std::string host = (colon == std::string::npos) ? authority : authority.substr(0, colon);
  return host + ":1";
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(HttpAllowList, RealSettingsAdmitTheNodesAndTheImageOriginOnly) {
  const BuildSettings settings = real_settings();
  const AccessPolicy policy = AccessPolicy::for_main_window(settings);
  std::vector<std::string> origins(settings.nodes.begin(), settings.nodes.end());
  origins.push_back(settings.image_origin);
  for (const auto& origin : origins) {
    const std::string authority = origin_authority(origin);
    SCOPED_TRACE(authority);
    EXPECT_TRUE(policy.http_url_allowed("https://" + authority + "/api/getcurrent?recordId=keychain"));
    EXPECT_TRUE(policy.http_url_allowed("https://" + authority + "/api/hereyouare?recordId=a%20b&x=1"));
    EXPECT_TRUE(policy.http_url_allowed("https://" + authority + "/"));
    EXPECT_TRUE(policy.http_url_allowed("https://" + authority));
    EXPECT_TRUE(policy.http_url_allowed("https://" + authority + "/deep/path/file.png#frag"));
    EXPECT_TRUE(policy.http_url_allowed("https://" + upper(authority) + "/api/getcurrent?recordId=x"));
    EXPECT_TRUE(policy.http_url_allowed("https://user:pw@" + authority + "/"));

    EXPECT_FALSE(policy.http_url_allowed("http://" + authority + "/api/getcurrent?recordId=x"));
    EXPECT_FALSE(policy.http_url_allowed("wss://" + authority + "/"));
    EXPECT_FALSE(policy.http_url_allowed("https://" + with_other_port(authority) + "/api/getcurrent?recordId=x"));
    EXPECT_FALSE(policy.http_url_allowed("https://" + authority + "@evil.example/"));
    EXPECT_FALSE(policy.http_url_allowed("https://" + authority + ".evil.example/"));
    EXPECT_FALSE(policy.http_url_allowed("https://evil.example/" + authority + "/"));
  }
  EXPECT_FALSE(policy.http_url_allowed("https://evil.example/"));
  EXPECT_FALSE(policy.http_url_allowed(""));
  EXPECT_FALSE(policy.http_url_allowed("not a url"));
  EXPECT_FALSE(policy.http_url_allowed(settings.page_origin() + "/index.html"));
  EXPECT_FALSE(policy.http_url_allowed("data:text/plain,hi"));
}

TEST(HttpAllowList, DefaultAndExplicitPortsAreToldApart) {
  const AccessPolicy policy = AccessPolicy::for_main_window(example_settings());
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://node1.example/api/getcurrent?recordId=x", true},
      {"https://node1.example:443/api/getcurrent?recordId=x", true},
      {"https://NODE1.example./x", false},  // a trailing dot names another host
      {"https://node1.example:8443/x", false},
      {"https://node2.example:8443/api/listen?recordId=x", true},
      {"https://node2.example/x", false},
      {"https://node2.example:9443/x", false},
      {"https://10.0.0.3:9443/x", true},
      {"https://0x0a.0.0.3:9443/x", true},  // the same address, written another way
      {"https://10.0.0.4:9443/x", false},
      {"https://img.example/icons/a.png", true},
      {"https://img.example.evil/icons/a.png", false},
      {"https://evil.img.example/icons/a.png", false},
      {"http://img.example/icons/a.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.http_url_allowed(c.url), c.allowed) << c.url;
}

TEST(HttpAllowList, InvalidAllowPatternFailsConstruction) {
  BuildSettings settings = example_settings();
  settings.nodes[1] = "https://node(2.example";
  EXPECT_THROW(AccessPolicy::for_main_window(settings), UrlPatternError);
}

TEST(LabelGlob, MatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "mai", false},
      {"main", "", false},
      {"m*", "main", true},
      {"*", "", true},
      {"*", "anything", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " / " << c.label;
}

}  // namespace
}  // namespace corvane
