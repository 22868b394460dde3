// The returns of one sale never take back more goods or more money than it
// had, whichever books they reach first: this till's own returns, the other
// tills' returns in its copy of their sales, and the holds of refunds being
// made, all read in the transaction that writes the return or the hold.
#include "internal/pos/return_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/ranges.h>

#include "internal/db/statement_log.h"
#include "internal/dbtest/query_plans.h"
#include "internal/pos/refund_legs.h"
#include "internal/pos/returns.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/sales.h"
#include "internal/pos/void_sale.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/syncstore/catch_up.h"
#include "tests/support/money.h"

namespace cv::pos {
namespace {

using testsupport::M;

class ReturnGuard : public sales::salestest::SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('odd', 'Odd', 333, 1), "
         "('pen', 'Pen', 17, 1)");
    Exec("INSERT INTO users (id, username, display_name, role, is_active) VALUES ('max', 'max', 'Max', 'manager', 1)");
  }

  static SaleLineInput Line(std::string item, double qty, int64_t price) {
    return {.ItemID = std::move(item), .Name = "line", .Qty = qty, .UnitPrice = M(price), .LocationID = "loc_main"};
  }

  // 3 Odd at 3.33 and a Pen at 0.17, 10.16, paid as given, made on till
  // ("" for this till's own).
  std::string Sell(std::vector<PaymentInput> legs, std::string till = "till-b") {
    SaleInput in{.CashierID = "max", .Lines = {Line("odd", 3, 333), Line("pen", 1, 17)}, .Payments = std::move(legs),
                 .TillID = std::move(till), .ActorID = "max"};
    auto id = CompleteSale(ctx_, DB(), in);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }

  // A return of the lines as the refund screen prices it, paid back by method.
  SaleInput Return(const std::string& sale, std::vector<SaleLineInput> lines, std::string method = "cash",
                   std::string id = "") {
    SaleInput in{.SaleType = "return", .SaleID = std::move(id), .CashierID = "max", .Lines = std::move(lines),
                 .OriginalSaleID = sale, .ActorID = "max"};
    auto priced = PriceToStore(ctx_, DB(), in);
    EXPECT_TRUE(priced) << priced.error();
    if (priced && priced->Total.Minor() > 0) in.Payments = {{.MethodID = std::move(method), .Amount = priced->Total}};
    return in;
  }
  int64_t TotalOf(const SaleInput& in) { return in.Payments.empty() ? 0 : in.Payments.front().Amount.Minor(); }

  // Another till's return of the sale, as this till's copy of the shop's
  // sales holds it.
  void CopyReturn(const std::string& sale, const std::string& id, double odd_qty, int64_t total) {
    Exec("INSERT INTO mirror_sales (id, src_seq, epoch, origin_till_id, receipt_no, status, sale_type, tender_type, "
         "currency, subtotal, discount_total, tax_total, total, rounding, service_charge_amount, "
         "service_charge_tax_basis_bp, voucher_issue_total, offline, created_at, local_date, received_at) VALUES "
         "('" + id + "', 1, 'e', 'main', 'M-" + id + "', 'completed', 'return', 'cash', 'GBP', " +
         std::to_string(total) + ", 0, 0, " + std::to_string(total) +
         ", 0, 0, 0, 0, 0, '2027-01-01T10:00:00Z', '2027-01-01', '2027-01-01T10:00:00Z')");
    Exec("INSERT INTO mirror_sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, "
         "line_discount, tax_rate_bp, tax_amount, total_before_tax, total_after_tax) VALUES ('l-" + id + "', '" + id +
         "', 1, 'odd', 'Odd', " + std::to_string(odd_qty) + ", 333, 0, 0, 0, " + std::to_string(total) + ", " +
         std::to_string(total) + ")");
    Exec("INSERT INTO mirror_payments (id, sale_id, method_id, amount, currency, change_given, tip_amount, paid_at) "
         "VALUES ('p-" + id + "', '" + id + "', 'cash', " + std::to_string(total) +
         ", 'GBP', 0, 0, '2027-01-01T10:00:00Z')");
    Exec("INSERT INTO mirror_sale_links (id, sale_id, original_sale_id, reason) VALUES ('k-" + id + "', '" + id +
         "', '" + sale + "', 'return')");
  }
};

