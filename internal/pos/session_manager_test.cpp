/*
 * Checks the session baskets' binding, eviction, expiry, hand-offs and fan-outs through the
 * manager's public operations. The fixture pins the clock and tests move it by hand, so busy
 * windows and sweep cutoffs are hit to the second. Handlers that record or throw stand in for the
 * receiver of abandoned legs. The concurrent tests at the end use a manager of their own and no
 * pinned clock, and judge only totals that hold in whatever order the threads run.
 */
#include "internal/pos/session_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/pos/pos_testing.h"
#include "internal/pos/fake_abandoned_tender_test.h"
#include "tests/support/times.h"

namespace cv::pos {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testsupport::At;

// The windows differ so that a result tells which one applied: a session seen 2 min ago holds its
// table with an order and not without one.
constexpr auto kBusyWithLines = minutes(10);
constexpr auto kBusyEmpty = seconds(90);

// Only the request id varies, so comparing with Leg("r-idle") checks every field of the leg handed
// off.
CapturedLeg Leg(std::string request_id) {
  return CapturedLeg{.MethodID = "card", .Currency = "EUR", .RequestID = std::move(request_id),
                     .Amount = Money::FromMinor(500)};
}

// Having a line is what gives a basket the longer busy window and bars it from eviction.
void AddTea(Service& svc) { svc.AddLineWithModifiers({}, 1, postest::Item("tea", "Tea", 250)); }

// What the abandoned-tender handler was given, in order.
struct HandOffs {
  // Phones in the concurrent test hand legs off from their own threads.
  std::mutex mu;
  std::vector<std::pair<std::string, PendingTender>> calls;
  // The handler captures this, so a HandOffs must outlive every call a basket may make to it.
  std::shared_ptr<const AbandonedTenderHandler> Handler() {
    return testing::AbandonedTenderOf([this](const std::string& reason, const PendingTender& legs) {
      std::lock_guard lk(mu);
      calls.emplace_back(reason, legs);
      return AbandonResult{.Reversed = static_cast<int>(legs.Captured.size())};
    });
  }
};

// Member order matters: the clock is pinned before anything reads it, and built_ exists before m_,
// whose factory counts into it.
class Sessions : public ::testing::Test {
 protected:
  // A phone with no session yet opens the table's link.
  BindOutcome NewPhone(std::string_view table) {
    return m_.BindTable(table, std::string("Table ") + std::string(table), "", nullptr, kBusyWithLines, kBusyEmpty,
                        clock::Now());
  }
  // Sends back the token and basket of an earlier outcome. Both are also sent when that session
  // has ended, which gives the case of a current basket with a dead token.
  BindOutcome Again(const BindOutcome& phone, std::string_view table) {
    return m_.BindTable(table, "Table", phone.Token, phone.Basket, kBusyWithLines, kBusyEmpty, clock::Now());
  }

