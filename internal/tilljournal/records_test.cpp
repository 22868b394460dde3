// The records a till sends its main till, by the push or by the replay of a
// join, against golden files taken from what the push sent before the two
// shared one builder: the main till's replay reads them, and a main till of
// an older build must go on reading what a newer till sends.
// CV_UPDATE_GOLDEN=1 rewrites them after a deliberate change.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sales.h"
#include "internal/pos/till_register.h"
#include "internal/pos/void_sale.h"
#include "internal/reports/reports_repo.h"
#include "internal/tilljournal/records.h"
#include "tests/support/golden.h"

namespace cv::tilljournal {
namespace {

using money::Money;

class JournalRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    Run("INSERT INTO users (id, username, display_name, role, is_active) VALUES ('ann', 'ann', 'Ann', 'cashier', 1), "
        "('max', 'max', 'Max', 'manager', 1)");
    Run("INSERT INTO items (id, name, sku, base_price) VALUES ('item-1', 'Tea', 'TEA', 250)");
    Run("INSERT INTO customers (id, name) VALUES ('cust-1', 'Cleo')");
    Run("INSERT INTO registers (id, name) VALUES ('reg-1', 'Front')");
  }
  void Run(std::string_view sql) {
    auto r = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  db::DB& DB() { return fx_->db(); }

  // Two teas at 2.50, 20% tax (on top, or held by the prices), in cash.
  pos::SaleInput Teas(std::string id, std::string receipt, bool inclusive) {
    auto loc = pos::ResolveStockLocationID(ctx_, DB(), "reg-1");
    EXPECT_TRUE(loc) << loc.error();
    pos::SaleInput in{.ActorID = "ann", .AllowNegativeInventory = true};
    in.SaleID = std::move(id);
    in.ReceiptNo = std::move(receipt);
    in.CashierID = "ann";
    in.RegisterID = "reg-1";
    in.Currency = "GBP";
    in.TaxInclusive = inclusive;
    in.CreatedAt = "2026-03-14T10:00:00Z";
    in.Lines = {{.ItemID = "item-1", .SKU = "TEA", .Name = "Tea", .Qty = 2, .UnitPrice = Money::FromMinor(250),
                 .TaxRateBasisPoints = 2000, .LocationID = loc.value_or("")}};
    in.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(inclusive ? 500 : 600)}};
    return in;
  }
  void Complete(pos::SaleInput in) {
    auto id = pos::CompleteSale(ctx_, DB(), in);
    ASSERT_TRUE(id) << id.error();
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  clock::ScopedPin pin_{ParseRFC3339("2026-03-14T10:05:00Z")->time};
};

// A sale with its customer and note, refunded in part before any push
// carried it (its record names the refund's hold); that refund; a sale
// voided by its cashier; one voided by a manager for the cashier, its
// prices holding their tax; a drawer opened without a sale; a basket
// cleared.
TEST_F(JournalRecords, EachKindAsThePushHasAlwaysSentIt) {
  pos::SaleInput sold = Teas("sale-1", "T2-000000001", false);
  sold.CustomerID = "cust-1";
  sold.Note = "gift wrap";
  Complete(sold);
  pos::SaleInput back{.SaleType = "return", .ActorID = "ann", .AllowNegativeInventory = true};
  back.SaleID = "return-1";
  back.ReceiptNo = "T2-000000002";
  back.CashierID = "ann";
  back.RegisterID = "reg-1";
  back.Currency = "GBP";
  back.CreatedAt = "2026-03-14T10:01:00Z";
  back.OriginalSaleID = "sale-1";
  back.Lines = {{.ItemID = "item-1", .SKU = "TEA", .Name = "Tea", .Qty = 1, .UnitPrice = Money::FromMinor(250),
                 .TaxRateBasisPoints = 2000, .LocationID = sold.Lines[0].LocationID}};
  back.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(300)}};
  ASSERT_TRUE(pos::HoldReturn(ctx_, DB(), back, 300, ""));
  Complete(back);
  Complete(Teas("sale-2", "T2-000000003", false));
  ASSERT_TRUE(pos::VoidSale(ctx_, DB(), {.SaleID = "sale-2", .ActorID = "ann", .Reason = "wrong item"}));
  Complete(Teas("sale-3", "T2-000000004", true));
  ASSERT_TRUE(pos::VoidSale(ctx_, DB(),
                            {.SaleID = "sale-3", .ActorID = "max", .BlockedActorID = "ann", .Reason = "customer left"}));

  const struct {
    const char* golden;
    std::string receipt;
  } sales[] = {
      {"sale_refunded_before_its_push", "T2-000000001"},
      {"return", "T2-000000002"},
      {"voided_by_its_cashier", "T2-000000003"},
      {"voided_with_a_managers_approval", "T2-000000004"},
  };
  for (const auto& c : sales) {
    SCOPED_TRACE(c.golden);
    auto rec = SaleRecord(ctx_, DB(), c.receipt);
    ASSERT_TRUE(rec && *rec) << (rec ? "gone" : rec.error().message());
    testsupport::ExpectGolden((*rec)->dump(2) + "\n", std::string("internal/tilljournal/testdata/") + c.golden + ".json");
    // Under the register a new main till gave a restored copy: that member
    // alone differs, where it stood.
    auto moved = SaleRecord(ctx_, DB(), c.receipt, "reg-new");
    ASSERT_TRUE(moved && *moved);
    nlohmann::ordered_json want = **rec;
    want["sale"]["register_id"] = "reg-new";
    EXPECT_EQ((*moved)->dump(), want.dump());
  }
  auto none = SaleRecord(ctx_, DB(), "T2-000000009");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << "no such sale";

  const reports::NoSaleEvent open{.ID = "open-1", .CreatedAt = "2026-03-14T10:02:00Z", .RegisterID = "reg-1",
                                  .ActorID = "ann", .ApproverID = "max", .Reason = "change for the float"};
  testsupport::ExpectGolden(NoSaleRecord(open).dump(2) + "\n", "internal/tilljournal/testdata/no_sale.json");
  const reports::ClearedBasket cleared{.ID = "clear-1", .CreatedAt = "2026-03-14T10:03:00Z", .RegisterID = "reg-1",
                                       .ActorID = "ann", .LineCount = 3, .Total = Money::FromMinor(1250)};
  testsupport::ExpectGolden(ClearedBasketRecord(cleared).dump(2) + "\n",
                            "internal/tilljournal/testdata/cleared_basket.json");
}

}  // namespace
}  // namespace cv::tilljournal
