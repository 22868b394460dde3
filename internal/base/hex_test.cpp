/*
 * Pins the hex functions to fixed texts, covering empty input, bytes at the edges of the range,
 * mixed case and published digests.
 */
#include "internal/base/hex.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(Hex, EncodesLowerCaseAndReadsEitherCase) {
  // The explicit length keeps the leading NUL, which would otherwise end the text.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(HexEncode(std::string_view()), "");
  EXPECT_EQ(HexDecode("007f80FF"), std::string("\x00\x7f\x80\xff", 4));
  EXPECT_EQ(HexDecode(""), "");
  // "0g" and "0x00" fail on a digit, the others on odd length.
  for (std::string_view bad : {"0", "0g", " 00", "0x00", "00 "}) EXPECT_FALSE(HexDecode(bad)) << bad;
  EXPECT_TRUE(IsLowerHex("09af"));
  for (std::string_view no : {"", "09aF", "0x1", "g"}) EXPECT_FALSE(IsLowerHex(no)) << no;
}

TEST(Hex, SHA256HexGivesTheStandardDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace cv
