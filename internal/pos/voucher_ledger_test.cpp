// Sales through the voucher store the start installs: vouchers sold and
// redeemed in the sale's transaction, several tills paying with one voucher
// at once, and the void of a voucher sale.

#include "internal/pos/voucher_ledger.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/pos/sale_status.h"
#include "internal/pos/sales.h"
#include "internal/pos/void_sale.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/vouchers/voucher_repo.h"
#include "tests/support/money.h"

namespace cv::pos {
namespace {

using testsupport::M;

class StoreLedger : public sales::salestest::SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    SetVoucherLedger(NewStoreVoucherLedger());
    Exec("INSERT INTO users (id, username, display_name, role, is_active) VALUES ('ann', 'ann', 'Ann', 'cashier', 1)");
    Exec("INSERT INTO registers (id, name) VALUES ('r1', 'Front'), ('r2', 'Back')");
    Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('svc', 'Service', 0, 1)");
  }
  void TearDown() override { SetVoucherLedger(nullptr); }

  // A sale of one untracked line at price, paid as given.
  SaleInput Sale(int64_t price, std::vector<PaymentInput> pay, std::string register_id = "r1") {
    SaleInput in;
    in.RegisterID = std::move(register_id);
    in.CashierID = in.ActorID = "ann";
    in.TaxInclusive = true;
    SaleLineInput l;
    l.ItemID = "svc";
    l.Name = "Service";
    l.Qty = 1;
    l.UnitPrice = M(price);
    l.LocationID = "loc_main";
    in.Lines = {l};
    in.Payments = std::move(pay);
    return in;
  }
  static PaymentInput Pay(std::string method, int64_t amount, std::string voucher = "") {
    PaymentInput p;
    p.MethodID = std::move(method);
    p.Amount = M(amount);
    p.VoucherID = std::move(voucher);
    return p;
  }
  void Give(std::string id, int64_t balance, std::string purpose = "multi_purpose") {
    auto st = vouchers::VoucherRepo().CreateVoucher(
        ctx_, DB(), {.ID = id, .OriginalAmountMinor = balance, .BalanceMinor = balance, .Currency = "GBP",
                     .Purpose = purpose});
    ASSERT_TRUE(st) << st.error();
  }
  std::string State(std::string_view id) {
    return Text("SELECT balance || '/' || status FROM vouchers WHERE id = ?", id);
  }
};

TEST_F(StoreLedger, RegistersPayingWithOneVoucherAtOnceNeverOverspendIt) {
  Give("GIFT-1", 2000);
  constexpr int kTills = 4;
  std::vector<Result<std::string>> got(kTills, Fail(Error("not run")));
  {
    std::vector<std::jthread> tills;
    for (int i = 0; i < kTills; ++i) {
      tills.emplace_back([&, i] {
        auto in = Sale(1500, {Pay("voucher", 1500, "GIFT-1")}, i % 2 ? "r2" : "r1");
        got[i] = CompleteSale(ctx_, DB(), in);
      });
    }
  }
  int stored = 0;
  for (const auto& r : got) {
    if (r) {
      ++stored;
    } else {
      EXPECT_TRUE(Is(r.error(), vouchers::ErrVoucherInsufficientBalance)) << r.error();
      EXPECT_NE(r.error().message().find("voucher balance does not cover the tendered amount"), std::string::npos);
    }
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1) << "the refused sales left nothing";
  EXPECT_EQ(State("GIFT-1"), "500/active");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE type = 'redemption' AND amount = 1500"), 1);
}

// A leg taken beyond what the voucher holds: a sale another till replays
// here is taken whole and the voucher stops at zero with the rest recorded as
// the sale's shortfall; a leg the main till reserved moves only this till's
// copy (the main till's ledger counts, so no shortfall of its own here); a
// leg of this till alone is refused.
TEST_F(StoreLedger, ALegBeyondTheBalanceNeverTakesTheVoucherBelowZero) {
  struct Case {
    std::string name;
    bool replayed, reserved;
    int64_t balance, paid;
    bool stored;
    std::string after;
    int64_t shortfall;
  } cases[] = {
      {"replayed, covered", true, false, 1000, 600, true, "400/active", 0},
      {"replayed, beyond the balance", true, false, 400, 1000, true, "0/redeemed", 600},
      {"replayed on a spent voucher", true, false, 0, 300, true, "0/redeemed", 300},
      {"reserved on the main till, beyond this till's copy", false, true, 400, 1000, true, "0/redeemed", 0},
      {"this till alone, beyond the balance", false, false, 400, 1000, false, "400/active", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "GV-" + std::to_string(++n);
    Give(id, c.balance == 0 ? 300 : c.balance);
    if (c.balance == 0) Exec("UPDATE vouchers SET balance = 0, status = 'redeemed' WHERE id = ?", id);
    auto in = Sale(c.paid, {Pay("voucher", c.paid, id)});
    in.VouchersPreauthorized = c.replayed;
    in.Payments[0].VoucherPreauthorized = c.reserved;
    auto sale = CompleteSale(ctx_, DB(), in);
    ASSERT_EQ(sale.has_value(), c.stored) << (sale ? *sale : sale.error().message());
    EXPECT_EQ(State(id), c.after);
    if (!c.stored) continue;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM payments WHERE voucher_id = ? AND amount = ?", id, c.paid), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = ? AND type = 'redemption' AND "
                    "amount = ?",
                    id, c.paid),
              1);
    EXPECT_EQ(Count("SELECT COALESCE(SUM(amount), 0) FROM voucher_transactions WHERE voucher_id = ? AND type = "
                    "'adjustment'",
                    id),
              c.shortfall);
  }
  EXPECT_EQ(vouchers::VoucherRepo().ListVoucherShortfalls(ctx_, DB(), 10)->size(), 2u);
}