  clock::ScopedPin pin_{At("2026-06-01T12:00:00Z")};
  std::atomic<int> built_{0};
  SessionBasketManager m_{[this] {
    ++built_;
    return std::shared_ptr<Service>(NewServiceWithResolver(Config{}, nullptr));
  }};
};

TEST_F(Sessions, ATableIsBusyWhileAnotherSessionWasSeenWithinItsWindow) {
  struct Case {
    std::string name;
    bool other_has_lines;
    std::chrono::seconds since_seen;
    BindResult want;
  } cases[] = {
      {"an empty basket seen 60 s ago", false, seconds(60), BindResult::kTableBusy},
      {"an empty basket seen exactly 90 s ago", false, seconds(90), BindResult::kTableBusy},
      {"an empty basket seen 91 s ago", false, seconds(91), BindResult::kBound},
      {"an order seen 9 min ago", true, minutes(9), BindResult::kTableBusy},
      {"an order seen exactly 10 min ago", true, minutes(10), BindResult::kTableBusy},
      {"an order seen 10 min 1 s ago", true, minutes(10) + seconds(1), BindResult::kBound},
  };
  // The clock runs on from row to row, which does no harm because each row measures from its own
  // first bind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each row, so that sessions of earlier rows cannot hold t1.
    SessionBasketManager m([] { return std::shared_ptr<Service>(NewServiceWithResolver(Config{}, nullptr)); });
    auto first = m.BindTable("t1", "Table 1", "", nullptr, kBusyWithLines, kBusyEmpty, clock::Now());
    ASSERT_EQ(first.Result, BindResult::kBound);
    // Goes straight to the basket, so the session's last sight stays at the bind and since_seen is
    // its exact age.
    if (c.other_has_lines) AddTea(*first.Basket);
    pin_.Advance(c.since_seen);
    auto second = m.BindTable("t1", "Table 1", "", nullptr, kBusyWithLines, kBusyEmpty, clock::Now());
    EXPECT_EQ(second.Result, c.want);
    if (c.want == BindResult::kTableBusy) {
      EXPECT_TRUE(second.Token.empty());
      EXPECT_EQ(second.Basket, nullptr);
      EXPECT_EQ(m.Len(), 1u) << "nothing changes";
    } else {
      EXPECT_EQ(m.Len(), 2u) << "the stale session stays until it is swept";
      EXPECT_NE(second.Token, first.Token);
      EXPECT_EQ(second.Basket->TableID(), "t1");
      // Taking over a stale table does not unbind the earlier basket.
      EXPECT_EQ(first.Basket->TableID(), "t1");
    }
  }
}

TEST_F(Sessions, APhoneRebindsItsOwnSessionAndFreesTheTableItLeft) {
  auto none = NewPhone("");
  EXPECT_EQ(none.Result, BindResult::kBound);
  EXPECT_TRUE(none.Token.empty());
  EXPECT_EQ(none.Basket, nullptr);
  EXPECT_EQ(m_.Len(), 0u);

  auto a = NewPhone("t1");
  ASSERT_EQ(a.Result, BindResult::kBound);
  AddTea(*a.Basket);
  auto again = Again(a, "t1");
  // The clock has not moved, so any other session would find t1 busy here.
  EXPECT_EQ(again.Result, BindResult::kBound) << "its own session never holds the table against it";
  EXPECT_EQ(again.Token, a.Token);
  EXPECT_EQ(again.Basket, a.Basket);
  EXPECT_EQ(m_.Len(), 1u);

  auto moved = Again(a, "t2");
  EXPECT_EQ(moved.Token, a.Token);
  EXPECT_EQ(a.Basket->TableID(), "t2");
  // Still no time has passed: had the record kept t1, this phone would be refused.
  EXPECT_EQ(NewPhone("t1").Result, BindResult::kBound) << "the session left t1";
  EXPECT_EQ(NewPhone("t2").Result, BindResult::kTableBusy);

  // A basket whose lines are all takeaway keeps no table, so its session
  // holds none.
  a.Basket->SetOrderType("takeaway");
  // SetOrderType changes the basket alone. The record learns that the table is gone only at this
  // bind, which reads TableID back.
  Again(a, "t2");
  EXPECT_EQ(a.Basket->TableID(), "");
  EXPECT_EQ(NewPhone("t2").Result, BindResult::kBound);

  // A token that is no longer live gets a new session and basket.
  m_.Remove(a.Token);
  // The removed basket lives on through a.Basket, so BindTable gets a current basket with a dead
  // token and must build another.
  auto stale = Again(a, "t3");
  EXPECT_EQ(stale.Result, BindResult::kBound);
  EXPECT_NE(stale.Token, a.Token);
  EXPECT_NE(stale.Basket, a.Basket);
}

