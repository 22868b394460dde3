/*
 * Runs HeldSalesRepo against a test database with the clock pinned, so that stored times and the
 * 24-hour window can be checked to the second. The tests write through the repository, or with
 * plain SQL where a row must start in a given state, and read back through Get or SQL. Several of
 * them run a table of steps over the same rows, so a later entry depends on what the earlier ones
 * left.
 */
#include "internal/heldsales/held_sales_repo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "tests/support/times.h"

namespace cv::heldsales {
namespace {

using testsupport::At;

// Leaves TableID, CreatedAt and UpdatedAt empty, so the repository fills in the times from the
// pinned clock and stores no table.
HeldSale Sale(std::string id, std::string label = "Table 4", std::string payload = R"({"lines":null,"total":0})") {
  return HeldSale{.ID = std::move(id), .Label = std::move(label), .TotalMinor = 450, .LineCount = 2,
                  .Payload = std::move(payload)};
}

class HeldSales : public dbtest::StoreTest {
 protected:
  // Reports a missing sale without ending the test, and returns an empty one when Get itself
  // failed, so that a failed result is not dereferenced.
  HeldSale Must(std::string_view id) {
    auto g = repo_.Get(ctx_, DB(), id);
    EXPECT_TRUE(g && g->Found) << id;
    return g ? g->Sale : HeldSale{};
  }

  // Each test starts at this instant; time moves only through Advance.
  clock::ScopedPin pin_{At("2026-06-01T09:00:00Z")};
  HeldSalesRepo repo_;
};

TEST_F(HeldSales, RepeatedParksKeepTheFirstParkAndTheMainTillMark) {
  HeldSale first = Sale("hold-1");
  first.CreatedAt = "2026-06-01T10:30:00+02:00";  // another till's offset
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), first));

  struct Step {
    std::string name;
    enum { kUpsert, kLocalOnly } op;
    std::string created_at;
    bool synced;
    std::string want_label;
    bool want_synced;
  } steps[] = {
      {"a synced re-park marks it", Step::kUpsert, "", true, "A", true},
      {"a re-park that does not know keeps the mark", Step::kUpsert, "2026-05-01 00:00:00", false, "B", true},
      {"a local-only copy drops the mark", Step::kLocalOnly, "", true, "C", false},
  };
  // The steps rewrite one row at 09:05, 09:10 and 09:15. The second brings an earlier CreatedAt,
  // which has to be ignored because the row already exists.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    pin_.Advance(std::chrono::minutes(5));
    HeldSale h = Sale("hold-1", s.want_label);
    h.CreatedAt = s.created_at;
    h.PrimarySynced = s.synced;
    ASSERT_TRUE(s.op == Step::kUpsert ? repo_.Upsert(ctx_, DB(), h) : repo_.UpsertLocalOnly(ctx_, DB(), h));
    HeldSale got = Must("hold-1");
    EXPECT_EQ(got.CreatedAt, "2026-06-01 08:30:00") << "first park, in UTC";
    EXPECT_EQ(got.UpdatedAt, heldSaleTimeText(clock::Now()));
    EXPECT_EQ(got.Label, s.want_label);
    EXPECT_EQ(got.PrimarySynced, s.want_synced);
  }
}

