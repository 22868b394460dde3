/*
 * Drives receipt-lane enrolment and the lane check through TillsRepo against a test database. The
 * table test seeds settings, tills and receipts with SQL, enrols one till per case, then compares
 * the answer, the stored row and the high-water mark. The refusal test checks that a failed
 * enrolment leaves the roster, the mark and the roster generation as they were. The last test
 * retires a till, drops a copied roster, enrols again and records the former ids, in that order,
 * before it asks which till may number in which lane.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "internal/fleet/tills_repo.h"

namespace cv::fleet {
namespace {

class EnrolPrefix : public dbtest::StoreTest {};

// Where no lane is kept, the number wanted is one above the highest known from the mark and the
// tills, and at least 2, since 1 is the main till's. A mark of 4 with 3 taken gives 5, not 3
// again; a till on T12- without a mark gives 13.
TEST_F(EnrolPrefix, GrantsALaneNeverGrantedBefore) {
  struct Case {
    std::string name;
    std::string setup;      // SQL, ';' between statements
    std::string requested;  // the prefix the till asks to keep
    int want_no;
    // A kept lane comes back with its T, as T3-; a newly granted one is the bare number and a
    // dash, as 5-.
    std::string want_prefix;
    std::string high_after;  // "shop.till_no_high_water" afterwards
  } cases[] = {
      {"first enrolment on a main till",
       "INSERT INTO settings (key, value) VALUES ('sync.receipt_prefix', '1-');"
       "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s', '1-000000004', 1, 1)",
       "", 2, "2-", "2"},
      {"a re-joining till keeps its free lane",
       "INSERT INTO settings (key, value) VALUES ('shop.till_no_high_water', '4')", " T3- ", 3, "T3-", "4"},
      {"its number in use without the T: the next free one",
       "INSERT INTO settings (key, value) VALUES ('shop.till_no_high_water', '4');"
       "INSERT INTO tills (id, name, receipt_prefix) VALUES ('x', 'X', '3-')",
       "T3-", 5, "5-", "5"},
      {"its number seen on an archived receipt",
       "INSERT INTO settings (key, value) VALUES ('shop.till_no_high_water', '4');"
       "INSERT INTO reset_batches (id, created_at) VALUES ('b', 'x');"
       "INSERT INTO sales_archive (id, receipt_no, reset_batch_id) VALUES ('s', 'T3-000000001', 'b')",
       "3-", 5, "5-", "5"},
      {"a number never granted here is not kept", "", "9999-", 2, "2-", "2"},
      {"the main till's own lanes are never kept", "", "1-", 2, "2-", "2"},
      {"high-water 7 with two tills before", "INSERT INTO settings (key, value) VALUES ('shop.till_no_high_water', '7');"
       "INSERT INTO tills (id, name) VALUES ('a', 'A'), ('b', 'B')",
       "", 8, "8-", "8"},
      {"an unreadable high-water mark counts as none",
       "INSERT INTO settings (key, value) VALUES ('shop.till_no_high_water', 'seven')", "", 2, "2-", "2"},
      {"a number in use above the mark", "INSERT INTO tills (id, name, receipt_prefix) VALUES ('a', 'A', 'T12-')", "", 13,
       "13-", "13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark, tills and receipts of one case would shift the number granted in the next, so the
    // cases share no database. The swap leaves the former one in the local, which goes at the end
    // of the round.
    auto fx = dbtest::FreshDB::MustMake();
    std::swap(fx_, fx);
    // The text is cut at the semicolons, so a setup must not hold one inside a literal. Pieces
    // left empty are passed over.
    for (auto stmt : Split(c.setup, ';')) {
      if (!stmt.empty()) Exec(stmt);
    }
    // Pinned so that the issue time stored with the bearer can be compared as exact text below.
    clock::ScopedPin pin(ParseRFC3339("2026-03-14T10:00:00Z")->time);
    auto got = TillsRepo().EnrolTillPrefix(ctx_, DB(), "Bar", "hash-new", "satellite", c.requested);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->TillNo, c.want_no);
    EXPECT_EQ(got->Prefix, c.want_prefix);
    // Joining with || makes the whole text NULL when one column is NULL, so a column left unset
    // fails the comparison too.
    EXPECT_EQ(Text(fmt::format("SELECT receipt_prefix || ' ' || role || ' ' || bearer_hash || ' ' || "
                               "bearer_issued_at FROM tills WHERE id = '{}'",
                               got->ID)),
              c.want_prefix + " satellite hash-new 2026-03-14T10:00:00Z");
    // Keeping a lane must not move the mark: the till that gets 3 back leaves it at 4.
    EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'shop.till_no_high_water'"), c.high_after);
  }
}

TEST_F(EnrolPrefix, RefusalsWriteNothing) {
  // The capitalised role shows that letter case counts.
  for (std::string_view role : {"main", "Satellite", ""}) {
    auto got = TillsRepo().EnrolTillPrefix(ctx_, DB(), "Bar", "h", role, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("enrol till: invalid role {}", Quote(role)));
  }
  // With no mark stored, the highest number has to come from this row; the next would be 10000,
  // past the end of the range.
  Exec("INSERT INTO tills (id, name, receipt_prefix) VALUES ('a', 'A', '9999-')");
  int64_t gen = Count("SELECT generation FROM sync_admin_version");
  auto full = TillsRepo().EnrolTillPrefix(ctx_, DB(), "Bar", "h", "additional", "");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "enrol till: no till number left (highest granted 9999)");
  // The one row is the till seeded above, so neither the refused roles nor the refused number
  // added any.
  EXPECT_EQ(Count("SELECT count(*) FROM tills"), 1);
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'shop.till_no_high_water'"), "(no row)");
  EXPECT_EQ(Count("SELECT generation FROM sync_admin_version"), gen) << "the roster did not change";
}

TEST_F(EnrolPrefix, RecordingThePrefixMovesTheRosterGeneration) {
  int64_t gen = Count("SELECT generation FROM sync_admin_version");
  ASSERT_TRUE(TillsRepo().EnrolTillPrefix(ctx_, DB(), "Bar", "h", "additional", ""));
  // Growth is enough; the test does not tie itself to how many writes an enrolment makes.
  EXPECT_GT(Count("SELECT generation FROM sync_admin_version"), gen);
}

// A till that leaves the roster (revoked, retired by its own re-join, or
// on the roster a promoted till copied) takes its lane with it: the till
// that proves it was that till may still push what it numbered there, and
// no other till may.
TEST_F(EnrolPrefix, ATillThatLeavesTheRosterKeepsItsLaneForTheTillThatWasIt) {
  TillsRepo repo;
  auto bar = repo.EnrolTillPrefix(ctx_, DB(), "Bar", "h-bar", "additional", "");
  ASSERT_TRUE(bar) << bar.error();
  // The row has no bearer hash, which is how DropRosterCopy tells a copied till from one enrolled
  // here.
  Exec("INSERT INTO tills (id, name, receipt_prefix) VALUES ('copied', 'Deli', 'T7-')");
  ASSERT_TRUE(repo.RetireTill(ctx_, DB(), bar->ID, "rejoined"));
  ASSERT_TRUE(repo.DropRosterCopy(ctx_, DB()));
  auto again = repo.EnrolTillPrefix(ctx_, DB(), "Bar", "h-bar2", "additional", bar->Prefix);
  auto kiosk = repo.EnrolTillPrefix(ctx_, DB(), "Kiosk", "h-kiosk", "additional", "");
  ASSERT_TRUE(again && kiosk);
  // This is what ties the new id to both old lanes, and it has to follow the enrolment that yields
  // the new id. Kiosk gets no such record and serves as the counter-example.
  ASSERT_TRUE(repo.RecordFormerIDs(ctx_, DB(), again->ID, {bar->ID, "copied"}));
  const struct {
    // A reference to the ids held by the two enrolment results, which outlive the table.
    const std::string& till;
    std::string receipt;
    bool own;
  } cases[] = {{again->ID, again->Prefix + "000000001", true},
               {again->ID, bar->Prefix + "000000002", true},
               {again->ID, "7-000000003", true},
               {kiosk->ID, bar->Prefix + "000000004", false},
               {kiosk->ID, "T7-000000005", false},
               {kiosk->ID, kiosk->Prefix + "000000006", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt);
    auto own = repo.InOwnReceiptLane(ctx_, DB(), c.till, c.receipt);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, c.own);
  }
}

}  // namespace
}  // namespace cv::fleet
