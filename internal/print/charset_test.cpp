#include <gtest/gtest.h>

#include "internal/print/charset.h"

namespace cv::print {
namespace {

TEST(RuneEncodable, PerCharacterSet) {
  struct {
    char32_t r;
    const char* charset;
    bool want;
  } cases[] = {
      // The pound and euro signs decide whether a money text keeps its symbol.
      {U'£', "ascii", false},  {U'£', "cp858", true},   {U'£', "utf8", true},   {U'€', "ascii", false},
      {U'€', "cp858", true},   {U'€', "win1250", true}, {U'€', "win1253", true}, {U'€', "win1254", true},
      {U'€', "win1257", true}, {U'₺', "win1254", false}, {U'₺', "cp858", false}, {U'₺', "", true},
      {U'₺', "UTF8", true},  // not one of the known names: carried as it is
      {U'A', "ascii", true},   {U'~', "ascii", true},   {U'é', "ascii", false}, {U'é', "cp858", true},
      {U'α', "cp858", false},  {U'α', "win1253", true}, {U'ł', "cp858", false}, {U'ł', "win1250", true},
      {U'ŝ', "cp858", true},   // folds to s
      {U'ﬁ', "cp858", true},   // folds to fi
      {U'…', "cp858", true},   {U'“', "cp858", true},   {U'ر', "cp858", false}, {U'ر', "ascii", false},
      {0x0301, "cp858", false},  // a combining accent on its own
      {0x0301, "ascii", false},
      // Marks the printer path drops.
      {U'\n', "ascii", true},  {0x200D, "ascii", true}, {0x202E, "cp858", true}, {0x85, "ascii", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runeEncodable(c.r, c.charset), c.want) << "U+" << std::hex << static_cast<uint32_t>(c.r) << " in "
                                                    << c.charset;
  }
}

TEST(FoldToCharmap, FixedTextsAndDecompositions) {
  EXPECT_EQ(foldToCharmap(U'–', CodePage::kCP858), "-");
  EXPECT_EQ(foldToCharmap(U'…', CodePage::kCP858), "...");
  EXPECT_EQ(foldToCharmap(U'№', CodePage::kCP858), "No.");
  EXPECT_EQ(foldToCharmap(U'ŝ', CodePage::kCP858), "s");
  EXPECT_EQ(foldToCharmap(U'ﬁ', CodePage::kCP858), "fi");
  EXPECT_EQ(foldToCharmap(U'ł', CodePage::kCP858), "?");
  EXPECT_EQ(foldToCharmap(U'α', CodePage::kCP858), "?");
  // Every accent goes, even one the page could have kept (Å is in code page 858).
  EXPECT_EQ(foldToCharmap(0x01FA, CodePage::kCP858), "A");
  // A compatibility form prints as the page's own byte: the fullwidth pound sign as 0x9C.
  EXPECT_EQ(foldToCharmap(0xFFE1, CodePage::kCP858), "\x9C");
}

}  // namespace
}  // namespace cv::print
