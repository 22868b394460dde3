#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/print/layout.h"
#include "internal/print/paper_text.h"
#include "internal/print/paper_lines_test.h"

namespace cv::print {
namespace {

using papertest::sp;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(DisplayWidth, CountsCharactersNotMarks) {
  struct {
    const char* text;
    int want;
  } cases[] = {
      {"", 0},
      {"Café", 4},
      {"Cafe\u0301", 4},                                   // e with a combining acute
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 3},  // three emoji, two joiners
      {"\u20DD", 0},                                       // an enclosing mark alone
      {"日本", 2},                                         // wide characters count one each
      {"a\xFF" "b", 3},                                    // an invalid byte counts one
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.want) << c.text;
}

TEST(PaperText, ControlsBecomeSpacesAndBadBytesQuestionMarks) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Flat white", "Flat white"},
      {"Line\none", "Line one"},
      {"Tab\there", "Tab here"},
      {"bell\a\x7F", "bell  "},
      {"C1 \u0085 next", "C1   next"},
      {"sep\u2028par\u2029", "sep par "},
      {"\u202Eevil\u202C", " evil "},
      {"bad \xC3 byte", "bad ? byte"},
      {"\xF0\x9F", "??"},
      {"keeps \u200D joiners and é", "keeps \u200D joiners and é"},
  };
  for (const auto& c : cases) EXPECT_EQ(paperText(c.in), c.want) << c.in;
}

TEST(Clip, KeepsMarksWithTheirLetters) {
  struct {
    const char* text;
    int n;
    const char* want;
  } cases[] = {
      {"Cafe\u0301 au lait", 4, "Cafe\u0301"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
      {"Café", 3, "Caf"},
      {"fits", 4, "fits"},
      {"fits", 10, "fits"},
      {"anything", 0, ""},
      {"anything", -3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(WrapRunes, CutsEveryNColumns) {
  EXPECT_THAT(wrapRunes("abcdefghij", 4), ElementsAre("abcd", "efgh", "ij"));
  EXPECT_THAT(wrapRunes("abcd", 4), ElementsAre("abcd"));
  EXPECT_THAT(wrapRunes("a\u0301bcde", 2), ElementsAre("a\u0301b", "cd", "e"));
  EXPECT_THAT(wrapRunes("abc", 0), ElementsAre("abc"));
  EXPECT_THAT(wrapRunes("", 5), ElementsAre(""));
}

TEST(WrapWords, FillsLinesGreedily) {
  const std::string word90(90, 'w');
  struct {
    std::string text;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"abc def", 5, {"abc", "def"}},
      {"one two three", 7, {"one two", "three"}},
      {word90, 42, {std::string(42, 'w'), std::string(42, 'w'), std::string(6, 'w')}},
      {"ab " + std::string(10, 'x'), 4, {"ab", "xxxx", "xxxx", "xx"}},
      {"Thank   you\tfor   shopping", 12, {"Thank you", "for shopping"}},
      {"a  b", 10, {"a  b"}},  // fits: left as it is
      {std::string(50, ' '), 42, {}},
      {"anything at all", 0, {"anything at all"}},
  };
  for (const auto& c : cases) EXPECT_THAT(wrapWords(c.text, c.n), ElementsAreArray(c.want)) << c.text;
  EXPECT_THAT(wrapWords(std::string(50, ' '), 42), IsEmpty());
}

TEST(KvRow, RightAlignsTheAmountIn42Columns) {
  const std::string label40(40, 'L');
  const std::string amount45(45, '9');
  struct {
    std::string label, amount, want;
  } cases[] = {
      {"Total", "12.50", "Total" + sp(32) + "12.50"},
      {"", "9.99", sp(38) + "9.99"},
      {label40, "12.50", std::string(36, 'L') + " 12.50"},
      {std::string(36, 'L'), "12.50", std::string(36, 'L') + " 12.50"},  // a gap of exactly one
      {"Label", amount45, " " + amount45},
      {"Café", "€3.00", "Café" + sp(33) + "€3.00"},
  };
  for (const auto& c : cases) {
    std::string row = kvRow(c.label, c.amount);
    EXPECT_EQ(row, c.want) << c.label;
    if (DisplayWidth(c.amount) < 42) {
      EXPECT_EQ(DisplayWidth(row), 42) << c.label;
    }
  }
}

TEST(LayoutLine, QuantityLabelsAndOverlongNames) {
  const std::string long_name(40, 'N');
  struct {
    std::string name, qty, amount, sub;
    std::vector<std::string> want;
  } cases[] = {
      {"Coffee", "2", "7.00", "", {"2 x Coffee" + sp(28) + "7.00"}},
      {"Coffee", "1", "3.50", "", {"Coffee" + sp(32) + "3.50"}},
      {"Coffee", "", "3.50", "", {"Coffee" + sp(32) + "3.50"}},
      {"Coffee", " 2", "7.00", "", {" 2 x Coffee" + sp(27) + "7.00"}},  // the quantity is not trimmed
      {long_name, "", "12.50", "", {long_name, sp(37) + "12.50"}},
      {long_name, "3", "12.50", "", {"3 x " + std::string(38, 'N'), sp(37) + "12.50"}},
      {"Latte", "", "4.20", "Oat milk, extra shot", {"Latte" + sp(33) + "4.20", "  Oat milk, extra shot"}},
      {"Latte",
       "",
       "4.20",
       "Oat milk, extra shot, caramel syrup, cinnamon on top",
       {"Latte" + sp(33) + "4.20", "  Oat milk, extra shot, caramel syrup,", "  cinnamon on top"}},
  };
  for (const auto& c : cases) EXPECT_THAT(layoutLine(c.name, c.qty, c.amount, c.sub), ElementsAreArray(c.want)) << c.name;
}

}  // namespace
}  // namespace cv::print
