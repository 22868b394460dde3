// A sale's vouchers and top-ups, the period sums, the voucher list and a
// voucher's history, on a real migrated database.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "internal/clock/clock.h"
#include "internal/dbtest/scoped_tz.h"
#include "internal/dbtest/store_test.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::vouchers {
namespace {

using dbtest::ScopedTZ;

// Shared fixture: the helpers write sales, vouchers and ledger rows to the test database, and the
// tests read them back through repo_. Balances and ledger rows are separate data, so a test that
// calls Row directly must set the matching balance itself if it needs one.
class Lists : public dbtest::StoreTest {
 protected:
  // Only the creation time is overridden; the other fields come from the shared sale builder. A
  // failed ASSERT here leaves just this helper and the test body runs on, so later failures may
  // stem from a sale that was not stored.
  void SaleRow(std::string id, std::string receipt, std::string at = "2026-03-02T10:00:00Z") {
    auto p = sales::salestest::Sale(std::move(id), std::move(receipt));
    p.CreatedAt = std::move(at);
    ASSERT_TRUE(sales::SalesRepo().InsertSale(ctx_, DB(), p));
  }
  // The sale voided at a time, with what the void does to its vouchers.
  void VoidAt(std::string_view sale, std::string_view at) {
    // The void call takes no time argument, so the pinned clock is what dates the rows it writes.
    // The pin must stay alive until those calls are done.
    clock::ScopedPin pin(ParseRFC3339(at)->time);
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    // The voucher reversal and the status change share one transaction, so a sale cannot end up
    // voided with its vouchers still standing, or the other way round.
    ASSERT_TRUE(repo_.VoidVouchersIssuedInSale(ctx_, *tx, sale));
    ASSERT_TRUE(sales::SalesRepo().UpdateSaleStatus(ctx_, *tx, sale, "completed", "voided"));
    ASSERT_TRUE(tx->Commit());
  }
  // On an error this records a failure and hands back an empty summary, so the caller's comparison
  // still runs instead of dereferencing a missing value.
  VoucherRangeSummary Window(std::string_view from, std::string_view to) {
    auto s = repo_.VouchersIssuedRedeemedForInstantWindow(ctx_, DB(), ParseRFC3339(from)->time, ParseRFC3339(to)->time);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(VoucherRangeSummary{});
  }
  // The balance starts equal to the issued amount, and one issue row of that amount goes into the
  // ledger, so both agree from the start. An empty sale leaves the voucher without an issuing
  // sale, which the period sums count as imported.
  void Voucher(std::string id, int64_t amount, std::string sale, std::string at = "2026-03-01T09:00:00Z",
               std::string purpose = "multi_purpose", std::string holder = "") {
    ASSERT_TRUE(repo_.CreateVoucher(ctx_, DB(), {.ID = id, .HolderLabel = holder, .OriginalAmountMinor = amount,
                                                 .BalanceMinor = amount, .Currency = "GBP", .Purpose = purpose,
                                                 .IssuedSaleID = sale, .CreatedAt = at}));
    // CreateVoucher inserts only the voucher itself, so the issue movement has to be added here.
    // Without it the period sums and the history would have no issue to show.
    Row("issue-" + id, id, sale, "issue", amount, at);
  }
  // Raw SQL gets past the checks of RecordVoucherTransaction, which refuses adjustments and
  // amounts of 0; the shortfall test needs both. An empty sale is stored as NULL, and no balance
  // is touched.
  void Row(std::string id, std::string voucher, std::string sale, std::string type, int64_t amount, std::string at) {
    auto r = DB().Exec(ctx_,
                       "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at) "
                       "VALUES (?, ?, NULLIF(?, ''), ?, ?, ?)",
                       id, voucher, sale, type, amount, at);
    ASSERT_TRUE(r) << r.error();
  }
  // The same day is passed as first and last, so the range includes its end day.
  VoucherRangeSummary Day(std::string_view day) {
    auto s = repo_.VouchersIssuedRedeemedForRange(ctx_, DB(), day, day);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(VoucherRangeSummary{});
  }
  VoucherRepo repo_;
};

TEST_F(Lists, PeriodSumsCountEachMovementOnceAndLeaveVoidedSalesOut) {
  // Days are cut in the local time zone. Pinning it to UTC makes the day sums comparable with the
  // UTC instants of the window query.
  ScopedTZ utc("UTC0");
  SaleRow("sale-A", "R-1");
  SaleRow("sale-B", "R-2");
  SaleRow("sale-O", "R-0");
  Voucher("V-A", 5000, "sale-A", "2026-03-02T10:00:00Z");
  Voucher("V-B", 6000, "sale-O", "2026-03-01T10:00:00Z");
  Voucher("V-C", 3000, "sale-O", "2026-03-01T10:00:00Z");
  Voucher("V-D", 4000, "sale-O", "2026-03-01T10:00:00Z");
  {
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo_.TopUpVoucher(ctx_, *tx, "V-B", "sale-A", 2000, kMaxVoucherBalanceMinor, false,
                                   "2026-03-02T10:01:00Z"));
    // The debit lowers the balance and the next call writes the ledger row. The sums must count
    // that pair as one redemption of 3000.
    ASSERT_TRUE(repo_.DebitVoucherForRedemption(ctx_, *tx, "V-C", 3000, false));
    ASSERT_TRUE(repo_.RecordVoucherTransaction(ctx_, *tx, {.ID = "red-1", .VoucherID = "V-C", .SaleID = "sale-B",
                                                           .Type = "redemption", .AmountMinor = 3000,
                                                           .CreatedAt = "2026-03-02T11:00:00Z"}));
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(repo_.AdjustVoucherBalance(ctx_, DB(), {.ID = "adj-1", .VoucherID = "V-D", .ExpectedBalanceMinor = 4000,
                                                      .NewBalanceMinor = 3500, .Reason = "torn",
                                                      .Now = "2026-03-02T12:00:00Z"}));
  // Neither an imported voucher on another day nor a single-purpose one count as issued.
  Voucher("V-I", 900, "", "2026-03-03T08:00:00Z");
  Voucher("V-S", 2500, "sale-S", "2026-03-02T10:00:00Z", "single_purpose");
  // This writes a redemption row over the full 2500, dated the same day. The expected redeemed
  // count stays at 1, so single-purpose vouchers are left out on the redemption side too.
  ASSERT_TRUE(repo_.RedeemSinglePurposeVoucher(ctx_, DB(), "V-S", "sale-B", "2026-03-02T13:00:00Z"));

  // Issued is V-A's 5000 plus the 2000 top-up of V-B, which makes 2 movements and 7000. Redeemed
  // is V-C's 3000, and adjusted is V-D going from 4000 to 3500, so -500.
  const VoucherRangeSummary day{.IssuedCount = 2, .IssuedMinor = 7000, .RedeemedCount = 1, .RedeemedMinor = 3000,
                                .AdjustedCount = 1, .AdjustedMinor = -500};
  EXPECT_EQ(Day("2026-03-02"), day);
  EXPECT_EQ(Day("2026-03-03"), (VoucherRangeSummary{.ImportedCount = 1, .ImportedMinor = 900}));
  auto window = repo_.VouchersIssuedRedeemedForInstantWindow(ctx_, DB(), ParseRFC3339("2026-03-02T00:00:00Z")->time,
                                                             ParseRFC3339("2026-03-03T00:00:00Z")->time);
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(*window, day);
  // The end lies 30 seconds after V-A was issued and 30 seconds before the top-up at 10:01. That
  // leaves the issues of V-A, V-B, V-C and V-D, 4 in number and 18000 in value.
  auto open_start = repo_.VouchersIssuedRedeemedForInstantWindow(ctx_, DB(), Time{},
                                                                 ParseRFC3339("2026-03-02T10:00:30Z")->time);
  ASSERT_TRUE(open_start);
  EXPECT_EQ(open_start->IssuedCount, 4) << "a zero start counts everything before the end: " << open_start->IssuedMinor;

  // Voiding sale A writes one reversal of 5000 and one of 2000, dated the same day. If those two
  // rows were counted, the adjustments would read 3 and -7500 instead of 1 and -500.
  VoidAt("sale-A", "2026-03-02T18:00:00Z");
  EXPECT_EQ(Day("2026-03-02"), (VoucherRangeSummary{.RedeemedCount = 1, .RedeemedMinor = 3000, .AdjustedCount = 1,
                                                     .AdjustedMinor = -500}))
      << "the issue, the top-up and the reversals of sale A, voided the same day, are all left out";
}

// A sale that sold V-A (50.00) and topped up V-B (by 20.00) on the 2nd and
// was voided on the 3rd: the 2nd keeps what it issued, as its close counted
// it, and the 3rd counts the void's two rows that take the value off again.
TEST_F(Lists, AVoidOnALaterDayTakesTheVouchersOffThatDay) {
  ScopedTZ utc("UTC0");
  SaleRow("sale-O", "R-0", "2026-03-01T10:00:00Z");
  SaleRow("sale-A", "R-1");
  // V-B is issued on 1 March, before each window below, so its own 6000 stays out of the sums and
  // only its top-up shows.
  Voucher("V-B", 6000, "sale-O", "2026-03-01T10:00:00Z");
  Voucher("V-A", 5000, "sale-A", "2026-03-02T10:00:00Z");
  {
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo_.TopUpVoucher(ctx_, *tx, "V-B", "sale-A", 2000, kMaxVoucherBalanceMinor, false,
                                   "2026-03-02T10:01:00Z"));
    ASSERT_TRUE(tx->Commit());
  }
  VoidAt("sale-A", "2026-03-03T09:00:00Z");
  const VoucherRangeSummary sold{.IssuedCount = 2, .IssuedMinor = 7000};
  // The void takes 5000 off V-A and 2000 off V-B, two negative adjustments that mirror the 7000
  // sold.
  const VoucherRangeSummary taken_off{.AdjustedCount = 2, .AdjustedMinor = -7000};
  EXPECT_EQ(Day("2026-03-02"), sold);
  EXPECT_EQ(Day("2026-03-03"), taken_off);
  EXPECT_EQ(Window("2026-03-02T00:00:00Z", "2026-03-03T00:00:00Z"), sold);
  EXPECT_EQ(Window("2026-03-03T00:00:00Z", "2026-03-04T00:00:00Z"), taken_off);
  EXPECT_EQ(Window("2026-03-02T00:00:00Z", "2026-03-04T00:00:00Z"), VoucherRangeSummary{})
      << "a window holding the sale and its void counts neither";
}

