#include "internal/syncstore/catch_up.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/dbtest/store_test.h"
#include "internal/syncstore/outbox.h"

namespace cv::syncstore {

void PrintTo(const TillWait& w, std::ostream* os) {
  *os << w.TillID << " (" << w.Name << ") " << w.Cause << " since " << w.Since << ", held until " << w.HeldUntil;
}

namespace {

class CatchUpTest : public dbtest::StoreTest {
 protected:
  void Exec(const std::string& sql) {
    auto r = DB().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  std::string Held(const std::string& till, std::string_view kind) {
    auto v = DB().QueryRow(ctx_, "SELECT seq FROM sync_journal_held WHERE till_id = ? AND kind = ?", till, kind)
                 .Get<int64_t>();
    return v ? std::to_string(*v) : "none";
  }
  std::vector<std::string> Waiting() {
    auto all = TillWaits(ctx_, DB());
    EXPECT_TRUE(all) << all.error();
    std::vector<std::string> ids;
    for (const auto& w : all.value_or(std::vector<TillWait>{})) ids.push_back(w.TillID);
    return ids;
  }
};

// Put back from a backup, a main till waits for each till that sells into
// it (not a self-order device), each named with its newest record here; a
// till whose journal the backup never marked counts as held through
// nothing, so it sends all it has again, while a marked one keeps its mark.
// A till that follows a main till waits for nobody: its roster is a copy.
TEST_F(CatchUpTest, ARestoredMainTillWaitsForEachTillThatSellsIntoIt) {
  Exec("INSERT INTO tills (id, name, role) VALUES ('bar', 'Bar', 'additional'), ('kiosk', 'Kiosk', 'additional'), "
       "('order', 'Order screen', 'satellite')");
  Exec("INSERT INTO sync_journal_held (till_id, kind, seq) VALUES ('bar', 'sale', 41)");
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, till_id, created_at) VALUES ('s1', 'B-1', 100, 100, "
       "'bar', '2027-01-01T09:00:00Z'), ('s2', 'B-2', 100, 100, 'bar', '2027-01-01T11:30:00.25Z')");
  auto waits = AwaitRosterAfterRestore(ctx_, DB(), Time(std::chrono::seconds(1798842000)));
  ASSERT_TRUE(waits) << waits.error();
  ASSERT_EQ(waits->size(), 2u);
  EXPECT_EQ((*waits)[0], (TillWait{"bar", "Bar", "restore", "2027-01-01T22:20:00Z", "2027-01-01T11:30:00Z"}));
  EXPECT_EQ((*waits)[1].HeldUntil, "") << "Kiosk: nothing of it here";
  EXPECT_EQ(Waiting(), (std::vector<std::string>{"bar", "kiosk"}));
  EXPECT_EQ(Held("bar", kOutboxSale), "41");
  for (std::string_view kind : {kOutboxSale, kOutboxNoSale, kOutboxClearedBasket, kOutboxClose}) {
    EXPECT_EQ(Held("kiosk", kind), "0") << kind;
  }
  EXPECT_EQ(Held("order", kOutboxSale), "none");

  Exec("DELETE FROM till_catch_up");
  Exec("INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'https://main.local:8080')");
  auto none = AwaitRosterAfterRestore(ctx_, DB(), Time(std::chrono::seconds(1798842000)));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(Waiting().empty());
}

// A till is known by every id it had: a wait for Bar's old id meets Bar's
// records under its new one and the old one's, and ends when Bar, under its
// new id, has caught up; a manager's release ends one till's wait only.
TEST_F(CatchUpTest, AWaitIsForATillUnderEveryIdItHad) {
  Exec("INSERT INTO tills (id, name) VALUES ('bar-2', 'Bar')");
  Exec("INSERT INTO till_former_ids (till_id, former_id) VALUES ('bar-2', 'bar')");
  ASSERT_TRUE(AwaitTills(ctx_, DB(),
                         {{"bar", "Bar", "promotion", "2027-01-01T10:00:00Z", ""},
                          {"main", "Front", "promotion", "2027-01-01T10:00:00Z", ""}}));
  const struct {
    const char* id;
    const char* waits_for;
  } cases[] = {{"bar", "bar"}, {"bar-2", "bar"}, {"main", "main"}, {"kiosk", ""}, {"", ""}};
  for (const auto& c : cases) {
    auto w = WaitFor(ctx_, DB(), c.id);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(*w ? (*w)->TillID : "", c.waits_for) << c.id;
  }

  auto ended = EndWaitsOf(ctx_, DB(), "bar-2");
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ(ended->front().TillID, "bar");
  EXPECT_EQ(Waiting(), (std::vector<std::string>{"main"}));

  auto released = ReleaseWait(ctx_, DB(), "main");
  ASSERT_TRUE(released) << released.error();
  ASSERT_TRUE(*released);
  EXPECT_EQ((*released)->Name, "Front");
  auto again = ReleaseWait(ctx_, DB(), "main");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again) << "released once";
  EXPECT_TRUE(Waiting().empty());
}

// A till that joins again is told, for each id it proved, how far these
// books hold each kind of the journal it sent under it, and when the newest
// of its records here was made by its clock, not when a void of it was
// taken here; an id they do not know has no marks, and another till's
// records count for nothing.
TEST_F(CatchUpTest, WhatTheBooksHoldOfATillUnderTheIdsItProved) {
  Exec("INSERT INTO sync_journal_held (till_id, kind, seq) VALUES ('bar', 'sale', 41), ('bar', 'no_sale', 3), "
       "('bar-old', 'sale', 7), ('kiosk', 'sale', 9)");
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, till_id, created_at, status, voided_at) VALUES "
       "('s1', 'B-1', 100, 100, 'bar', '2027-01-01T09:00:00Z', 'completed', NULL), "
       "('s2', 'B-2', 100, 100, 'bar-old', '2027-01-01T10:00:00.5Z', 'voided', '2027-01-01T23:00:00Z'), "
       "('s3', 'K-1', 100, 100, 'kiosk', '2027-01-01T12:00:00Z', 'completed', NULL)");
  Exec("INSERT INTO no_sale_events (id, created_at, till_id) VALUES ('n1', '2027-01-01T10:30:00Z', 'bar-old'), "
       "('n2', '2027-01-01T13:00:00Z', 'kiosk')");
  Exec("INSERT INTO cleared_baskets (id, created_at, till_id, line_count, total_minor) VALUES "
       "('c1', '2027-01-01T09:30:00Z', 'bar', 1, 100)");
  const struct {
    const char* label;
    std::vector<std::string> ids;
    JournalHeld held;
  } cases[] = {
      {"its ids, one unknown here",
       {"bar", "bar-old", "gone"},
       {{{"bar", {{"sale", 41}, {"no_sale", 3}}}, {"bar-old", {{"sale", 7}}}, {"gone", {}}}, "2027-01-01T10:30:00Z"}},
      {"an id known nowhere here", {"gone"}, {{{"gone", {}}}, ""}},
      {"no id", {}, {}},
  };
  for (const auto& c : cases) {
    auto held = JournalHeldOf(ctx_, DB(), c.ids);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->marks, c.held.marks) << c.label;
    EXPECT_EQ(held->newest, c.held.newest) << c.label;
  }
}

