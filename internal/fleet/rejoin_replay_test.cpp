#include "internal/fleet/rejoin_replay.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dbtest/store_test.h"
#include "internal/fleet/replica_identity.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/syncstore/catch_up.h"
#include "internal/syncstore/sent_mark.h"
#include "tests/support/files.h"

namespace cv::fleet {
namespace {

// The new main till as the replay meets it: every post recorded, answered
// by the case's rule.
struct fakeMain {
  struct Post {
    std::string path;
    std::vector<nlohmann::json> records;
    std::string auth;
    std::string head;  // the newest outbox entry the post names ("": none)
  };
  std::vector<Post> posts;
  std::function<netaccess::Response(const Post&)> answer = [](const Post&) {
    return netaccess::Response{.status = 200, .body = R"({"data":{"quarantined":0,"rejected":0},"error":null})"};
  };
  PeerDo peer() {
    return [this](const Context&, netaccess::Request& req) -> Result<netaccess::Response> {
      std::string body;
      char buf[4096];
      for (;;) {
        auto n = req.body->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      Post p{req.url.substr(req.url.find("/api/")), {}, ""};
      for (const auto& h : req.headers) {
        if (h.name == "Authorization") p.auth = h.value;
        if (h.name == "X-CV-Journal-Head") p.head = h.value;
      }
      for (auto& r : nlohmann::json::parse(body)) p.records.push_back(r);
      posts.push_back(p);
      return answer(posts.back());
    };
  }
  std::vector<size_t> sizes(std::string_view path) const {
    std::vector<size_t> out;
    for (const auto& p : posts) {
      if (p.path == path) out.push_back(p.records.size());
    }
    return out;
  }
};

netaccess::Response quarantining(int n) {
  return {.status = 200, .body = R"({"data":{"quarantined":)" + std::to_string(n) + R"(,"rejected":0},"error":null})"};
}

class ReplayTest : public dbtest::StoreTest {
 protected:
  // n own completed sales A-001..., one a second apart from 10:00:00.
  void Sales(int n) {
    Exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
         "INSERT INTO sales (id, receipt_no, subtotal, total, created_at) "
         "SELECT printf('s%03d', i), printf('A-%03d', i), 100, 100, "
         "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-03-14 10:00:00', '+' || i || ' seconds') FROM k",
         int64_t{n});
  }
  replayResult Replay(fakeMain& main) {
    return replayUnsentJournal(ctx_, DB(), main.peer(), "https://192.168.1.10:8080", "new-bearer", "reg-new");
  }
};

TEST_F(ReplayTest, SalesInPostsOfFiftyHalvedWhenTooLarge) {
  Sales(120);
  // Another till's sale copied here, and a voided own one: neither goes.
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at, till_id) "
       "VALUES ('o1', 'B-001', 100, 100, '2026-03-14T11:00:00Z', 'till-b')");
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at, status) "
       "VALUES ('v1', 'A-999', 100, 100, '2026-03-14T11:00:00Z', 'voided')");
  struct Case {
    std::string label;
    std::string cursor;  // sync.push_cursor
    std::function<netaccess::Response(const fakeMain::Post&)> answer;
    std::vector<size_t> posts;  // sizes of the sales posts, in order
    int64_t sent;
    std::string error;  // a part of the error; "" for none
    int64_t held = 0;   // of the sent, held for review by the main till
    std::string refused = "";  // the receipt the main till would not take
  } cases[] = {
      {"everything from the start", "", nullptr, {50, 50, 20}, 120, ""},
      {"after the cursor", "2026-03-14T10:01:40Z|s100", nullptr, {20}, 20, ""},
      {"a main till that takes 25 at most",
       "",
       [](const fakeMain::Post& p) {
         return p.records.size() > 25 ? netaccess::Response{.status = 413} : quarantining(0);
       },
       {50, 25, 25, 50, 25, 25, 20},
       120,
       ""},
      {"one sale still too large",
       "2026-03-14T10:01:57Z|s117",
       [](const fakeMain::Post&) { return netaccess::Response{.status = 413}; },
       {3, 2, 1},
       0,
       "sale receipt A-118 is too large for the main till to accept (HTTP 413)"},
      // In the main till's quarantine for a manager, as a push's are: delivered.
      {"sales held for review", "", [](const fakeMain::Post&) { return quarantining(2); }, {50, 50, 20}, 120, "", 6},
      // The main till applies a post up to the sale it cannot take: one at a
      // time from there names it, and the sales before it count as sent.
      {"a sale the main till cannot take",
       "",
       [](const fakeMain::Post& p) {
         for (const auto& r : p.records) {
           if (r["sale"]["receipt_no"] == "A-007") return netaccess::Response{.status = 422, .body = "Sync apply failed"};
         }
         return quarantining(0);
       },
       {50, 1, 1, 1, 1, 1, 1, 1},
       6,
       "the new main till could not take sale receipt A-007",
       0,
       "A-007"},
      {"an answer that is not the journal answer", "",
       [](const fakeMain::Post&) { return netaccess::Response{.status = 200, .body = "<html>"}; }, {50}, 0,
       "unreadable answer"},
      {"a refusal", "", [](const fakeMain::Post&) { return netaccess::Response{.status = 401}; }, {50}, 0,
       "/api/sync/sales answered 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync.push_cursor', ?)", c.cursor);
    fakeMain main;
    if (c.answer) main.answer = c.answer;
    replayResult r = Replay(main);
    EXPECT_EQ(main.sizes("/api/sync/sales"), c.posts);
    EXPECT_EQ(r.sent.sales, c.sent);
    EXPECT_EQ(r.sent.held, c.held);
    EXPECT_EQ(r.refused_receipt, c.refused);
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << r.err->message();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err->message().find(c.error), std::string::npos) << r.err->message();
    }
    for (const auto& p : main.posts) {
      EXPECT_EQ(p.auth, "Bearer new-bearer");
      for (const auto& rec : p.records) EXPECT_EQ(rec["sale"]["receipt_no"].get<std::string>().substr(0, 2), "A-");
    }
  }
  EXPECT_EQ(countUnsentSales(ctx_, DB()), 120);
}

