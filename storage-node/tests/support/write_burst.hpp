#pragma once
// Writers that each send tagged whole records ("w<writer>n<number>") on their own kept-alive
// connection, as fast as they are answered, until they have sent their number of writes (0: until
// the node is gone). They spread over the given nodes (writer i uses node i modulo their count),
// and remember every tag they sent and the last write of each that was acknowledged.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "https_client.hpp"
#include "node_fixture.hpp"

namespace corvane::node::testing {

class WriteBurst {
 public:
  static constexpr std::size_t kFragmentPadding = 3000;  // about 9 KB per write

  // All writers write the record `shared_record`, or each its own "<shared_record>-<writer>"
  // when `record_each` is set.
  WriteBurst(std::vector<std::string> base_urls, std::filesystem::path ca_file, std::string token, int writers,
             int writes_each, std::string shared_record = "burst", bool record_each = false)
      : base_urls_(std::move(base_urls)),
        ca_file_(std::move(ca_file)),
        token_(std::move(token)),
        record_(std::move(shared_record)),
        record_each_(record_each),
        last_acknowledged_(static_cast<std::size_t>(writers), -1) {
    for (int writer = 0; writer < writers; ++writer) {
      threads_.emplace_back([this, writer, writes_each] { run(writer, writes_each); });
    }
  }
  ~WriteBurst() { join(); }
  WriteBurst(const WriteBurst&) = delete;
  WriteBurst& operator=(const WriteBurst&) = delete;

  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int acknowledged() const { return acknowledged_; }
  int refused() const { return refused_; }
  std::set<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::string record_of(int writer) const { return record_each_ ? record_ + "-" + std::to_string(writer) : record_; }
  // The number of the writer's last acknowledged write, -1 for none.
  int last_acknowledged(int writer) const {
    std::lock_guard lock(mutex_);
    return last_acknowledged_[static_cast<std::size_t>(writer)];
  }
  static std::string tag(int writer, int number) { return "w" + std::to_string(writer) + "n" + std::to_string(number); }

 private:
  void run(int writer, int writes_each) {
    HttpsClient client(base_urls_[static_cast<std::size_t>(writer) % base_urls_.size()], ca_file_);
    for (int n = 0; writes_each == 0 || n < writes_each; ++n) {
      const auto sent_tag = tag(writer, n);
      {
        std::lock_guard lock(mutex_);
        sent_.insert(sent_tag);
      }
      const auto answer =
          client.post("/api/hereyouare?recordId=" + record_of(writer), token_, tagged_body(sent_tag, kFragmentPadding));
      if (answer.status == 0) return;  // the node is gone
      if (answer.status == 200) {
        std::lock_guard lock(mutex_);
        last_acknowledged_[static_cast<std::size_t>(writer)] = n;
        ++acknowledged_;
      } else {
        ++refused_;
      }
    }
  }

  std::vector<std::string> base_urls_;
  std::filesystem::path ca_file_;
  std::string token_;
  std::string record_;
  bool record_each_;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::set<std::string> sent_;
  std::vector<int> last_acknowledged_;
  std::atomic<int> acknowledged_{0};
  std::atomic<int> refused_{0};
};

}  // namespace corvane::node::testing
