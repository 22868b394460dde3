#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/print/escpos_decoder_test.h"
#include "internal/print/label.h"
#include "internal/print/paper.h"
#include "internal/print/paper_lines_test.h"

namespace cv::print {
namespace {

using papertest::kRule;
using papertest::sp;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CentredLine, PadsHalfTheSpareColumns) {
  struct {
    std::string text;
    int spaces;
  } cases[] = {{std::string(41, 'x'), 0}, {std::string(40, 'x'), 1}, {"x", 20}, {"", 21}, {"Café", 19}};
  for (const auto& c : cases) EXPECT_EQ(centredLine(c.text), sp(c.spaces) + c.text + "\n") << c.text;
  EXPECT_EQ(centredLine(std::string(50, 'x')), std::string(42, 'x') + "\n");
}

TEST(RenderText, EmptyDocumentIsThreeRules) {
  EXPECT_EQ(RenderText(ReceiptDoc{}), kRule + "\n" + kRule + "\n" + kRule + "\n");
}

TEST(RenderText, ReceiptOnPaper) {
  ReceiptDoc doc{
      .StoreName = "The Corner Bakery and Coffee House",  // 34 columns: whole on paper
      .Header = {"12 Harbour Street"},
      .Info = {"Receipt R-000123", "Served by\nSam"},
      .OrderNo = " 42 ",
      .OrderLabel = " Order ",
      .Lines = {{"Flat\twhite", "2", "7.00", ""}},
      .Totals = {{"Total", "7.00", true}},
      .Payments = {{"Cash", "10.00"}, {"Change", "3.00"}},
      .Footer = {"Thank you!"},
      .Barcode = "R-000123",
      .Logo = "not printed on paper",
      .TrackingCaption = "Track your order",
      .TrackingURL = "https://shop.example/o/0123456789abcdef0123456789abcdef",
      .Vouchers = {{.Label = "Gift voucher", .Amount = "10.00", .Code = "GV-VOID-0001", .Void = "VOID"}},
      .VouchersHeading = "Vouchers",
  };
  EXPECT_THAT(paper::TextLines(RenderText(doc)),
              ElementsAreArray(std::vector<std::string>{
                  sp(4) + "The Corner Bakery and Coffee House",
                  sp(12) + "12 Harbour Street",
                  sp(18) + "Order",
                  sp(20) + "42",
                  kRule,
                  "Receipt R-000123",
                  "Served by Sam",
                  kRule,
                  "2 x Flat white" + sp(24) + "7.00",
                  kRule,
                  "Total" + sp(33) + "7.00",
                  "",
                  "Cash" + sp(33) + "10.00",
                  "Change" + sp(32) + "3.00",
                  "",
                  kRule,
                  "Vouchers",
                  "",
                  "Gift voucher" + sp(25) + "10.00",
                  sp(19) + "VOID",
                  sp(15) + "GV-VOID-0001",
                  kRule,
                  "",
                  sp(13) + "║█║▌║█║▌║▌█║█║▌║",
                  sp(17) + "R-000123",
                  "",
                  sp(13) + "Track your order",
                  "https://shop.example/o/0123456789abcdef012",
                  sp(14) + "3456789abcdef",
                  "",
                  sp(16) + "Thank you!",
              }));
}

TEST(RenderText, ControlCharactersNeverBreakTheGrid) {
  ReceiptDoc doc{.OrderNo = "A\f7", .OrderLabel = "Pick\nup", .Lines = {{"Tea\r\nlarge", "", "2.00", "no\tsugar"}}};
  std::string text = RenderText(doc);
  EXPECT_THAT(text, Not(HasSubstr("\f")));
  EXPECT_THAT(text, Not(HasSubstr("\r")));
  EXPECT_THAT(paper::TextLines(text), ElementsAre(sp(17) + "Pick up", sp(19) + "A 7", kRule, kRule,
                                       "Tea  large" + sp(28) + "2.00", "  no sugar", kRule));
}

TEST(Label, NamePriceUnitPriceAndCode) {
  struct {
    const char* name;
    const char* unit_price;
    std::string code;
    std::vector<std::string> want;
  } cases[] = {
      {"Olive oil 500 ml", "€11.80 / l", "4006381333931",
       {"C-1 Olive oil 500 ml", "C-2 €5.90", "C-1 €11.80 / l", "C BARCODE w2 4006381333931"}},
      {"Olive oil 500 ml", "", "", {"C-1 Olive oil 500 ml", "C-2 €5.90"}},
      {"Olive oil 500 ml", "", std::string(50, '7'), {"C-1 Olive oil 500 ml", "C-2 €5.90", "C-1 " + std::string(42, '7')}},
      {"Olive oil 500 ml", "", "Öl-1", {"C-1 Olive oil 500 ml", "C-2 €5.90", "C-1 Öl-1"}},
  };
  for (const auto& c : cases) {
    auto p = paper::DecodeDoc(RenderLabelWithUnitPrice(c.name, "€5.90", c.unit_price, c.code, "cp858"), "cp858");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_THAT(p->Shown(), ElementsAreArray(c.want)) << c.code;
  }
}

}  // namespace
}  // namespace cv::print
