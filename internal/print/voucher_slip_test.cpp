/*
 * Checks both renderings of one sample slip line by line. The ESC/POS bytes are decoded back into
 * readable lines whose prefix gives alignment and text size, such as "C-2" for the centred
 * double-size store name; the plain text is split into lines and compared with its padding. Each
 * test starts from giftSlip and changes just the fields it is about.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/print/escpos_decoder_test.h"
#include "internal/print/voucher_slip.h"
#include "internal/print/paper_lines_test.h"

namespace cv::print {
namespace {

using papertest::kRule;
using papertest::kRuleLine;
using papertest::sp;

using ::testing::ElementsAreArray;

// A slip with each part filled in. The logo is built with an explicit length of 9 because it
// contains zero bytes: a string made from the pointer alone would stop at the first of them.
VoucherSlip giftSlip() {
  return VoucherSlip{
      .StoreName = "Café Olive",
      .Header = {"12 Harbour Street"},
      .Logo = std::string("\x1D\x76\x30\x00\x01\x00\x01\x00\x80", 9),
      .Charset = "cp858",
      .Voucher = {.Label = "Gift voucher",
                  .Amount = "25.00",
                  .Holder = "For: Ann",
                  .Balance = "Valid until 2027-03-14",
                  .Code = "GV-ABCD-1234"},
      .Note = "Reprint",
      .Date = "Issued 2026-03-14",
      .Text = {"Redeemable in store for goods of your choice, not for cash.", "", "Enjoy!"},
  };
}

// The full slip. The amount line fills the paper width: 12 characters, 25 spaces and 5 characters
// make 42. The first text line stops after 37 characters, since a space and "choice," would bring
// it to 45. The empty text element stays as a blank centred line.
TEST(VoucherSlip, OnThePrinter) {
  auto p = paper::DecodeDoc(RenderVoucherSlip(giftSlip()), "cp858");
  // Stops here when decoding fails, as p holds no document to read below.
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_THAT(p->Shown(), ElementsAreArray(std::vector<std::string>{
                              "C IMAGE 8x1",
                              "C-2 Café Olive",
                              "C-1 12 Harbour Street",
                              kRuleLine,
                              "L-1 ",
                              "L-1 Gift voucher                         25.00",
                              "L-1 For: Ann",
                              "L-1 Valid until 2027-03-14",
                              "C BARCODE w2 GV-ABCD-1234",
                              "C-1 Issued 2026-03-14",
                              "C-1 Reprint",
                              "L-1 ",
                              "C-1 Redeemable in store for goods of your",
                              "C-1 choice, not for cash.",
                              "C-1 ",
                              "C-1 Enjoy!",
                              "L-1 ",
                              kRuleLine,
                          }));
}

// With Void set, the word is printed and the code follows as centred text in place of the barcode.
// Clearing the text also removes the blank line after it, so just one blank line is left before
// the closing rule.
TEST(VoucherSlip, VoidSlipWithoutText) {
  VoucherSlip slip = giftSlip();
  slip.Logo.clear();
  slip.Voucher.Void = "VOID";
  slip.Note.clear();
  slip.Text.clear();
  auto p = paper::DecodeDoc(RenderVoucherSlip(slip), "cp858");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_THAT(p->Shown(), ElementsAreArray(std::vector<std::string>{
                              "C-2 Café Olive",
                              "C-1 12 Harbour Street",
                              kRuleLine,
                              "L-1 ",
                              "L-1 Gift voucher                         25.00",
                              "L-1 For: Ann",
                              "L-1 Valid until 2027-03-14",
                              "C-1 VOID",
                              "C-1 GV-ABCD-1234",
                              "C-1 Issued 2026-03-14",
                              "L-1 ",
                              kRuleLine,
                          }));
}

// Centred lines are padded by half the free width, rounded down: "Issued 2026-03-14" has 17
// characters, so (42 - 17) / 2 gives 12 spaces. "Café Olive" counts as 10 columns although é takes
// two bytes in UTF-8. The code is plain text here, without a barcode.
TEST(VoucherSlip, OnPaper) {
  VoucherSlip slip = giftSlip();
  slip.Voucher.BalanceLabel = "Balance";
  slip.Voucher.BalanceAmount = "25.00";
  // The tab must come out as one space, otherwise the padding would not match the printed width.
  slip.Header = {"Tel\t0161"};
  EXPECT_THAT(paper::TextLines(RenderVoucherSlipText(slip)), ElementsAreArray(std::vector<std::string>{
                                                      sp(16) + "Café Olive",
                                                      sp(17) + "Tel 0161",
                                                      kRule,
                                                      "",
                                                      "Gift voucher" + sp(25) + "25.00",
                                                      "For: Ann",
                                                      "Valid until 2027-03-14",
                                                      "Balance" + sp(30) + "25.00",
                                                      sp(15) + "GV-ABCD-1234",
                                                      sp(12) + "Issued 2026-03-14",
                                                      sp(17) + "Reprint",
                                                      "",
                                                      sp(2) + "Redeemable in store for goods of your",
                                                      sp(10) + "choice, not for cash.",
                                                      "",
                                                      sp(18) + "Enjoy!",
                                                      "",
                                                      kRule,
                                                  }));
}

}  // namespace
}  // namespace cv::print
