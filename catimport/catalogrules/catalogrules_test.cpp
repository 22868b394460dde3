/*
 * Runs the name, length, cut and net-quantity rules over literal inputs and expected answers.
 * Names go through both the checking function and its yes-or-no twin, so the two must agree on
 * each listed text. Refusals are matched against the exported error values with Is, not by their
 * wording. Characters outside ASCII are mostly spelt as UTF-8 byte escapes, which keeps invisible
 * ones readable in the table.
 */
#include <gtest/gtest.h>

#include "catimport/catalogrules/catalogrules.h"

namespace cv::catalogrules {
namespace {

TEST(CheckSingleLineName, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},
      {" \t ", true, ""},
      {"\tFlat white\n", true, "Flat white"},
      {"\xc2\x85Tea\xc2\xa0", true, "Tea"},
      {"Two  spaces", true, "Two  spaces"},
      {"line\nbreak", false, ""},
      {"tab\tinside", false, ""},
      {"del\x7f", false, ""},
      {"~ASCII~", true, "~ASCII~"},
      {"next\xc2\x85line", false, ""},
      {"\xef\xbb\xbf" "BOM", false, ""},
      {"\xe2\x81\xa7" "\xd8\xb4\xd8\xa7\xd9\x8a" "\xe2\x81\xa9", true, "\xe2\x81\xa7" "\xd8\xb4\xd8\xa7\xd9\x8a" "\xe2\x81\xa9"},
      {"\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa9\xe2\x81\xa9", true, "\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa9\xe2\x81\xa9"},
      {"close\xe2\x81\xa9", false, ""},
      {"open\xe2\x81\xa8", false, ""},
      {"soft\xc2\xad" "hyphen", false, ""},
      {"zero\xe2\x80\x8bspace", false, ""},
      {"over\xe2\x80\xaeride", false, ""},
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x8d\xb3 chef", true, "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x8d\xb3 chef"},
      {"\xe2\x9d\xa4\xef\xb8\x8f", true, "\xe2\x9d\xa4\xef\xb8\x8f"},
      {"a\xf3\xa0\x84\x80", false, ""},
      {"bad\xff", false, ""},
      {"\xd8\x9c" "mark", true, "\xd8\x9c" "mark"},
  };
  for (const auto& c : cases) {
    auto r = CheckSingleLineName(c.in);
    // ASSERT ends the test at the first mismatch, because the branches below read either *r or
    // r.error(), and only one of them is there.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    // The twin has its own ASCII shortcut, so it could answer differently. " \t " fails the
    // shortcut on the tab, is then trimmed to nothing and passes.
    EXPECT_EQ(IsSingleLineName(c.in), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(Is(r.error(), ErrNameNotSingleLine));
    }
  }
}

// The bounds count characters, not bytes, and surrounding blanks do not count.
TEST(CatalogBounds, Table) {
  // std::string(n, c) repeats a single byte; the Arabic letters take two, so whole strings are
  // joined.
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string label, name;
    const Error* refused;  // nullptr: stored
  } cases[] = {
      {"128 letters", std::string(128, 'a'), nullptr},
      {"129 letters", std::string(129, 'a'), &ErrNameTooLong},
      {"128 Arabic letters of two bytes each", repeat("ب", 128), nullptr},
      {"129 Arabic letters", repeat("ب", 129), &ErrNameTooLong},
      {"128 letters between blanks", "  " + std::string(128, 'a') + " \t", nullptr},
      {"30 MiB", std::string(30 << 20, 'x'), &ErrNameTooLong},
      {"a short name on two lines", "Tea\nCake", &ErrNameNotSingleLine},
  };
  for (const auto& c : cases) {
    // The length is tested before the content. "Tea\nCake" has 8 characters, gets past the bound
    // and is refused for its line break.
    auto r = CheckCatalogName(c.name);
    EXPECT_EQ(IsCatalogName(c.name), c.refused == nullptr) << c.label;
    if (!c.refused) {
      EXPECT_TRUE(r) << c.label;
      continue;
    }
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(Is(r.error(), *c.refused)) << c.label << ": " << r.error().message();
  }
  // 2000 of these are 4000 bytes, so the byte-size shortcut does not apply and the characters are
  // really counted.
  EXPECT_TRUE(CheckDescription(repeat("é", 2000)));
  EXPECT_TRUE(Is(CheckDescription(repeat("é", 2001)).error(), ErrDescriptionTooLong));
  EXPECT_TRUE(CheckCode(std::string(64, 'K')));
  EXPECT_TRUE(Is(CheckCode(std::string(65, 'K')).error(), ErrCodeTooLong));
  // "a" is one byte and "é" two, so the cut falls after byte 3.
  EXPECT_EQ(CutToChars("aéb", 2), "aé");
  EXPECT_EQ(CutToChars("ab", 5), "ab");
  // Shown abridged: "…" only after a cut, never inside a character.
  EXPECT_EQ(Abridged("aébc", 2), "aé…");
  EXPECT_EQ(Abridged("ab", 2), "ab");
  EXPECT_EQ(Abridged(std::string(30 << 20, 'x')), std::string(kMaxNameChars, 'x') + "…");
}

TEST(ValidNetQuantity, Table) {
  EXPECT_TRUE(ValidNetQuantity(std::nullopt, std::nullopt));
  EXPECT_TRUE(ValidNetQuantity(500, "g"));
  EXPECT_TRUE(ValidNetQuantity(1, "ea"));
  EXPECT_FALSE(ValidNetQuantity(0, "ml"));
  EXPECT_FALSE(ValidNetQuantity(-5, "g"));
  // The unit is compared exactly, so an upper-case "G" is refused; lower-casing is the caller's
  // part.
  EXPECT_FALSE(ValidNetQuantity(5, "G"));
  EXPECT_FALSE(ValidNetQuantity(5, "kg"));
  EXPECT_FALSE(ValidNetQuantity(5, std::nullopt));
  EXPECT_FALSE(ValidNetQuantity(std::nullopt, "g"));
}

}  // namespace
}  // namespace cv::catalogrules
