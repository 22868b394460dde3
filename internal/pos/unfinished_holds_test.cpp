// Holds no refund or void will finish: a till's own, settled at its start
// (given up unless a payout of open outcome may have paid the money back),
// and on the main till the other tills' holds that outlived any refund or
// void, which a manager ends.
#include "internal/pos/unfinished_holds.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/main_till_testing.h"
#include "internal/pos/returns.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/sales.h"
#include "internal/pos/void_sale.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/void_holds_repo.h"
#include "tests/support/money.h"

namespace cv::pos {
namespace {

using testsupport::M;

class UnfinishedHolds : public sales::salestest::SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('odd', 'Odd', 333, 1)");
    Exec("INSERT INTO users (id, username, display_name, role, is_active) VALUES ('max', 'max', 'Max', 'manager', 1)");
  }

  static SaleLineInput Odd(double qty) {
    return {.ItemID = "odd", .Name = "Odd", .Qty = qty, .UnitPrice = M(333), .LocationID = "loc_main"};
  }
  // 3 Odd at 3.33, paid in cash, on till ("" for this till's own).
  std::string Sell(std::string till = "") {
    SaleInput in{.CashierID = "max", .Lines = {Odd(3)}, .Payments = {{.MethodID = "cash", .Amount = M(999)}},
                 .TillID = std::move(till), .ActorID = "max"};
    auto id = CompleteSale(ctx_, DB(), in);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  SaleInput Return(const std::string& sale, const std::string& id) {
    return {.SaleType = "return", .SaleID = id, .CashierID = "max", .Lines = {Odd(1)},
            .Payments = {{.MethodID = "cash", .Amount = M(333)}}, .OriginalSaleID = sale, .ActorID = "max"};
  }
  void Hold(const std::string& sale, const std::string& id, const std::string& till = "") {
    auto held = HoldReturn(ctx_, DB(), Return(sale, id), 333, till);
    ASSERT_TRUE(held) << held.error();
  }
  // A refund attempt of the sale left of open outcome, naming the hold
  // (none: an attempt that names no hold).
  void OpenRefund(const std::string& sale, const std::string& key, const std::string& hold) {
    payments::PaymentAttemptRepo repo;
    const std::string detail = hold.empty() ? R"({"receipt":"1"})" : R"({"receipt":"1","return_id":")" + hold + "\"}";
    ASSERT_TRUE(repo.Begin(ctx_, DB(), {.Key = key, .Provider = "acme", .AmountMinor = 333, .Currency = "gbp",
                                        .Kind = "refund", .Method = "card", .SaleID = sale, .Detail = detail}));
    ASSERT_TRUE(repo.Mark(ctx_, DB(), key, payments::kAttemptUnknown, {.Reason = "till_restarted"}));
  }
  std::string Text(std::string_view sql) { return DB().QueryRow(ctx_, sql).Get<std::string>().value_or("<error>"); }
  std::string Holds() {
    return Text("SELECT COALESCE(group_concat(id || ':' || till_id, ' '), '') FROM (SELECT id, till_id FROM "
                "refund_holds h WHERE NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = h.id) ORDER BY seq)");
  }
  std::string Voids() {
    return Text("SELECT COALESCE(group_concat(sale_id || ':' || till_id, ' '), '') FROM (SELECT * FROM void_holds "
                "ORDER BY sale_id)");
  }
  std::string Owed() {
    return Text("SELECT COALESCE(group_concat(id, ' '), '') FROM (SELECT id FROM refund_hold_releases ORDER BY id)");
  }
};

// Every kind of hold a stopped till can leave behind, settled at its start:
// on a till that follows a main till each release is owed to it as well.
TEST_F(UnfinishedHolds, AtItsStartATillGivesUpItsOwnHoldsButNotWhereMoneyMayHaveGoneOut) {
  for (bool follows_main : {false, true}) {
    SCOPED_TRACE(follows_main);
    Exec("DELETE FROM refund_holds");
    Exec("DELETE FROM void_holds");
    Exec("DELETE FROM refund_hold_releases");
    Exec("DELETE FROM payment_attempts");
    const std::string sale = Sell(), older = Sell("till-bar"), to_void = Sell(), voided = Sell("till-bar");
    // Each round's returns under ids of their own.
    auto id = [&](std::string name) { return name + (follows_main ? "-f" : "-s"); };
    Hold(sale, id("left"));                // stopped before its payout ended: nothing says money went out
    Hold(sale, id("open"));                // its card payout of open outcome
    OpenRefund(sale, id("refund:a"), id("open"));
    Hold(older, id("older"));              // an attempt of an earlier build, naming no hold, is open on its sale
    OpenRefund(older, id("refund:b"), "");
    Hold(sale, id("stored"));              // stored: the return stands
    SaleInput stored = Return(sale, id("stored"));
    ASSERT_TRUE(CompleteSale(ctx_, DB(), stored));
    Hold(older, id("bar-1"), "till-bar");  // another till's, on the main till
    ASSERT_TRUE(HoldVoid(ctx_, DB(), to_void, ""));
    ASSERT_TRUE(HoldVoid(ctx_, DB(), voided, "till-bar"));

    auto settled = SettleOwnHolds(ctx_, DB(), follows_main);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->Released, std::vector<std::string>{id("left")});
    EXPECT_EQ(settled->VoidsReleased, std::vector<std::string>{to_void});
    EXPECT_EQ(settled->Kept, (std::vector<std::string>{id("open"), id("older")}));
    const std::string left = id("open") + ": " + id("older") + ": " + id("bar-1") + ":till-bar";
    EXPECT_EQ(Holds(), left);
    EXPECT_EQ(Voids(), voided + ":till-bar");
    EXPECT_EQ(Owed(), follows_main ? id("left") + " " + VoidHoldReleaseID(to_void) : "");
    EXPECT_TRUE(VoidSale(ctx_, DB(), {.SaleID = to_void, .ActorID = "max", .Reason = "mistake"}))
        << "the void never made holds nothing";

    // Asked again, nothing more goes.
    auto again = SettleOwnHolds(ctx_, DB(), follows_main);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->Released.empty());
    EXPECT_EQ(Holds(), left);
  }
}

