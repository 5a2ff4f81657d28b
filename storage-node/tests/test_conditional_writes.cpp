// Versioned records: reads carry an entity tag, writes may be conditioned on it with If-Match,
// and of many writes conditioned on one tag exactly one is stored. A read conditioned with
// If-None-Match on the current tag is answered 304 without the record.

#include <atomic>
#include <barrier>
#include <thread>

#include <sqlite3.h>

#include "entity_tag.hpp"
#include "node_fixture.hpp"

namespace corvane::node::testing {
namespace {

using json = nlohmann::json;

// Both targets name the same record, so a write through one shows in a read through the other.
const std::string target = "/api/hereyouare?recordId=versioned";
const std::string read_target = "/api/getcurrent?recordId=versioned";

class ConditionalWriteTest : public StoreNodeFixture {
 protected:
  void SetUp() override { start_node(); }
  // Sends one If-None-Match field per element, so that a test can spread a list over several
  // fields. An empty collection makes the read unconditional.
  HttpAnswer read_unless(HttpsClient& c, const Headers& none_match_fields) {
    Headers headers{bearer(kit().token_a)};
    for (const auto& value : none_match_fields) headers.push_back("If-None-Match: " + value);
    return c.request("GET", read_target, headers);
  }
  // An empty if_match leaves the header out altogether, which makes the write unconditional; it
  // does not send an empty condition.
  HttpAnswer write_if(HttpsClient& c, const std::string& body, const std::string& if_match) {
    Headers headers{bearer(kit().token_a), "Content-Type: application/json"};
    if (!if_match.empty()) headers.push_back("If-Match: " + if_match);
    return c.request("POST", target, headers, body);
  }
};
CORVANE_FOR_EACH_STORE(ConditionalWriteTest);

TEST_P(ConditionalWriteTest, ReadsAndWritesCarryTheTagOfTheStoredState) {
  auto c = client();
  const auto never = c.get(read_target, kit().token_a);
  ASSERT_EQ(never.status, 200) << failure_context();
  EXPECT_EQ(never.body, "{}");
  // A record never written is answered like an empty one, with 200 and a fixed tag. The line below
  // finds the same tag on another record, so a client can condition its very first write on it.
  EXPECT_EQ(never.header("etag"), std::string(kNeverWrittenTag));
  EXPECT_EQ(c.get("/api/getcurrent?recordId=other", kit().token_a).header("etag"), std::string(kNeverWrittenTag));

  const auto written = write_if(c, tagged_body("one"), "");
  ASSERT_EQ(written.status, 200);
  const auto tag_one = written.header("etag");
  // An assertion that ends the test, because front() on an empty string is undefined.
  ASSERT_FALSE(tag_one.empty());
  EXPECT_EQ(tag_one.front(), '"') << "a strong tag";
  // A read gives the tag that the write returned, so a writer can go on from the write's answer
  // without reading first.
  EXPECT_EQ(c.get(read_target, kit().token_a).header("etag"), tag_one);

  const auto second = write_if(c, tagged_body("two"), "");
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.header("etag"), tag_one);
  EXPECT_EQ(c.get(read_target, kit().token_a).header("etag"), second.header("etag"));
  // A keychain has its tags per token like its contents.
  EXPECT_EQ(c.get("/api/getcurrent?recordId=keychain", kit().token_b).header("etag"), std::string(kNeverWrittenTag));
}

TEST_P(ConditionalWriteTest, IfMatchDecidesWhetherTheWriteIsStored) {
  // Every refusal below is followed by a read, because a status of 412 or 400 alone would not show
  // that the record was left as it was.
  auto c = client();
  // Never written: only the fixed tag (or a list holding it) matches.
  for (const auto* condition : {R"("0123")", "*", R"(W/"empty")"}) {
    const auto refused = write_if(c, tagged_body("x"), condition);
    EXPECT_EQ(refused.status, 412) << condition;
    // The refusal carries the record's current tag, which tells the writer what to condition its
    // next attempt on.
    EXPECT_EQ(refused.header("etag"), std::string(kNeverWrittenTag)) << condition;
    EXPECT_TRUE(json::parse(refused.body).contains("error")) << condition;
  }
  EXPECT_EQ(c.get(read_target, kit().token_a).body, "{}");
  // One match in the list is enough: "abc" fits nothing, "empty" is the tag of the never-written
  // record.
  const auto first = write_if(c, tagged_body("first"), R"("abc", "empty")");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto current = first.header("etag");

  struct Case {
    std::string name, condition;
    long status;
  };
  // A condition that is well formed but does not match gives 412; one that cannot be accepted as a
  // list of tags gives 400. If-Match compares strongly, so even the current tag fails with W/ in
  // front of it.
  const std::vector<Case> cases{
      {"the never-written tag", std::string(kNeverWrittenTag), 412},
      {"a stale tag", R"("0000000000000000")", 412},
      {"the current tag, weak", "W/" + current, 412},
      {"the current tag without quotes", current.substr(1, current.size() - 2), 400},
      {"an empty list", " , ", 400},
      {"a tag with a quote inside", R"("a"b")", 400},
      {"17 tags",
       [] {
         std::string many;
         // Builds "t0", "t1" and so on up to "t16", each tag well formed, so that their number is
         // the reason for the 400.
         for (int i = 0; i < 17; ++i) many += (i ? ", " : "") + std::string(R"("t)") + std::to_string(i) + "\"";
         return many;
       }(),
       400},
  };
  for (const auto& k : cases) {
    const auto answer = write_if(c, tagged_body("refused"), k.condition);
    EXPECT_EQ(answer.status, k.status) << k.name << ": " << answer.body;
    if (k.status == 412) {
      EXPECT_EQ(answer.header("etag"), current) << k.name;
    }
    // Each case tried to store "refused"; the record still holding "first" also means that current
    // stays the right tag for the next case.
    EXPECT_EQ(tag_of_whole_record(c.get(read_target, kit().token_a).body), "first") << k.name;
  }

  // Conditioned on the tag that every refusal above reported, which shows that the refused writes
  // did not move it on.
  const auto with_current = write_if(c, tagged_body("second"), current);
  ASSERT_EQ(with_current.status, 200);
  // With "*" any written state matches, unlike on the never-written record at the top, where it
  // was refused.
  const auto any = write_if(c, tagged_body("third"), "*");
  ASSERT_EQ(any.status, 200);
  // Two If-Match fields form one list.
  const auto answer = c.request("POST", target,
                                {bearer(kit().token_a), "Content-Type: application/json", R"(If-Match: "nope")",
                                 "If-Match: " + any.header("etag")},
                                tagged_body("fourth"));
  // Neither field replaces the other: the first matches nothing, the second holds the current tag,
  // and the write is stored.
  EXPECT_EQ(answer.status, 200) << answer.body;
  // Without If-Match a write is stored whatever the record holds.
  ASSERT_EQ(write_if(c, tagged_body("fifth"), "").status, 200);
  EXPECT_EQ(tag_of_whole_record(c.get(read_target, kit().token_a).body), "fifth");
}

TEST_P(ConditionalWriteTest, OfFiftyWritesOnOneTagExactlyOneIsStored) {
  auto c = client();
  const auto base = write_if(c, tagged_body("base"), "");
  ASSERT_EQ(base.status, 200);
  const auto tag = base.header("etag");
  // Subscribed after the base write and confirmed before the race, so that the stream covers the
  // racing writes and not the base one.
  auto listener = listen("versioned", kit().token_a);
  ASSERT_EQ(listener->wait_for_status(), 200);
  ASSERT_TRUE(listener->wait_for(": listening"));

  constexpr int writers = 50;
  std::vector<HttpsClient> clients;
  for (int i = 0; i < writers; ++i) {
    clients.push_back(client());
    // Connecting takes far longer than a write and varies, and would spread the writers out in
    // time.
    ASSERT_EQ(clients.back().request("GET", "/healthz").status, 200);  // connected before the race
  }
  // Holds every thread until all fifty have arrived, so that their requests overlap as much as
  // possible.
  std::barrier start(writers);
  std::vector<HttpAnswer> answers(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes to its own element of a vector that already has its full size, so no
      // lock is needed; the joins come before the first read.
      answers[static_cast<std::size_t>(i)] =
          write_if(clients[static_cast<std::size_t>(i)], tagged_body("w" + std::to_string(i)), tag);
    });
  }
  for (auto& thread : threads) thread.join();

  int stored = 0;
  std::string winner_tag;
  std::string winner;
  for (int i = 0; i < writers; ++i) {
    const auto& answer = answers[static_cast<std::size_t>(i)];
    if (answer.status == 200) {
      ++stored;
      winner_tag = answer.header("etag");
      winner = "w" + std::to_string(i);
    } else {
      EXPECT_EQ(answer.status, 412) << answer.body << answer.error;
    }
  }
  ASSERT_EQ(stored, 1) << failure_context();
  // A second pass, because the winner's tag is known only after the first. No other write was
  // stored, so each refusal must name the winner's version, not the base.
  for (const auto& answer : answers) {
    if (answer.status == 412) {
      EXPECT_EQ(answer.header("etag"), winner_tag);
    }
  }
  const auto now = c.get(read_target, kit().token_a);
  EXPECT_EQ(tag_of_whole_record(now.body), winner);
  EXPECT_EQ(now.header("etag"), winner_tag);
  // One stored write, one announcement, which names the version the write left.
  ASSERT_TRUE(listener->wait_for("id: " + winner_tag + "\ndata: UPDATE\n\n")) << listener->taken_text();
  // A marker behind the race: once its event has arrived, any announcement of a refused write
  // would have shown up ahead of it.
  const auto after = write_if(c, tagged_body("after"), "");
  ASSERT_EQ(after.status, 200);
  ASSERT_TRUE(listener->wait_for("id: " + after.header("etag") + "\ndata: UPDATE\n\n")) << listener->taken_text();
  // The first and last positions agree when UPDATE occurs just once in the text taken, as the
  // event of the marker write.
  EXPECT_EQ(listener->taken_text().find("UPDATE"), listener->taken_text().rfind("UPDATE"))
      << "refused writes were announced: " << listener->taken_text();
}