TEST_F(HeldSales, UpsertIfNewerLetsTheLastWriterWin) {
  HeldSale stored = Sale("hold-1", "stored");
  // UpsertIfNewer keeps this time, whereas Upsert would replace it with the pinned 09:00:00.
  stored.UpdatedAt = "2026-06-01 08:00:00";
  ASSERT_TRUE(repo_.UpsertIfNewer(ctx_, DB(), stored).value_or(false)) << "a new id is inserted";

  struct Case {
    std::string name, updated_at;
    bool want_applied;
    std::string want_updated;
  } cases[] = {
      {"older", "2026-06-01 07:59:59", false, "2026-06-01 08:00:00"},
      {"older in another form", "2026-06-01T09:59:59+02:00", false, "2026-06-01 08:00:00"},
      {"equal applies", "2026-06-01 08:00:00", true, "2026-06-01 08:00:00"},
      {"newer by offset, though smaller as text", "2026-06-01T06:30:00-02:00", true, "2026-06-01 08:30:00"},
      {"empty is now", "", true, "2026-06-01 09:00:00"},
  };
  // The stored time moves along with the cases: 08:00:00 until the offset case brings 06:30 at
  // -02:00, which is 08:30:00 UTC, and then 09:00:00 from the clock. Reordering the cases would
  // change what they compare against.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSale h = Sale("hold-1", c.name);
    h.UpdatedAt = c.updated_at;
    auto applied = repo_.UpsertIfNewer(ctx_, DB(), h);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, c.want_applied);
    HeldSale got = Must("hold-1");
    EXPECT_EQ(got.UpdatedAt, c.want_updated);
    // The label carries the case name, so it matches only if this very write got through.
    EXPECT_EQ(got.Label == c.name, c.want_applied);
  }
}

TEST_F(HeldSales, BadInputIsRefusedAndWritesNothing) {
  HeldSale bad_time = Sale("hold-1");
  // Neither the store's form nor RFC 3339, so it fails before any SQL runs.
  bad_time.CreatedAt = "01/06/2026 10:00";
  auto st = repo_.Upsert(ctx_, DB(), bad_time);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(upsert held sale hold-1: invalid time "01/06/2026 10:00")");

  HeldSale no_table = Sale("hold-2");
  no_table.TableID = "no-such-table";
  st = repo_.UpsertLocalOnly(ctx_, DB(), no_table);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert held sale hold-2 local-only: ")) << st.error();
  EXPECT_EQ(Count("SELECT count(*) FROM held_sales"), 0);

  Exec("INSERT INTO tables (id, label, created_at, updated_at) VALUES ('t1', 'T1', '', '')");
  no_table.TableID = "t1";
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), no_table));
  EXPECT_EQ(Must("hold-2").TableID, "t1");
  EXPECT_EQ(Text("SELECT table_id FROM held_sales WHERE id = 'hold-1'"), "(no row)");
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), Sale("hold-3")));
  EXPECT_EQ(Text("SELECT table_id FROM held_sales WHERE id = 'hold-3'"), "(null)") << "no table is NULL";
}

TEST_F(HeldSales, ListIsOldestFirstAndGetTellsMissing) {
  for (std::string id : {"hold-b", "hold-a", "hold-c"}) {
    ASSERT_TRUE(repo_.Upsert(ctx_, DB(), Sale(id)));
    // hold-b and hold-a share the second 09:00:00 and hold-c follows one second later, so the
    // expected a, b, c shows both the tie broken by id and the order by time.
    if (id != "hold-b") pin_.Advance(std::chrono::seconds(1));
  }
  auto all = repo_.List(ctx_, DB());
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& h : *all) ids.push_back(h.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"hold-a", "hold-b", "hold-c"}));

  auto g = repo_.Get(ctx_, DB(), "hold-x");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->Found);
  EXPECT_EQ(g->Sale, HeldSale{});
  EXPECT_TRUE(repo_.Delete(ctx_, DB(), "hold-x")) << "a missing row is no error";
}

