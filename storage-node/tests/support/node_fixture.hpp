#pragma once
// Tests against a real node process: one set of certificates and tokens per suite, a database
// per test.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "https_client.hpp"
#include "node_process.hpp"
#include "postgres_server.hpp"

namespace corvane::node::testing {

// A body of three fragments whose texts all carry the tag, so a read shows which write it holds.
// Written as the page writes it ("i" before "d"), which is also the form a read gives back.
inline std::string tagged_body(const std::string& tag, std::size_t padding = 0) {
  std::string parts;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) parts += ",";
    parts += R"({"i":)" + std::to_string(i) + R"(,"d":")" + tag + "/" + std::to_string(i) + "/" +
             std::string(padding, 'p') + R"("})";
  }
  return R"({"parts":[)" + parts + "]}";
}

// The tag shared by all three fragments of a read answer, or "" when they are not one write.
inline std::string tag_of_whole_record(const std::string& answer) {
  const auto body = nlohmann::json::parse(answer);
  if (!body.contains("parts") || body["parts"].size() != 3) return "";
  std::string tag;
  for (int i = 0; i < 3; ++i) {
    const auto& part = body["parts"][static_cast<std::size_t>(i)];
    if (part.at("i") != i) return "";
    const auto text = part.at("d").get<std::string>();
    const auto this_tag = text.substr(0, text.find('/'));
    if (text.rfind(this_tag + "/" + std::to_string(i) + "/", 0) != 0) return "";
    if (i > 0 && this_tag != tag) return "";
    tag = this_tag;
  }
  return tag;
}

class NodeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kit_ = std::make_unique<NodeKit>(); }
  static void TearDownTestSuite() { kit_.reset(); }

  const NodeKit& kit() const { return *kit_; }
  std::filesystem::path database() const { return data_ / "node.sqlite"; }
  // What the node is given as --db.
  virtual std::string store() const { return database().string(); }

  NodeProcess& start_node(std::vector<std::string> extra = {}, ProcessLimits limits = {}) {
    node_ = std::make_unique<NodeProcess>(*kit_, store(), std::move(extra), limits);
    return *node_;
  }
  NodeProcess& node() { return *node_; }
  HttpsClient client() const { return HttpsClient(node_->base_url(), kit_->ca_file); }
  std::unique_ptr<ListenStream> listen(const std::string& record_id, const std::string& token) const {
    return std::make_unique<ListenStream>(node_->base_url() + "/api/listen?recordId=" + percent_encode(record_id),
                                          kit_->ca_file, Headers{bearer(token), "Accept: text/event-stream"});
  }

  std::string failure_context() const { return node_ ? "\nnode log:\n" + node_->log() : ""; }
  void end_node() { node_.reset(); }

 private:
  static inline std::unique_ptr<NodeKit> kit_;
  TempDir data_;
  std::unique_ptr<NodeProcess> node_;
};

enum class Backend { sqlite, postgresql };

inline std::string backend_name(Backend backend) { return backend == Backend::sqlite ? "SQLite" : "PostgreSQL"; }
inline std::string backend_test_name(const ::testing::TestParamInfo<Backend>& info) { return backend_name(info.param); }
inline void PrintTo(Backend backend, std::ostream* out) { *out << backend_name(backend); }

// A suite that runs once with each store: a SQLite file, and a database of its own on the test
// run's PostgreSQL server.
class StoreNodeFixture : public NodeFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  ~StoreNodeFixture() override { end_node(); }  // before its database goes

  std::string store() const override {
    if (GetParam() == Backend::sqlite) return NodeFixture::store();
    if (!postgres_) postgres_ = std::make_unique<TestDatabase>();
    return postgres_->url();
  }
  const TestDatabase& postgres() const {
    store();
    return *postgres_;
  }

 private:
  mutable std::unique_ptr<TestDatabase> postgres_;
};

#define CORVANE_FOR_EACH_STORE(suite) \
  INSTANTIATE_TEST_SUITE_P(Stores, suite, ::testing::Values(Backend::sqlite, Backend::postgresql), backend_test_name)

}  // namespace corvane::node::testing