TEST_F(StoreLedger, ASaleIssuesItsVouchersAndItsVoidVoidsThem) {
  auto in = Sale(1000, {Pay("cash", 9000)});
  in.VoucherIssues = {{"GV-1", "  For Sam ", M(5000), "", 0, false},
                      {"GV-2", "", M(3000), "single_purpose", 1900, false}};
  auto sale = CompleteSale(ctx_, DB(), in);
  ASSERT_TRUE(sale) << sale.error();
  auto gv1 = vouchers::VoucherRepo().GetVoucherBalance(ctx_, DB(), "GV-1");
  ASSERT_TRUE(gv1) << gv1.error();
  EXPECT_EQ(gv1->HolderLabel, "For Sam");
  EXPECT_EQ(gv1->OriginalAmountMinor, 5000);
  EXPECT_EQ(gv1->BalanceMinor, 5000);
  EXPECT_EQ(gv1->Currency, "GBP");
  EXPECT_EQ(gv1->IssuedSaleID, *sale);
  EXPECT_EQ(gv1->IssueVATRateBP, std::nullopt);
  EXPECT_FALSE(gv1->CreatedAt.empty());
  auto gv2 = vouchers::VoucherRepo().GetVoucherBalance(ctx_, DB(), "GV-2");
  ASSERT_TRUE(gv2);
  EXPECT_EQ(gv2->Purpose, "single_purpose");
  EXPECT_EQ(gv2->IssueVATRateBP, std::optional<int64_t>(1900));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE type = 'issue' AND sale_id = ?", *sale), 2);

  // A single-purpose voucher is handed over, never tendered.
  auto tendered = Sale(500, {Pay("voucher", 500, "GV-2")});
  auto refused = CompleteSale(ctx_, DB(), tendered);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), vouchers::ErrVoucherNotMultiPurpose)) << refused.error();
  EXPECT_EQ(State("GV-2"), "3000/active");

  // A taken number stops the sale before anything is kept.
  auto taken = Sale(100, {Pay("cash", 600)});
  taken.VoucherIssues = {{"GV-1", "", M(500), "", 0, false}};
  auto dup = CompleteSale(ctx_, DB(), taken);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), vouchers::ErrVoucherIDExists)) << dup.error();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1);

  ASSERT_TRUE(VoidSale(ctx_, DB(), {.SaleID = *sale, .ActorID = "ann", .Reason = "wrong item"}));
  EXPECT_EQ(State("GV-1"), "0/void");
  EXPECT_EQ(State("GV-2"), "0/void");
}

