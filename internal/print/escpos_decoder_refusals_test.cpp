// The ESC/POS reader of the printing tests refuses what a printer would
// misread, or the papers it reads back prove nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/print/escpos_decoder_test.h"

namespace cv::print::paper {
namespace {

// Each stream in the table breaks a rule of the decoder, so DecodeJob() must return an error for
// it. An accepted job follows, because a decoder that refused everything would pass the table
// alone.
TEST(EscposDecoder, RefusesStreamsOutsideTheVocabulary) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length. A string made from a plain literal would stop at
  // the first zero byte, as in ESC ! 0, and lose the rest of the case.
  struct {
    const char* name;
    std::string bytes;
    const char* charset;
  } cases[] = {
      {"no initialise", "Hi\n\x1D\x56\x42\x03"s, "utf8"},
      {"no cut", "\x1B\x40Hi\n"s, "utf8"},
      {"unknown command", "\x1B\x40\x1B\x21\x00Hi\n\x1D\x56\x42\x03"s, "utf8"},
      {"form feed in text", "\x1B\x40Hi\f\n\x1D\x56\x42\x03"s, "utf8"},
      {"tab in text", "\x1B\x40H\ti\n\x1D\x56\x42\x03"s, "utf8"},
      {"code page missing", "\x1B\x40Hi\n\x1D\x56\x42\x03"s, "cp858"},
      {"wrong code page", "\x1B\x40\x1B\x74\x2DHi\n\x1D\x56\x42\x03"s, "cp858"},
      {"43 columns", "\x1B\x40"s + std::string(43, 'x') + "\n\x1D\x56\x42\x03"s, "utf8"},
      {"22 columns in double size", "\x1B\x40\x1D\x21\x11"s + std::string(22, 'x') + "\n\x1D\x21\x00\x1D\x56\x42\x03"s,
       "utf8"},
      {"bold inside a line", "\x1B\x40H\x1B\x45\x01i\n\x1D\x56\x42\x03"s, "utf8"},
      {"undefined byte of the page", "\x1B\x40\x1B\x74\x2F\x81\n\x1D\x56\x42\x03"s, "win1253"},
      {"invalid UTF-8", "\x1B\x40\xC3\n\x1D\x56\x42\x03"s, "utf8"},
      {"upper byte in ascii", "\x1B\x40\xE9\n\x1D\x56\x42\x03"s, "ascii"},
      {"barcode without set-up", "\x1B\x40\x1D\x6B\x49\x03{B1\n\x1D\x56\x42\x03"s, "utf8"},
      {"barcode without start code",
       "\x1B\x40\x1D\x68\x50\x1D\x77\x02\x1D\x48\x02\x1D\x6B\x49\x01" "1\n\x1D\x56\x42\x03"s, "utf8"},
      {"bytes after the cut", "\x1B\x40\x1D\x56\x42\x03X"s, "utf8"},
  };
  // EXPECT lets the loop go on after a failure, and c.name tells which case was accepted.
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeJob(c.bytes, c.charset)) << c.name;
  }
  // ESC t 19 selects cp858, where byte 82 is é. Centring and double size are switched back after
  // the first line feed, while no text is pending. The explicit lengths 11, 6 and 4 keep the zero
  // bytes.
  const std::string good = std::string("\x1B\x40\x1B\x74\x13\x1B\x61\x01\x1D\x21\x11", 11) + "Shop\n" +
                           std::string("\x1D\x21\x00\x1B\x61\x00", 6) + "Caf\x82\n" + std::string("\x1D\x56\x42\x03", 4);
  auto paper = DecodeDoc(good, "cp858");
  ASSERT_TRUE(paper) << paper.error().message();
  EXPECT_THAT(paper->Shown(), ::testing::ElementsAre("C-2 Shop", "L-1 Café"));
  EXPECT_EQ(paper->code_page, "cp858");
}

}  // namespace
}  // namespace cv::print::paper