// A main till promoted from a copy may lack what the old one took last: a
// till that joins it re-sends its last 31 days, not only what follows its
// cursor, and then says it sent all it has (the newest entry of its outbox),
// which ends that till's wait for it; the main till it pushed to before
// (either of its pins) gets only what follows the cursor, and no such word.
TEST_F(ReplayTest, AnotherMainTillGetsTheLastThirtyOneDaysAgain) {
  for (auto [receipt, age] : {std::pair{"A-old", 40}, {"A-10", 10}, {"A-5", 5}, {"A-1", 1}}) {
    Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at) VALUES (?, ?, 100, 100, "
         "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?))",
         receipt, receipt, fmt::format("-{} days", age));
  }
  Exec("INSERT INTO settings (key, value) VALUES ('sync.primary_cert_pin', 'pin-old'), "
       "('sync.primary_cert_next_pin', 'pin-next'), "
       "('sync.push_cursor', (SELECT seq FROM sync_push_outbox WHERE entry_id = 'A-5'))");
  const std::string head = Text("SELECT MAX(seq) FROM sync_push_outbox");
  struct Case {
    const char* pin;
    std::vector<std::string> sent;
    std::string last_head;
  } cases[] = {
      {"", {"A-1"}, ""},
      {"pin-old", {"A-1"}, ""},
      {"pin-next", {"A-1"}, ""},
      {"pin-promoted", {"A-10", "A-5", "A-1"}, head},
  };
  for (const auto& c : cases) {
    fakeMain main;
    replayResult r = replayUnsentJournal(ctx_, DB(), main.peer(), "https://m:1", "b", "reg", c.pin);
    ASSERT_FALSE(r.err) << r.err->message();
    std::vector<std::string> sent;
    for (const auto& p : main.posts) {
      for (const auto& rec : p.records) {
        if (p.path == "/api/sync/sales") sent.push_back(rec["sale"]["receipt_no"]);
      }
    }
    EXPECT_EQ(sent, c.sent) << c.pin;
    std::string last_head;
    for (const auto& p : main.posts) {
      if (p.path == "/api/sync/sales") last_head = p.head;
    }
    EXPECT_EQ(last_head, c.last_head) << c.pin;
  }
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'sync.push_cursor'"),
            Text("SELECT seq FROM sync_push_outbox WHERE entry_id = 'A-5'"))
      << "the cursor is read, never moved";
}

