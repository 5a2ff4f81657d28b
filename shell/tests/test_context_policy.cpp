#include <gtest/gtest.h>

#include <string>

#include "core/context/context.hpp"

namespace corvane {
namespace {

TEST(ContextPolicy, TheBuiltContextCarriesTheSettingsAllowList) {
  const GeneratedContext context = build_generated_context();
  for (const auto& node : context.settings.nodes) {
    EXPECT_TRUE(context.policy.http_url_allowed(node + "/api/getcurrent?recordId=keychain")) << node;
    EXPECT_FALSE(context.policy.http_url_allowed("http://" + origin_authority(node) + "/api/getcurrent")) << node;
  }
  EXPECT_TRUE(context.policy.http_url_allowed(context.settings.image_origin + "/logo.png"));
  EXPECT_FALSE(context.policy.http_url_allowed("https://elsewhere.invalid/"));

  const std::string origin = context.settings.page_origin();
  const std::string local = origin + "/index.html";
  const Caller main{local, origin, "main", "main"};
  EXPECT_TRUE(context.policy.check("window|minimize", main).has_value());
  EXPECT_EQ(context.policy.check("window|set_title", main).error(), "Command window|set_title not allowed by ACL");
}

}  // namespace
}  // namespace corvane