// The rows a join's snapshot brought back as this till's own have no outbox
// entry: they are found by when they were made or voided, oldest first,
// never another till's rows nor the ones the outbox lists; and an outbox
// entry whose row is gone is counted, since no push can send it again.
TEST_F(CatchUpTest, OwnRowsNoOutboxListsAndEntriesWhoseRowsAreGone) {
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, till_id, created_at, status, voided_at) VALUES "
       "('c1', 'B-1', 100, 100, 'bar-old', '2027-01-01T09:00:00Z', 'completed', NULL), "
       "('c2', 'B-2', 100, 100, 'bar-old', '2027-01-01T08:00:00Z', 'voided', '2027-01-01T12:00:00Z'), "
       "('c3', 'B-3', 100, 100, 'bar-old', '2027-01-01T07:00:00Z', 'completed', NULL), "
       "('k1', 'K-1', 100, 100, 'kiosk', '2027-01-01T09:30:00Z', 'completed', NULL)");
  Exec("UPDATE sales SET till_id = '' WHERE till_id = 'bar-old'");
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at) VALUES "
       "('o1', 'T2-1', 100, 100, '2027-01-01T11:00:00Z'), ('o2', 'T2-2', 100, 100, '2027-01-01T11:05:00Z')");
  Exec("INSERT INTO no_sale_events (id, created_at, till_id) VALUES ('n1', '2027-01-01T09:00:00Z', 'bar-old')");
  Exec("UPDATE no_sale_events SET till_id = NULL");
  Exec("INSERT INTO no_sale_events (id, created_at) VALUES ('n2', '2027-01-01T11:00:00Z')");
  const struct {
    const char* since;
    std::vector<std::string> sales, opens;
  } cases[] = {
      {"", {"c3", "c2", "c1"}, {"n1"}},
      {"2027-01-01T08:30:00Z", {"c2", "c1"}, {"n1"}},
      {"2027-01-01T09:00:00Z", {"c2", "c1"}, {"n1"}},
      {"2027-01-01T09:00:01Z", {"c2"}, {}},
      {"2027-01-01T13:00:00Z", {}, {}},
  };
  for (const auto& c : cases) {
    auto sales = OwnSalesOutsideOutbox(ctx_, DB(), c.since);
    ASSERT_TRUE(sales) << sales.error();
    std::vector<std::string> ids;
    for (const auto& e : *sales) ids.push_back(e.SaleID);
    EXPECT_EQ(ids, c.sales) << c.since;
    auto opens = OwnNoSalesOutsideOutbox(ctx_, DB(), c.since);
    ASSERT_TRUE(opens) << opens.error();
    ids.clear();
    for (const auto& e : *opens) ids.push_back(e.ID);
    EXPECT_EQ(ids, c.opens) << c.since;
  }

  auto seq = [&](std::string_view id) {
    return DB().QueryRow(ctx_, "SELECT seq FROM sync_push_outbox WHERE entry_id = ?", id).Get<int64_t>().value_or(-1);
  };
  Exec("DELETE FROM sales WHERE id = 'o1'");
  for (auto [after, gone] : {std::pair{int64_t{0}, int64_t{1}}, {seq("o1") - 1, 1}, {seq("o1"), 0}}) {
    auto n = CountOutboxGoneAfter(ctx_, DB(), kOutboxSale, after);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, gone) << "after " << after;
  }
  auto opens = CountOutboxGoneAfter(ctx_, DB(), kOutboxNoSale, 0);
  ASSERT_TRUE(opens) << opens.error();
  EXPECT_EQ(*opens, 0);
}

}  // namespace
}  // namespace cv::syncstore