// Each way a part of the sale can already be given back takes an Odd off
// what a return may still take, and its money with it.
TEST_F(ReturnGuard, EveryReturnTheBooksKnowCountsAgainstTheSale) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> earlier;
  } cases[] = {
      {"this till's own return", [this](const std::string& sale) {
         auto in = Return(sale, {Line("odd", 1, 333)});
         ASSERT_TRUE(CompleteSale(ctx_, DB(), in));
       }},
      {"another till's return in this till's copy",
       [this](const std::string& sale) { CopyReturn(sale, "copied-" + sale, 1, 333); }},
      {"a refund being made now, held here", [this](const std::string& sale) {
         auto in = Return(sale, {Line("odd", 1, 333)}, "cash", "held-" + sale);
         ASSERT_TRUE(HoldReturn(ctx_, DB(), in, TotalOf(in), "till-b"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sale = Sell({{.MethodID = "cash", .Amount = M(1016)}});
    auto three = Return(sale, {Line("odd", 3, 333)});
    c.earlier(sale);
    // Priced before, stored after: the transaction reads the earlier part.
    auto stale = CompleteSale(ctx_, DB(), three);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(Is(stale.error(), ErrReturnExceedsSale) || Is(stale.error(), ErrReturnChangedMeanwhile))
        << stale.error();
    // Priced now, a fourth Odd of three is still too many.
    auto again = Return(sale, {Line("odd", 3, 333)}, "cash", "again-" + sale);
    auto too_many = CompleteSale(ctx_, DB(), again);
    ASSERT_FALSE(too_many);
    EXPECT_TRUE(Is(too_many.error(), ErrReturnExceedsSale)) << too_many.error();
    auto held = HoldReturn(ctx_, DB(), again, TotalOf(again), "till-b");
    ASSERT_FALSE(held);
    EXPECT_TRUE(Is(held.error(), ErrReturnExceedsSale)) << held.error();
    // What is left goes back once, and its money with it.
    auto rest = Return(sale, {Line("odd", 2, 333), Line("pen", 1, 17)});
    ASSERT_TRUE(CompleteSale(ctx_, DB(), rest));
    auto returns = CountedReturnsOf(ctx_, DB(), sale);
    ASSERT_TRUE(returns);
    int64_t back = 0;
    for (const auto& r : *returns) back += r.Total;
    EXPECT_EQ(back, 1016) << "the parts give back what the sale took, no more";
  }
}

// Returns of the whole sale written at once from many requests: the books
// take one, whichever, and refuse the rest as they write.
TEST_F(ReturnGuard, ReturnsWrittenAtOnceTakeTheSaleOnce) {
  const std::string sale = Sell({{.MethodID = "cash", .Amount = M(1016)}});
  constexpr int kAtOnce = 8;
  std::vector<SaleInput> all;
  for (int i = 0; i < kAtOnce; ++i) all.push_back(Return(sale, {Line("odd", 3, 333), Line("pen", 1, 17)}));
  std::atomic<int> stored{0}, refused{0};
  std::vector<std::thread> writers;
  for (auto& in : all) {
    writers.emplace_back([&, in]() mutable {
      auto id = CompleteSale(ctx_, DB(), in);
      if (id) {
        ++stored;
      } else if (Is(id.error(), ErrReturnExceedsSale) || Is(id.error(), ErrReturnChangedMeanwhile)) {
        ++refused;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(refused.load(), kAtOnce - 1);
}

// A return held by one till and stored later, after other parts, is priced
// as it was when it was held, so the till's receipt and the main till's
// books agree whatever order the returns arrive in.
TEST_F(ReturnGuard, AHeldPartIsPricedAfterThePartsMadeBeforeIt) {
  // 10 % off 12.35 is 1.24: the half that completes the sale takes what is left.
  Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('bag', 'Bag', 1235, 1)");
  SaleInput sold{.CashierID = "max", .Discount = M(124), .Lines = {Line("bag", 1, 1235)},
                 .Payments = {{.MethodID = "cash", .Amount = M(1111)}}, .TillID = "till-a", .ActorID = "max"};
  auto sale = CompleteSale(ctx_, DB(), sold);
  ASSERT_TRUE(sale) << sale.error();
  auto half = [&](std::string id) {
    SaleInput in{.SaleType = "return", .SaleID = std::move(id), .CashierID = "max", .Discount = M(62),
                 .Lines = {Line("bag", 0.5, 1235)}, .OriginalSaleID = *sale, .ActorID = "max"};
    auto priced = PriceToStore(ctx_, DB(), in);
    EXPECT_TRUE(priced);
    in.Payments = {{.MethodID = "cash", .Amount = priced->Total}};
    return in;
  };
  // The first half is held on this till for another till, which stores it
  // later; the second half is made here meanwhile.
  SaleInput first = half("first-half");
  const int64_t first_total = TotalOf(first);
  ASSERT_TRUE(HoldReturn(ctx_, DB(), first, first_total, "till-a"));
  SaleInput second = half("second-half");
  ASSERT_TRUE(HoldReturn(ctx_, DB(), second, TotalOf(second), ""));
  ASSERT_TRUE(CompleteSale(ctx_, DB(), second)) << "the second half completes the sale";
  EXPECT_EQ(first_total + TotalOf(second), 1111);
  // The first arrives: priced as when it was held, it fits beside the second.
  auto now = PriceToStore(ctx_, DB(), first);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Total.Minor(), first_total);
  ASSERT_TRUE(CompleteSale(ctx_, DB(), first));
}

TEST_F(ReturnGuard, AHoldGivenUpLeavesTheGoodsToRefund) {
  const std::string sale = Sell({{.MethodID = "cash", .Amount = M(1016)}});
  auto all = Return(sale, {Line("odd", 3, 333), Line("pen", 1, 17)}, "cash", "given-up");
  ASSERT_TRUE(HoldReturn(ctx_, DB(), all, TotalOf(all), "till-b"));
  auto blocked = Return(sale, {Line("pen", 1, 17)});
  EXPECT_FALSE(CompleteSale(ctx_, DB(), blocked));
  // Another till neither takes the hold over nor gives it up: not of a sale
  // of its own, and not under an id another till holds.
  auto taken = HoldReturn(ctx_, DB(), Return(sale, {Line("pen", 1, 17)}, "cash", "given-up"), 17, "till-c");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrHoldOfAnotherTillsSale)) << taken.error();
  const std::string of_c = Sell({{.MethodID = "cash", .Amount = M(1016)}}, "till-c");
  auto same_id = HoldReturn(ctx_, DB(), Return(of_c, {Line("pen", 1, 17)}, "cash", "given-up"), 17, "till-c");
  ASSERT_FALSE(same_id);
  EXPECT_TRUE(Is(same_id.error(), ErrHoldOfAnotherTill)) << same_id.error();
  auto not_theirs = ReleaseReturnHold(ctx_, DB(), "given-up", "till-c");
  ASSERT_TRUE(not_theirs);
  EXPECT_FALSE(*not_theirs);
  EXPECT_FALSE(CompleteSale(ctx_, DB(), blocked)) << "still held for till-b";
  auto gone = ReleaseReturnHold(ctx_, DB(), "given-up", "till-b");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  auto pen = Return(sale, {Line("pen", 1, 17)});
  EXPECT_TRUE(CompleteSale(ctx_, DB(), pen));
  auto again = ReleaseReturnHold(ctx_, DB(), "given-up", "till-b");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// A refund to a method other than cash never pays back more than that
// method took, one leg or many, with a provider's trace or without.
TEST_F(ReturnGuard, AMethodPaysBackNoMoreThanItTook) {
  const std::string sale =
      Sell({{.MethodID = "card", .Amount = M(255)}, {.MethodID = "cash", .Amount = M(761)}});
  auto detail = sales::SaleDetailRepo().GetSaleDetailByID(ctx_, DB(), sale);
  ASSERT_TRUE(detail && *detail);
  struct Case {
    const char* name;
    std::string method;
    int64_t total, refunded;
    int64_t left;  // -1: fits
  } cases[] = {
      {"all of the card", "card", 255, 0, -1},
      {"more than the card took", "card", 333, 0, 255},
      {"the card again after it gave all back", "card", 17, 255, 0},
      {"cash pays back any sale", "cash", 1016, 255, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanRefundLegs(**detail, c.method, c.total, {}, c.refunded);
    if (c.left < 0) {
      EXPECT_TRUE(plan) << plan.error();
      continue;
    }
    ASSERT_FALSE(plan);
    const auto* why = As<refundMethodExhaustedError>(plan.error());
    ASSERT_NE(why, nullptr) << plan.error();
    EXPECT_EQ(why->left, c.left);
  }
  // The books hold the same rule: a second 3.33 to the card is refused as stored.
  auto once = Return(sale, {Line("odd", 1, 333)}, "card");
  once.Payments.front().Amount = M(255);
  once.Payments.push_back({.MethodID = "cash", .Amount = M(78)});
  ASSERT_TRUE(CompleteSale(ctx_, DB(), once));
  auto twice = Return(sale, {Line("odd", 1, 333)}, "card");
  auto refused = CompleteSale(ctx_, DB(), twice);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrReturnExceedsMethod)) << refused.error();
}

// A void and a refund of one sale: whichever the books take first, the other
// is refused, so the sale's money never goes out twice.
TEST_F(ReturnGuard, AVoidAndARefundNeverBothGoThrough) {
  const std::string refunded = Sell({{.MethodID = "cash", .Amount = M(1016)}});
  auto ret = Return(refunded, {Line("pen", 1, 17)});
  ASSERT_TRUE(CompleteSale(ctx_, DB(), ret));
  auto void_after = VoidSale(ctx_, DB(), {.SaleID = refunded, .From = VoidFrom::kTillJournal, .TillID = "till-b", .ActorID = "max", .Reason = "mistake"});
  ASSERT_FALSE(void_after);
  EXPECT_TRUE(Is(void_after.error(), ErrSaleHasRefunds)) << void_after.error();
  EXPECT_EQ(sales::SalesRepo().SaleStatus(ctx_, DB(), refunded).value_or(""), "completed");

  const std::string held = Sell({{.MethodID = "cash", .Amount = M(1016)}});
  auto making = Return(held, {Line("pen", 1, 17)}, "cash", "in-flight");
  ASSERT_TRUE(HoldReturn(ctx_, DB(), making, TotalOf(making), "till-b"));
  auto void_during = VoidSale(ctx_, DB(), {.SaleID = held, .From = VoidFrom::kTillJournal, .TillID = "till-b", .ActorID = "max", .Reason = "mistake"});
  EXPECT_FALSE(void_during) << "a refund being made holds the sale";

  const std::string voided = Sell({{.MethodID = "cash", .Amount = M(1016)}});
  auto late = Return(voided, {Line("pen", 1, 17)});
  ASSERT_TRUE(VoidSale(ctx_, DB(), {.SaleID = voided, .From = VoidFrom::kTillJournal, .TillID = "till-b", .ActorID = "max", .Reason = "mistake"}));
  auto refund_after = CompleteSale(ctx_, DB(), late);
  ASSERT_FALSE(refund_after);
  EXPECT_TRUE(Is(refund_after.error(), ErrReturnOfUncompletedSale)) << refund_after.error();
}

// What a return and a void read of the books they ask for by the indexes
// of their own sale, held, priced, checked and stored, on books that hold
// other sales, their returns and another till's copied return beside them:
// no statement walks the sales of a status or every link.
TEST_F(ReturnGuard, ReturnsAndVoidsAskForTheirOwnSaleAlone) {
  const std::string other = Sell({{.MethodID = "cash", .Amount = M(1016)}});
  auto earlier = Return(other, {Line("pen", 1, 17)});
  ASSERT_TRUE(CompleteSale(ctx_, DB(), earlier));
  CopyReturn(other, "copied-1", 1, 333);
  const std::string sale = Sell({{.MethodID = "cash", .Amount = M(1016)}});
  const std::string fresh = Sell({{.MethodID = "cash", .Amount = M(1016)}});
  std::vector<std::string> texts;
  {
    db::StatementLog log;
    auto held = Return(sale, {Line("odd", 1, 333)}, "cash", "held-1");
    ASSERT_TRUE(HoldReturn(ctx_, DB(), held, TotalOf(held), "till-b"));
    ASSERT_TRUE(CompleteSale(ctx_, DB(), held));
    auto more = Return(sale, {Line("pen", 1, 17)});
    ASSERT_TRUE(CompleteSale(ctx_, DB(), more));
    ASSERT_TRUE(HoldVoid(ctx_, DB(), fresh, "till-b"));
    ASSERT_TRUE(ReleaseVoidHold(ctx_, DB(), fresh, "till-b"));
    ASSERT_TRUE(VoidSale(ctx_, DB(), {.SaleID = fresh, .From = VoidFrom::kTillJournal, .TillID = "till-b", .ActorID = "max", .Reason = "mistake"}));
    texts = log.Texts();
  }
  const auto walks = dbtest::WalksOfTheBooks(ctx_, DB(), texts);
  EXPECT_TRUE(walks.empty()) << fmt::format("{}", fmt::join(walks, "\n\n"));
}

// A till whose books lack a part held here prices its own part otherwise:
// a total or a tax other than these books store it at is not held, as the
// return it stores would not replay here.
TEST_F(ReturnGuard, APartPricedOnOtherBooksIsNotHeld) {
  SaleInput sold{.CashierID = "max", .TaxInclusive = true,
                 .Lines = {{.ItemID = "odd", .Name = "Tea", .Qty = 2, .UnitPrice = M(365), .TaxRateBasisPoints = 1900,
                            .LocationID = "loc_main"}},
                 .Payments = {{.MethodID = "cash", .Amount = M(730)}}, .TillID = "till-b", .ActorID = "max"};
  auto sale = CompleteSale(ctx_, DB(), sold);
  ASSERT_TRUE(sale) << sale.error();
  auto half = [&](std::string id) {
    SaleInput in{.SaleType = "return", .SaleID = std::move(id), .CashierID = "max", .TaxInclusive = true,
                 .Lines = {{.ItemID = "odd", .Name = "Tea", .Qty = 1, .UnitPrice = M(365), .TaxRateBasisPoints = 1900,
                            .LocationID = "loc_main"}},
                 .Payments = {{.MethodID = "cash", .Amount = M(365)}}, .OriginalSaleID = *sale, .ActorID = "max"};
    return in;
  };
  // A half alone holds 58 of the sale's 117 of tax; the half after it the 59 left.
  auto first = PriceToStore(ctx_, DB(), half("first"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->TaxTotal.Minor(), 58);
  ASSERT_TRUE(HoldReturn(ctx_, DB(), half("first"), 365, "", 58));
  struct Case {
    const char* name;
    int64_t total;
    std::optional<int64_t> tax;
    bool held;
  } cases[] = {
      {"priced as though the first half were still to come", 365, 58, false},
      {"another total", 366, 59, false},
      {"as these books price it", 365, 59, true},
      {"from a till that sends no tax", 365, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = HoldReturn(ctx_, DB(), half("second"), c.total, "till-b", c.tax);
    EXPECT_EQ(bool(held), c.held) << (held ? "" : held.error().message());
    if (!c.held && !held) {
      EXPECT_TRUE(Is(held.error(), ErrReturnChangedMeanwhile)) << held.error();
    }
  }
}

// Another till's void held here, before it voids the sale: while it is held
// no refund of the sale is stored or held, whatever till asks; a void is not
// held while a refund is; the void arriving ends the hold, and a void given
// up lets the sale be refunded again.
TEST_F(ReturnGuard, AVoidHeldForAnotherTillHoldsBackEveryRefund) {
  auto refunds_refused = [&](const std::string& sale) {
    SaleInput pen = Return(sale, {Line("pen", 1, 17)});
    auto here = CompleteSale(ctx_, DB(), pen);
    auto held = HoldReturn(ctx_, DB(), Return(sale, {Line("odd", 1, 333)}, "cash", sale + "-r"), 333, "till-a");
    return !here && Is(here.error(), ErrReturnOfUncompletedSale) && !held &&
           Is(held.error(), ErrReturnOfUncompletedSale);
  };

  const std::string sale = Sell({{.MethodID = "cash", .Amount = M(1016)}}, "till-a");
  ASSERT_TRUE(HoldVoid(ctx_, DB(), sale, "till-a"));
  ASSERT_TRUE(HoldVoid(ctx_, DB(), sale, "till-a")) << "asked again, it stays";
  EXPECT_TRUE(refunds_refused(sale));
  auto other = HoldVoid(ctx_, DB(), sale, "");
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrSaleBeingVoided)) << other.error();
  auto not_theirs = ReleaseVoidHold(ctx_, DB(), sale, "till-b");
  ASSERT_TRUE(not_theirs);
  EXPECT_FALSE(*not_theirs);
  EXPECT_TRUE(refunds_refused(sale)) << "another till does not give the hold up";
  // The void reaches these books; it owes nothing more.
  ASSERT_TRUE(VoidSale(ctx_, DB(),
                       {.SaleID = sale, .From = VoidFrom::kTillJournal, .TillID = "till-a", .ActorID = "max",
                        .Reason = "voided on till-a"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM void_holds"), 0);
  auto after = HoldVoid(ctx_, DB(), sale, "till-a");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrSaleStatusTransition)) << "a voided sale is not voided twice";

  // A refund being made: the void is not held.
  const std::string refunding = Sell({{.MethodID = "cash", .Amount = M(1016)}}, "till-a");
  auto making = Return(refunding, {Line("pen", 1, 17)}, "cash", "in-flight");
  ASSERT_TRUE(HoldReturn(ctx_, DB(), making, TotalOf(making), "till-a"));
  auto during = HoldVoid(ctx_, DB(), refunding, "till-a");
  ASSERT_FALSE(during);
  EXPECT_TRUE(Is(during.error(), ErrSaleHasRefunds)) << during.error();

  // A void given up: the sale is refunded again.
  const std::string given_up = Sell({{.MethodID = "cash", .Amount = M(1016)}}, "till-a");
  ASSERT_TRUE(HoldVoid(ctx_, DB(), given_up, "till-a"));
  auto gone = ReleaseVoidHold(ctx_, DB(), given_up, "till-a");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  SaleInput pen = Return(given_up, {Line("pen", 1, 17)});
  EXPECT_TRUE(CompleteSale(ctx_, DB(), pen));

  // A sale these books do not hold yet is held as asked: its till's
  // refunds are held here too, and only they could refund it.
  ASSERT_TRUE(HoldVoid(ctx_, DB(), "not-here-yet", "till-a"));
  SaleInput early{.SaleType = "return", .SaleID = "early", .CashierID = "max", .Lines = {Line("pen", 1, 17)},
                  .Payments = {{.MethodID = "cash", .Amount = M(17)}}, .OriginalSaleID = "not-here-yet",
                  .ActorID = "max"};
  auto held = HoldReturn(ctx_, DB(), early, 17, "till-a");
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), ErrReturnOfUncompletedSale)) << held.error();
}


// A till that follows the main till holds refunds and voids of its own
// sales only: with its bearer alone, another till's sale or the main till's
// own would otherwise be kept from every refund. Refused, such a hold keeps
// nothing, and the sale's own refunds go back in full; a till that joined
// again holds the sales it made under its earlier id.
TEST_F(ReturnGuard, ATillHoldsRefundsAndVoidsOfItsOwnSalesOnly) {
  const std::vector<PaymentInput> cash = {{.MethodID = "cash", .Amount = M(1016)}};
  struct Case {
    const char* name;
    std::string till;  // whose sale
  } refused[] = {{"another till's sale", "till-bar"}, {"the main till's own sale", ""}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string sale = Sell(cash, c.till);
    auto held = HoldReturn(ctx_, DB(), Return(sale, {Line("odd", 3, 333)}, "cash", "cafe-" + sale), 999, "till-cafe");
    ASSERT_FALSE(held);
    EXPECT_TRUE(Is(held.error(), ErrHoldOfAnotherTillsSale)) << held.error();
    auto voiding = HoldVoid(ctx_, DB(), sale, "till-cafe");
    ASSERT_FALSE(voiding);
    EXPECT_TRUE(Is(voiding.error(), ErrHoldOfAnotherTillsSale)) << voiding.error();
    auto all = Return(sale, {Line("odd", 3, 333), Line("pen", 1, 17)});
    EXPECT_TRUE(CompleteSale(ctx_, DB(), all)) << "nothing held: the whole sale goes back";
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_holds") + Count("SELECT COUNT(*) FROM void_holds"), 0);

  // Bar joined again as till-bar-2, naming its earlier id.
  Exec("INSERT INTO tills (id, name) VALUES ('till-bar-2', 'Bar')");
  Exec("INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-bar-2', 'till-bar')");
  const std::string old_sale = Sell(cash, "till-bar"), old_void = Sell(cash, "till-bar");
  EXPECT_TRUE(HoldReturn(ctx_, DB(), Return(old_sale, {Line("odd", 1, 333)}, "cash", "bar-2"), 333, "till-bar-2"));
  EXPECT_TRUE(HoldVoid(ctx_, DB(), old_void, "till-bar-2"));
  auto other = HoldReturn(ctx_, DB(), Return(old_sale, {Line("odd", 1, 333)}, "cash", "cafe-2"), 333, "till-cafe");
  EXPECT_FALSE(other) << "still nobody else's";

  // An older build recorded whatever a join named: a former id that is a
  // till on the roster stays that till's.
  Exec("INSERT INTO tills (id, name) VALUES ('till-cafe', 'Cafe')");
  Exec("INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-bar-2', 'till-cafe')");
  const std::string cafes = Sell(cash, "till-cafe");
  auto claimed = HoldReturn(ctx_, DB(), Return(cafes, {Line("odd", 1, 333)}, "cash", "bar-3"), 333, "till-bar-2");
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(Is(claimed.error(), ErrHoldOfAnotherTillsSale)) << claimed.error();
  EXPECT_TRUE(HoldReturn(ctx_, DB(), Return(cafes, {Line("odd", 1, 333)}, "cash", "cafe-3"), 333, "till-cafe"));
  auto released = ReleaseReturnHold(ctx_, DB(), "cafe-3", "till-bar-2");
  ASSERT_TRUE(released) << released.error();
  EXPECT_FALSE(*released) << "nor does it give up that till's holds";
}

// This main till was put back from a backup while Bar sold and gave back:
// what Bar refunded or voided of its sales since may not be here. Until Bar
// has sent it, no way in gives back anything of Bar's sales, nor holds it
// (Bar's own holds, of a sale not here yet too), while Bar's journal still
// brings its own returns and voids, under the id Bar has now or one it had;
// another till's sales go back as ever. Once Bar has caught up, all is as
// before.
TEST_F(ReturnGuard, NothingOfATillsSalesGoesBackWhileTheBooksWaitForIt) {
  const std::vector<PaymentInput> cash = {{.MethodID = "cash", .Amount = M(1016)}};
  Exec("INSERT INTO tills (id, name) VALUES ('till-bar-2', 'Bar')");
  Exec("INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-bar-2', 'till-bar')");
  ASSERT_TRUE(syncstore::AwaitTills(ctx_, DB(),
                                    {{.TillID = "till-bar", .Name = "Bar", .Cause = "restore", .Since = "2027-01-01T09:00:00Z"}}));
  // Each case on a sale of Bar's and one of another till's of its own.
  struct Sold {
    std::string bars, cafes;
  };
  int n = 0;
  auto fresh = [&] { return "r" + std::to_string(++n); };
  struct Case {
    const char* name;
    std::function<Status(const Sold&)> act;
    bool refused;
  } cases[] = {
      {"a refund here of Bar's sale",
       [&](const Sold& s) -> Status {
         auto in = Return(s.bars, {Line("odd", 1, 333)});
         auto id = CompleteSale(ctx_, DB(), in);
         return id ? Ok() : Fail(id.error());
       },
       true},
      {"this till's own hold of a refund of it",
       [&](const Sold& s) -> Status {
         auto in = Return(s.bars, {Line("odd", 1, 333)}, "cash", fresh());
         auto h = HoldReturn(ctx_, DB(), in, TotalOf(in), "");
         return h ? Ok() : Fail(h.error());
       },
       true},
      {"Bar's hold of a refund of it, under the id it has now",
       [&](const Sold& s) -> Status {
         auto in = Return(s.bars, {Line("odd", 1, 333)}, "cash", fresh());
         auto h = HoldReturn(ctx_, DB(), in, TotalOf(in), "till-bar-2");
         return h ? Ok() : Fail(h.error());
       },
       true},
      {"Bar's hold of a refund of a sale not here yet",
       [&](const Sold&) -> Status {
         SaleInput in{.SaleType = "return", .SaleID = fresh(), .CashierID = "max", .Lines = {Line("pen", 1, 17)},
                      .Payments = {{.MethodID = "cash", .Amount = M(17)}}, .OriginalSaleID = "on-its-way",
                      .ActorID = "max"};
         auto h = HoldReturn(ctx_, DB(), in, 17, "till-bar");
         return h ? Ok() : Fail(h.error());
       },
       true},
      {"Bar's hold of a void of it", [&](const Sold& s) { return HoldVoid(ctx_, DB(), s.bars, "till-bar"); }, true},
      {"a refund here of another till's sale",
       [&](const Sold& s) -> Status {
         auto in = Return(s.cafes, {Line("odd", 1, 333)});
         auto id = CompleteSale(ctx_, DB(), in);
         return id ? Ok() : Fail(id.error());
       },
       false},
      {"Bar's own return, from its journal under the id it has now",
       [&](const Sold& s) -> Status {
         auto in = Return(s.bars, {Line("odd", 1, 333)});
         in.TillID = "till-bar-2";
         auto id = CompleteSale(ctx_, DB(), in);
         return id ? Ok() : Fail(id.error());
       },
       false},
      {"Bar's own void, from its journal",
       [&](const Sold& s) {
         return VoidSale(ctx_, DB(), {.SaleID = s.bars, .From = VoidFrom::kTillJournal, .TillID = "till-bar",
                                      .ActorID = "max"});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.act({Sell(cash, "till-bar"), Sell(cash, "till-cafe")});
    EXPECT_EQ(!st, c.refused) << (st ? "" : st.error().message());
    if (!st && c.refused) {
      EXPECT_TRUE(Is(st.error(), ErrWaitingForTill)) << st.error();
      const auto* wait = As<syncstore::TillWait>(st.error());
      ASSERT_NE(wait, nullptr) << "the refusal names whom it waits for";
      EXPECT_EQ(wait->Name, "Bar");
    }
  }

  auto ended = syncstore::EndWaitsOf(ctx_, DB(), "till-bar-2");
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->size(), 1u) << "the id Bar has now ends the wait for the one it had";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("caught up: ") + c.name);
    Status st = c.act({Sell(cash, "till-bar"), Sell(cash, "till-cafe")});
    EXPECT_TRUE(st) << st.error();
  }
}

// A sale these books do not hold yet is held as asked, for whoever asks:
// only the till that made it can know it. Once it arrives from that till,
// what the other tills held of it is dropped, and its own till's holds
// stand.
TEST_F(ReturnGuard, HoldsOfASaleNotHereYetCountOnlyForTheTillItArrivesFrom) {
  auto early = [](std::string id, std::string sale) {
    return SaleInput{.SaleType = "return", .SaleID = std::move(id), .CashierID = "max", .Lines = {Line("pen", 1, 17)},
                     .Payments = {{.MethodID = "cash", .Amount = M(17)}}, .OriginalSaleID = std::move(sale),
                     .ActorID = "max"};
  };
  ASSERT_TRUE(HoldReturn(ctx_, DB(), early("bar-early", "on-its-way"), 17, "till-bar"));
  ASSERT_TRUE(HoldReturn(ctx_, DB(), early("cafe-early", "on-its-way"), 17, "till-cafe"));
  ASSERT_TRUE(HoldVoid(ctx_, DB(), "void-on-its-way", "till-cafe"));
  for (const char* sale : {"on-its-way", "void-on-its-way"}) {
    auto dropped = DropHoldsOfOtherTills(ctx_, DB(), sale, "till-bar");
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(*dropped, 1) << sale;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_holds WHERE id = 'bar-early' AND till_id = 'till-bar'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_holds") + Count("SELECT COUNT(*) FROM void_holds"), 1);
}

// A hold another till asks for and its release may reach these books in
// either order (the request waited in a stalled main till's connection
// while its till gave up). Each carries the till's number for it: a release
// gives up every request of the hold up to its number, a request that
// arrives after its release holds nothing, and the hold asked for again
// (the refund pressed again) stands whatever an older request or its
// release does. Refunds and voids alike; a till that sends no number is
// answered as before.
TEST_F(ReturnGuard, AHoldAndItsReleaseEndTheSameInWhicheverOrderTheyArrive) {
  const std::vector<PaymentInput> cash = {{.MethodID = "cash", .Amount = M(1016)}};
  const std::string sale = Sell(cash, "till-bar"), to_void = Sell(cash, "till-bar");
  struct Kind {
    const char* name;
    std::function<Status(int64_t)> hold;
    std::function<bool(int64_t)> release;
    std::function<int64_t()> held;
  } kinds[] = {
      {"refund",
       [&](int64_t ask) -> Status {
         auto h = HoldReturn(ctx_, DB(), Return(sale, {Line("odd", 1, 333)}, "cash", "bar-1"), 333, "till-bar",
                             std::nullopt, nullptr, ask);
         if (!h) return Fail(h.error());
         return Ok();
       },
       [&](int64_t ask) { return ReleaseReturnHold(ctx_, DB(), "bar-1", "till-bar", ask).value_or(false); },
       [&] { return Count("SELECT COUNT(*) FROM refund_holds WHERE id = 'bar-1'"); }},
      {"void", [&](int64_t ask) { return HoldVoid(ctx_, DB(), to_void, "till-bar", ask); },
       [&](int64_t ask) { return ReleaseVoidHold(ctx_, DB(), to_void, "till-bar", ask).value_or(false); },
       [&] { return Count("SELECT COUNT(*) FROM void_holds"); }},
  };
  enum Op { kHold, kRelease };
  struct Step {
    const char* what;
    Op op;
    int64_t ask;
    bool ok;  // held, or released
    int64_t held_after;
  } steps[] = {
      {"the release arrives first", kRelease, 4, false, 0},
      {"the request it gave up arrives after it", kHold, 4, false, 0},
      {"the refund pressed again", kHold, 5, true, 1},
      {"a late copy of the request given up", kHold, 4, false, 1},
      {"pressed once more", kHold, 6, true, 1},
      {"the release of the press before", kRelease, 5, false, 1},
      {"its own release", kRelease, 6, true, 0},
      {"a late copy of its request", kHold, 6, false, 0},
      {"a till that sends no number", kHold, 0, true, 1},
      {"gives it up as before", kRelease, 0, true, 0},
  };
  for (const auto& k : kinds) {
    for (const auto& s : steps) {
      SCOPED_TRACE(std::string(k.name) + ": " + s.what);
      if (s.op == kHold) {
        auto st = k.hold(s.ask);
        EXPECT_EQ(bool(st), s.ok) << (st ? "" : st.error().message());
        if (!st && !s.ok) {
          EXPECT_TRUE(Is(st.error(), ErrHoldGivenUp)) << st.error();
        }
      } else {
        EXPECT_EQ(k.release(s.ask), s.ok);
      }
      EXPECT_EQ(k.held(), s.held_after);
    }
  }
}

}  // namespace
}  // namespace cv::pos