// A void this till stored keeps nothing held here, and owes the main till no
// release: its journal carries the void there, which ends the hold.
TEST_F(UnfinishedHolds, AVoidStoredIsNoVoidToGiveUp) {
  const std::string sale = Sell();
  postest::AgreeingMainTill main(DB());
  ASSERT_TRUE(VoidSale(ctx_, DB(), {.SaleID = sale, .FollowsMain = true, .ActorID = "max", .Reason = "mistake"}, &main));
  ASSERT_TRUE(sales::VoidHoldsRepo().Put(ctx_, DB(), sale, "", "2027-01-01T10:00:00Z"));
  auto settled = SettleOwnHolds(ctx_, DB(), true);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_TRUE(settled->VoidsReleased.empty());
  EXPECT_EQ(Voids(), "");
  EXPECT_EQ(Owed(), "");
}

// The other tills' holds older than any refund or void runs are listed,
// oldest first, with their sale's receipt and what they hold; ending one
// is refused while it is young, for this till's own, and once it is gone.
TEST_F(UnfinishedHolds, OnTheMainTillAManagerEndsAnotherTillsHoldThatOutlivedItsRefund) {
  clock::ScopedPin pin(ParseRFC3339("2027-03-01T09:00:00Z")->time);
  const std::string sale = Sell("till-bar"), to_void = Sell("till-cafe"), cafe_sale = Sell("till-cafe");
  const std::string receipt = Text("SELECT receipt_no FROM sales WHERE id = '" + sale + "'");
  const std::string void_receipt = Text("SELECT receipt_no FROM sales WHERE id = '" + to_void + "'");
  Hold(sale, "bar-1", "till-bar");
  pin.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(HoldVoid(ctx_, DB(), to_void, "till-cafe"));
  Hold(sale, "own");
  pin.Advance(std::chrono::minutes(9));
  Hold(cafe_sale, "young", "till-cafe");

  auto listed = [&] {
    auto stuck = StuckHoldsOfOtherTills(ctx_, DB(), clock::Now());
    EXPECT_TRUE(stuck) << stuck.error();
    std::vector<std::string> out;
    for (const auto& h : stuck.value_or(std::vector<StuckHold>{})) {
      out.push_back(fmt::format("{} {} {} {} {} {}", h.Void ? "void" : "refund", h.ID, h.TillID, h.ReceiptNo,
                                h.Amount, h.Method));
    }
    return out;
  };
  EXPECT_EQ(listed(), std::vector<std::string>{"refund bar-1 till-bar " + receipt + " 333 cash"})
      << "the void is 9 minutes old";
  pin.Advance(std::chrono::minutes(1));
  EXPECT_EQ(listed(), (std::vector<std::string>{"refund bar-1 till-bar " + receipt + " 333 cash",
                                                "void " + to_void + " till-cafe " + void_receipt + " 999 "}));

  struct Refusal {
    const char* name;
    bool is_void;
    std::string id, till;
  } refusals[] = {
      {"too young", false, "young", "till-cafe"},
      {"this till's own", false, "own", ""},
      {"another till's hold, named for the wrong till", false, "bar-1", "till-cafe"},
      {"a refund hold asked for as a void", true, "bar-1", "till-bar"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto ended = EndStuckHold(ctx_, DB(), clock::Now(), r.is_void, r.id, r.till);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(Is(ended.error(), ErrHoldNotStuck)) << ended.error();
  }
  auto ended = EndStuckHold(ctx_, DB(), clock::Now(), false, "bar-1", "till-bar");
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->Amount, 333);
  auto voided = EndStuckHold(ctx_, DB(), clock::Now(), true, to_void, "till-cafe");
  ASSERT_TRUE(voided) << voided.error();
  EXPECT_EQ(Holds(), "own: young:till-cafe");
  EXPECT_EQ(Voids(), "");
  auto twice = EndStuckHold(ctx_, DB(), clock::Now(), false, "bar-1", "till-bar");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), ErrHoldNotStuck));
  EXPECT_TRUE(VoidSale(ctx_, DB(),
                       {.SaleID = to_void, .From = VoidFrom::kTillJournal, .TillID = "till-cafe", .ActorID = "max",
                        .Reason = "mistake"}))
      << "a void the other till never made holds it no more";
}

}  // namespace
}  // namespace cv::pos
