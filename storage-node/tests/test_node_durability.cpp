// What a node keeps: whole records under parallel writes, after kill -9 and across restarts.

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "node_fixture.hpp"

namespace corvane::node::testing {
namespace {

constexpr std::size_t fragment_padding = 3000;  // about 9 KB per write

class NodeDurabilityTest : public NodeFixture {
protected:
    std::string read(const std::string& record_id, const std::string& token) {
        const auto answer = client().get("/api/getcurrent?recordId=" + record_id, token);
        EXPECT_EQ(answer.status, 200) << answer.error << failure_context();
        return answer.body;
    }
};

// Writers that each send tagged whole records on their own kept-alive connection until told to
// stop, remembering every tag they sent.
class WriteBurst {
public:
    WriteBurst(std::string base_url, std::filesystem::path ca_file, std::string token, int writers, int writes_each)
        : base_url_(std::move(base_url)), ca_file_(std::move(ca_file)), token_(std::move(token)) {
        for (int writer = 0; writer < writers; ++writer) {
            threads_.emplace_back([this, writer, writes_each] { run(writer, writes_each); });
        }
    }
    ~WriteBurst() { join(); }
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

private:
    void run(int writer, int writes_each) {
        HttpsClient client(base_url_, ca_file_);
        for (int n = 0; writes_each == 0 || n < writes_each; ++n) {
            const auto tag = "w" + std::to_string(writer) + "n" + std::to_string(n);
            {
                std::lock_guard lock(mutex_);
                sent_.insert(tag);
            }
            const auto answer = client.post("/api/hereyouare?recordId=burst", token_,
                                            tagged_body(tag, fragment_padding));
            if (answer.status == 0) return;  // the node is gone
            if (answer.status == 200) {
                ++acknowledged_;
            } else {
                ++refused_;
            }
        }
    }

    std::string base_url_;
    std::filesystem::path ca_file_;
    std::string token_;
    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    std::set<std::string> sent_;
    std::atomic<int> acknowledged_{0};
    std::atomic<int> refused_{0};
};

TEST_F(NodeDurabilityTest, ParallelWritesOfOneRecordLeaveOneWholeWrite) {
    start_node({"--threads", "4"});
    WriteBurst burst(node().base_url(), kit().ca_file, kit().token_a, 6, 15);
    burst.join();
    EXPECT_EQ(burst.acknowledged(), 90) << failure_context();
    EXPECT_EQ(burst.refused(), 0);
    const auto tag = tag_of_whole_record(read("burst", kit().token_b));
    ASSERT_FALSE(tag.empty()) << "the stored record mixes writes";
    EXPECT_TRUE(burst.sent().contains(tag)) << tag;
}

TEST_F(NodeDurabilityTest, AfterKillNineDuringABurstTheDatabaseOpensAndHoldsAWholeRecord) {
    start_node();
    WriteBurst burst(node().base_url(), kit().ca_file, kit().token_a, 4, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (burst.acknowledged() < 40 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(burst.acknowledged(), 40) << failure_context();
    EXPECT_EQ(node().stop(SIGKILL), 128 + SIGKILL);
    burst.join();

    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(database().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
        std::string verdict;
        const auto keep_first_column = [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
            return 0;
        };
        ASSERT_EQ(sqlite3_exec(db.get(), "PRAGMA integrity_check", keep_first_column, &verdict, nullptr), SQLITE_OK);
        EXPECT_EQ(verdict, "ok");
    }

    start_node();
    const auto tag = tag_of_whole_record(read("burst", kit().token_a));
    ASSERT_FALSE(tag.empty()) << "the record after the crash is not one whole write";
    EXPECT_TRUE(burst.sent().contains(tag)) << tag;
}

TEST_F(NodeDurabilityTest, RecordsSurviveAnOrderlyRestart) {
    start_node();
    const auto chat = tagged_body("chat", 10);
    const auto keychain = tagged_body("keys", 10);
    ASSERT_EQ(client().post("/api/hereyouare?recordId=chat-9", kit().token_a, chat).status, 200);
    ASSERT_EQ(client().post("/api/hereyouare?recordId=keychain", kit().token_b, keychain).status, 200);
    EXPECT_EQ(node().stop(SIGTERM), 0);

    start_node();
    EXPECT_EQ(read("chat-9", kit().token_b), chat);
    EXPECT_EQ(read("keychain", kit().token_b), keychain);
    EXPECT_EQ(read("keychain", kit().token_a), "{}");
}

TEST_F(NodeDurabilityTest, StopSignalsEndOpenStreamsAndExitZero) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        start_node();
        auto stream = listen("chat-1", kit().token_a);
        ASSERT_EQ(stream->wait_for_status(), 200) << failure_context();
        ASSERT_TRUE(stream->wait_for(": listening\n\n"));
        HttpsClient idle_client = client();
        ASSERT_EQ(idle_client.request("GET", "/healthz").status, 200);  // leaves a kept-alive idle connection
        EXPECT_EQ(node().stop(signal_number), 0) << "signal " << signal_number;
        EXPECT_TRUE(stream->wait_for_end()) << "signal " << signal_number;
    }
}

}  // namespace
}  // namespace corvane::node::testing