TEST_F(Sessions, AFullManagerEvictsTheOldestEmptySessionOrRefuses) {
  std::vector<BindOutcome> phones;
  for (size_t i = 0; i < SessionBasketManager::kMaxSessions; ++i) {
    phones.push_back(NewPhone("t" + std::to_string(i)));
    ASSERT_EQ(phones.back().Result, BindResult::kBound);
    // Gives every session a last sight of its own, so the oldest is never a tie.
    pin_.Advance(seconds(1));
  }
  // The two oldest are not empty: one has a line, one a leg left pending.
  AddTea(*phones[0].Basket);
  // This basket has no lines, so only its pending tender can save it from eviction.
  phones[1].Basket->LockTender({.Signature = "sig"}, {Leg("r1")}, {});
  ASSERT_TRUE(m_.Get(phones[2].Token) != nullptr);  // seen again: now the youngest

  // Sessions 0 and 1 are passed over and 2 was just seen, which leaves 3 as the oldest candidate.
  auto next = NewPhone("extra-1");
  ASSERT_EQ(next.Result, BindResult::kBound);
  EXPECT_EQ(m_.Len(), SessionBasketManager::kMaxSessions);
  EXPECT_EQ(m_.Get(phones[3].Token), nullptr) << "the oldest empty session made room";
  // Session 4 would be the next to go, so finding it shows that only one was evicted.
  for (size_t i : {0, 1, 2, 4}) EXPECT_NE(m_.Get(phones[i].Token), nullptr) << i;

  // Fills every remaining empty basket, so no candidate for eviction is left. The evicted session
  // answers null and is skipped.
  for (const auto& p : phones) {
    if (auto svc = m_.Get(p.Token); svc && svc->Lines().empty()) AddTea(*svc);
  }
  AddTea(*next.Basket);
  const int built = built_;
  auto refused = NewPhone("extra-2");
  EXPECT_EQ(refused.Result, BindResult::kNoRoom);
  EXPECT_TRUE(refused.Token.empty());
  EXPECT_EQ(m_.Len(), SessionBasketManager::kMaxSessions);
  EXPECT_EQ(built_, built + 1) << "the basket built for the refused phone is dropped";
}

TEST_F(Sessions, DroppedSessionsHandTheirPendingLegsOff) {
  HandOffs before, after;
  m_.SetAbandonedTenderHandler(before.Handler());
  auto idle = NewPhone("t1");
  AddTea(*idle.Basket);
  idle.Basket->LockTender({.Signature = "sig"}, {Leg("r-idle")}, {});
  // This second decides the sweep below: its cutoff is 12:00:01, idle was seen at 12:00:00 and
  // goes, edge was seen at the cutoff and stays.
  pin_.Advance(seconds(1));
  auto edge = NewPhone("t2");
  auto ending = NewPhone("t3");
  ending.Basket->LockTender({.Signature = "sig"}, {Leg("r-end")}, {});
  m_.SetAbandonedTenderHandler(after.Handler());  // reaches baskets already made

  pin_.Advance(hours(2));  // idle: 2 h 1 s; edge and ending: exactly 2 h
  EXPECT_EQ(m_.Sweep(hours(2), clock::Now()), 1);
  EXPECT_EQ(m_.Get(idle.Token), nullptr);
  EXPECT_NE(m_.Get(edge.Token), nullptr);
  ASSERT_EQ(after.calls.size(), 1u);
  EXPECT_EQ(after.calls[0].first, kAbandonSessionExpired);
  EXPECT_EQ(after.calls[0].second.Captured, std::vector<CapturedLeg>{Leg("r-idle")});

  m_.Remove("no-such-token");
  m_.Remove(edge.Token);  // nothing pending: nothing to hand off
  EXPECT_EQ(after.calls.size(), 1u);
  m_.Remove(ending.Token);
  ASSERT_EQ(after.calls.size(), 2u);
  EXPECT_EQ(after.calls[1].first, kAbandonSessionEnded);
  EXPECT_EQ(after.calls[1].second.Captured, std::vector<CapturedLeg>{Leg("r-end")});
  // The first handler was replaced before any session was dropped, so it must have received
  // nothing.
  EXPECT_TRUE(before.calls.empty());
  EXPECT_EQ(m_.Len(), 0u);

  // A basket built from now on has the handler too, detached or not.
  auto detached = m_.build();
  ASSERT_NE(detached, nullptr);
  // No session holds this basket, so neither Remove nor Sweep would reach it; its legs are handed
  // off by a direct call.
  detached->LockTender({.Signature = "sig"}, {Leg("r-detached")}, {});
  detached->AbandonTender("gone");
  EXPECT_EQ(after.calls.size(), 3u);
  EXPECT_TRUE(m_.HasFactory());
  // A null factory yields a null basket instead of a call to an empty function.
  EXPECT_EQ(SessionBasketManager(nullptr).build(), nullptr);
}