TEST_F(Lists, ADayIsTheTillsLocalDay) {
  // A POSIX zone string gives what must be added to local time to reach UTC, so the minus sign
  // means east of it.
  ScopedTZ ahead("UTC-1");  // one hour ahead of UTC
  Voucher("V1", 500, "", "2026-03-01T23:30:00Z");  // 00:30 on 2 March locally
  EXPECT_EQ(Day("2026-03-02").ImportedCount, 1);
  EXPECT_EQ(Day("2026-03-01").ImportedCount, 0);
}

TEST_F(Lists, ASalesVouchersAndTopUpsAsItsReceiptShowsThem) {
  SaleRow("sale-1", "R-1");
  // V2 is created before V1 with the same time, so the expected order V0 V2 V1 fails if ties are
  // broken by id. V0 is created last but carries the earliest time.
  Voucher("V2", 1000, "sale-1", "2026-03-01T09:00:00Z");
  Voucher("V1", 2000, "sale-1", "2026-03-01T09:00:00Z");
  Voucher("V0", 3000, "sale-1", "2026-03-01T08:00:00Z");
  auto issued = repo_.VouchersIssuedInSale(ctx_, DB(), "sale-1");
  ASSERT_TRUE(issued) << issued.error();
  std::string order;
  for (const auto& v : *issued) order += v.ID + " ";
  EXPECT_EQ(order, "V0 V2 V1 ") << "by time, then as they were created";

  // A voucher known only from the main till: no issue row here.
  ASSERT_TRUE(repo_.EnsureVoucherLocalRow(ctx_, DB(), {.ID = "M1", .HolderLabel = "Ann", .BalanceMinor = 4000,
                                                       .Currency = "GBP"}));
  {
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo_.TopUpVoucher(ctx_, *tx, "M1", "sale-2", 1000, kMaxVoucherBalanceMinor, false, "t1"));
    ASSERT_TRUE(repo_.TopUpVoucher(ctx_, *tx, "V1", "sale-2", 500, kMaxVoucherBalanceMinor, false, "t1"));
    ASSERT_TRUE(repo_.DebitVoucherForRedemption(ctx_, *tx, "M1", 700, false));
    // This row has no time, and an empty string sorts before "t1". The expected 5000 below
    // therefore needs the order of writing, not the time, to decide which movements came after the
    // top-up.
    ASSERT_TRUE(repo_.RecordVoucherTransaction(
        ctx_, *tx, {.ID = "r1", .VoucherID = "M1", .SaleID = "sale-3", .Type = "redemption", .AmountMinor = 700}));
    ASSERT_TRUE(tx->Commit());
  }
  // M1 goes from 4000 to 5000 by the top-up and to 4300 by the redemption; undoing the 700 gives
  // 5000 again. Summing its ledger rows would give 1000 after the top-up, as its opening 4000 has
  // no row. V1 has its issue row, so 2000 plus 500 works directly.
  auto tops = repo_.VoucherTopUpsInSale(ctx_, DB(), "sale-2");
  ASSERT_TRUE(tops) << tops.error();
  ASSERT_EQ(tops->size(), 2u);
  EXPECT_EQ((*tops)[0].VoucherID, "M1");
  EXPECT_EQ((*tops)[0].HolderLabel, "Ann");
  EXPECT_EQ((*tops)[0].BalanceAfterMinor, 5000) << "the current 4300 less the later movements";
  EXPECT_EQ((*tops)[1].BalanceAfterMinor, 2500) << "the running sum of a voucher issued here";
  EXPECT_FALSE((*tops)[1].Reversed);

  // Sale 9 sold V9 and sale 4 topped it up; both are voided.
  Voucher("V9", 1000, "sale-9");
  {
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo_.TopUpVoucher(ctx_, *tx, "V9", "sale-4", 100, kMaxVoucherBalanceMinor, false, "t2"));
    // Sale 4 is voided first, so its 100 comes off while V9 still stands; voiding sale 9 then
    // voids the voucher itself. The top-up must stay listed, marked with both facts.
    ASSERT_TRUE(repo_.VoidVouchersIssuedInSale(ctx_, *tx, "sale-4"));
    ASSERT_TRUE(repo_.VoidVouchersIssuedInSale(ctx_, *tx, "sale-9"));
    ASSERT_TRUE(tx->Commit());
  }
  tops = repo_.VoucherTopUpsInSale(ctx_, DB(), "sale-4");
  ASSERT_TRUE(tops);
  ASSERT_EQ(tops->size(), 1u);
  EXPECT_TRUE((*tops)[0].Reversed);
  EXPECT_TRUE((*tops)[0].VoucherVoid);
}

