#include "catimport/importparse/text.h"

#include <gtest/gtest.h>

namespace cv::importparse {
namespace {

// The inline test for a cell with nothing to trim must hand every other cell
// to the full trim, Unicode spaces and lone bytes included.
TEST(TrimSpace, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" ", ""},
      {" \t\r\n\v\f ", ""},
      {"a", "a"},
      {"Bread", "Bread"},
      {" Bread", "Bread"},
      {"Bread\t", "Bread"},
      {"  two words  ", "two words"},
      {"\x01" "a\x01", "\x01" "a\x01"},        // control characters that are no space stay
      {"\x7f" "a", "\x7f" "a"},
      {"\xc2\xa0" "5\xc2\xa0", "5"},           // no-break spaces
      {"\xe3\x80\x80" "Tee\xe3\x80\x80", "Tee"},  // ideographic spaces
      {"\xc2\x85" "x", "x"},                   // next line
      {" \xe2\x80\x83x\xe2\x80\x83 ", "x"},    // an em space inside ASCII spaces
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},  // a zero-width space is no white space
      {"\x85" "x", "\x85" "x"},                // a lone continuation byte
      {"x\xc3", "x\xc3"},                      // a cut-off sequence at the end
      {"K\xc3\xa4se", "K\xc3\xa4se"},
      {"\xc3\xa4", "\xc3\xa4"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << "\"" << c.in << "\"";
}

}  // namespace
}  // namespace cv::importparse
