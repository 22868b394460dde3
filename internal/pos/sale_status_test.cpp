/*
 * Checks status changes and voids of stored sales against a real test database. The fixture writes
 * sales and vouchers, partly with plain SQL, and sends each change through one helper that picks
 * UpdateSaleStatus or VoidSale. The tests then read the tables back, because a refusal has to
 * leave the sale, its vouchers and the audit log as they were.
 */
#include "internal/pos/sale_status.h"
#include "internal/pos/void_sale.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pos/voucher_ledger_testing.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_repo.h"

namespace cv::pos {
namespace {

class SaleStatusChange : public sales::salestest::SalesTest {
 protected:
  // The base class sets up first because the insert needs its database. Both users are needed by
  // the helper below: "max" makes each change and "ann" is the one whose own rights did not allow
  // it.
  void SetUp() override {
    SalesTest::SetUp();
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('ann', 'ann', 'Ann', 'cashier'), "
         "('max', 'max', 'Max', 'manager')");
  }
  void Stored(std::string id, std::string status = "completed") {
    WriteSale(sales::salestest::Sale(id, "R-" + id));
    // The status is forced with SQL, past the transition rules, so that a case can start from a
    // status no allowed change would reach, such as "refunded".
    if (status != "completed") Exec("UPDATE sales SET status = '" + status + "' WHERE id = '" + id + "'");
  }
  // A sale that sold voucher "V1" worth 500, of which spent has been used.
  void SoldVoucher(std::string id, int64_t spent) {
    // With spent 200 the voucher keeps a balance of 300 and gets a redemption of 200 made by
    // another sale. With spent 0 the balance is 500 and there is no redemption row.
    Stored(id);
    Exec("INSERT INTO vouchers (id, original_amount, balance) VALUES ('V1', 500, " + std::to_string(500 - spent) + ")");
    Exec("INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) VALUES ('t1', 'V1', '" + id +
         "', 'issue', 500)");
    if (spent > 0) {
      Exec("INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) VALUES ('t2', 'V1', 'other', "
           "'redemption', " +
           std::to_string(spent) + ")");
    }
  }
  // "voided" has to go to VoidSale, as UpdateSaleStatus refuses that word outright. Everything
  // else, unknown and empty words included, goes to UpdateSaleStatus.
  Status Change(std::string_view id, std::string_view status, bool follows_main = false) {
    if (status != "voided") return UpdateSaleStatus(ctx_, fx_->db(), id, status, "max", "ann", "customer changed mind");
    return VoidSale(ctx_, fx_->db(),
                    {.SaleID = std::string(id), .FollowsMain = follows_main, .ActorID = "max", .BlockedActorID = "ann",
                     .Reason = "customer changed mind"});
  }
  std::string StatusOf(std::string_view id) { return Text("SELECT status FROM sales WHERE id = '" + std::string(id) + "'"); }
};

// The first case reaches VoidSale and the other two UpdateSaleStatus, so the texts of both entry
// points are held here.
TEST_F(SaleStatusChange, RefusalsBeforeTheDatabase) {
  struct Case {
    std::string id, status, want;
  } cases[] = {
      {"", "voided", "saleID required"},
      {"s1", "", "status required"},
      {"s1", "lost", "invalid status: lost"},
  };
  for (const auto& c : cases) {
    auto st = Change(c.id, c.status);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A well-formed request for an unknown sale gets past the argument checks and must fail with the
  // error of the missing sale.
  auto missing = Change("nope", "voided");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), sales::ErrSaleNotFound)) << missing.error();
}

TEST_F(SaleStatusChange, TransitionTable) {
  struct Case {
    std::string from, to;
    bool allowed;
  } cases[] = {
      {"open", "open", true},         {"open", "parked", true},       {"open", "voided", true},
      {"parked", "open", true},       {"parked", "parked", true},     {"parked", "voided", true},
      {"completed", "voided", true},  {"completed", "completed", false}, {"completed", "open", false},
      {"completed", "refunded", false}, {"open", "refunded", false},  {"voided", "open", false},
      {"voided", "voided", false},    {"refunded", "voided", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a sale of its own, "s1" to "s14", so no case starts from what an earlier one
    // left behind.
    std::string id = "s" + std::to_string(++n);
    Stored(id, c.from);
    auto st = Change(id, c.to);
    EXPECT_EQ(st.has_value(), c.allowed) << c.from << " -> " << c.to;
    EXPECT_EQ(StatusOf(id), c.allowed ? c.to : c.from);
    if (!c.allowed) {
      EXPECT_TRUE(Is(st.error(), ErrSaleStatusTransition));
      // Refused voids come from VoidSale and the other refusals from UpdateSaleStatus, so this
      // also keeps the wording of the two alike.
      EXPECT_EQ(st.error().message(), "sale status transition not allowed: " + c.from + " -> " + c.to);
    }
  }
}

TEST_F(SaleStatusChange, VoidStampsTheSaleAndAudits) {
  auto sold = sales::salestest::Sale("s1", "R-s1", 2500);
  // A tax unlike the subtotal and total makes a mix-up of the audited amounts show.
  sold.TaxTotal = 417;
  WriteSale(sold);
  ASSERT_TRUE(Change("s1", "voided"));
  EXPECT_NE(Text("SELECT voided_at FROM sales WHERE id = 's1'"), "(null)");
  EXPECT_EQ(Text("SELECT actor_id || '/' || blocked_actor_id || '/' || action FROM audit_log WHERE entity_id = 's1'"),
            "max/ann/voided");
  auto details = nlohmann::json::parse(Text("SELECT data_json FROM audit_log WHERE entity_id = 's1'"));
  EXPECT_EQ(details["from"], "completed");
  EXPECT_EQ(details["status"], "voided");
  EXPECT_EQ(details["reason"], "customer changed mind");
  // The audit says what was voided.
  EXPECT_EQ(details["subtotal"], 2500);
  EXPECT_EQ(details["taxTotal"], 417);
  EXPECT_EQ(details["total"], 2500);

  // The second void must fail and add no audit entry, so the count below stays at 1.
  auto again = Change("s1", "voided");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sale status transition not allowed: voided -> voided");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 's1'"), 1);
}

TEST_F(SaleStatusChange, VoidingAVoucherSale) {
  postest::ScopedStoreVoucherLedger ledger;
  SoldVoucher("s1", 0);
  // The same sale is refused with follows_main set and voided without it, which shows that the
  // flag alone makes the difference.
  auto refused = Change("s1", "voided", /*follows_main=*/true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrVoucherVoidOnAdditionalTill));
  EXPECT_EQ(StatusOf("s1"), "completed");

  ASSERT_TRUE(Change("s1", "voided"));
  EXPECT_EQ(Text("SELECT status FROM vouchers WHERE id = 'V1'"), "void");
}

// 200 of the voucher's 500 is spent, so the void must be refused as a whole: the sale stays
// completed and unstamped, the voucher active and the audit log empty.
TEST_F(SaleStatusChange, ASpentVoucherKeepsTheSale) {
  postest::ScopedStoreVoucherLedger ledger;
  SoldVoucher("s1", 200);
  auto st = Change("s1", "voided");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrVoucherIssuedAlreadyRedeemed)) << st.error();
  EXPECT_EQ(StatusOf("s1"), "completed");
  EXPECT_EQ(Text("SELECT voided_at FROM sales WHERE id = 's1'"), "(null)");
  EXPECT_EQ(Text("SELECT status FROM vouchers WHERE id = 'V1'"), "active");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 's1'"), 0);
}

}  // namespace
}  // namespace cv::pos