// A main till that says what it holds of this till (put back from a
// backup, it may hold less than this till's cursors say) gets each kind
// again from its own mark of this till's outbox when that is earlier, all
// of it when it does not know this till's id, and first this till's rows
// from before its last join made since a day before the newest record of
// this till it holds (all of them when it holds none). Once all it may
// lack is there, the last post names the outbox's newest entry, ending its
// wait; a till that cannot send it all (a row gone from its books, its own
// books put back from a backup) never says so.
TEST_F(ReplayTest, AMainTillThatSaysWhatItHoldsGetsEverythingItLacks) {
  Sales(5);
  // Made under the id this till had before its last join: no outbox lists them.
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at, till_id) VALUES "
       "('c-old', 'A-c1', 100, 100, '2026-03-13T09:00:00Z', 'bar-1'), "
       "('c-new', 'A-c2', 100, 100, '2026-03-14T08:00:00Z', 'bar-1')");
  Exec("UPDATE sales SET till_id = '' WHERE till_id = 'bar-1'");
  Exec("INSERT INTO no_sale_events (id, created_at, register_id, actor_id, reason, till_id) VALUES "
       "('n-old', '2026-03-14T08:30:00Z', 'reg-old', 'u1', 'change', 'bar-1')");
  Exec("UPDATE no_sale_events SET till_id = NULL");
  Exec("INSERT INTO no_sale_events (id, created_at, register_id, actor_id, reason) VALUES "
       "('n1', '2026-03-14T10:00:10Z', 'reg-old', 'u1', 'change'), "
       "('n2', '2026-03-14T10:00:11Z', 'reg-old', 'u1', 'change')");
  auto seq = [&](const std::string& id) {
    return std::stoll(Text("SELECT MIN(seq) FROM sync_push_outbox WHERE entry_id = '" + id + "'"));
  };
  Exec("INSERT INTO settings (key, value) VALUES ('sync.till_id', 'bar-2'), ('sync.push_cursor', ?), "
       "('sync.no_sale_push_cursor', ?)",
       std::to_string(seq("s004")), std::to_string(seq("n2")));
  const std::string head = Text("SELECT MAX(seq) FROM sync_push_outbox WHERE kind = 'sale'");
  using Held = std::optional<syncstore::JournalHeld>;
  struct Case {
    const char* label;
    Held held;
    std::vector<std::string> sales, opens;
    std::string head;  // named by the last sales post
    std::function<void()> before = [] {};
  } cases[] = {
      {"a main till that does not say", std::nullopt, {"A-005"}, {}, ""},
      {"its mark of this outbox below the cursor",
       syncstore::JournalHeld{{{"bar-2", {{"sale", seq("s002")}, {"no_sale", seq("n1") - 1}}}, {"bar-1", {{"sale", 90}}}},
                              "2026-03-14T10:00:02Z"},
       {"A-c2", "A-003", "A-004", "A-005"},
       {"n-old", "n1", "n2"},
       head},
      {"a mark past the cursor",
       syncstore::JournalHeld{{{"bar-2", {{"sale", seq("s005") + 9}}}}, "2026-03-15T10:00:00Z"},
       {"A-005"},
       {},
       head},
      {"this till's id known, never marked",
       syncstore::JournalHeld{{{"bar-2", {}}}, "2026-03-14T10:00:05Z"},
       {"A-c2", "A-005"},
       {"n-old"},
       head},
      {"nothing of this till held",
       syncstore::JournalHeld{{{"bar-1", {{"sale", 90}}}}, ""},
       {"A-c1", "A-c2", "A-001", "A-002", "A-003", "A-004", "A-005"},
       {"n-old", "n1", "n2"},
       head},
      {"a sale it may lack gone from these books",
       syncstore::JournalHeld{{{"bar-2", {{"sale", seq("s002")}}}}, "2026-03-15T10:00:00Z"},
       {"A-004", "A-005"},
       {},
       "",
       [&] { Exec("DELETE FROM sales WHERE id = 's003'"); }},
      {"these books put back from a backup of their own",
       syncstore::JournalHeld{{{"bar-2", {}}}, ""},
       {"A-c1", "A-c2", "A-005", "A-003"},
       {"n-old"},
       "",
       [&] {
         Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at) VALUES ('s003', 'A-003', 100, 100, "
              "'2026-03-14T10:00:03Z')");
         Exec("INSERT INTO settings (key, value) VALUES ('sync.restored_since', '2026-03-14T12:00:00Z')");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.before();
    fakeMain main;
    replayResult r = replayUnsentJournal(ctx_, DB(), main.peer(), "https://m:1", "b", "reg", "", c.held);
    ASSERT_FALSE(r.err) << r.err->message();
    std::vector<std::string> sales, opens;
    std::string last_head;
    for (const auto& p : main.posts) {
      if (p.path == "/api/sync/sales") last_head = p.head;
      for (const auto& rec : p.records) {
        if (p.path == "/api/sync/sales") sales.push_back(rec["sale"]["receipt_no"]);
        if (p.path == "/api/sync/no-sales") opens.push_back(rec["id"]);
      }
    }
    EXPECT_EQ(sales, c.sales);
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(last_head, c.head);
  }
}