// Every hand-off throws, yet all three are tried and all three sessions are gone, since Sweep
// erases them before it hands anything off.
TEST_F(Sessions, AFailingHandOffNeitherStopsTheSweepNorEscapes) {
  int calls = 0;
  m_.SetAbandonedTenderHandler(
      testing::AbandonedTenderOf([&](const std::string&, const PendingTender&) -> AbandonResult {
        ++calls;
        throw std::runtime_error("plug-in gone");
      }));
  for (std::string table : {"t1", "t2", "t3"}) {
    NewPhone(table).Basket->LockTender({.Signature = "sig"}, {Leg("r-" + table)}, {});
  }
  pin_.Advance(hours(3));
  EXPECT_EQ(m_.Sweep(hours(2), clock::Now()), 3);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(m_.Len(), 0u);
}

TEST_F(Sessions, ASightKeepsASessionFromTheSweep) {
  EXPECT_EQ(m_.Get(""), nullptr);
  auto a = NewPhone("t1");
  // One minute short of the limit, so the Get that follows renews a session still alive.
  pin_.Advance(hours(1) + minutes(59));
  EXPECT_EQ(m_.Get(a.Token), a.Basket);
  pin_.Advance(minutes(2));
  // The bind is 2 h 1 min old but the last sight only 2 min, so the sweep must go by the sight.
  EXPECT_EQ(m_.Sweep(hours(2), clock::Now()), 0);
  EXPECT_EQ(m_.Get(a.Token), a.Basket);
}