TEST_F(Lists, TheListFiltersByStatusAndFoldedSearch) {
  SaleRow("sale-1", "R-0001");
  Voucher("GIFT-abc", 1000, "sale-1", "2026-03-01T09:00:00Z", "multi_purpose", "");
  Voucher("X-2", 1000, "", "2026-03-02T09:00:00Z", "multi_purpose", "dr. ABC Özdemir");
  Voucher("X-3", 1000, "", "2026-03-03T09:00:00Z", "multi_purpose", "Someone");
  Exec("UPDATE vouchers SET status = 'void' WHERE id = 'X-3'");
  // Each row is rendered as its id, followed by @ and the receipt number if the issuing sale has
  // one, so a single string checks order, filter and the joined receipt.
  auto list = [&](VoucherFilter f) {
    std::string out;
    auto rows = repo_.ListVouchers(ctx_, DB(), f);
    EXPECT_TRUE(rows) << rows.error();
    if (rows) {
      for (const auto& r : *rows) out += r.V.ID + (r.IssuedReceiptNo.empty() ? "" : "@" + r.IssuedReceiptNo) + " ";
    }
    return out;
  };
  EXPECT_EQ(list({}), "X-3 X-2 GIFT-abc@R-0001 ") << "every status, newest first";
  EXPECT_EQ(list({.Status = "void"}), "X-3 ");
  EXPECT_EQ(list({.Query = "ABC"}), "X-2 GIFT-abc@R-0001 ") << "id in any case, holder in small letters";
  // SQLite's built-in LOWER changes only ASCII letters by default and would leave Ö and İ as they
  // are, so this match depends on the wider folding.
  EXPECT_EQ(list({.Query = "ÖZDEMİR"}), "X-2 ") << "folded like every search of the till";
  // Both X-2 and GIFT-abc are active and match; the limit is applied after filter and order and
  // keeps the newer one.
  EXPECT_EQ(list({.Query = "abc", .Status = "active", .Limit = 1}), "X-2 ");
  // A status outside the known set is an error, so a mistyped filter cannot pass for an empty
  // list.
  auto bad = repo_.ListVouchers(ctx_, DB(), {.Status = "spent"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "list vouchers: unknown status \"spent\"");

  // One voucher per minute gives each its own time, so the order is settled without ties: number
  // 499 falls at 08:19.
  for (int i = 0; i < 500; ++i) {
    Voucher(fmt::format("BULK-{:03}", i), 100, "", fmt::format("2026-04-01T{:02}:{:02}:00Z", i / 60, i % 60));
  }
  // The newest 201 of the 500 run from 499 down to 499 - 201 + 1 = 299, so the limit asked for is
  // honoured in full.
  auto many = repo_.ListVouchers(ctx_, DB(), {.Query = "bulk", .Limit = 201});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 201u);
  EXPECT_EQ(many->front().V.ID, "BULK-499");
  EXPECT_EQ(many->back().V.ID, "BULK-299");
  EXPECT_EQ(repo_.ListVouchers(ctx_, DB(), {.Limit = 201})->size(), 201u);
}

