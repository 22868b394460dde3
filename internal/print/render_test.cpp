/*
 * Renders documents and decodes the bytes back into paper lines, so the tests compare what a
 * customer would see rather than raw commands. In a shown line the first letter is the alignment,
 * C or L, then comes B for bold or a dash, then the size 1 or 2; barcodes and images have their
 * own form. The tests cover an empty document, a full one, the drawer pin, input that cannot print
 * as asked, and the character sets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/print/escpos_decoder_test.h"
#include "internal/print/render.h"
#include "internal/print/paper_lines_test.h"

namespace cv::print {
namespace {

using papertest::kRuleLine;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A ready raster command of 8 × 2 dots, as RasterLogo makes them.
const std::string kTinyRaster("\x1D\x76\x30\x00\x01\x00\x02\x00\xF0\x0F", 10);

// A decoding error is recorded as a failure and gives an empty paper, so the caller's comparisons
// can still run without reading a missing value.
paper::Paper decode(const ReceiptDoc& doc) {
  auto paper = paper::DecodeDoc(Render(doc), doc.Charset);
  EXPECT_TRUE(paper) << paper.error().message();
  return paper ? *paper : paper::Paper{};
}

// With every field empty just the fixed rules remain: before the info, after it and after the item
// rows. The cases also show which character sets select a code page: cp858 and win1254 do, while
// ascii, both spellings of UTF-8 and an empty name do not.
TEST(Render, EmptyDocumentIsThreeRules) {
  struct {
    const char* charset;
    const char* code_page;
  } cases[] = {{"", ""}, {"utf8", ""}, {"ascii", ""}, {"cp858", "cp858"}, {"win1254", "win1254"}, {"UTF-8", ""}};
  for (const auto& c : cases) {
    paper::Paper p = decode(ReceiptDoc{.Charset = c.charset});
    EXPECT_THAT(p.Shown(), ElementsAre(kRuleLine, kRuleLine, kRuleLine)) << c.charset;
    EXPECT_EQ(p.code_page, c.code_page) << c.charset;
    EXPECT_FALSE(p.drawer_pin) << c.charset;
  }
}

// Fills nearly every printed part at once to fix their order and spacing. The store name and order
// number come out in double size, the order number trimmed from " 42 " to "42". The tracking
// address is set but must not appear, because only the caption and the raster are printed here.
TEST(Render, FullReceipt) {
  ReceiptDoc doc{
      .StoreName = "Café Olive",
      .Header = {"12 Harbour Street", "Tel 0161 555 0100"},
      .Info = {"Receipt R-000123", "2026-03-14 10:05", "A very long information line that goes beyond forty-two columns"},
      .OrderNo = " 42 ",
      .OrderLabel = "Order",
      .Lines = {{"Flat white", "2", "7.00", "Oat milk"},
                {"Croissant", "", "2.80", ""},
                {"Sourdough loaf with seeds and a very long name", "1", "4.50", ""}},
      .Totals = {{"Subtotal", "14.30"}, {"Total", "14.30", true}},
      .Payments = {{"Card", "14.30"}},
      .Footer = {"Thank you!"},
      .Barcode = "R-000123",
      .KickDrawer = true,
      .DrawerPin = 5,
      .Charset = "cp858",
      .Logo = kTinyRaster,
      .FiscalQR = kTinyRaster,
      .TrackingQR = kTinyRaster,
      .TrackingCaption = "Track your order",
      .TrackingURL = "https://shop.example/o/abc",
      .Vouchers = {{.Label = "Gift voucher",
                    .Amount = "25.00",
                    .Holder = "For: Ann",
                    .BalanceLabel = "Balance",
                    .BalanceAmount = "25.00",
                    .Code = "GV-ABCD-1234"},
                   {.Label = "Gift voucher", .Amount = "10.00", .Code = "GV-VOID-0001", .Void = "VOID"}},
      .VouchersHeading = "Vouchers",
  };
  paper::Paper p = decode(doc);
  EXPECT_EQ(p.drawer_pin, 5);
  EXPECT_EQ(p.code_page, "cp858");
  // The long info line breaks after exactly 42 characters, in the middle of "beyond". A quantity
  // of 2 gives the "2 x " prefix, while "" and "1" give none. The long item name fills a whole row
  // of 42 and its price moves to the next row. The first voucher's code is a barcode; the void one
  // shows its notice and the code as centred text.
  EXPECT_THAT(p.Shown(), ElementsAreArray(std::vector<std::string>{
                             "C IMAGE 8x2",
                             "C-2 Café Olive",
                             "C-1 12 Harbour Street",
                             "C-1 Tel 0161 555 0100",
                             "C-1 Order",
                             "CB2 42",
                             kRuleLine,
                             "L-1 Receipt R-000123",
                             "L-1 2026-03-14 10:05",
                             "L-1 A very long information line that goes bey",
                             "L-1 ond forty-two columns",
                             kRuleLine,
                             "L-1 2 x Flat white                        7.00",
                             "L-1   Oat milk",
                             "L-1 Croissant                             2.80",
                             "L-1 Sourdough loaf with seeds and a very long ",
                             "L-1                                       4.50",
                             kRuleLine,
                             "L-1 Subtotal                             14.30",
                             "LB1 Total                                14.30",
                             "L-1 ",
                             "L-1 Card                                 14.30",
                             "L-1 ",
                             kRuleLine,
                             "LB1 Vouchers",
                             "L-1 ",
                             "L-1 Gift voucher                         25.00",
                             "L-1 For: Ann",
                             "L-1 Balance                              25.00",
                             "C BARCODE w2 GV-ABCD-1234",
                             "L-1 ",
                             "L-1 Gift voucher                         10.00",
                             "C-1 VOID",
                             "C-1 GV-VOID-0001",
                             kRuleLine,
                             "L-1 ",
                             "C BARCODE w2 R-000123",
                             "L-1 ",
                             "C IMAGE 8x2",
                             "L-1 ",
                             "C-1 Track your order",
                             "C IMAGE 8x2",
                             "L-1 ",
                             "C-1 Thank you!",
                         }));
  // The raster bytes are sent as they are.
  EXPECT_THAT(p.lines[0].rows, ElementsAre("####....", "....####"));
}

// Only 5 selects pin 5. The values 0, 7 and -5 fall back to pin 2 instead of suppressing the
// pulse.
TEST(Render, DrawerPulseFollowsThePin) {
  struct {
    int pin;
    int want;
  } cases[] = {{5, 5}, {2, 2}, {0, 2}, {7, 2}, {-5, 2}};
  for (const auto& c : cases) {
    paper::Paper p = decode(ReceiptDoc{.KickDrawer = true, .DrawerPin = c.pin, .Charset = "cp858"});
    EXPECT_EQ(p.drawer_pin, c.want) << c.pin;
  }
  // The pin alone sends nothing.
  EXPECT_FALSE(decode(ReceiptDoc{.DrawerPin = 5}).drawer_pin) << "no pulse without KickDrawer";
}

// The store name is cut to 21 double-size columns, which leaves "The Corner Bakery and". The blank
// order number also drops its label. The voucher code of 50 characters is too long for a barcode
// and wraps into rows of 42 and 8.
TEST(Render, WhatCannotPrintDegrades) {
  ReceiptDoc doc{
      .StoreName = "The Corner Bakery and Coffee House",
      .OrderNo = "   ",
      .OrderLabel = "Order",
      .Barcode = "Café 1",  // not printable ASCII: no barcode, the blank line stays
      .Charset = "utf8",
      .Vouchers = {{.Label = "Voucher", .Amount = "5.00", .Code = std::string(50, 'V')}},
  };
  // The first three rules are the fixed ones, with no info or items between them. The blank line
  // and the fourth rule open the voucher part and the fifth closes it. The last line is the gap
  // printed before the barcode that could not be made.
  EXPECT_THAT(decode(doc).Shown(), ElementsAreArray(std::vector<std::string>{
                                       "C-2 The Corner Bakery and",
                                       kRuleLine,
                                       kRuleLine,
                                       kRuleLine,
                                       "L-1 ",
                                       kRuleLine,
                                       "L-1 ",
                                       "L-1 Voucher                               5.00",
                                       "C-1 " + std::string(42, 'V'),
                                       "C-1 " + std::string(8, 'V'),
                                       kRuleLine,
                                       "L-1 ",
                                   }));
}

// Tab and line feed become spaces in every character set, so a text cannot break its row. In ascii
// é and Ü lose their accents, while the long dash and the pound sign become question marks; cp858
// has the pound sign but turns the long dash into a hyphen.
TEST(Render, EveryTextPassesTheCharacterSet) {
  ReceiptDoc doc{
      .StoreName = "Café Ünal",
      .Header = {"Open\t9–5"},
      .Lines = {{"Tea\nwith milk", "", "£2", ""}},
  };
  // The item row stays 42 columns wide in each case: 13 for the name, 27 spaces and 2 for the
  // amount. The pound sign counts as one column although it takes two bytes in UTF-8.
  struct {
    const char* charset;
    std::vector<std::string> want;
  } cases[] = {
      {"ascii",
       {"C-2 Cafe Unal", "C-1 Open 9?5", kRuleLine, kRuleLine, "L-1 Tea with milk                           ?2", kRuleLine}},
      {"cp858",
       {"C-2 Café Ünal", "C-1 Open 9-5", kRuleLine, kRuleLine, "L-1 Tea with milk                           £2", kRuleLine}},
      {"utf8",
       {"C-2 Café Ünal", "C-1 Open 9–5", kRuleLine, kRuleLine, "L-1 Tea with milk                           £2", kRuleLine}},
  };
  for (const auto& c : cases) {
    // The same document is rendered again with only the character set changed, so any difference
    // in the output comes from the encoding.
    doc.Charset = c.charset;
    EXPECT_THAT(decode(doc).Shown(), ElementsAreArray(c.want)) << c.charset;
  }
}

}  // namespace
}  // namespace cv::print