// A promoted till holds the vouchers it copied from the old main till, also
// one whose issuing sale had not reached it: that sale, sent again, stands
// and issues the voucher no second time; another sale's voucher of that
// number stays refused.
TEST_F(StoreLedger, TheSaleThatIssuedACopiedVoucherIssuesItOnce) {
  struct Case {
    std::string name, copied_from;  // the sale the copied voucher names
    bool issue_row_copied, stored;
  } cases[] = {
      {"copied with its issue", "sale-a", true, true},
      {"copied before its issue was", "sale-b", false, true},
      {"another sale's voucher", "sale-other", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "GV-C" + std::to_string(++n), sale = "sale-" + std::string(1, char('a' + n - 1));
    ASSERT_TRUE(vouchers::VoucherRepo().CreateVoucher(
        ctx_, DB(), {.ID = id, .OriginalAmountMinor = 2000, .BalanceMinor = 1200, .Currency = "GBP",
                     .IssuedSaleID = c.copied_from, .CreatedAt = "2026-03-01T09:00:00Z"}));
    if (c.issue_row_copied) {
      Exec("INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at) VALUES (?, ?, ?, "
           "'issue', 2000, '2026-03-01T09:00:00Z')",
           "copied-" + id, id, c.copied_from);
    }
    auto in = Sale(0, {Pay("cash", 2000)});
    in.Lines.clear();
    in.SaleID = sale;
    in.VouchersPreauthorized = in.ForceVoucherTopUps = true;
    in.VoucherIssues = {{id, "", M(2000), "", 0, false}};
    auto got = CompleteSale(ctx_, DB(), in);
    ASSERT_EQ(got.has_value(), c.stored) << (got ? *got : got.error().message());
    if (!got) {
      EXPECT_TRUE(Is(got.error(), vouchers::ErrVoucherIDExists)) << got.error();
      continue;
    }
    EXPECT_EQ(State(id), "1200/active") << "the balance the main till had";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = ? AND type = 'issue'", id), 1);
  }
}

TEST_F(StoreLedger, AVoidIsRefusedWhenASoldVoucherWasSpent) {
  auto in = Sale(0, {Pay("cash", 2000)});
  in.Lines.clear();
  in.VoucherIssues = {{"GV-1", "", M(2000), "", 0, false}};
  auto sold = CompleteSale(ctx_, DB(), in);
  ASSERT_TRUE(sold) << sold.error();
  auto spend = Sale(700, {Pay("voucher", 700, "GV-1")});
  ASSERT_TRUE(CompleteSale(ctx_, DB(), spend));
  EXPECT_EQ(State("GV-1"), "1300/active");

  auto st = VoidSale(ctx_, DB(), {.SaleID = *sold, .ActorID = "ann", .Reason = "mistake"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrVoucherIssuedAlreadyRedeemed)) << st.error();
  EXPECT_EQ(Text("SELECT status FROM sales WHERE id = ?", *sold), "completed") << "the whole void rolled back";
  EXPECT_EQ(State("GV-1"), "1300/active");
}

// A voucher's ledger is what its balance is made of: whatever a void of a
// sale did to a voucher (one the sale sold, one it topped up, one it spent),
// every voucher's ledger, its redemptions taken off, sums to its balance,
// also after a second void of the sale is refused. A kept sale sells GV-T
// and GV-S for 10.00 each first, unless the voided sale sells GV-S itself.
TEST_F(StoreLedger, AVoidLeavesEveryVouchersLedgerSummingToItsBalance) {
  struct Case {
    std::string name;
    int64_t price;  // the voided sale's goods
    std::vector<PaymentInput> pay;
    std::vector<VoucherIssueInput> issues;
    std::map<std::string, std::string> want;  // balance/status after the void
  } const cases[] = {
      {"the sale that sold GV-S", 0, {Pay("cash", 1000)}, {{.VoucherID = "GV-S", .Amount = M(1000)}},
       {{"GV-S", "0/void"}, {"GV-T", "1000/active"}}},
      {"a sale that topped GV-T up by 5.00", 0, {Pay("cash", 500)},
       {{.VoucherID = "GV-T", .Amount = M(500), .TopUp = true}}, {{"GV-S", "1000/active"}, {"GV-T", "1000/active"}}},
      {"a sale that spent 3.00 of GV-T", 300, {Pay("voucher", 300, "GV-T")}, {},
       {{"GV-S", "1000/active"}, {"GV-T", "1000/active"}}},
      {"a sale that spent GV-T whole and sold GV-N", 1000, {Pay("voucher", 1000, "GV-T"), Pay("cash", 700)},
       {{.VoucherID = "GV-N", .Amount = M(700)}}, {{"GV-S", "1000/active"}, {"GV-T", "1000/active"}, {"GV-N", "0/void"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM voucher_transactions");
    Exec("DELETE FROM vouchers");
    const bool sells_s = !c.issues.empty() && c.issues[0].VoucherID == "GV-S";
    auto kept = Sale(0, {Pay("cash", sells_s ? 1000 : 2000)});
    kept.Lines.clear();
    kept.VoucherIssues = {{.VoucherID = "GV-T", .Amount = M(1000)}};
    if (!sells_s) kept.VoucherIssues.push_back({.VoucherID = "GV-S", .Amount = M(1000)});
    ASSERT_TRUE(CompleteSale(ctx_, DB(), kept));
    auto in = Sale(c.price, c.pay);
    if (c.price == 0) in.Lines.clear();
    in.VoucherIssues = c.issues;
    auto sold = CompleteSale(ctx_, DB(), in);
    ASSERT_TRUE(sold) << sold.error();
    ASSERT_TRUE(VoidSale(ctx_, DB(), {.SaleID = *sold, .ActorID = "ann", .Reason = "rung up twice"}));
    ASSERT_FALSE(VoidSale(ctx_, DB(), {.SaleID = *sold, .ActorID = "ann", .Reason = "again"}));
    for (const auto& [id, want] : c.want) {
      SCOPED_TRACE(id);
      EXPECT_EQ(State(id), want);
      EXPECT_EQ(Count("SELECT COALESCE(SUM(CASE WHEN type = 'redemption' THEN -amount ELSE amount END), 0) "
                      "FROM voucher_transactions WHERE voucher_id = ?",
                      id),
                Count("SELECT balance FROM vouchers WHERE id = ?", id))
          << "the ledger sums to the balance: "
          << Text("SELECT group_concat(type || ' ' || amount, ', ') FROM voucher_transactions WHERE voucher_id = ?",
                  id);
    }
  }
}

}  // namespace
}  // namespace cv::pos
