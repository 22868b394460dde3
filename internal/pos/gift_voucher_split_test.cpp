/*
 * Splits the same four lines twice, first with the rate the lines carry and then with a tax source
 * that fails. The difference shows which line needs a rate: the single-purpose voucher moves from
 * Issues to Untaxed and the others stay where they were.
 */
#include "internal/pos/gift_voucher_split.h"

#include <gtest/gtest.h>

#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"

namespace cv::pos {
namespace {

using postest::MapResolver;

TEST(SplitGiftVoucherLines, LinesBecomeIssuesOrAreHeldBack) {
  struct failingTax final : TaxRateAsker {
    TaxRateAnswer AskTaxRateBP(const BasketLine&, std::string_view) override { return {0, false, true}; }
  };
  // The shop's rate is 2000 while the voucher lines carry 500, so the 500 expected below shows
  // that the line's own rate is used.
  auto basket = std::shared_ptr<Service>(NewServiceWithResolver(
      Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, std::make_shared<MapResolver>()));
  auto voucher = [](std::string code, int64_t value, std::string purpose, bool top_up) {
    BasketLine l;
    l.Name = "Gift voucher";
    l.ItemType = "gift_voucher";
    l.TaxCodeID = "reduced";
    l.TaxRateBP = 500;
    l.PriceCents = money::Money::FromMinor(value);
    l.Qty = 1;
    l.GiftVoucher = GiftVoucherLine{.Code = std::move(code), .HolderLabel = "Sam", .Purpose = std::move(purpose),
                                         .TopUp = top_up};
    return l;
  };
  BasketLine tea;
  tea.Name = "Tea";
  tea.Qty = 2;
  // The goods line stands between the vouchers, so the positions checked below also show that the
  // issues keep the basket's order.
  const std::vector<BasketLine> lines = {voucher("M1", 1000, "multi_purpose", false), tea,
                                              voucher("S1", 2000, "single_purpose", false),
                                              voucher("T1", 500, "multi_purpose", true)};

  auto split = SplitGiftVoucherLines(lines, *basket);
  ASSERT_EQ(split.Others.size(), 1u);
  EXPECT_EQ(split.Others[0].Name, "Tea");
  ASSERT_EQ(split.Issues.size(), 3u);
  EXPECT_EQ(split.Issues[0].VoucherID, "M1");
  EXPECT_EQ(split.Issues[0].Amount.Minor(), 1000);
  // The line said "multi_purpose", but the issue leaves the purpose empty and the rate 0.
  EXPECT_EQ(split.Issues[0].Purpose, "");
  EXPECT_EQ(split.Issues[0].VATRateBasisPoints, 0);
  EXPECT_EQ(split.Issues[0].HolderLabel, "Sam");
  EXPECT_EQ(split.Issues[1].Purpose, "single_purpose");
  EXPECT_EQ(split.Issues[1].VATRateBasisPoints, 500);
  EXPECT_TRUE(split.Issues[2].TopUp);
  EXPECT_TRUE(split.Untaxed.empty());

  // From here on the rate is asked for and the answer is broken, although the line still carries
  // 500.
  basket->SetTaxRateAsker(std::make_shared<failingTax>());
  split = SplitGiftVoucherLines(lines, *basket);
  ASSERT_EQ(split.Untaxed.size(), 1u);
  EXPECT_EQ(split.Untaxed[0].GiftVoucher->Code, "S1");
  ASSERT_EQ(split.Issues.size(), 2u) << "the multi-purpose voucher and the top-up carry no tax to ask for";
}

}  // namespace
}  // namespace cv::pos