TEST_F(ReplayTest, DrawerOpensAndClearedBasketsOfARestoredCopy) {
  Exec("INSERT INTO registers (id, name) VALUES ('reg-old', 'Old')");
  Exec("INSERT INTO settings (key, value) VALUES ('sync.receipt_prefix', 'R1a2b-'), "
       "('sync.restored_since', '2026-03-14T12:00:00Z')");
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at, register_id) VALUES "
       "('s1', 'R1a2b-1', 100, 100, '2026-03-14T12:05:00Z', 'reg-old'), "
       "('s2', 'A-7', 100, 100, '2026-03-14T11:05:00Z', 'reg-old')");
  Exec("INSERT INTO no_sale_events (id, created_at, register_id, actor_id, reason) VALUES "
       "('n1', '2026-03-14T11:59:59Z', 'reg-old', 'u1', 'change'), "
       "('n2', '2026-03-14T12:00:00Z', 'reg-old', 'u1', 'change')");
  fakeMain main;
  main.answer = [](const fakeMain::Post& p) {
    // Held drawer opens do not stop the join: only sales must not be wiped.
    return p.path == "/api/sync/no-sales" ? quarantining(2) : quarantining(0);
  };
  replayResult r = Replay(main);
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.sent, (replayCounts{.sales = 2, .no_sales = 2, .cleared_baskets = 0}));
  std::map<std::string, std::string> registers;
  for (const auto& p : main.posts) {
    for (const auto& rec : p.records) {
      if (p.path == "/api/sync/sales") registers[rec["sale"]["receipt_no"]] = rec["sale"].value("register_id", "");
      if (p.path == "/api/sync/no-sales") registers[rec["id"]] = rec["register_id"];
    }
  }
  EXPECT_EQ(registers, (std::map<std::string, std::string>{
                           {"R1a2b-1", "reg-new"}, {"A-7", "reg-old"}, {"n1", "reg-old"}, {"n2", "reg-new"}}));
}

