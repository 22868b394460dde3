/*
 * Runs repo operations against a test database with the clock held still, then compares the
 * answers and the rows left behind. Tests build tables through the fixture's helpers, and write
 * tills, held sales and unusual claims straight in SQL, as the repo has no call that makes them.
 * Time moves only when a test advances the pin, so stored times and cut-offs have exact expected
 * values. Some lists of steps or cases depend on the rows left by earlier entries, so their order
 * matters.
 */
#include "internal/tables/tables_repo.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "tests/support/times.h"

namespace cv::tables {
namespace {

using std::chrono::seconds;

using testsupport::At;

class Tables : public dbtest::StoreTest {
 protected:
  // A failed create is recorded without stopping the test, and the helper then returns an empty
  // id. Tables left at the default position all share the middle of the plan, which CreateTable
  // accepts: it does not keep tables apart.
  std::string Make(std::string label, std::string area = "Hall", int x = 500, int y = 500) {
    auto id = repo_.CreateTable(ctx_, DB(), label, area, 4, "rect", x, y);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  Table Must(std::string_view id) {
    auto t = repo_.GetTable(ctx_, DB(), id);
    EXPECT_TRUE(t && t->Found) << id;
    return t ? t->T : Table{};
  }
  // Without a time the till is stored with a NULL last_seen_at. The name is built from the id, so
  // till-b becomes "Till till-b", the text the state test expects.
  void Till(std::string id, std::optional<Time> seen) {
    Exec(fmt::format("INSERT INTO tills (id, name, last_seen_at) VALUES ('{}', 'Till {}', {})", id, id,
                     seen ? "'" + FormatRFC3339UTC(*seen) + "'" : "NULL"));
  }
  // The subquery sorts first, so several claims read in a fixed order. group_concat over no rows
  // gives NULL, hence the COALESCE. This till's own claim has an empty till id, so a single one
  // reads "" just as no claim does.
  std::string Claims() {
    return Text("SELECT COALESCE(group_concat(till_id, ','), '') FROM (SELECT * FROM table_claims ORDER BY till_id)");
  }
  // The cut-off for a live till: seen within the last 120 seconds. It follows the pinned clock, so
  // at 09:00:00 it is 08:58:00 and it moves along with each Advance.
  Time Since() { return clock::Now() - seconds(120); }

  clock::ScopedPin pin_{At("2026-06-01T09:00:00Z")};
  TablesRepo repo_;
};

// The second case covers three limits at once: x 2000 becomes 1000 - 65 = 935, y -5 becomes 65 and
// -3 seats become 0. The third sits exactly on the limits and must stay as given.
TEST_F(Tables, WritesClampToTheCanvasAndRefuseUnknownShapes) {
  struct Case {
    int x, y, seats;
    int want_x, want_y, want_seats;
  } cases[] = {
      {0, 0, 2, 65, 65, 2},
      {2000, -5, -3, 935, 65, 0},
      {65, 935, 0, 65, 935, 0},
      {500, 120, 6, 500, 120, 6},
  };
  for (const auto& c : cases) {
    auto id = repo_.CreateTable(ctx_, DB(), "T", "", c.seats, "round", c.x, c.y);
    ASSERT_TRUE(id) << id.error();
    Table t = Must(*id);
    EXPECT_EQ(std::tuple(t.PosX, t.PosY, t.SeatCount), std::tuple(c.want_x, c.want_y, c.want_seats)) << c.x << "," << c.y;
    EXPECT_TRUE(t.Enabled);
    EXPECT_EQ(t.CreatedAt, "2026-06-01T09:00:00Z");
    ASSERT_TRUE(repo_.SetTablePosition(ctx_, DB(), *id, c.x, c.y));
    EXPECT_EQ(std::tuple(Must(*id).PosX, Must(*id).PosY), std::tuple(c.want_x, c.want_y)) << "moved alike";
  }
  // The GLOB pattern matches a token with at least one character outside 0-9a-f, so NOT GLOB keeps
  // the pure lower-case hex ones. DISTINCT makes the count 4 only if no two tables share a token.
  EXPECT_EQ(Count("SELECT count(DISTINCT guest_token) FROM tables WHERE length(guest_token) = 32 AND "
                  "guest_token NOT GLOB '*[^0-9a-f]*'"),
            4);

  auto bad = repo_.CreateTable(ctx_, DB(), "T", "", 2, "square", 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(create table: invalid shape "square")");
  EXPECT_EQ(Count("SELECT count(*) FROM tables"), 4);

  std::string id = Make("Window");
  // Moving the clock sets updated_at apart from the creation time, so the check below shows that
  // the update wrote it. PosX must still be 500, since UpdateTable takes no position.
  pin_.Advance(seconds(30));
  ASSERT_TRUE(repo_.UpdateTable(ctx_, DB(), id, "Window 2", "Terrace", -1, "round"));
  Table t = Must(id);
  EXPECT_EQ(std::tuple(t.Label, t.AreaZone, t.SeatCount, t.Shape, t.PosX, t.UpdatedAt),
            std::tuple("Window 2", "Terrace", 0, "round", 500, "2026-06-01T09:00:30Z"));
  auto st = repo_.UpdateTable(ctx_, DB(), id, "W", "", 1, "oval");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(update table: invalid shape "oval")");
}

// Tables added one after another without a position each get a spot of
// their own, nearest the middle first; a retired table leaves its spot free.
TEST_F(Tables, EachNewTableFindsAFreeSpot) {
  auto next = [&] {
    auto s = repo_.NextFreeSpot(ctx_, DB());
    EXPECT_TRUE(s) << s.error();
    return s.value_or(TablesRepo::Spot{});
  };
  using S = TablesRepo::Spot;
  // Rows lie 120 apart and columns 150, so the spots above and below the middle come before those
  // beside it. On equal distance the smaller coordinate wins: 380 before 620, 350 before 650. The
  // first diagonal spot, about 192 away, follows.
  const std::vector<S> want = {{500, 500}, {500, 380}, {500, 620}, {350, 500}, {650, 500}, {350, 380}};
  std::vector<std::string> ids;
  for (const S& w : want) {
    S got = next();
    EXPECT_EQ(got, w) << ids.size();
    ids.push_back(Make(fmt::format("T{}", ids.size()), "Hall", got.X, got.Y));
  }
  // All six spots are taken by now, so only the disabled table's place can bring the answer back
  // to (500, 380).
  ASSERT_TRUE(repo_.SetTableEnabled(ctx_, DB(), ids[1], false));
  EXPECT_EQ(next(), (S{500, 380})) << "a retired table's spot is free again";
  // A table dragged near the middle keeps the middle taken.
  Exec("DELETE FROM tables");
  // The table is 60 by 30 off the middle and 60 by 90 off (500, 380), so both count as taken.
  // (500, 620) is 150 away in y and is the nearest one left.
  Make("Dragged", "Hall", 560, 470);
  EXPECT_EQ(next(), (S{500, 620}));
  // A full plan: the middle again.
  Exec("DELETE FROM tables");
  // Both axes run 65, 125, ... 905, which makes 225 tables. No point between 65 and 935 is then
  // more than 30 from a table on either axis, so no cell can be free.
  for (int x = 65; x <= 935; x += 60) {
    for (int y = 65; y <= 935; y += 60) Make("F", "Hall", x, y);
  }
  EXPECT_EQ(next(), (S{500, 500}));
}

// The three writes run while the array is being built, against an empty table list. Reading an
// unknown id differs from writing one: GetTable succeeds and reports Found as false.
TEST_F(Tables, WritesOfAnUnknownTableSayNotFound) {
  struct Case {
    std::string want;
    Status st;
  } cases[] = {
      {"update table: nope not found", repo_.UpdateTable(ctx_, DB(), "nope", "L", "", 1, "rect")},
      {"set table position: nope not found", repo_.SetTablePosition(ctx_, DB(), "nope", 1, 1)},
      {"set table enabled: nope not found", repo_.SetTableEnabled(ctx_, DB(), "nope", false)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().message(), c.want);
  }
  auto g = repo_.GetTable(ctx_, DB(), "nope");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->Found);
}

TEST_F(Tables, GuestTokensAreMintedOnceAndOnlyEnabledTablesListed) {
  EXPECT_TRUE(repo_.GuestTables(ctx_, DB(), 0).value().empty());
  // Tables from before the tokens existed.
  Exec("INSERT INTO tables (id, label, area_zone, created_at, updated_at) VALUES ('a', 'A', 'Hall', '', ''), "
       "('b', 'B', 'Hall', '', ''), ('c', 'C', 'Bar', '', ''), ('off', 'Off', 'Bar', '', '')");
  ASSERT_TRUE(repo_.SetTableEnabled(ctx_, DB(), "off", false));
  // The limit cuts the answer, not the minting: C and A come back, yet B gets its token as well.
  // The disabled table stays without one, which makes 3.
  auto two = repo_.GuestTables(ctx_, DB(), 2);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Label, "C") << "by area, then label";
  EXPECT_EQ((*two)[1].Label, "A");
  EXPECT_EQ(Count("SELECT count(*) FROM tables WHERE guest_token IS NOT NULL"), 3) << "all three enabled got one";
  std::string a_token = Text("SELECT guest_token FROM tables WHERE id = 'a'");
  ASSERT_TRUE(repo_.GuestTables(ctx_, DB(), 10));
  EXPECT_EQ(Text("SELECT guest_token FROM tables WHERE id = 'a'"), a_token) << "a token never changes";