// A voucher spent on two tills while they were apart: each sale that took
// more than it held is listed with what it did not cover, newest first, and
// so is a voucher an older build left below zero, with its latest sale.
TEST_F(Lists, ShortfallsNameTheSaleThatSpentBeyondTheBalance) {
  SaleRow("sale-1", "R-0001");
  SaleRow("sale-2", "B-0007");
  SaleRow("sale-3", "B-0009");
  // The two sales move to another till so that the list must take the till from the sale that
  // spent the voucher.
  Exec("UPDATE sales SET till_id = 'till-b' WHERE id IN ('sale-2', 'sale-3')");
  Voucher("GV-DEEP", 1000, "");
  Voucher("GV-OLD", 1000, "");
  Voucher("GV-FINE", 1000, "");
  Row("r1", "GV-DEEP", "sale-1", "redemption", 1000, "2026-03-02T10:00:00Z");
  Row("r2", "GV-DEEP", "sale-2", "redemption", 900, "2026-03-02T11:00:00Z");
  // The shortfall's id is built from voucher and sale, so the repeated call finds the row already
  // there and adds nothing. A second row would leave the ledger sum at 900 instead of 0.
  ASSERT_TRUE(repo_.RecordVoucherShortfall(ctx_, DB(), "GV-DEEP", "sale-2", 900, "2026-03-02T11:00:00Z"));
  ASSERT_TRUE(repo_.RecordVoucherShortfall(ctx_, DB(), "GV-DEEP", "sale-2", 900, "2026-03-02T11:00:00Z"))
      << "a second record of the same shortfall is the first";
  // GV-OLD has no shortfall row. It is listed because its balance is set to -100 below, 1000 less
  // 1100, and the later adjustment without a sale must not replace this redemption as the one
  // named.
  Row("r3", "GV-OLD", "sale-3", "redemption", 1100, "2026-03-02T09:00:00Z");
  Row("r4", "GV-OLD", "", "adjustment", 0, "2026-03-03T11:00:00Z");
  Row("r5", "GV-FINE", "sale-1", "redemption", 400, "2026-03-04T09:00:00Z");
  // Row writes only the ledger, so the balances these movements would have left are set by hand.
  Exec("UPDATE vouchers SET balance = 0, status = 'redeemed' WHERE id = 'GV-DEEP'");
  Exec("UPDATE vouchers SET balance = -100 WHERE id = 'GV-OLD'");
  auto rows = repo_.ListVoucherShortfalls(ctx_, DB(), 10);
  ASSERT_TRUE(rows) << rows.error();
  std::string got;
  for (const auto& o : *rows) got += fmt::format("{} {} {}@{} {}; ", o.ID, o.ShortMinor, o.ReceiptNo, o.TillID, o.RedeemedAt);
  EXPECT_EQ(got,
            "GV-DEEP 900 B-0007@till-b 2026-03-02T11:00:00Z; GV-OLD 100 B-0009@till-b 2026-03-02T09:00:00Z; ")
      << "the last redemption written, not the adjustment after it";
  EXPECT_EQ(repo_.ListVoucherShortfalls(ctx_, DB(), 1)->size(), 1u);
  // The ledger still sums to the balance.
  EXPECT_EQ(Count("SELECT SUM(CASE WHEN type = 'redemption' THEN -amount ELSE amount END) FROM voucher_transactions "
                  "WHERE voucher_id = 'GV-DEEP'"),
            0);
}