TEST_P(ConditionalWriteTest, IfNoneMatchOnTheCurrentTagAnswersNotModified) {
  auto c = client();
  // Two writes leave an old tag and a current one, so that the cases can tell a tag the record
  // once had from the one it has now.
  const auto first = write_if(c, tagged_body("first"), "");
  ASSERT_EQ(first.status, 200) << failure_context();
  const auto old_tag = first.header("etag");
  const auto second = write_if(c, tagged_body("second"), "");
  ASSERT_EQ(second.status, 200);
  const auto current = second.header("etag");

  struct Case {
    std::string name;
    Headers fields;
    long status;
  };
  // Weak comparison: W/ is ignored; "*" matches any written record.
  const std::vector<Case> cases{
      {"the current tag", {current}, 304},
      {"the current tag, weak", {"W/" + current}, 304},
      {"a list holding it", {R"("nope", )" + current + " ,"}, 304},
      {"two fields forming one list", {R"("nope")", current}, 304},
      {"any record", {"*"}, 304},
      {"the tag before the last write", {old_tag}, 200},
      {"the never-written tag", {std::string(kNeverWrittenTag)}, 200},
      {"a tag that differs in case",
       {[&] {
         auto upper = current;
         // The cast keeps toupper defined, since it must not be given a negative char. Tags are
         // compared byte for byte, so the changed one counts as another version and the record is
         // sent in full.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }()},
       200},
      {"the current tag without quotes", {current.substr(1, current.size() - 2)}, 400},
      {"an empty list", {" , "}, 400},
  };
  // The cases only read, so the record stays at "second" and their order does not matter.
  for (const auto& k : cases) {
    const auto answer = read_unless(c, k.fields);
    EXPECT_EQ(answer.status, k.status) << k.name << ": " << answer.body;
    // A 304 has no body but still carries the tag and the caching rule that the full answer would.
    if (k.status == 304) {
      EXPECT_EQ(answer.body, "") << k.name;
      EXPECT_EQ(answer.header("etag"), current) << k.name;
      EXPECT_EQ(answer.header("cache-control"), "no-store") << k.name;
    } else if (k.status == 200) {
      EXPECT_EQ(tag_of_whole_record(answer.body), "second") << k.name;
      EXPECT_EQ(answer.header("etag"), current) << k.name;
    } else {
      EXPECT_TRUE(json::parse(answer.body).contains("error")) << k.name;
    }
  }
  // Once the record moves on, the tag the reader holds no longer holds it back.
  ASSERT_EQ(write_if(c, tagged_body("third"), current).status, 200);
  // The tag that gave 304 above is now one write behind, so the full record comes back.
  const auto moved = read_unless(c, {current});
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(tag_of_whole_record(moved.body), "third");
}

TEST_P(ConditionalWriteTest, IfNoneMatchOnARecordNeverWritten) {
  auto c = client();
  struct Case {
    std::string condition;
    long status;
  };
  // The fixed tag counts as current here, also in its weak form, and gives 304. "*" asks for any
  // written state, which does not exist yet, so the empty record is sent with 200.
  for (const auto& k :
       std::vector<Case>{{std::string(kNeverWrittenTag), 304}, {R"(W/"empty")", 304}, {"*", 200}, {R"("0123")", 200}}) {
    const auto answer = read_unless(c, {k.condition});
    EXPECT_EQ(answer.status, k.status) << k.condition;
    EXPECT_EQ(answer.header("etag"), std::string(kNeverWrittenTag)) << k.condition;
    EXPECT_EQ(answer.body, k.status == 200 ? "{}" : "") << k.condition;
  }
  // A keychain is per token: one token's write leaves the other's never written.
  ASSERT_EQ(c.post("/api/hereyouare?recordId=keychain", kit().token_a, tagged_body("a")).status, 200);
  const Headers b_unless_empty{bearer(kit().token_b), "If-None-Match: " + std::string(kNeverWrittenTag)};
  // Token a's write went to its own keychain; for token b the record is still the never-written
  // one and the condition still matches.
  EXPECT_EQ(c.request("GET", "/api/getcurrent?recordId=keychain", b_unless_empty).status, 304);
  const Headers a_unless_empty{bearer(kit().token_a), "If-None-Match: " + std::string(kNeverWrittenTag)};
  EXPECT_EQ(c.request("GET", "/api/getcurrent?recordId=keychain", a_unless_empty).status, 200);
}

TEST_P(ConditionalWriteTest, BrowsersMaySendConditionsAndReadETag) {
  auto c = client();
  struct Preflight {
    std::string target, method, asked, allowed;
  };
  // If-Match and If-None-Match are not among the headers a page may send to another origin freely,
  // so a browser asks first and drops the request when the answer does not allow them.
  for (const auto& k : std::vector<Preflight>{{target, "POST", "authorization, content-type, if-match", "If-Match"},
                                              {read_target, "GET", "authorization, if-none-match", "If-None-Match"}}) {
    const auto preflight = c.request("OPTIONS", k.target,
                                     {"Origin: http://127.0.0.1:43210", "Access-Control-Request-Method: " + k.method,
                                      "Access-Control-Request-Headers: " + k.asked});
    EXPECT_EQ(preflight.status, 204) << k.method;
    const auto allowed = preflight.header("access-control-allow-headers");
    EXPECT_NE(allowed.find(k.allowed), std::string::npos) << k.method << ": " << allowed;
  }
  // The answers are made in the order written and cover three statuses: 200 for the plain read,
  // 412 for the stale condition and, as that write stored nothing, 304 for the last read. Scripts
  // on another origin can read the tags only when they are exposed, so each answer has to name
  // them.
  for (const auto& answer : {c.get(read_target, kit().token_a), write_if(c, tagged_body("x"), "\"stale\""),
                             read_unless(c, {std::string(kNeverWrittenTag)})}) {
    EXPECT_EQ(answer.header("access-control-expose-headers"), "ETag, Record-ETag") << answer.status;
  }
}

// A reader whose read came before the stream's start learns from the stream's head alone whether
// a write came in between: the version the stream starts from is the record's current tag.
TEST_P(ConditionalWriteTest, AChangeStreamNamesTheVersionItStartsFrom) {
  auto c = client();
  // Opens a new stream on each call and drops it on return, so the tag is the one at that stream's
  // start.
  const auto stream_tag = [this] {
    auto stream = listen("versioned", kit().token_a);
    EXPECT_EQ(stream->wait_for_status(), 200) << failure_context();
    const auto headers = stream->headers();
    EXPECT_EQ(headers.at("access-control-expose-headers"), "ETag, Record-ETag");
    const auto tag = headers.find("record-etag");
    // The placeholder matches no tag, so a missing header shows up as a readable mismatch.
    return tag == headers.end() ? std::string("(none)") : tag->second;
  };
  EXPECT_EQ(stream_tag(), std::string(kNeverWrittenTag));
  const auto first = write_if(c, tagged_body("one"), "");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(stream_tag(), first.header("etag"));
  const auto second = write_if(c, tagged_body("two"), "");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(stream_tag(), second.header("etag"));
  // The tag from a stream's head and the one from a read are the same, so a client can compare the
  // two directly.
  EXPECT_EQ(c.get(read_target, kit().token_a).header("etag"), second.header("etag"));
}

// Databases that earlier nodes left: before records carried tags, and with tags in a table that
// kept each row whole in its key. Each is brought to the present shape when the node starts, with
// every record and its tag as they were.
struct EarlierDatabase {
  // Becomes the last part of the test's name, so it may hold letters and digits only.
  const char* name;
  // The statement that creates the table, without its closing semicolon.
  const char* table;
  // Whether the table has a fifth column for the tag, which decides how many values each INSERT
  // needs.
  bool has_tags;
};

class EarlierDatabaseTest : public NodeFixture, public ::testing::WithParamInterface<EarlierDatabase> {
 protected:
  // An assertion that fails returns from the test before its own end_node, so the node is ended
  // here too.
  ~EarlierDatabaseTest() override { end_node(); }
  // Builds the file before any node runs, as one script of CREATE TABLE and an INSERT per record.
  // Ids and bodies go into the SQL as they stand, so they must not contain a single quote.
  void write_earlier_database(const std::vector<std::pair<std::string, std::string>>& records) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    std::string sql = std::string(GetParam().table) + ";";
    for (const auto& [id, body] : records) {
      // The INSERT names no columns, so its values must match the table's in number and order:
      // four without a tag, five with one.
      const std::string tag = GetParam().has_tags ? ", '" + entity_tag_of(body) + "'" : "";
      sql += "INSERT INTO records VALUES ('shared', '" + id + "', '" + body + "', 1" + tag + ");";
    }
    // The message belongs to the connection and has to be read before that is closed.
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  // What the stopped node left: whether its table has row ids, and how many records it holds.
  std::pair<bool, int> stored_shape() const {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* probe = nullptr;
    // Preparing is enough and nothing is run: a WITHOUT ROWID table has no rowid column, so the
    // statement does not compile. The probe then stays null, which sqlite3_finalize accepts.
    const bool row_ids = sqlite3_prepare_v2(raw, "SELECT rowid FROM records", -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    sqlite3_stmt* count = nullptr;
    // Stays -1 when the count cannot be read, so a failure is not taken for an empty table.
    int records = -1;
    if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM records", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
      records = sqlite3_column_int(count, 0);
    }
    // Statements are finalized before the close, which would otherwise be refused as busy.
    sqlite3_finalize(count);
    sqlite3_close(raw);
    return {row_ids, records};
  }
};

// Both tables are WITHOUT ROWID and differ in the etag column, so one run has to add the tags and
// the other has to keep those stored.
INSTANTIATE_TEST_SUITE_P(
    Shapes, EarlierDatabaseTest,
    ::testing::Values(
        EarlierDatabase{"BeforeTags",
                        "CREATE TABLE records (namespace TEXT NOT NULL, record_id TEXT NOT NULL, body TEXT NOT NULL,"
                        " updated_at INTEGER NOT NULL, PRIMARY KEY (namespace, record_id)) WITHOUT ROWID",
                        false},
        EarlierDatabase{"RowsInTheirKeys",
                        "CREATE TABLE records (namespace TEXT NOT NULL, record_id TEXT NOT NULL, body TEXT NOT NULL,"
                        " updated_at INTEGER NOT NULL, etag TEXT, PRIMARY KEY (namespace, record_id)) WITHOUT ROWID",
                        true}),
    [](const ::testing::TestParamInfo<EarlierDatabase>& info) { return std::string(info.param.name); });

TEST_P(EarlierDatabaseTest, IsBroughtToThePresentShapeAtStartWithEveryRecordAndItsTag) {
  // One record spans many pages, as a large room's does.
  const auto small = tagged_body("old");
  const auto large = tagged_body("large", 100'000);
  write_earlier_database({{"versioned", small}, {"large", large}});
  start_node();
  auto c = client();
  for (const auto& [query, body] : {std::pair{read_target, small}, {"/api/getcurrent?recordId=large", large}}) {
    const auto answer = c.get(query, kit().token_a);
    ASSERT_EQ(answer.status, 200) << failure_context();
    EXPECT_EQ(answer.body, body);
    // Holds for both shapes, as the tag is derived from the body: where tags were stored, this
    // same function made them; where there were none, the node has to arrive at the same value.
    EXPECT_EQ(answer.header("etag"), entity_tag_of(body));
    const auto unchanged =
        c.request("GET", query, Headers{bearer(kit().token_a), "If-None-Match: " + entity_tag_of(body)});
    EXPECT_EQ(unchanged.status, 304);
  }
  // A client that kept the tag from before the conversion can still make a conditional write with
  // it.
  Headers headers{bearer(kit().token_a), "Content-Type: application/json", "If-Match: " + entity_tag_of(small)};
  EXPECT_EQ(c.request("POST", target, headers, tagged_body("new")).status, 200);
  EXPECT_EQ(c.get(read_target, kit().token_a).body, tagged_body("new"));
  const auto first_log = node().log();
  EXPECT_NE(first_log.find("converting the records table of an earlier node (2 records)"), std::string::npos)
      << first_log;
  EXPECT_NE(first_log.find("converted the records table in "), std::string::npos) << first_log;
  // The node is ended before the file is opened, so that what is read is what it left behind.
  end_node();
  // Row ids are now there, and still two records: the write above replaced one and added none.
  EXPECT_EQ(stored_shape(), std::pair(true, 2));

  // The next start finds the present shape and leaves it so.
  start_node();
  EXPECT_EQ(client().get(read_target, kit().token_a).body, tagged_body("new"));
  // Neither start of a conversion may appear in this log, while the read above shows that the
  // earlier write outlived the restart.
  EXPECT_EQ(node().log().find("converting"), std::string::npos) << node().log();
  end_node();
  EXPECT_EQ(stored_shape(), std::pair(true, 2));
}

}  // namespace
}  // namespace corvane::node::testing