  auto by = repo_.TableByGuestToken(ctx_, DB(), a_token);
  ASSERT_TRUE(by && by->Found);
  EXPECT_EQ(by->T.ID, "a");
  EXPECT_FALSE(repo_.TableByGuestToken(ctx_, DB(), "").value().Found);
  ASSERT_TRUE(repo_.SetTableEnabled(ctx_, DB(), "a", false));
  EXPECT_TRUE(repo_.TableByGuestToken(ctx_, DB(), a_token).value().Found) << "found disabled too";
}

// The steps share one table and build on each other. At the start the cut-off is 08:58:00, so
// till-b, seen at 08:57:00, is silent and till-c, seen at 08:59:30, is live. The steps take only 8
// seconds, so neither changes sides.
TEST_F(Tables, ClaimsBetweenTills) {
  std::string t = Make("T1");
  Till("till-b", clock::Now() - seconds(180));
  Till("till-c", clock::Now() - seconds(30));
  struct Step {
    std::string name;
    std::string till;  // "local" for ClaimTable
    bool want;
    std::string want_claims;
  } steps[] = {
      {"a local claim of a free table", "local", true, ""},
      {"a second local claim is refused", "local", false, ""},
      {"a local claim refuses another till", "till-c", false, ""},
      {"this till's reconciling claim replaces its own", "", true, ""},
      {"once released, a live till claims it", "release-local", true, "till-c"},
      {"the same till again moves its claim", "till-c", true, "till-c"},
      {"a live till's claim refuses a silent one", "till-b", false, "till-c"},
      {"a live till's claim refuses a local claim", "local", false, "till-c"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    pin_.Advance(seconds(1));
    Result<bool> got = false;
    if (s.till == "local") {
      got = repo_.ClaimTable(ctx_, DB(), t);
    } else if (s.till == "release-local") {
      // Releasing for a till that does not hold the claim succeeds and changes nothing; this
      // till's own claim needs ReleaseTableClaim before till-c can have the table.
      ASSERT_TRUE(repo_.ReleaseTableClaimForTill(ctx_, DB(), t, "till-c")) << "not its claim: nothing";
      EXPECT_EQ(Claims(), "");
      ASSERT_TRUE(repo_.ReleaseTableClaim(ctx_, DB(), t));
      got = repo_.ClaimTableForTill(ctx_, DB(), t, "till-c", Since());
    } else {
      got = repo_.ClaimTableForTill(ctx_, DB(), t, s.till, Since());
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, s.want);
    EXPECT_EQ(Claims(), s.want_claims);
  }
  // Each step moves the clock one second and till-c repeats its claim in the sixth, hence
  // 09:00:06. The two refused steps after it must leave the time alone.
  EXPECT_EQ(Text("SELECT claimed_at FROM table_claims"), "2026-06-01T09:00:06Z") << "the repeated claim moved";

  // Claims of tills gone silent, or unknown, give way.
  Exec("UPDATE tills SET last_seen_at = '2026-06-01T08:00:00Z' WHERE id = 'till-c'");
  // Only the holder's silence counts: till-b is itself past the cut-off, yet it takes the table
  // from till-c.
  EXPECT_TRUE(repo_.ClaimTableForTill(ctx_, DB(), t, "till-b", Since()).value());
  Exec("DELETE FROM table_claims");
  // A holder without a row in tills counts as silent, so its claim is replaced too.
  Exec("INSERT INTO table_claims VALUES ('" + t + "', 'x', 'revoked-till')");
  EXPECT_TRUE(repo_.ClaimTableForTill(ctx_, DB(), t, "till-c", Since()).value());
  // There is no .value() here, so this tests the Result itself: an unknown table must give an
  // error, not the plain false of a refused claim.
  EXPECT_FALSE(repo_.ClaimTable(ctx_, DB(), "no-such-table")) << "a table that does not exist";
}

TEST_F(Tables, ReleasingEveryClaimOfATill) {
  std::string t1 = Make("T1"), t2 = Make("T2"), t3 = Make("T3"), t4 = Make("T4");
  Till("till-b", clock::Now());
  for (const auto& t : {t1, t2, t3}) ASSERT_TRUE(repo_.ClaimTableForTill(ctx_, DB(), t, "till-b", Since()).value());
  ASSERT_TRUE(repo_.ClaimTable(ctx_, DB(), t4).value());
  ASSERT_TRUE(repo_.ReleaseAllTableClaimsForTill(ctx_, DB(), "", {}));
  EXPECT_EQ(Count("SELECT count(*) FROM table_claims"), 4) << "an empty till id touches nothing";
  std::vector<std::string> keep{t1};
  ASSERT_TRUE(repo_.ReleaseAllTableClaimsForTill(ctx_, DB(), "till-b", keep));
  // Left over are t1, which was kept, and t4, this till's own claim. Ids are generated, so the
  // expected text is read from the tables.
  EXPECT_EQ(Text("SELECT group_concat(table_id) FROM table_claims ORDER BY table_id"),
            Text(fmt::format("SELECT group_concat(id) FROM tables WHERE id IN ('{}', '{}') ORDER BY id", t1, t4)));
  // With nothing to keep, till-b loses t1; the local clear then removes t4. Each call takes only
  // its own side's claims.
  ASSERT_TRUE(repo_.ReleaseAllTableClaimsForTill(ctx_, DB(), "till-b", {}));
  ASSERT_TRUE(repo_.ClearLocalTableClaims(ctx_, DB()));
  EXPECT_EQ(Count("SELECT count(*) FROM table_claims"), 0);
}

// A held sale and a claim block a table independently: ignoring held-1 frees it only until the
// claim is made. ClaimTable itself succeeds despite the held sale.
TEST_F(Tables, FreeTablesAndForcedReleases) {
  std::string t = Make("T1"), u = Make("T2");
  Exec(fmt::format("INSERT INTO held_sales (id, payload, table_id) VALUES ('held-1', '{{}}', '{}')", t));
  EXPECT_TRUE(repo_.IsTableFree(ctx_, DB(), t, "held-1").value()) << "the held sale asked about";
  EXPECT_FALSE(repo_.IsTableFree(ctx_, DB(), t, "").value());
  ASSERT_TRUE(repo_.ClaimTable(ctx_, DB(), t).value());
  EXPECT_FALSE(repo_.IsTableFree(ctx_, DB(), t, "held-1").value()) << "this till's own claim counts";

  Till("till-b", clock::Now() - seconds(10));
  ASSERT_TRUE(repo_.ClaimTableForTill(ctx_, DB(), u, "till-b", Since()).value());
  struct Case {
    std::string table;
    TableReleaseResult want;
  } cases[] = {
      {t, {.Released = true, .StillHeld = true}},
      {t, {.Released = false, .StillHeld = true}},
      {u, {.Released = true, .OtherTillRecentlySeen = true, .OtherTillID = "till-b"}},
  };
  for (const auto& c : cases) {
    auto r = repo_.ForceReleaseTableClaim(ctx_, DB(), c.table, Since());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want) << c.table;
  }
}

TEST_F(Tables, StateReadsOccupancyAndClaims) {
  // The labels' first letters fix the order within Hall, and Terrace sorts after it, so the rows
  // can be compared by position.
  std::string held = Make("A held", "Hall"), tilled = Make("B other till", "Hall"), off = Make("C off", "Hall");
  std::string free = Make("Free", "Terrace"), local = Make("D local", "Hall");
  ASSERT_TRUE(repo_.SetTableEnabled(ctx_, DB(), off, false));
  Till("till-b", clock::Now() - seconds(300));
  // A held sale from 09:00 (the database's form) and a claim from 09:30 (RFC 3339).
  Exec(fmt::format("INSERT INTO held_sales (id, payload, table_id, created_at) VALUES ('h', '{{}}', '{}', "
                   "'2026-06-01 09:00:00')",
                   held));
  Exec(fmt::format("INSERT INTO table_claims VALUES ('{}', '2026-06-01T09:30:00Z', ''), "
                   "('{}', '2026-06-01T08:59:00+01:00', 'till-b'), ('{}', '2026-06-01T07:00:00Z', '')",
                   held, tilled, local));
  auto all = repo_.ListTablesWithState(ctx_, DB(), Since());
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> got;
  for (const auto& s : *all) {
    got.push_back(fmt::format("{} enabled={} since={} claim={}:{}:{} online={}", s.T.Label, s.T.Enabled,
                              s.OccupiedSince, s.HasLiveClaim, s.ClaimTillID, s.ClaimTillName, s.ClaimTillOnline));
    EXPECT_EQ(s.Occupied, !s.OccupiedSince.empty());
  }
  // The held sale at 09:00 beats the claim at 09:30. Times come back as stored, offset and all.
  // This till's own claims read as online with an empty id, while till-b, seen at 08:55, is before
  // the 08:58 cut-off.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "A held enabled=true since=2026-06-01 09:00:00 claim=true:: online=true",
                     "B other till enabled=true since=2026-06-01T08:59:00+01:00 claim=true:till-b:Till till-b online=false",
                     "C off enabled=false since= claim=false:: online=false",
                     "D local enabled=true since=2026-06-01T07:00:00Z claim=true:: online=true",
                     "Free enabled=true since= claim=false:: online=false",
                 }));
  // The earliest as an instant: 08:30 in another offset is earlier than 09:00 though larger as text.
  Exec(fmt::format("UPDATE table_claims SET claimed_at = '2026-06-01T10:30:00+02:00' WHERE table_id = '{}'", held));
  all = repo_.ListTablesWithState(ctx_, DB(), At("2026-06-01T08:00:00Z"));
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].OccupiedSince, "2026-06-01T10:30:00+02:00");
  EXPECT_TRUE((*all)[1].ClaimTillOnline) << "seen after an earlier cut-off";
}

}  // namespace
}  // namespace cv::tables