TEST_F(Lists, HistoryKeepsTheLedgerOrderAndNamesWhoCorrected) {
  Exec("INSERT INTO users (id, username, display_name, role) VALUES ('max', 'max', 'Max', 'manager')");
  SaleRow("sale-1", "R-7");
  Voucher("V1", 5000, "sale-1");
  ASSERT_TRUE(repo_.AdjustVoucherBalance(ctx_, DB(), {.ID = "adj-1", .VoucherID = "V1", .ExpectedBalanceMinor = 5000,
                                                      .NewBalanceMinor = 4000, .Reason = "torn", .ActorUserID = "max",
                                                      .Now = "2026-03-02T09:00:00Z"}));
  // The expected balance has to be the 4000 the first correction left. The actor "gone" has no
  // users row, so the history must keep the entry rather than drop it in a join.
  ASSERT_TRUE(repo_.AdjustVoucherBalance(ctx_, DB(), {.ID = "adj-2", .VoucherID = "V1", .ExpectedBalanceMinor = 4000,
                                                      .NewBalanceMinor = 4500, .Reason = "found",
                                                      .ActorUserID = "gone", .Now = "2026-03-02T09:00:00Z"}));
  auto h = repo_.VoucherTransactions(ctx_, DB(), "V1");
  ASSERT_TRUE(h) << h.error();
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ((*h)[0].T.Type, "issue");
  EXPECT_EQ((*h)[0].ReceiptNo, "R-7");
  EXPECT_EQ((*h)[1].T.ID, "adj-1");
  EXPECT_EQ((*h)[1].ActorName, "Max");
  EXPECT_EQ((*h)[1].T.Reason, "torn");
  EXPECT_EQ((*h)[2].T.ID, "adj-2") << "same time: insertion order";
  EXPECT_EQ((*h)[2].T.ActorUserID, "gone");
  EXPECT_EQ((*h)[2].ActorName, "") << "an actor without a user row keeps the id, not a name";

  // A known voucher without movements gives an empty history, while an unknown id is an error.
  // EnsureVoucherLocalRow accepts a voucher with no amount, which CreateVoucher would refuse.
  ASSERT_TRUE(repo_.EnsureVoucherLocalRow(ctx_, DB(), {.ID = "EMPTY", .Currency = "GBP"}));
  auto none = repo_.VoucherTransactions(ctx_, DB(), "EMPTY");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto unknown = repo_.VoucherTransactions(ctx_, DB(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrVoucherNotFound));
}

}  // namespace
}  // namespace cv::vouchers
