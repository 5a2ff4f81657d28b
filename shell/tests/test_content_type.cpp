#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assets/content_type.hpp"

namespace corvane {
namespace {

struct TypeCase {
  std::string path;
  std::string bytes;
  std::string expected;
};

TEST(ContentType, SignatureThenExtensionThenHtml) {
  const std::vector<TypeCase> cases = {
      {"a.svg", "<html>not really</html>", "image/svg+xml"},
      {"logo.png", std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {"renamed.txt", std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {"m.wasm", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"noext", std::string("\0asm", 4), "application/wasm"},
      {"x.js", "  \n<!DOCTYPE html>", "text/html"},
      {"x.js", "<SCRIPT>", "text/html"},
      {"x.js", "<!-- comment", "text/html"},
      {"x.js", "<bold>", "text/javascript"},
      {"x.js", "<b>", "text/html"},
      {"photo", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"anim", "GIF89a....", "image/gif"},
      {"img", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"doc", "%PDF-1.7", "application/pdf"},
      {"a.bin", std::string("PK\3\4", 4), "application/zip"},
      {"a.gz", std::string("\x1F\x8B\x08\0", 4), "application/gzip"},
      {"style.css", "body{}", "text/css"},
      {"data.json", "{}", "application/json"},
      {"mod.mjs", "export {}", "text/javascript"},
      {"readme.txt", "hello", "text/plain"},
      {"favicon.ico", "xx", "image/vnd.microsoft.icon"},
      {".DS_Store", std::string("\0\0\0\1Bud1", 8), "text/html"},
      {"unknown.xyz", "plain", "text/html"},
      {"index.html", "", "text/html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_for(c.path, c.bytes), c.expected) << c.path << " / " << c.bytes;
  }
}

}  // namespace
}  // namespace corvane
