/*
 * Checks the SalesRepo queries over stored sales against small sets of rows whose order, times and
 * tills are chosen to tell similar rules apart. The sales are built with the shared Sale helper,
 * adjusted by At, inserted through the repo and sometimes altered by raw SQL. The tests take in
 * turn the journal's filters and paging, its entries, the cursor over own sales, identity
 * look-ups, the retry queue and the wording of errors. Where order matters, rows are often
 * inserted out of order so that insertion order can't pass for the right one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {
namespace {

using salestest::Sale;

// Works on its own copy of the parameters. It sets all three fields each time, so a display number
// or till already in p is replaced by "" unless it is passed again.
InsertSaleParams At(InsertSaleParams p, std::string created_at, std::string display_no = "", std::string till = "") {
  p.CreatedAt = std::move(created_at);
  p.DisplayNo = std::move(display_no);
  p.TillID = std::move(till);
  return p;
}

// Keeps the order of the entries, so one comparison checks both which sales were found and how
// they were sorted.
std::vector<std::string> Receipts(const std::vector<SaleJournalEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.ReceiptNo);
  return out;
}

class SaleJournalTest : public salestest::SalesTest {
 protected:
  // Newest first: g f e d c b a. Own sales are a, b, c, d and g; e comes
  // from a paired till, f from a till no longer on the roster. Every local
  // date is fixed, g's on the day after its time stamp.
  void SeedJournal() {
    // Only till-2 gets a row; till-9 is used by sale f without one, which gives the journal a till
    // with no name.
    Exec("INSERT INTO tills (id, name) VALUES ('till-2', 'Bar till')");
    for (const auto& p : {
             At(Sale("a", "R-000000142"), "2026-03-14T10:00:00Z", "7"),
             At(Sale("b", "R-000042001"), "2026-03-14T10:01:00Z", "42"),
             At(Sale("c", "R-00000QZ"), "2026-03-14T10:02:00Z", "Xy"),
             At(Sale("d", "R-50%_1"), "2026-03-14T10:03:00Z"),
             At(Sale("e", "T2-000000001", 2500), "2026-03-14T10:04:00Z", "", "till-2"),
             At(Sale("f", "T9-000042009"), "2026-03-14T10:05:00Z", "", "till-9"),
             At(Sale("g", "R-000000001"), "2026-03-14T23:30:00Z"),
         }) {
      ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), p));
    }
    // Sale g is stamped 23:30 on the 14th but belongs to the 15th, so a day filter that looked at
    // created_at would give a different answer.
    Exec("UPDATE sales SET local_date = CASE id WHEN 'g' THEN '2026-03-15' ELSE '2026-03-14' END");
  }

  SalesRepo repo_;
};

TEST_F(SaleJournalTest, JournalFilters) {
  SeedJournal();
  struct Case {
    const char* name;
    std::string till;
    bool all;
    std::string day;
    std::string search;
    int limit;
    std::vector<std::string> want;
    bool more;
  };
  // The five sales with an empty till id, newest first: g, d, c, b, a.
  const std::vector<std::string> own = {"R-000000001", "R-50%_1", "R-00000QZ", "R-000042001", "R-000000142"};
  // Some cases work only because of the seed. Unescaped, "5_%" would match R-50%_1, and "%_1"
  // would match any receipt ending in 1 after another character. "qz" finds c through LIKE, which
  // ignores ASCII case, while "xy" fails on the exact display number "Xy". In the last case g also
  // ends in 1 but falls on the 15th.
  const Case cases[] = {
      {"own sales", "", false, "", "", 10, own, false},
      {"one paired till", "till-2", false, "", "", 10, {"T2-000000001"}, false},
      {"all tills ignores the till id", "till-2", true, "", "", 10,
       {"R-000000001", "T9-000042009", "T2-000000001", "R-50%_1", "R-00000QZ", "R-000042001", "R-000000142"}, false},
      {"limit 0 reads 5", "", true, "", "", 0,
       {"R-000000001", "T9-000042009", "T2-000000001", "R-50%_1", "R-00000QZ"}, true},
      {"negative limit reads 5", "", true, "", "", -3,
       {"R-000000001", "T9-000042009", "T2-000000001", "R-50%_1", "R-00000QZ"}, true},
      {"exactly limit rows", "", false, "", "", 5, own, false},
      {"one more than the limit", "", false, "", "", 4, {"R-000000001", "R-50%_1", "R-00000QZ", "R-000042001"}, true},
      // 42 ends a's receipt and is b's whole display number; f holds it
      // inside its receipt only.
      {"ending or display number", "", true, "", "42", 10, {"R-000042001", "R-000000142"}, false},
      {"blank search is none", "", false, "", "   ", 10, own, false},
      {"search trimmed", "", false, "", " 142 ", 10, {"R-000000142"}, false},
      {"ending ignores letter case", "", false, "", "qz", 10, {"R-00000QZ"}, false},
      {"display number keeps letter case", "", false, "", "xy", 10, {}, false},
      {"display number exact", "", false, "", "Xy", 10, {"R-00000QZ"}, false},
      {"wild cards match themselves", "", true, "", "%_1", 10, {"R-50%_1"}, false},
      {"wild cards never widen", "", true, "", "5_%", 10, {}, false},
      {"no match at the start", "", false, "", "R-0", 10, {}, false},
      {"whole receipt number", "", false, "", "R-000000142", 10, {"R-000000142"}, false},
      {"stored local date, not the time stamp", "", false, "2026-03-15", "", 10, {"R-000000001"}, false},
      {"day normalised", "", false, "2026-03-15 08:00:00", "", 10, {"R-000000001"}, false},
      {"day of the others", "", false, "2026-03-14", "", 10,
       {"R-50%_1", "R-00000QZ", "R-000042001", "R-000000142"}, false},
      {"day and search", "", true, "2026-03-14", "1", 10, {"T2-000000001", "R-50%_1", "R-000042001"}, false},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failure messages, as the assertions are shared by all cases. A
    // failed ASSERT ends the whole test, so the cases after it don't run.
    SCOPED_TRACE(c.name);
    auto page = repo_.ListSalesJournal(ctx_, DB(), c.till, c.all, c.day, c.search, c.limit);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(Receipts(page->Entries), c.want);
    EXPECT_EQ(page->More, c.more);
  }
}

TEST_F(SaleJournalTest, EntriesCarryTheirTill) {
  SeedJournal();
  // The three newest are g, f and e: one own sale, one from a till without a roster row and one
  // from a paired till.
  auto recent = repo_.ListRecentSales(ctx_, DB(), 3);
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ((*recent)[0], (SaleJournalEntry{"R-000000001", "", 1000, "cash", "synced", "2026-03-14T23:30:00Z", "", "", "sale"}));
  EXPECT_EQ((*recent)[1].TillID, "till-9");
  EXPECT_EQ((*recent)[1].TillName, "") << "a till off the roster has no name";
  EXPECT_EQ((*recent)[2], (SaleJournalEntry{"T2-000000001", "", 2500, "cash", "synced", "2026-03-14T10:04:00Z",
                                            "till-2", "Bar till", "sale"}));

  // Sale b is found by its display number 42 and the older sale a by the end of its receipt, so
  // their display numbers come back as 42 and 7.
  auto own = repo_.ListSalesJournal(ctx_, DB(), "", false, "", "42", 10);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->Entries.size(), 2u);
  EXPECT_EQ(own->Entries[0].DisplayNo, "42");
  EXPECT_EQ(own->Entries[1].DisplayNo, "7");
  // The joined text is empty only if both the till id and the till name are.
  for (const auto& e : own->Entries) EXPECT_EQ(e.TillID + e.TillName, "");
}

// A refund is listed among the sales, newest first like them, and says
// what it is, so no list shows it as one more sale.
TEST_F(SaleJournalTest, EntriesSayWhichAreRefunds) {
  // The refund has the latest time but is inserted between the other two, so its first place in
  // the list has to come from created_at.
  auto refund = At(Sale("r", "R-000000003", 333), "2026-03-14T10:02:00Z");
  refund.SaleType = "return";
  for (const auto& p : {At(Sale("a", "R-000000001"), "2026-03-14T10:00:00Z"), refund,
                        At(Sale("b", "R-000000002"), "2026-03-14T10:01:00Z")}) {
    ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), p));
  }
  auto recent = repo_.ListRecentSales(ctx_, DB(), 5);
  ASSERT_TRUE(recent) << recent.error();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *recent) got.emplace_back(e.ReceiptNo, e.SaleType);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"R-000000003", "return"}, {"R-000000002", "sale"}, {"R-000000001", "sale"}}));
  EXPECT_EQ(recent->front().Total, 333) << "a refund keeps its stored amount";
}

TEST_F(SaleJournalTest, OwnSalesCursor) {
  // x1 and x2 share their time; only own completed sales count, returns too.
  for (const auto& p : {
           // x2 goes in before x1 so that only a sort by id puts R-1 ahead of R-2. The voided and
           // parked sales are older than both and would head the list if the status were ignored.
           At(Sale("x2", "R-2"), "2026-03-14T10:00:00Z"),
           At(Sale("x1", "R-1"), "2026-03-14T10:00:00Z"),
           At(Sale("v", "R-V"), "2026-03-14T09:00:00Z"),
           At(Sale("p", "R-P"), "2026-03-14T09:30:00Z"),
           At(Sale("o", "T2-1"), "2026-03-14T10:30:00Z", "", "till-2"),
           At(Sale("r", "R-R"), "2026-03-14T11:00:00Z"),
       }) {
    ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), p));
  }
  Exec("UPDATE sales SET status = 'voided' WHERE id = 'v'");
  Exec("UPDATE sales SET status = 'parked' WHERE id = 'p'");
  Exec("UPDATE sales SET sale_type = 'return' WHERE id = 'r'");

  // An empty cursor sorts before any stored time, and SQLite takes a limit of -1 as none, so this
  // reads all three matching sales.
  auto all = repo_.LocalSalesSince(ctx_, DB(), "", "", -1);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (std::vector<std::string>{"R-1", "R-2", "R-R"}));
  EXPECT_EQ(repo_.CountLocalSalesSince(ctx_, DB(), "", "").value(), 3);

  // Walking one at a time: the twin with the same time is not skipped.
  auto first = repo_.LocalSalesSince(ctx_, DB(), "", "", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<std::string>{"R-1"});
  // The cursor now stands on x1. x2 has the same time but a greater id, so it comes next; a cursor
  // on the time alone would jump to R-R.
  auto second = repo_.LocalSalesSince(ctx_, DB(), "2026-03-14T10:00:00Z", "x1", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<std::string>{"R-2"});
  // x2 and the return r are left after x1.
  EXPECT_EQ(repo_.CountLocalSalesSince(ctx_, DB(), "2026-03-14T10:00:00Z", "x1").value(), 2);
  // Standing on the last sale leaves nothing, because the comparison excludes the cursor's own
  // row.
  EXPECT_EQ(repo_.CountLocalSalesSince(ctx_, DB(), "2026-03-14T11:00:00Z", "r").value(), 0);
  EXPECT_EQ(repo_.LocalSalesSince(ctx_, DB(), "2026-03-14T11:00:00Z", "r", 10).value(), std::vector<std::string>{});
  EXPECT_EQ(repo_.LocalSalesSince(ctx_, DB(), "", "", 0).value(), std::vector<std::string>{})
      << "a limit of 0 is passed as given";
}

TEST_F(SaleJournalTest, ExistenceAndIdentity) {
  // On an empty table the existence check is false and the look-ups give an empty optional, all
  // without an error.
  EXPECT_FALSE(repo_.HasCompletedSales(ctx_, DB()).value());
  EXPECT_EQ(repo_.LatestLocalSaleID(ctx_, DB()).value(), std::nullopt);
  EXPECT_EQ(repo_.FindSaleIDByReceipt(ctx_, DB(), "R-1").value(), std::nullopt);
  EXPECT_EQ(repo_.GetReceiptNo(ctx_, DB(), "s1").value(), std::nullopt);

  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), At(Sale("s1", "R-1"), "2026-03-14T10:00:00Z")));
  // No WHERE is needed while s1 is the only sale. The same row then goes from parked to voided to
  // show which states count.
  Exec("UPDATE sales SET status = 'parked'");
  EXPECT_FALSE(repo_.HasCompletedSales(ctx_, DB()).value()) << "a parked sale is not finished";
  Exec("UPDATE sales SET status = 'voided'");
  EXPECT_TRUE(repo_.HasCompletedSales(ctx_, DB()).value()) << "a voided sale was finished";

  // A later insert with the same time and a smaller id is the newer one; a
  // newer sale of another till is not this till's.
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), At(Sale("a0", "R-2"), "2026-03-14T10:00:00Z")));
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), At(Sale("t2", "T2-1"), "2026-03-14T12:00:00Z", "", "till-2")));
  // By id, s1 would come after a0, so only the order of insertion makes a0 the latest. T2-1 is two
  // hours newer but has a till id and is passed over.
  EXPECT_EQ(repo_.LatestLocalSaleID(ctx_, DB()).value(), "a0");

  EXPECT_EQ(repo_.FindSaleIDByReceipt(ctx_, DB(), "R-2").value(), "a0");
  // An exact look-up, in contrast to the journal's search, which ignores letter case at the end of
  // a receipt.
  EXPECT_EQ(repo_.FindSaleIDByReceipt(ctx_, DB(), "r-2").value(), std::nullopt) << "receipts match exactly";
  EXPECT_EQ(repo_.GetReceiptNo(ctx_, DB(), "t2").value(), "T2-1");
}

TEST_F(SaleJournalTest, RetryQueue) {
  // Builds a sale waiting to be sent; an empty next time stands for one that has not been given a
  // retry time.
  auto queued = [](std::string id, std::string receipt, std::string created, std::string next) {
    auto p = At(Sale(std::move(id), std::move(receipt)), std::move(created));
    p.SyncStatus = "queued";
    p.SyncNextAttemptAt = std::move(next);
    return p;
  };
  for (const auto& p : {
           // With now at 12:00:00, "later" misses by one second and "due" falls exactly on the
           // limit. "fresh" has no retry time, and "sent" keeps the fixture's status and so isn't
           // queued. The insertion order differs from the order of creation.
           queued("later", "R-3", "2026-03-14T09:00:00Z", "2026-03-14T12:00:01Z"),
           queued("due", "R-2", "2026-03-14T10:00:00Z", "2026-03-14T12:00:00Z"),
           queued("fresh", "R-1", "2026-03-14T08:00:00Z", ""),
           At(Sale("sent", "R-4"), "2026-03-14T07:00:00Z"),
       }) {
    ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), p));
  }
  const std::string now = "2026-03-14T12:00:00Z";
  // A limit of 0 reads the default number. "fresh" was created at 08:00 and "due" at 10:00, so
  // they come back in that order.
  auto due = repo_.ListQueuedSales(ctx_, DB(), 0, now);
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ(*due, (std::vector<QueuedSale>{{"fresh", "R-1", 0, "", "", 1000, "cash"},
                                           {"due", "R-2", 0, "2026-03-14T12:00:00Z", "", 1000, "cash"}}));
  EXPECT_EQ(repo_.ListQueuedSales(ctx_, DB(), 1, now).value().size(), 1u);

  ASSERT_TRUE(repo_.BumpSaleSyncAttempt(ctx_, DB(), "fresh", "2026-03-14T12:05:00Z", "main till unreachable"));
  // In SQL, joining text with a NULL gives NULL, so the full string also proves that each column
  // was set. The status is still queued after the attempt.
  EXPECT_EQ(Text("SELECT sync_status || ' ' || sync_attempts || ' ' || sync_next_attempt_at || ' ' || "
                 "sync_last_error FROM sales WHERE id = 'fresh'"),
            "queued 1 2026-03-14T12:05:00Z main till unreachable");
  // Empty arguments clear the retry time and the error but still count as an attempt, so the
  // counter goes from 1 to 2.
  ASSERT_TRUE(repo_.BumpSaleSyncAttempt(ctx_, DB(), "fresh", "", ""));
  EXPECT_EQ(Text("SELECT sync_attempts FROM sales WHERE id = 'fresh'"), "2");
  // Text shows an SQL NULL as "(null)", which sets it apart from a stored empty string.
  EXPECT_EQ(Text("SELECT sync_next_attempt_at FROM sales WHERE id = 'fresh'"), "(null)");
  EXPECT_EQ(Text("SELECT sync_last_error FROM sales WHERE id = 'fresh'"), "(null)");
  ASSERT_TRUE(repo_.BumpSaleSyncAttempt(ctx_, DB(), "nope", "", "x")) << "an unknown sale is no error";

  // Inside a transaction the bump goes with it.
  {
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    // The transaction itself is passed as the querier. Given DB() instead, the update would not be
    // part of it and the rollback would prove nothing.
    ASSERT_TRUE(repo_.BumpSaleSyncAttempt(ctx_, *tx, "due", "2026-03-14T13:00:00Z", "refused"));
    ASSERT_TRUE(tx->Rollback());
  }
  // Both the counter and the retry time are back at the values the sale was inserted with.
  EXPECT_EQ(Text("SELECT sync_attempts || ' ' || sync_next_attempt_at FROM sales WHERE id = 'due'"),
            "0 2026-03-14T12:00:00Z");
}

TEST_F(SaleJournalTest, FailuresNameTheirOperation) {
  // Enforcement is switched off first so that rows or tables referring to sales can't hinder the
  // drop. From then on any statement on sales fails.
  Exec("PRAGMA foreign_keys = OFF");
  Exec("DROP TABLE sales");
  // The calls run while the array is being built, after the table has gone. The prefixes repeat
  // the context strings in the repo, so rewording one there means changing it here.
  const std::pair<Error, std::string> cases[] = {
      {repo_.ListSalesJournal(ctx_, DB(), "", true, "", "", 5).error(), "list sales journal: "},
      {repo_.LocalSalesSince(ctx_, DB(), "", "", 5).error(), "local sales since: "},
      {repo_.CountLocalSalesSince(ctx_, DB(), "", "").error(), "count local sales: "},
      {repo_.HasCompletedSales(ctx_, DB()).error(), "has completed sales: "},
      {repo_.LatestLocalSaleID(ctx_, DB()).error(), "latest local sale id: "},
      {repo_.FindSaleIDByReceipt(ctx_, DB(), "R-1").error(), "find sale by receipt: "},
      {repo_.GetReceiptNo(ctx_, DB(), "s1").error(), "get receipt: "},
      {repo_.ListQueuedSales(ctx_, DB(), 5, "").error(), "list queued sales: "},
      {repo_.BumpSaleSyncAttempt(ctx_, DB(), "s1", "", "").error(), "bump sale sync attempt: "},
  };
  for (const auto& [err, prefix] : cases) {
    // Only the start is compared, because the rest of the message comes from the database and
    // isn't fixed by this code.
    EXPECT_TRUE(err.message().starts_with(prefix)) << err.message();
  }
}

}  // namespace
}  // namespace cv::sales
