#include "internal/replication/push.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/logging/logger.h"
#include "internal/pos/main_till_testing.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/sales.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/till_register.h"
#include "internal/pos/void_sale.h"
#include "internal/syncstore/sent_mark.h"

namespace cv::replication {
namespace {

using nlohmann::json;
using money::Money;
using namespace std::chrono_literals;

// The main till as a script: each post is answered by the rule given, and
// the records of every post are kept.
struct ScriptedMain {
  std::function<int(const json& records)> answer = [](const json&) { return 200; };
  // How far it says it holds the till's journal; nothing said when unset.
  std::optional<int64_t> held;
  // What the network does with a post: carries it and its answer, carries it
  // and loses the answer, or never makes the connection.
  enum class Wire { kAnswered, kAnswerLost, kNoConnection } wire = Wire::kAnswered;
  // Once, as the next post is about to reach its connection.
  std::function<void()> meanwhile;
  std::vector<json> posts;
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, std::string>> spans;  // each post's after and through
  std::vector<std::string> heads;                          // the newest outbox entry each post names ("": none)

  // As the transports do: the request's before_send as it goes out on a
  // connection, and nothing of it sent when that refuses.
  fleet::PeerDo Peer() {
    return [this](const Context&, netaccess::Request& req) -> Result<netaccess::Response> {
      if (auto m = std::exchange(meanwhile, nullptr)) m();
      if (wire == Wire::kNoConnection) {
        return Fail(Errorw("connect: connection refused", {netaccess::ErrConnectionRefused}));
      }
      if (req.before_send) {
        if (auto st = req.before_send(); !st) return Fail(st.error());
      }
      std::string body;
      char buf[4096];
      while (req.body) {
        auto n = req.body->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      json records = json::parse(body);
      posts.push_back(records);
      paths.push_back(req.url);
      EXPECT_EQ(req.headers.back().value, "Bearer b-1");
      std::pair<std::string, std::string> span;
      std::string head;
      for (const auto& h : req.headers) {
        if (h.name == "X-CV-Journal-After") span.first = h.value;
        if (h.name == "X-CV-Journal-Through") span.second = h.value;
        if (h.name == "X-CV-Journal-Head") head = h.value;
      }
      spans.push_back(span);
      heads.push_back(head);
      if (wire == Wire::kAnswerLost) return Fail(Errorw("no answer within 30s", {netaccess::ErrTimeout}));
      return netaccess::Response{.status = answer(records), .headers = {},
                                 .body = held ? json{{"data", {{"held_through", *held}}}}.dump() : "{}"};
    };
  }
  std::vector<size_t> Sizes() const {
    std::vector<size_t> out;
    for (const auto& p : posts) out.push_back(p.size());
    return out;
  }
};

class SalesPush : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetProblemsForTest();
    Run("INSERT INTO users (id, username, display_name, role, is_active) VALUES ('ann', 'ann', 'Ann', 'cashier', 1)");
    Run("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 250)");
  }
  void Run(std::string_view sql) {
    auto r = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  std::string Setting(std::string_view key) { return fleet::settingTrim(ctx_, fx_->db(), key); }
  // Own sales, one a second from created.
  void Sell(int n, Time created) {
    auto loc = pos::ResolveStockLocationID(ctx_, fx_->db(), "");
    ASSERT_TRUE(loc);
    for (int i = 0; i < n; ++i) {
      pos::SaleInput in;
      in.ActorID = in.CashierID = "ann";
      in.CreatedAt = FormatRFC3339UTC(created + std::chrono::seconds(i));
      in.AllowNegativeInventory = true;
      pos::SaleLineInput l;
      l.ItemID = "item-1";
      l.Name = "Tea";
      l.Qty = 1;
      l.UnitPrice = Money::FromMinor(250);
      l.LocationID = *loc;
      in.Lines.push_back(l);
      pos::PaymentInput cash;
      cash.MethodID = "cash";
      cash.Amount = Money::FromMinor(250);
      in.Payments.push_back(cash);
      auto id = pos::CompleteSale(ctx_, fx_->db(), in);
      ASSERT_TRUE(id) << id.error();
    }
  }
  void Push(bool check = false) {
    pushPeer peer{.peer = main_.Peer(), .base = "https://main", .bearer = "b-1",
                  .contact = [](Time t) { return FormatRFC3339UTC(t); }, .wake_soon = [this] { ++wakes_; }};
    syncPushSales(ctx_, fx_->db(), peer, state_, check);
  }
  std::string LastSale() {
    return fx_->db().QueryRow(ctx_, "SELECT id FROM sales ORDER BY rowid DESC LIMIT 1").Get<std::string>().value_or("");
  }
  std::vector<std::string> Sent() const {
    std::vector<std::string> ids;
    for (const auto& p : main_.posts) {
      for (const auto& r : p) ids.push_back(r["sale"]["id"]);
    }
    return ids;
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  ScriptedMain main_;
  pushState state_;
  int wakes_ = 0;
  const Time old_ = clock::Now() - 24h;
};

// An idle till hears of a main till put back from an older copy within ten
// minutes of its last check, whenever its ticks fall; a check that got no
// answer (the main till down for the restore) is made again at the next tick.
TEST_F(SalesPush, AnIdleTillAsksWithinTenMinutesAndAgainWhenUnanswered) {
  Sell(3, old_);
  Push();
  ASSERT_EQ(Setting("sync.push_cursor"), "3");
  int status = 200;
  main_.answer = [&](const json&) { return status; };
  struct Tick {
    const char* when;
    std::chrono::seconds at;  // from the first tick
    int status;
    bool asks;
  };
  const Time t0 = clock::Now();
  auto run = [&](const std::vector<Tick>& ticks) {
    for (const auto& t : ticks) {
      status = t.status;
      const size_t before = main_.posts.size();
      Push(takeHeldCheck(state_, t0 + t.at));
      EXPECT_EQ(main_.posts.size() - before, t.asks ? 1u : 0u) << t.when;
      if (t.asks) {
        EXPECT_TRUE(main_.posts.back().empty()) << t.when;
      }
    }
  };
  run({{"the first tick", 0s, 200, true},
       {"half a minute on", 30s, 200, false},
       {"nine minutes on", 9min, 200, false},
       {"ten minutes on, the main till down", 10min, 503, true}});
  main_.held = 1;
  run({{"the next tick", 10min + 30s, 200, true}});
  EXPECT_EQ(Setting("sync.push_cursor"), "1") << "the main till said it lost two sales";
  main_.held.reset();
  Push();
  EXPECT_EQ(main_.posts.back().size(), 2u) << "they go again";
  run({{"half a minute after that", 11min, 200, false}, {"the clock stepped back an hour", -50min, 200, true}});
}

TEST_F(SalesPush, HalvesOnTooLargeAndGrowsBack) {
  Sell(50, old_);
  // The main till takes a single sale at a time.
  main_.answer = [](const json& r) { return r.size() > 1 ? 413 : 200; };
  Push();
  EXPECT_EQ(main_.Sizes(), (std::vector<size_t>{50, 25, 13, 7, 4, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(Setting("sync.push_batch_size"), "1");
  EXPECT_FALSE(Setting("sync.push_cursor").empty());
  EXPECT_EQ(Setting("sync.last_push_at").empty(), false);

  // Every accepted sale passed the cursor: the next push starts behind them
  // and, fully accepted, doubles the size.
  main_.posts.clear();
  main_.answer = [](const json&) { return 200; };
  Push();
  EXPECT_EQ(main_.Sizes(), (std::vector<size_t>{1}));
  EXPECT_EQ(Setting("sync.push_batch_size"), "2");
  for (int want : {4, 8, 16, 32, 50, 50}) {
    Push();
    EXPECT_EQ(Setting("sync.push_batch_size"), std::to_string(want));
  }
  std::vector<std::string> ids = Sent();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 40u);  // 50 less the 10 of the first push
}

TEST_F(SalesPush, HoldsASaleTooLargeAloneUntilTaken) {
  Sell(3, old_);
  main_.answer = [](const json&) { return 413; };
  Push();
  EXPECT_EQ(main_.Sizes(), (std::vector<size_t>{3, 2, 1}));
  const std::string first = main_.posts.front()[0]["sale"]["id"];
  EXPECT_EQ(Setting("sync.push_held_sale"), first);
  EXPECT_EQ(Setting("sync.push_batch_size"), "1");
  EXPECT_TRUE(logging::HasOpenProblem(kProblemSaleTooLarge));
  EXPECT_TRUE(Setting("sync.push_cursor").empty());  // no later sale passes it

  main_.posts.clear();
  main_.answer = [](const json&) { return 200; };
  Push();
  EXPECT_EQ(main_.posts.at(0)[0]["sale"]["id"], first);
  EXPECT_EQ(Setting("sync.push_held_sale"), "");
  EXPECT_FALSE(logging::HasOpenProblem(kProblemSaleTooLarge));
}

TEST_F(SalesPush, NeitherAClockSteppedBackNorAVoidHidesASale) {
  Sell(1, clock::Now());
  Push();
  ASSERT_EQ(main_.Sizes(), (std::vector<size_t>{1}));
  const std::string first = main_.posts[0][0]["sale"]["id"];
  // The clock went back two minutes: the next sale is older than the first
  // and goes all the same, the first does not go again.
  Sell(1, clock::Now() - 2min);
  Push();
  ASSERT_EQ(main_.Sizes(), (std::vector<size_t>{1, 1}));
  EXPECT_NE(main_.posts[1][0]["sale"]["id"], first);
  Push();
  EXPECT_EQ(main_.posts.size(), 2u);

  // Voided after its push, the sale goes again in its new state.
  pos::postest::AgreeingMainTill main(fx_->db());
  ASSERT_TRUE(pos::VoidSale(ctx_, fx_->db(),
                            {.SaleID = first, .FollowsMain = true, .ActorID = "ann", .Reason = "wrong item"}, &main));
  ASSERT_EQ(main.holds, 1) << "pushed already, its void is held on the main till";
  EXPECT_EQ(fleet::countUnsentSales(ctx_, fx_->db()), 1);
  Push();
  ASSERT_EQ(main_.posts.size(), 3u);
  EXPECT_EQ(main_.posts[2][0]["sale"]["id"], first);
  EXPECT_EQ(main_.posts[2][0]["sale"]["status"], "voided");
  EXPECT_EQ(fleet::countUnsentSales(ctx_, fx_->db()), 0);
}

// A sale counts as sent from the moment a push carrying it reached a
// connection, whether or not its answer came back: a lost answer may have
// been the main till's yes. A push that never reached a connection carried
// nothing.
TEST_F(SalesPush, ASaleCountsAsSentOnceAPushCarryingItWentOut) {
  using Wire = ScriptedMain::Wire;
  const struct {
    const char* name;
    Wire wire;
    bool never_sent;
  } cases[] = {{"answered", Wire::kAnswered, false},
               {"its answer lost", Wire::kAnswerLost, false},
               {"no connection made", Wire::kNoConnection, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sell(1, old_);
    const std::string id = LastSale();
    main_.wire = c.wire;
    Push();
    EXPECT_EQ(syncstore::SaleNeverSent(ctx_, fx_->db(), id).value(), c.never_sent);
    main_.wire = Wire::kAnswered;
    Push();  // what waits goes, for the next case
    EXPECT_FALSE(syncstore::SaleNeverSent(ctx_, fx_->db(), id).value());
  }
}

// A void or refund this till makes of a sale no push carried yet, as a push
// that read the sale is about to go: the push does not carry the sale as it
// was read; it goes at once as it stands now, the void in its status and
// the refund's hold with it.
TEST_F(SalesPush, WhatTheTillDidToASaleAsItsPushWentOutGoesWithIt) {
  auto never_sent = [this](const std::string& id) {
    return [this, id](db::Querier& q) -> Status {
      auto never = syncstore::SaleNeverSent(ctx_, q, id);
      if (!never) return Fail(never.error());
      return *never ? Ok() : Fail(Error("sent"));
    };
  };
  const struct {
    const char* name;
    std::function<Status(const std::string& id)> act;
    std::function<void(const json& rec)> carried;
  } cases[] = {
      {"voided",
       [&](const std::string& id) {
         // No main till to hold it: voided only while no push carried it.
         return pos::VoidSale(ctx_, fx_->db(), {.SaleID = id, .FollowsMain = true, .ActorID = "ann", .Reason = "mistake"});
       },
       [](const json& rec) { EXPECT_EQ(rec["sale"]["status"], "voided"); }},
      {"refunded",
       [&](const std::string& id) -> Status {
         auto loc = pos::ResolveStockLocationID(ctx_, fx_->db(), "");
         if (!loc) return Fail(loc.error());
         pos::SaleInput ret{.SaleType = "return", .ActorID = "ann"};
         ret.SaleID = "ret-" + id;
         ret.OriginalSaleID = id;
         ret.Lines = {{.ItemID = "item-1", .Name = "Tea", .Qty = 1, .UnitPrice = Money::FromMinor(250),
                       .LocationID = *loc}};
         ret.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(250)}};
         auto held = pos::HoldReturn(ctx_, fx_->db(), ret, 250, "", std::nullopt, never_sent(id));
         if (!held) return Fail(held.error());
         return Ok();
       },
       [](const json& rec) {
         ASSERT_EQ(rec["refund_holds"].size(), 1u) << rec.dump();
         EXPECT_EQ(rec["refund_holds"][0]["total"], 250);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sell(1, old_);
    const std::string id = LastSale();
    main_.posts.clear();
    wakes_ = 0;
    main_.meanwhile = [&] { ASSERT_TRUE(c.act(id)); };
    Push();
    EXPECT_TRUE(main_.posts.empty()) << "the sale as it was read did not go";
    EXPECT_EQ(wakes_, 1) << "it goes again soon";
    EXPECT_TRUE(syncstore::SaleNeverSent(ctx_, fx_->db(), id).value());
    Push();
    ASSERT_EQ(main_.posts.size(), 1u);
    ASSERT_EQ(main_.posts[0].back()["sale"]["id"], id);
    c.carried(main_.posts[0].back());
    EXPECT_FALSE(syncstore::SaleNeverSent(ctx_, fx_->db(), id).value());
  }
}

TEST_F(SalesPush, RefusalsLeaveEverythingAndRepeatedOnesRaiseTheStall) {
  Sell(2, old_);
  main_.answer = [](const json&) { return 500; };
  Push();
  EXPECT_TRUE(Setting("sync.push_cursor").empty());
  EXPECT_EQ(Setting("sync.push_batch_size"), "");
  EXPECT_FALSE(logging::HasOpenProblem(kProblemPushStalled));

  main_.answer = [](const json&) { return 422; };
  for (int i = 0; i < kStallAfter; ++i) Push();
  EXPECT_TRUE(logging::HasOpenProblem(kProblemPushStalled));
  EXPECT_TRUE(Setting("sync.push_cursor").empty());

  main_.answer = [](const json&) { return 200; };
  Push();
  EXPECT_FALSE(logging::HasOpenProblem(kProblemPushStalled));
  EXPECT_FALSE(Setting("sync.push_cursor").empty());
}

// A main till whose disk is full answers 507: the sales wait here, and when
// it goes on the stall is raised as for a sale it cannot apply.
TEST_F(SalesPush, TheMainTillsFullDiskRaisesTheStallToo) {
  Sell(2, old_);
  main_.answer = [](const json&) { return 507; };
  for (int i = 0; i < kStallAfter; ++i) Push();
  EXPECT_TRUE(logging::HasOpenProblem(kProblemPushStalled));
  EXPECT_TRUE(Setting("sync.push_cursor").empty()) << "nothing counts as taken";
  main_.answer = [](const json&) { return 200; };
  Push();
  EXPECT_FALSE(logging::HasOpenProblem(kProblemPushStalled));
}

// A main till put back from an older copy of its folder lost what this till
// sent since: told so in its answer, the till sends again from what it holds.
// Each post of sales names the newest entry of the outbox, so the main till
// knows when it holds them all.
TEST_F(SalesPush, AMainTillHoldingLessThanTheCursorGetsTheRestAgain) {
  Sell(3, old_);
  Push();
  ASSERT_EQ(main_.Sizes(), (std::vector<size_t>{3}));
  EXPECT_EQ(main_.spans.back(), (std::pair<std::string, std::string>{"0", "3"}));
  EXPECT_EQ(Setting("sync.push_cursor"), "3");
  const std::vector<std::string> first = Sent();

  // Restored, it holds only the first sale.
  main_.held = 1;
  Sell(1, old_ + 1h);
  Push();
  ASSERT_EQ(main_.Sizes(), (std::vector<size_t>{3, 1}));
  EXPECT_EQ(main_.spans.back(), (std::pair<std::string, std::string>{"3", "4"}));
  EXPECT_EQ(main_.heads, (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(Setting("sync.push_cursor"), "1");
  EXPECT_EQ(wakes_, 1);

  main_.held = 4;
  Push();
  ASSERT_EQ(main_.Sizes(), (std::vector<size_t>{3, 1, 3}));
  EXPECT_EQ(main_.spans.back(), (std::pair<std::string, std::string>{"1", "4"}));
  EXPECT_EQ(main_.posts.back()[0]["sale"]["id"], first[1]);
  EXPECT_EQ(Setting("sync.push_cursor"), "4");
  Push();
  EXPECT_EQ(main_.posts.size(), 3u);

  // Idle, the till asks all the same now and then, and hears of a loss too.
  main_.held = 2;
  EXPECT_TRUE(takeHeldCheck(state_, clock::Now()));
  EXPECT_FALSE(takeHeldCheck(state_, clock::Now()));
  Push(true);
  ASSERT_EQ(main_.posts.size(), 4u);
  EXPECT_TRUE(main_.posts.back().empty());
  EXPECT_EQ(main_.spans.back(), (std::pair<std::string, std::string>{"4", "4"}));
  EXPECT_EQ(main_.heads.back(), "4") << "the idle till's question names its newest entry too";
  EXPECT_EQ(Setting("sync.push_cursor"), "2");

  // The same for no-sale openings; a main till holding more moves nothing on.
  Run("INSERT INTO no_sale_events (id, created_at, local_date, till_id, reason) VALUES "
      "('n1', '2026-03-14T10:00:00Z', '2026-03-14', '', ''), ('n2', '2026-03-14T11:00:00Z', '2026-03-14', '', '')");
  pushPeer peer{
      .peer = main_.Peer(), .base = "https://main", .bearer = "b-1", .contact = nullptr, .wake_soon = nullptr};
  main_.held = 5;
  syncPushNoSales(ctx_, fx_->db(), peer);
  EXPECT_EQ(main_.spans.back(), (std::pair<std::string, std::string>{"0", "6"}));
  EXPECT_EQ(main_.heads.back(), "") << "the wait is for sales";
  EXPECT_EQ(Setting("sync.no_sale_push_cursor"), "5");
  main_.held = 9;
  syncPushNoSales(ctx_, fx_->db(), peer);
  EXPECT_EQ(main_.posts.back().size(), 1u);
  EXPECT_EQ(Setting("sync.no_sale_push_cursor"), "6");
}

TEST_F(SalesPush, EventsGoAfterTheirCursor) {
  Run("INSERT INTO no_sale_events (id, created_at, local_date, till_id, reason) VALUES "
      "('n1', '2026-03-14T10:00:00Z', '2026-03-14', '', 'float'), ('n2', '2026-03-14T11:00:00Z', '2026-03-14', '', '')");
  pushPeer peer{.peer = main_.Peer(), .base = "https://main", .bearer = "b-1", .contact = nullptr, .wake_soon = nullptr};
  main_.answer = [](const json&) { return 503; };
  syncPushNoSales(ctx_, fx_->db(), peer);
  EXPECT_EQ(Setting("sync.no_sale_push_cursor"), "");
  main_.answer = [](const json&) { return 200; };
  syncPushNoSales(ctx_, fx_->db(), peer);
  EXPECT_EQ(Setting("sync.no_sale_push_cursor"), "2");  // the outbox number of n2
  EXPECT_EQ(main_.paths.back(), "https://main/api/sync/no-sales");
  EXPECT_EQ(main_.posts.back()[0]["reason"], "float");
  syncPushNoSales(ctx_, fx_->db(), peer);  // nothing new: no post
  EXPECT_EQ(main_.posts.size(), 2u);

  // A cursor of the older form ("created_at|id") still counts from its entry.
  Run("UPDATE settings SET value = '2026-03-14T10:00:00Z|n1' WHERE key = 'sync.no_sale_push_cursor'");
  syncPushNoSales(ctx_, fx_->db(), peer);
  ASSERT_EQ(main_.posts.size(), 3u);
  ASSERT_EQ(main_.posts.back().size(), 1u);
  EXPECT_EQ(main_.posts.back()[0]["id"], "n2");
}

// A join leaves the cursor at its time; with the clock stepped back after it,
// openings written later are stamped before it and go all the same, and so
// does the one stamped after it that was written first.
TEST_F(SalesPush, OpeningsWrittenAfterAJoinGoThoughTheClockWentBack) {
  Run("INSERT INTO no_sale_events (id, created_at, local_date, till_id, reason) VALUES "
      "('before', '2026-03-14T10:00:00Z', '2026-03-14', '', ''), ('after', '2026-03-14T10:40:00Z', '2026-03-14', '', ''), "
      "('stepped', '2026-03-14T10:10:00Z', '2026-03-14', '', '')");
  Run("INSERT INTO settings (key, value) VALUES ('sync.no_sale_push_cursor', '2026-03-14T10:30:00Z|') "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  pushPeer peer{.peer = main_.Peer(), .base = "https://main", .bearer = "b-1", .contact = nullptr, .wake_soon = nullptr};
  main_.answer = [](const json&) { return 200; };
  syncPushNoSales(ctx_, fx_->db(), peer);
  ASSERT_EQ(main_.posts.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& e : main_.posts.back()) sent.push_back(e["id"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"after", "stepped"}));
}

}  // namespace
}  // namespace cv::replication
