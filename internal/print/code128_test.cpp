#include <gtest/gtest.h>

#include "internal/print/code128.h"
#include "internal/print/escpos.h"
#include "internal/print/escpos_decoder_test.h"

namespace cv::print {
namespace {

TEST(Code128, ChoosesCodeSetsForTheFewestSymbols) {
  using namespace std::string_literals;
  struct {
    std::string data;
    std::string want;
    int symbols;
    int module_width;  // 0: not printable
  } cases[] = {
      {"12345678", "{C\x0C\x22\x38\x4E"s, 4, 2},
      {"12345", "{B1{C\x17\x2D"s, 4, 2},
      {"{", "{B{{"s, 1, 2},
      {"R-000123", "{BR-{C\x00\x01\x17"s, 6, 2},
      {"0", "{B0"s, 1, 2},
      {std::string(48, 'A'), "{B" + std::string(48, 'A'), 48, 0},  // 11 × 48 + 55 = 583 dots even at width 1
      {std::string(40, 'A'), "{B" + std::string(40, 'A'), 40, 1},  // 495 dots: fits only at width 1
      {std::string(20, 'A'), "{B" + std::string(20, 'A'), 20, 2},
  };
  for (const auto& c : cases) {
    Code128 got = code128Data(c.data);
    EXPECT_EQ(got.data, c.want) << c.data;
    EXPECT_EQ(got.symbols, c.symbols) << c.data;
    EXPECT_EQ(barcodeModuleWidth(c.data), c.module_width) << c.data;
  }
}

// The symbols both renderings draw: code set C only where the digit pairs pay
// for the switch, a tie staying in set B.
TEST(Code128, SymbolsSwitchToDigitPairsOnlyWhereTheyPay) {
  constexpr int B = kCode128StartB, C = kCode128StartC, toC = kCode128CodeC, toB = kCode128CodeB;
  struct Case {
    std::string text;
    std::vector<int> want;
  } cases[] = {
      {"1234", {C, 12, 34}},
      {"12345", {B, 17, toC, 23, 45}},
      {"AB12345678", {B, 33, 34, toC, 12, 34, 56, 78}},
      {"ABC123", {B, 33, 34, 35, 17, 18, 19}},
      {"V-0012", {B, 54, 13, toC, 0, 12}},
      {"123456789012", {C, 12, 34, 56, 78, 90, 12}},
      {"0", {B, 16}},
      {"A1234B", {B, 33, 17, 18, 19, 20, 34}},  // four digits inside the text stay in B
      {"A123456B", {B, 33, toC, 12, 34, 56, toB, 34}},
      {"9999", {C, 99, 99}},                     // the pair 99 is data in set C
  };
  for (const auto& c : cases) {
    auto got = Code128Symbols(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (std::string_view bad : {"", "tab\there", "caf\xc3\xa9"}) EXPECT_FALSE(Code128Symbols(bad)) << bad;
}

TEST(Code128, RefusesWhatItCannotCarry) {
  for (const std::string& data : {std::string(), std::string("Café"), std::string("tab\there"), std::string(61, '1')}) {
    EXPECT_EQ(barcodeModuleWidth(data), 0) << data;
    std::string out;
    barcode(out, data);
    EXPECT_EQ(out, "") << data;
  }
}

// The decoder reads the symbols back: whatever mix of sets was chosen, the
// printed barcode carries the data and fits the paper at its module width.
TEST(Code128, PrintedBarcodesDecodeToTheirData) {
  const std::vector<std::string> codes = {"12345678", "12345", "{", "R-000123", "A{B}C",
                                         "0123456789012345678901234567890123456789", std::string(40, 'A'),
                                         "x1234y56789", "9999", "99A99"};
  for (const std::string& data : codes) {
    std::string doc(esc::kInit);
    barcode(doc, data);
    doc += esc::kFeedCut;
    auto paper = paper::DecodeDoc(doc, "utf8");
    ASSERT_TRUE(paper) << data << ": " << paper.error().message();
    ASSERT_EQ(paper->lines.size(), 1u) << data;
    EXPECT_EQ(paper->lines[0].kind, paper::PaperLine::Kind::kBarcode);
    EXPECT_EQ(paper->lines[0].text, data);
    EXPECT_EQ(paper->lines[0].module_width, barcodeModuleWidth(data)) << data;
  }
}

}  // namespace
}  // namespace cv::print
