// The VAT breakdown of stored sales and the seller details invoices carry.

#include "internal/pages/papers/vat_breakdown.h"

#include <gtest/gtest.h>

#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages::papers {
namespace {

// The total is gross, with the tax inside it, and both are given as stored: 1000 at 20 % holds
// 167, since 1000 / 6 is 166.7.
sales::SaleDetailLine line(int64_t rate, int64_t total, int64_t tax) {
  return {.Name = "x", .TaxRateBP = rate, .Qty = 1, .TaxAmount = tax, .LineTotal = total};
}

// A rate of nullopt is a voucher sold without one; such a voucher makes no band even when it is
// single-purpose.
sales::SaleDetailVoucherIssue voucher(std::string purpose, int64_t amount, std::optional<int64_t> rate) {
  return {.VoucherID = "GV", .Amount = amount, .Purpose = std::move(purpose), .VATRateBP = rate};
}

TEST(VATBreakdown, FoldsDiscountVouchersAndCharges) {
  struct row {
    std::string name;
    sales::SaleDetail sale;
    std::vector<vatBand> want;
  };
  // Tax inside a gross is gross × rate / (1 + rate): 900 at 20 % holds 150, 540 at 5 % holds 25.7,
  // so 26, and 359 at 20 % holds 59.8, so 60. The 200 delivery holds 33, which with the line's 48
  // gives the stored 81. In the last sale the voucher's 500 gets 100 on top, and with the line's
  // 1200 that makes 1800.
  const std::vector<row> rows = {
      {"no lines, vouchers or charges", {}, {}},
      {"a discount on an inclusive sale recomputes the tax from the discounted gross",
       {.Subtotal = 1000, .DiscountTotal = 100, .TaxTotal = 150, .Total = 900, .Lines = {line(2000, 1000, 167)}},
       {{2000, 750, 150, 900}}},
      {"the discount goes by goods gross, the rounding rest to the highest rate",
       {.Subtotal = 1000, .DiscountTotal = 101, .TaxTotal = 86, .Total = 899,
        .Lines = {line(500, 600, 29), line(2000, 400, 67)}},
       // shares 60 and 41: 540 gross at 5 %, 359 at 20 %
       {{500, 514, 26, 540}, {2000, 299, 60, 359}}},
      {"no tax at all reads as net although the total matches the inclusive test",
       {.Subtotal = 1000, .TaxTotal = 0, .Total = 1100, .ServiceCharge = 100,
        .Lines = {line(0, 1000, 0)},
        .Charges = {{.Key = "delivery", .Amount = 100, .TaxBasisBP = 2000, .Base = "net_lines"}}},
       // taxed on top (20 on 100), not out of the 100 (17)
       {{0, 1000, 0, 1000}, {2000, 100, 20, 120}}},
      {"a sale of single-purpose vouchers alone still spreads its discount",
       {.Subtotal = 0, .DiscountTotal = 100, .TaxTotal = 150, .Total = 900, .VoucherIssueTotal = 1000,
        .VoucherIssues = {voucher("single_purpose", 1000, 2000)}},
       {{2000, 750, 150, 900}}},
      {"an old sale's service charge is spread over the rates by net weight",
       {.Subtotal = 1500, .TaxTotal = 210, .Total = 1650, .ServiceCharge = 150,
        .Lines = {line(2000, 1000, 167), line(500, 500, 24)}},
       // weights 476 and 833 of 1309: 54 at 5 % (tax 3), the rest 96 at 20 % (tax 16)
       {{500, 527, 27, 554}, {2000, 913, 183, 1096}}},
      {"a charge with its own rate makes a band no line has",
       {.Subtotal = 1000, .TaxTotal = 81, .Total = 1200, .ServiceCharge = 200,
        .Lines = {line(500, 1000, 48)},
        .Charges = {{.Key = "delivery", .Label = "Delivery", .Amount = 200, .TaxBasisBP = 2000, .Base = "net_lines"}}},
       {{500, 952, 48, 1000}, {2000, 167, 33, 200}}},
      {"multi-purpose vouchers and single-purpose ones without a rate are left out",
       {.Subtotal = 1000, .TaxTotal = 167, .Total = 2000, .VoucherIssueTotal = 1000,
        .Lines = {line(2000, 1000, 167)},
        .VoucherIssues = {voucher("multi_purpose", 500, 2000), voucher("single_purpose", 500, std::nullopt)}},
       {{2000, 833, 167, 1000}}},
      {"a single-purpose voucher on a net sale is taxed on top",
       {.Subtotal = 1000, .TaxTotal = 300, .Total = 1800, .VoucherIssueTotal = 500,
        .Lines = {line(2000, 1200, 200)}, .VoucherIssues = {voucher("single_purpose", 500, 2000)}},
       {{2000, 1500, 300, 1800}}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    const auto got = vatBreakdown(c.sale);
    // Vectors compare element by element, so this pins the order as well: lower rates come first.
    EXPECT_EQ(got, c.want);
    // Net and tax are rounded figures, and a rounding that lost a unit would show here: 514 + 26
    // must be 540.
    for (const auto& b : got) EXPECT_EQ(b.Gross, b.Net + b.Tax) << b.RateBP;
  }
}

TEST(VATBreakdown, JSONFormsReadBack) {
  EXPECT_EQ(vatBandsJSON({}), "[]");
  // The negative band has to come back with its signs, so amounts may not be written or read as
  // unsigned.
  const std::vector<vatBand> bands = {{500, 514, 26, 540}, {2000, -299, -60, -359}};
  const std::string json = vatBandsJSON(bands);
  EXPECT_EQ(json, R"([{"rate_bp":500,"net":514,"tax":26,"gross":540},{"rate_bp":2000,"net":-299,"tax":-60,"gross":-359}])");
  EXPECT_EQ(vatBandsFromJSON(json), bands);
  EXPECT_TRUE(vatBandsFromJSON("not json").empty());

  const invoiceSeller s{"Corner Shop", "1 High St", "GB123"};
  EXPECT_EQ(sellerJSON(s), R"({"name":"Corner Shop","address":"1 High St","vat_no":"GB123"})");
  EXPECT_EQ(sellerFromJSON(sellerJSON(s)), s);
  // An object cut off after its brace does not parse, and the answer is blank details, not an
  // error.
  EXPECT_EQ(sellerFromJSON("{"), invoiceSeller{});
}

TEST(SellerConfig, ANameOfSpacesLeavesInvoicingOff) {
  auto fx = dbtest::FreshDB::MustMake();
  Deps deps;
  // The deleter does nothing because fx owns the database. fx is declared before deps and so is
  // destroyed after it, which keeps the borrowed pointer valid.
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  Context ctx;
  settings::SettingsRepo repo(fx->db());
  EXPECT_FALSE(sellerConfig(ctx, deps).Configured) << "nothing set";
  ASSERT_TRUE(repo.Set(ctx, fx->db(), "invoice.seller_name", "   "));
  ASSERT_TRUE(repo.Set(ctx, fx->db(), "invoice.seller_address", " 1 High St "));
  ASSERT_TRUE(repo.Set(ctx, fx->db(), "invoice.seller_vat_no", "GB123\n"));
  auto got = sellerConfig(ctx, deps);
  EXPECT_FALSE(got.Configured);
  // Address and VAT number come back trimmed although invoicing is off, so callers must look at
  // Configured and not at whether details are present.
  EXPECT_EQ(got.Seller, (invoiceSeller{"", "1 High St", "GB123"}));
  // Nothing is kept from the call before: sellerConfig reads the settings anew, so the name counts
  // at once.
  ASSERT_TRUE(repo.Set(ctx, fx->db(), "invoice.seller_name", " Corner Shop"));
  got = sellerConfig(ctx, deps);
  EXPECT_TRUE(got.Configured);
  EXPECT_EQ(got.Seller.Name, "Corner Shop");
}

}  // namespace
}  // namespace cv::pages::papers