TEST_F(Sessions, TokensAre32LowerCaseHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // A table for each phone, since a second phone at the same table would be refused and get no
    // token.
    auto p = NewPhone("t" + std::to_string(i));
    ASSERT_EQ(p.Token.size(), 32u);
    EXPECT_EQ(p.Token.find_first_not_of("0123456789abcdef"), std::string::npos) << p.Token;
    seen.insert(p.Token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(Sessions, ChangesReachEverySessionBasket) {
  auto a = NewPhone("t1");
  auto b = NewPhone("t2");
  EXPECT_FALSE(m_.HasItems());
  b.Basket->AddLineWithModifiers({}, 1, postest::Item("tea", "Tea", 250));
  EXPECT_TRUE(m_.HasItems());

  Config cfg{.TaxInclusive = true, .TaxRateBasisPoints = 2000, .ServiceChargeRateBasisPoints = 1000};
  m_.SetConfig(cfg);
  EXPECT_EQ(a.Basket->Config(), cfg);
  EXPECT_EQ(b.Basket->Config(), cfg);
  // The tea was added before this call, so the picture has to reach lines already in a basket.
  m_.SetItemImage("item-tea", "/assets/items/tea.png");
  ASSERT_EQ(b.Basket->Lines().size(), 1u);
  EXPECT_EQ(b.Basket->Lines()[0].ImageURL, "/assets/items/tea.png");
}

// --- Many customers at once -------------------------------------------------

TEST(SessionsConcurrently, OfManyPhonesAtOneTableExactlyOneGetsIt) {
  SessionBasketManager m([] { return std::shared_ptr<Service>(NewServiceWithResolver(Config{}, nullptr)); });
  constexpr int kPhones = 16;
  std::atomic<int> bound{0}, busy{0};
  std::vector<std::thread> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.emplace_back([&] {
      // Every refusal is counted as busy; with 16 phones and room for 500 sessions, none can come
      // from a full manager.
      auto r = m.BindTable("t1", "Table 1", "", nullptr, kBusyWithLines, kBusyEmpty, clock::Now());
      (r.Result == BindResult::kBound ? bound : busy)++;
    });
  }
  for (auto& t : phones) t.join();
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(busy, kPhones - 1);
  EXPECT_EQ(m.Len(), 1u);
}

TEST(SessionsConcurrently, SessionsComeAndGoBesideSweepsAndFanOuts) {
  // Declared before m, so it is destroyed after the manager whose baskets hold its handler.
  HandOffs handed;
  SessionBasketManager m([] { return std::shared_ptr<Service>(NewServiceWithResolver(Config{}, nullptr)); });
  m.SetAbandonedTenderHandler(handed.Handler());
  constexpr int kPhones = 8;
  constexpr int kRounds = 25;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPhones; ++p) {
    threads.emplace_back([&, p] {
      for (int round = 0; round < kRounds; ++round) {
        // Phones never share a table, so no bind may be refused, whatever the other threads do.
        const std::string table = "t" + std::to_string(p);
        auto s = m.BindTable(table, table, "", nullptr, kBusyWithLines, kBusyEmpty, clock::Now());
        // A fatal assertion in a thread leaves only this lambda: the phone stops its rounds and
        // the others go on.
        ASSERT_EQ(s.Result, BindResult::kBound);
        AddTea(*s.Basket);
        // Get supplies the basket and the token is live, so this takes the re-binding path while
        // fan-outs run.
        auto again = m.BindTable(table, table, s.Token, m.Get(s.Token), kBusyWithLines, kBusyEmpty, clock::Now());
        ASSERT_EQ(again.Token, s.Token);
        // The token serves as request id, which makes each leg unique and a lost or doubled
        // hand-off visible in the counts below.
        s.Basket->LockTender({.Signature = "sig"}, {Leg(s.Token)}, {});
        m.Remove(s.Token);
      }
    });
  }
  // The page layer's configuration changes, the catalogue's picture changes
  // and the sweep task, all beside the customers.
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      // Keeps the rate between 0 and 2999 basis points, below 30 %, however long the loop runs.
      m.SetConfig(Config{.TaxRateBasisPoints = i % 3000});
      m.SetItemImage("item-tea", "/p" + std::to_string(i));
      // Reads racing the writes are the test; their answers are not.
      (void)m.HasItems();
      (void)m.Sweep(hours(2), clock::Now());
    }
  });
  // Joins the phones only. The last thread loops until done is set, so joining it before that
  // would never return.
  for (int p = 0; p < kPhones; ++p) threads[p].join();
  done = true;
  threads.back().join();
  EXPECT_EQ(m.Len(), 0u);
  std::lock_guard lk(handed.mu);
  ASSERT_EQ(handed.calls.size(), static_cast<size_t>(kPhones * kRounds)) << "every ended session handed its leg off";
  std::set<std::string> legs;
  for (const auto& [reason, pending] : handed.calls) {
    // A sweep would have given the other reason, so this also shows that none dropped a session
    // just seen.
    EXPECT_EQ(reason, kAbandonSessionEnded);
    ASSERT_EQ(pending.Captured.size(), 1u);
    legs.insert(pending.Captured[0].RequestID);
  }
  // 8 phones with 25 rounds make 200 legs, and 200 distinct ids among 200 calls mean each was
  // handed off once.
  EXPECT_EQ(legs.size(), static_cast<size_t>(kPhones * kRounds));
}

}  // namespace
}  // namespace cv::pos
