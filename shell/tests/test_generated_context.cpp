// Checks the asset table and context that the build step compiled into the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "core/assets/asset_files.hpp"
#include "core/assets/script_hash.hpp"
#include "core/context/context.hpp"
#include "core/context/generated.hpp"
#include "core/context/sized_thread.hpp"

namespace fs = std::filesystem;

namespace corvane {
namespace {

// Reads in binary mode, so line endings and zero bytes come back as they are on disk; an empty
// file and one that cannot be opened both give an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(GeneratedAssets, EveryPageFileIsStoredAndDecompressesToItself) {
  const AssetTable table(generated::asset_entries());
  std::set<std::string> keys_on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(CORVANE_PAGE_DIR)) {
    if (!entry.is_regular_file()) continue;
    // The key is the path below the page folder with forward slashes and a leading one, so
    // js/argon2.js in that folder becomes "/js/argon2.js".
    const std::string key = "/" + fs::relative(entry.path(), CORVANE_PAGE_DIR).generic_string();
    keys_on_disk.insert(key);
    const auto bytes = table.load(key);
    // Has to stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_TRUE(*bytes == read_file(entry.path())) << key << " differs from its file";
  }
  std::set<std::string> keys_in_table;
  for (const auto& entry : table.entries()) keys_in_table.insert(std::string(entry.key));
  // The loop above proves only that each file on disk is in the table; comparing the sets also
  // catches a table entry that has no file.
  EXPECT_EQ(keys_in_table, keys_on_disk);
  EXPECT_TRUE(keys_in_table.count("/index.html"));
  EXPECT_TRUE(keys_in_table.count("/js/argon2.js"));
  EXPECT_TRUE(keys_in_table.count("/js/argon2.wasm"));
  // Keys are sorted byte-wise, which lookups rely on.
  const auto entries = table.entries();
  // Strictly less, so a duplicate key fails here too; the set built above would have hidden it.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].key, entries[i].key);
}

TEST(AssetFiles, TakesEveryRegularFileHiddenOnesIncluded) {
  // The process id keeps runs side by side out of each other's folder, and remove_all clears what
  // an aborted run with the same id left behind.
  const fs::path dir = fs::temp_directory_path() / ("corvane-assets-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "js" / ".cache");
  for (const char* name : {"index.html", ".DS_Store", "js/main.js", "js/.hidden.js", "js/.cache/x"}) {
    std::ofstream(dir / name) << name;
  }
  // A link to a regular file; its key is missing from the expected list, so the collector has to
  // skip links.
  fs::create_symlink(dir / "index.html", dir / "link.html");
  const auto files = collect_asset_files(dir);
  std::vector<std::string> keys;
  for (const auto& [key, path] : files) keys.push_back(key);
  // Order matters in this comparison. It is byte order, where "." comes before letters:
  // "/.DS_Store" precedes "/index.html", and "/js/.cache/x" precedes "/js/.hidden.js" because "c"
  // is less than "h".
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/.DS_Store", "/index.html", "/js/.cache/x", "/js/.hidden.js", "/js/main.js"}));
  fs::remove_all(dir);
}

TEST(ScriptHashes, OnePerScriptInKeyOrderWithTheDigestAfterCrlfNormalisation) {
  const AssetTable table(generated::asset_entries());
  std::vector<std::string> expected;
  for (const auto& entry : table.entries()) {
    // Walking the table in key order gives the expected hashes the same positions as the generated
    // ones, so the two lists can be compared by index.
    if (entry.key.ends_with(".js")) expected.push_back(script_hash(*table.load(entry.key)));
  }
  const auto hashes = generated::script_hashes();
  // Stops on a length mismatch, since the loop below indexes both lists.
  ASSERT_EQ(hashes.size(), expected.size());
  const std::regex format("^'sha256-[A-Za-z0-9+/]{43}='$");
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i], expected[i]);
    // A SHA-256 digest is 32 bytes, or 44 base64 characters with the closing "=". With "sha256-"
    // (7) and two quotes that makes 53.
    EXPECT_EQ(hashes[i].size(), 53u);
    EXPECT_TRUE(std::regex_match(std::string(hashes[i]), format)) << hashes[i];
  }
}

TEST(ScriptHashes, CrlfIsHashedAsLf) {
  EXPECT_EQ(script_hash("a\r\nb\r\n"), script_hash("a\nb\n"));
  // A carriage return alone is kept; only the CR LF pair becomes LF.
  EXPECT_NE(script_hash("a\rb"), script_hash("a\nb"));
  // Known digest of the empty script.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(GeneratedContext, BuildsWithIdentityWindowAndIcon) {
  const GeneratedContext context = create_generated_context(build_generated_context);
  EXPECT_EQ(context.identity.product_name, "Corvane Rizivi Hub");
  EXPECT_EQ(context.identity.version, "0.3.0");
  EXPECT_EQ(context.identity.parsed_version, (SemanticVersion{0, 3, 0}));
  EXPECT_EQ(context.identity.identifier, "com.corvane.client");
  EXPECT_EQ(context.identity.package_name, "corvane-secure-client");
  EXPECT_EQ(context.main_window.label, "main");
  EXPECT_EQ(context.main_window.inner_width, 1000);
  EXPECT_EQ(context.main_window.inner_height, 700);
  EXPECT_FALSE(context.main_window.decorations);
  EXPECT_TRUE(context.main_window.transparent);
  EXPECT_EQ(context.default_icon.width, 32);
  EXPECT_EQ(context.default_icon.height, 32);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(context.default_icon.rgba.size(), 4096u);
  EXPECT_EQ(context.page_scripts.size(), 3u);
  EXPECT_EQ(context.settings.page_origin(), context.settings.scheme + "://localhost");
  EXPECT_NE(context.trust.root_certificates_pem.find("BEGIN CERTIFICATE"), std::string_view::npos);
}

TEST(ContextThread, StackIsEightMebibytesWhateverTheCallersIs) {
  // Run the check from threads with small and large stacks as well as this one.
  for (const std::size_t caller_stack : {std::size_t{256 * 1024}, std::size_t{64} * 1024 * 1024}) {
    std::size_t seen = 0;
    // The outer thread has the stack size under test, and the callback inside records the stack of
    // the thread it is run on. If the callback never ran, seen would stay 0 and the comparison
    // would fail.
    ASSERT_TRUE(run_on_thread_with_stack(caller_stack, "caller", [&] {
      create_generated_context([&] {
        seen = current_thread_stack_size();
        return build_generated_context();
      });
    }));
    EXPECT_EQ(seen, kContextThreadStackBytes) << "caller stack " << caller_stack;
  }
  EXPECT_EQ(kContextThreadStackBytes, 8388608u);
}

TEST(ContextThreadDeathTest, FailingBuildPrintsOneLineAndExits101) {
  // This style runs the test program afresh for the child instead of carrying on from a bare fork,
  // which is unreliable once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lambda only throws, so its return type has to be spelled out. The pattern is anchored at
  // both ends, so further output on stderr would fail the test.
  EXPECT_EXIT(create_generated_context([]() -> GeneratedContext { throw std::runtime_error("broken asset"); }),
              ::testing::ExitedWithCode(101), "^the generated context failed during its creation: broken asset\n$");
}

}  // namespace
}  // namespace corvane