TEST_F(HeldSales, SwapPayloadOnlyOverTheExpectedPayload) {
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), Sale("hold-1", "L", "old")));
  pin_.Advance(std::chrono::minutes(1));
  // On an error value_or gives the unwanted answer, so a failed call cannot pass for a refused
  // swap.
  EXPECT_FALSE(repo_.SwapPayload(ctx_, DB(), "hold-1", "older", "new").value_or(true));
  EXPECT_EQ(Must("hold-1").Payload, "old");
  EXPECT_EQ(Must("hold-1").UpdatedAt, "2026-06-01 09:00:00");
  EXPECT_TRUE(repo_.SwapPayload(ctx_, DB(), "hold-1", "old", "new").value_or(false));
  EXPECT_EQ(Must("hold-1").Payload, "new");
  EXPECT_EQ(Must("hold-1").UpdatedAt, "2026-06-01 09:01:00");
  ASSERT_TRUE(repo_.Delete(ctx_, DB(), "hold-1"));
  EXPECT_FALSE(repo_.SwapPayload(ctx_, DB(), "hold-1", "new", "newer").value_or(true));
  EXPECT_EQ(Count("SELECT count(*) FROM held_sales"), 0);
}

TEST_F(HeldSales, ClaimsAndTombstonesOverADay) {
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), Sale("hold-1")));
  struct Step {
    std::string name;
    std::chrono::seconds after;
    std::string till;
    bool claimed, known;
  } steps[] = {
      {"the first claim takes the row", std::chrono::seconds(0), "", true, true},
      {"the same till again: not known, so it may park under the id", std::chrono::seconds(1), "", false, false},
      {"another till within the day is told it is resolved", std::chrono::hours(23), "till-2", false, true},
      {"after the day nobody knows it", std::chrono::hours(1) + std::chrono::seconds(1), "till-2", false, false},
  };
  // The first step leaves a tombstone at 09:00:00 for the till "". The next claims come 1 second,
  // 23 hours 1 second and 24 hours 2 seconds after it; the last is past the window, so it prunes
  // the tombstone before looking. None of the later steps writes a new one.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    pin_.Advance(s.after);
    auto c = repo_.ClaimAndTombstone(ctx_, DB(), "hold-1", s.till);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Claimed, s.claimed);
    EXPECT_EQ(c->Known, s.known);
    EXPECT_EQ(c->Sale.ID, s.claimed ? "hold-1" : "");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM held_sales_tombstones"), 0) << "the stale tombstone was pruned";
}

TEST_F(HeldSales, AnotherTillClaimingAgainGetsTheOrderBackWithinTheDay) {
  heldsales::HeldSale parked = Sale("hold-7");
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), parked));
  // A named till, unlike the "" of the test above, makes the claim keep a copy of the order in its
  // tombstone.
  auto first = repo_.ClaimAndTombstone(ctx_, DB(), "hold-7", "till-2");
  ASSERT_TRUE(first && first->Claimed);
  struct Step {
    std::string name;
    std::chrono::seconds after;
    std::string till;
    bool claimed, known;
  } steps[] = {
      {"its answer got lost: the same till claims again", std::chrono::seconds(5), "till-2", true, true},
      {"a third till is told it is resolved", std::chrono::seconds(1), "till-3", false, true},
      {"the main till's own screen does not take it twice", std::chrono::seconds(1), "", false, true},
      {"after the day it is gone", std::chrono::hours(24), "till-2", false, false},
  };
  // The claims come 5, 6 and 7 seconds after the first, and then 24 hours and 7 seconds after it.
  // A claim answered from the tombstone does not renew its time, so the window runs from the first
  // one.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    pin_.Advance(s.after);
    auto c = repo_.ClaimAndTombstone(ctx_, DB(), "hold-7", s.till);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Claimed, s.claimed);
    EXPECT_EQ(c->Known, s.known);
    if (s.claimed) {
      EXPECT_EQ(c->Sale.Payload, first->Sale.Payload);
      EXPECT_EQ(c->Sale.CreatedAt, first->Sale.CreatedAt);
      EXPECT_EQ(c->Sale.TotalMinor, first->Sale.TotalMinor);
    }
  }
}

