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

}  // namespace
}  // namespace cv::syncstore