// From its first post on, every sale the replay may carry may be at the new
// main till, answered or not: none counts as never sent, so none is voided
// or refunded here alone. A sale refunded here before any push carried it
// brings its refund's hold, as a push's record does.
TEST_F(ReplayTest, EverySaleCountsAsSentOnceTheReplayBegins) {
  const struct {
    const char* name;
    int status;
  } cases[] = {{"answered", 200}, {"refused by a main till gone away", 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM refund_holds");
    Exec("DELETE FROM sales");
    Exec("DELETE FROM sync_push_outbox");
    Sales(2);
    ASSERT_TRUE(sales::RefundHoldsRepo().Put(
        ctx_, DB(),
        {.ID = "ret-1", .OriginalSaleID = "s001", .Method = "cash", .Total = 100,
         .Lines = {{.ItemID = "item-1", .Qty = 1, .UnitPrice = 100}}, .CreatedAt = "2026-03-14T10:05:00Z"}));
    ASSERT_TRUE(syncstore::SaleNeverSent(ctx_, DB(), "s002").value());
    fakeMain main;
    std::vector<bool> never_sent_as_posted;
    main.answer = [&](const fakeMain::Post&) {
      for (const char* id : {"s001", "s002"}) never_sent_as_posted.push_back(syncstore::SaleNeverSent(ctx_, DB(), id).value());
      return c.status == 200 ? quarantining(0) : netaccess::Response{.status = c.status};
    };
    replayResult r = Replay(main);
    EXPECT_EQ(static_cast<bool>(r.err), c.status != 200);
    ASSERT_FALSE(main.posts.empty());
    EXPECT_EQ(never_sent_as_posted.front(), false);
    EXPECT_EQ(never_sent_as_posted.at(1), false);
    const auto& first = main.posts.front().records.at(0);
    ASSERT_EQ(first["sale"]["id"], "s001");
    ASSERT_EQ(first["refund_holds"].size(), 1u) << first.dump();
    EXPECT_EQ(first["refund_holds"][0]["id"], "ret-1");
  }
}

// The day closes go last, as the push sends them (a malformed one left
// out), from what the main till holds of them as the other kinds do. A main
// till that keeps none of this till's (its sales copy off, a satellite, an
// older build) ends them and the join goes on; a till whose own copy is off,
// or a satellite, sends none.
TEST_F(ReplayTest, DayClosesGoAsThePushSendsThemToAMainTillThatKeepsThem) {
  Exec("INSERT INTO report_archive (id, kind, period, content_json, created_at) VALUES "
       "('z1', 'eod', '2026-03-13', '{\"net\":100}', '2026-03-13 22:00:00'), "
       "('z2', 'eod', '2026-03-14', 'not a report', '2026-03-14 22:00:00'), "
       "('z3', 'eod', '2026-03-15', '{\"net\":300}', '2026-03-15 22:00:00')");
  auto seq = [&](const std::string& id) {
    return std::stoll(Text("SELECT seq FROM sync_push_outbox WHERE kind = 'close' AND entry_id = '" + id + "'"));
  };
  Exec("INSERT INTO settings (key, value) VALUES ('sync.till_id', 'bar-2'), ('sales_mirror.enabled', '1'), "
       "('sync.close_push_cursor', ?)",
       std::to_string(seq("z1")));
  using Held = std::optional<syncstore::JournalHeld>;
  const struct Case {
    const char* label;
    Held held;
    int status;  // the main till's answer to a post of closes
    std::vector<std::string> sent;
    bool fails = false;
    std::function<void()> before = [] {};
  } cases[] = {
      {"a main till that does not say", std::nullopt, 200, {"z3"}},
      {"its mark of this outbox below the cursor",
       syncstore::JournalHeld{{{"bar-2", {{"close", seq("z1") - 1}}}}, ""}, 200, {"z1", "z3"}},
      {"nothing of this till held", syncstore::JournalHeld{{{"bar-1", {{"close", 90}}}}, ""}, 200, {"z1", "z3"}},
      {"its sales copy off", std::nullopt, 409, {}},
      {"of an older build", std::nullopt, 404, {}},
      {"gone away", std::nullopt, 503, {}, true},
      {"this till's own copy off", std::nullopt, 200, {},
       false, [&] { Exec("INSERT INTO settings (key, value) VALUES ('sync.sales_mirror_off', '1')"); }},
      {"a satellite", std::nullopt, 200, {},
       false, [&] {
         Exec("DELETE FROM settings WHERE key = 'sync.sales_mirror_off'");
         Exec("INSERT INTO settings (key, value) VALUES ('sync.till_role', 'satellite')");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.before();
    fakeMain main;
    main.answer = [&](const fakeMain::Post& p) {
      return p.path == "/api/sync/closes" ? netaccess::Response{.status = c.status} : quarantining(0);
    };
    replayResult r = replayUnsentJournal(ctx_, DB(), main.peer(), "https://m:1", "b", "reg", "", c.held);
    EXPECT_EQ(static_cast<bool>(r.err), c.fails) << (r.err ? r.err->message() : "");
    std::vector<std::string> sent;
    for (const auto& p : main.posts) {
      if (p.path != "/api/sync/closes") continue;
      EXPECT_EQ(p.auth, "Bearer b");
      if (c.status != 200) continue;
      for (const auto& rec : p.records) sent.push_back(rec["id"]);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(r.sent.day_closes, static_cast<int64_t>(c.sent.size()));
  }
}

TEST_F(ReplayTest, WhatTheStartSends) {
  testsupport::TempDir dir("replay-start");
  std::string db_path = dir.path() + "/corvane-pos.db";
  Sales(3);
  std::vector<std::string> pins;
  fakeMain main;
  auto peer_for = [&](std::string pin) {
    pins.push_back(pin);
    return main.peer();
  };
  stagedJoinReplay none = ReplayStagedJoinAtStart(ctx_, DB(), db_path, peer_for);
  EXPECT_FALSE(none.staged);
  EXPECT_TRUE(main.posts.empty()) << "nothing staged: nothing sent";

  ASSERT_TRUE(StageRestoreFromReader(db_path, [](std::span<char>) -> Result<size_t> { return size_t{0}; }));
  EXPECT_FALSE(ReplayStagedJoinAtStart(ctx_, DB(), db_path, peer_for).staged) << "a restore without an identity";
  ASSERT_TRUE(StageReplicaIdentity(db_path, {.PrimaryURL = "http://192.168.1.10:8080/",
                                             .TillID = "t2",
                                             .Bearer = "b2",
                                             .RegisterID = "reg-2",
                                             .PrimaryCertPin = std::string(64, 'a')}));
  stagedJoinReplay sent = ReplayStagedJoinAtStart(ctx_, DB(), db_path, peer_for);
  EXPECT_TRUE(sent.staged);
  EXPECT_FALSE(sent.err);
  EXPECT_EQ(sent.unsent, 3);
  EXPECT_EQ(sent.sent.sales, 3);
  EXPECT_EQ(pins, std::vector<std::string>{std::string(64, 'a')}) << "pinned to the staged pin";
  EXPECT_EQ(main.posts.front().auth, "Bearer b2");

  main.answer = [](const fakeMain::Post&) { return netaccess::Response{.status = 503}; };
  stagedJoinReplay failed = ReplayStagedJoinAtStart(ctx_, DB(), db_path, peer_for);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.unsent, 3);

  ASSERT_TRUE(StageReplicaIdentity(db_path, {.PrimaryURL = "ftp://x", .Bearer = "b2", .PrimaryCertPin = "p"}));
  auto bad = ReplayStagedJoinAtStart(ctx_, DB(), db_path, peer_for);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message(), "pinned main till has no LAN address: ftp://x");
}

}  // namespace
}  // namespace cv::fleet
