#include <gtest/gtest.h>

#include "internal/print/charset.h"
#include "internal/print/escpos_decoder_test.h"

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

namespace cv::print {
namespace {

TEST(EncodeText, PerCharacterSet) {
  struct {
    const char* text;
    const char* charset;
    const char* want;  // the printed bytes read back through the published code page
  } cases[] = {
      {"Café", "ascii", "Cafe"},
      {"Café", "cp858", "Café"},
      {"Café", "win1250", "Café"},
      {"Café", "utf8", "Café"},
      {"Cafe\u0301", "cp858", "Café"},  // a separate accent composes into the page's letter
      {"Cafe\u0301", "ascii", "Cafe"},
      {"x\u0301\u0302", "cp858", "x"},  // accents with nothing to compose with are dropped
      {"€5", "ascii", "?5"},
      {"€5", "cp858", "€5"},
      {"€5", "win1250", "€5"},
      {"€5", "win1253", "€5"},
      {"€5", "win1254", "€5"},
      {"€5", "win1257", "€5"},
      {"£2", "cp858", "£2"},
      {"£2", "win1250", "?2"},
      {"£2", "win1253", "£2"},
      {"ł", "cp858", "?"},
      {"ł", "win1250", "ł"},
      {"ł", "win1257", "ł"},
      {"ŝ", "cp858", "s"},
      {"ŝ", "ascii", "s"},
      {"ﬁsh", "cp858", "fish"},
      {"ﬁsh", "ascii", "?sh"},
      {"“Hi” – wait…", "cp858", "\"Hi\" - wait..."},
      {"“Hi” – wait…", "win1250", "“Hi” – wait…"},
      {"a\tb\nc", "ascii", "a b c"},
      {"a\tb\nc", "cp858", "a b c"},
      {"a\tb\nc", "win1254", "a b c"},
      {"a\tb\nc", "utf8", "a b c"},
      {"αβγ", "cp858", "???"},
      {"αβγ", "win1253", "αβγ"},
      {"ğüş", "win1254", "ğüş"},
      {"a\u200Db", "cp858", "ab"},
      {"a\u200Db", "utf8", "a\u200Db"},
      {"بيع", "utf8", "بيع"},
      {"بيع", "cp858", "???"},
      {"bad \xC3", "cp858", "bad ?"},
      {"bad \xC3", "utf8", "bad ?"},
  };
  for (const auto& c : cases) {
    std::string bytes = encodeText(c.text, c.charset);
    auto back = paper::DecodeText(bytes, c.charset);
    ASSERT_TRUE(back) << c.text << " in " << c.charset << ": " << back.error().message();
    EXPECT_EQ(*back, c.want) << c.text << " in " << c.charset;
  }
}

TEST(EncodeText, EuroSignIsEachPagesOwnByte) {
  EXPECT_EQ(encodeText("€", "cp858"), "\xD5");
  for (const char* cs : {"win1250", "win1253", "win1254", "win1257"}) EXPECT_EQ(encodeText("€", cs), "\x80") << cs;
}

}  // namespace
}  // namespace cv::print