TEST_F(HeldSales, ADeleteLeavesATombstoneForADayEvenWithoutARow) {
  ASSERT_TRUE(repo_.DeleteAndTombstone(ctx_, DB(), "hold-gone", "till-3"));
  EXPECT_EQ(Text("SELECT deleted_at || ' ' || till FROM held_sales_tombstones"), "2026-06-01 09:00:00 till-3");
  struct Case {
    std::chrono::seconds after;
    bool want;
  } cases[] = {{std::chrono::hours(24), true}, {std::chrono::seconds(1), false}};
  // Exactly 24 hours is still inside the window; the second case adds one second to that and is
  // outside.
  for (const auto& c : cases) {
    pin_.Advance(c.after);
    EXPECT_EQ(repo_.HasTombstone(ctx_, DB(), "hold-gone").value_or(!c.want), c.want) << heldSaleTimeText(clock::Now());
  }
  EXPECT_EQ(Count("SELECT count(*) FROM held_sales_tombstones"), 1) << "reading prunes nothing";
}

TEST_F(HeldSales, TwoTillsClaimingOneHeldSaleNeverBothGetIt) {
  for (int round = 0; round < 20; ++round) {
    // A fresh id in each round, so no tombstone of an earlier round can answer a claim.
    std::string id = fmt::format("hold-{}", round);
    ASSERT_TRUE(repo_.Upsert(ctx_, DB(), Sale(id)));
    // Atomic because both threads add to them; they are read only after both joins.
    std::atomic<int> claimed{0}, known{0}, failed{0};
    auto claim = [&](std::string till) {
      auto c = repo_.ClaimAndTombstone(ctx_, DB(), id, till);
      // Counted here and asserted on the main thread, since an ASSERT would only return from the
      // lambda.
      if (!c) return void(++failed);
      claimed += c->Claimed;
      known += c->Known;
    };
    std::thread a(claim, "till-a"), b(claim, "till-b");
    a.join();
    b.join();
    ASSERT_EQ(failed.load(), 0);
    EXPECT_EQ(claimed.load(), 1) << id;
    EXPECT_EQ(known.load(), 2) << "the loser hears another till took it";
  }
}

TEST_F(HeldSales, ReconcileWithTheMainTillsList) {
  // Writes the row by plain SQL, since Upsert would set updated_at to the pinned time. The doubled
  // braces are fmt's escape for a literal {}.
  auto seed = [&](std::string id, std::string updated_at, bool synced) {
    Exec(fmt::format("INSERT INTO held_sales (id, payload, updated_at, primary_synced) VALUES ('{}', '{{}}', '{}', {})",
                     id, updated_at, synced ? 1 : 0));
  };
  // Cut to 09:00:00 in the store's form, so the row same-second, written at 09:00:00, is not
  // before it and stays unmarked.
  Time cutoff = At("2026-06-01T09:00:00.700Z");
  struct Case {
    std::string name;
    std::vector<std::string> listed;
    int64_t want_dropped;
    std::string want_left;  // id:synced, by id
  } cases[] = {
      {"listed rows before the cut-off second are marked; resolved mirrors dropped",
       {"early", "same-second", "outage"},
       1,
       "early:1,outage:1,same-second:0,unsynced-gone:0"},
      {"an empty list drops every synced row and marks nothing", {}, 2, "same-second:0,unsynced-gone:0"},
  };
  seed("early", "2026-06-01 08:59:59", false);
  seed("same-second", "2026-06-01 09:00:00", false);
  seed("outage", "2026-06-01 08:00:00", true);
  seed("resolved", "2026-06-01 08:00:00", true);
  seed("unsynced-gone", "2026-06-01 08:00:00", false);
  // The second case starts from the rows the first one left: early was marked and outage already
  // was, so the empty list drops these two, while the rows still at 0 stay.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = repo_.ReconcileWithPrimary(ctx_, DB(), c.listed, cutoff);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, c.want_dropped);
    EXPECT_EQ(Text("SELECT group_concat(id || ':' || primary_synced, ',') FROM (SELECT * FROM held_sales ORDER BY id)"),
              c.want_left);
  }
}

}  // namespace
}  // namespace cv::heldsales
