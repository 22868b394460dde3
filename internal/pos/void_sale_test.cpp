#include <gtest/gtest.h>

#include <functional>

#include "internal/dbtest/store_test.h"
#include "internal/pos/void_sale.h"
#include "internal/pos/sales.h"
#include "internal/pos/voucher_ledger_testing.h"
#include "internal/sales/void_holds_repo.h"

namespace cv::pos {
namespace {

// A shop of one till: cakes at 4.00 with 10 on the shelf, and the gift
// voucher GV-77 holding 20.00.
class VoidGivesBack : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('ann', 'ann', 'Ann', 'cashier'), "
         "('max', 'max', 'Max', 'manager')");
    Exec("INSERT INTO items (id, name, base_price) VALUES ('cake', 'Cake', 400)");
    Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-cake', 'cake', 'loc_main', 10)");
    Exec("INSERT INTO vouchers (id, original_amount, balance, currency, purpose, status) VALUES "
         "('GV-77', 2000, 2000, 'GBP', 'multi_purpose', 'active')");
  }

  // cakes sold at 4.00 each, paid as legs says: {method, amount, voucher}.
  struct Leg {
    std::string method;
    int64_t amount;
    std::string voucher;
  };
  std::string Sell(double cakes, const std::vector<Leg>& legs) {
    SaleInput in;
    in.CashierID = in.ActorID = "ann";
    in.TaxInclusive = true;
    in.Lines = {{.ItemID = "cake", .Name = "Cake", .Qty = cakes, .UnitPrice = Money::FromMinor(400),
                 .LocationID = "loc_main"}};
    for (const auto& l : legs) {
      in.Payments.push_back({.MethodID = l.method, .Amount = Money::FromMinor(l.amount), .VoucherID = l.voucher});
    }
    auto id = CompleteSale(ctx_, DB(), in);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  Status Void(std::string_view id) {
    return VoidSale(ctx_, DB(), {.SaleID = std::string(id), .ActorID = "max", .Reason = "rang up by mistake"});
  }
  int64_t OnShelf() { return Count("SELECT CAST(quantity AS INTEGER) FROM inventory WHERE item_id = 'cake'"); }
  int64_t Voucher() { return Count("SELECT balance FROM vouchers WHERE id = 'GV-77'"); }
  std::string StatusOf(std::string_view id) {
    return Text("SELECT status FROM sales WHERE id = ?", std::string(id));
  }

  postest::ScopedStoreVoucherLedger ledger_;
};

// What a void of a sale gives back, in its own transaction: the goods to
// the shelf, what a voucher paid to the voucher; the cash leg is the
// drawer's (counted by the shift).
TEST_F(VoidGivesBack, TheGoodsAndTheVoucherMoneyOfTheSale) {
  struct Case {
    std::string name;
    double cakes;
    std::vector<Leg> legs;
    int64_t shelf_after_sale, voucher_after_sale;
  } cases[] = {
      {"two cakes in cash", 2, {{"cash", 800, ""}}, 8, 2000},
      {"a cake paid by the voucher and cash", 1, {{"voucher", 300, "GV-77"}, {"cash", 100, ""}}, 9, 1700},
      {"a cake paid by the voucher alone", 1, {{"voucher", 400, "GV-77"}}, 9, 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sale = Sell(c.cakes, c.legs);
    ASSERT_EQ(OnShelf(), c.shelf_after_sale);
    ASSERT_EQ(Voucher(), c.voucher_after_sale);
    auto st = Void(sale);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(StatusOf(sale), "voided");
    EXPECT_EQ(OnShelf(), 10) << "the goods are back on the shelf";
    EXPECT_EQ(Voucher(), 2000) << "the voucher has what the sale took from it";
    EXPECT_EQ(Text("SELECT status FROM vouchers WHERE id = 'GV-77'"), "active");
  }
}

// A void another till is making of the sale, or of a sale another till
// made, is refused here: its money would go back twice, or from a drawer
// whose books never learn of it.
TEST_F(VoidGivesBack, NothingOfASaleAnotherTillVoidsOrMade) {
  Exec("INSERT INTO tills (id, name) VALUES ('till-r', 'Rear')");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> arrange;
  } cases[] = {
      {"another till is voiding it",
       [&](const std::string& sale) {
         ASSERT_TRUE(sales::VoidHoldsRepo().Put(ctx_, DB(), sale, "till-a", "2027-01-01T10:00:00Z"));
       }},
      {"another till made it", [&](const std::string& sale) {
         Exec("UPDATE sales SET till_id = 'till-r' WHERE id = ?", sale);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sale = Sell(1, {{"cash", 400, ""}});
    c.arrange(sale);
    const int64_t shelf = OnShelf();
    auto st = Void(sale);
    EXPECT_FALSE(st);
    EXPECT_EQ(StatusOf(sale), "completed");
    EXPECT_EQ(OnShelf(), shelf);
  }
}

}  // namespace
}  // namespace cv::pos
