/*
 * Runs patterns through parsing and formatting and compares whole output strings or whole error
 * messages. Two helpers carry much of the work: Ok expects text, Err expects an error, and both
 * record a failure and return an empty string when the outcome is the other one. Plural categories
 * are also checked directly, without a pattern around them. Malformed patterns go straight to
 * Parse, so their byte offsets are tested with no arguments involved.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "internal/msgfmt/message.h"
#include "internal/msgfmt/plural.h"

namespace cv::msgfmt {
namespace {

std::string Ok(std::string_view locale, std::string_view pattern, const Args& args, const Options& opts = {}) {
  auto r = Format(locale, pattern, args, opts);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().message());
  return r ? *r : "";
}

std::string Err(std::string_view pattern, const Args& args = {}) {
  auto r = Format("en", pattern, args);
  EXPECT_FALSE(r.has_value()) << pattern << " gave " << (r ? *r : "");
  return r ? "" : r.error().message();
}

constexpr std::string_view kItems = "{n, plural, one {# item} other {# items}}";

// n is 5 for every row, even where the pattern does not use it, because unused arguments are
// ignored. In "don't stop" the apostrophe precedes a letter and stays; before "{" it opens a quote
// and disappears.
TEST(MessageFormat, Quoting) {
  struct {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"It''s done", "It's done"},
      {"'{name}' is literal", "{name} is literal"},
      {"'{a''b}' x", "{a'b} x"},
      {"don't stop", "don't stop"},
      {"end'", "end'"},
      {"'|' pipe", "| pipe"},
      {"# at the top", "# at the top"},
      {"{n, plural, other {'#' is a sign, # is {n}}}", "# is a sign, 5 is 5"},
      {"{n, plural, other {x'y #}}", "x'y 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ok("en", c.pattern, {{"n", 5}}), c.want) << c.pattern;
}

// English picks "one" only for an integer 1 with no visible fraction. The double 1.0 becomes the
// text "1" and gets "item", while the string "1.0" keeps its digit and gets "items". For "-1" the
// sign is ignored in choosing the category but still printed.
TEST(MessageFormat, PluralUsesTheVisibleFractionDigits) {
  struct {
    Value v;
    const char* want;
  } cases[] = {
      {1, "1 item"}, {1.0, "1 item"}, {1.0f, "1 item"}, {"1", "1 item"}, {"1.0", "1.0 items"},
      {2, "2 items"}, {0, "0 items"}, {"-1", "-1 item"}, {1.5, "1.5 items"}, {uint64_t{1}, "1 item"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ok("en", kItems, {{"n", c.v}}), c.want) << c.want;
}

TEST(MessageFormat, PluralOffsetAndExactBranches) {
  // The offset is taken off for the category and "#", but not for =0. So n = 2 gives operand 1 and
  // the "one" branch, while n = 1 gives operand 0, which is "other" in English. n = 0 matches =0
  // before any category is looked up.
  constexpr std::string_view p = "{n, plural, offset:1 =0 {nobody} one {you and # other} other {you and # others}}";
  EXPECT_EQ(Ok("en", p, {{"n", 0}}), "nobody");
  EXPECT_EQ(Ok("en", p, {{"n", 2}}), "you and 1 other");
  EXPECT_EQ(Ok("en", p, {{"n", 1}}), "you and 0 others");
  EXPECT_EQ(Ok("en", p, {{"n", 3}}), "you and 2 others");
  // Exact branches compare values, in the order written; =1 and =1.0 are two branches.
  EXPECT_EQ(Ok("en", "{n, plural, =1.0 {first} =1 {second} other {x}}", {{"n", "1"}}), "first");
  EXPECT_EQ(Ok("en", "{n, plural, =1.5 {one and a half} other {#}}", {{"n", 1.5}}), "one and a half");
}

TEST(MessageFormat, PluralCategoriesPerLocale) {
  // Each branch prints its own category name, so the output shows which category was picked. The
  // pattern is reused for locales with fewer categories; their extra branches just stay unused.
  constexpr std::string_view ar =
      "{n, plural, zero {zero} one {one} two {two} few {few} many {many} other {other}}";
  struct {
    const char* locale;
    Value n;
    const char* want;
  } cases[] = {
      {"ar", 0, "zero"},     {"ar", 1, "one"},     {"ar", 2, "two"},     {"ar", 3, "few"},
      {"ar", 10, "few"},     {"ar", 11, "many"},   {"ar", 99, "many"},   {"ar", 100, "other"},
      {"ar", 103, "few"},    {"ar", "1.5", "other"}, {"ar-EG", 11, "many"},
      {"en", 1, "one"},      {"en", "1.0", "other"}, {"en", 0, "other"},
      {"fa", 0, "one"},      {"fa", 1, "one"},     {"fa", "0.5", "one"}, {"fa", 2, "other"},
      {"tr", 1, "one"},      {"tr", "1.0", "one"}, {"tr", 2, "other"},   {"tr", 0, "other"},
      {"pt_BR", 0, "one"},   // underscore read as a hyphen: Portuguese rules
      // Not a language tag: English rules.
      {"!!", 1, "one"},      {"!!", "1.0", "other"}, {"", 1, "one"},
      // Twenty-digit operand: the last digits decide.
      {"ar", "12345678901234567811", "many"},
  };
  // The twenty-digit operand exceeds 64 bits, so PluralCategory works on 10^9 plus the last nine
  // digits, 1234567811. Its last two digits are 11, which is "many" in Arabic, as for the plain
  // 11.
  for (const auto& c : cases) EXPECT_EQ(Ok(c.locale, ar, {{"n", c.n}}), c.want) << c.locale << " " << c.n.Text();
}

TEST(MessageFormat, PluralCategoryOperands) {
  // Fraction digits count even when they are zero: 1 and 21 are "one" in English and Russian,
  // "1.00" and "21.0" are "other".
  EXPECT_EQ(PluralCategory("en", "1"), "one");
  EXPECT_EQ(PluralCategory("en", "1.00"), "other");
  EXPECT_EQ(PluralCategory("fr", "1.5"), "one");  // French: i = 0 or 1
  EXPECT_EQ(PluralCategory("ru", "21"), "one");
  EXPECT_EQ(PluralCategory("ru", "21.0"), "other");
}

TEST(MessageFormat, SelectAndNesting) {
  constexpr std::string_view p = "{g, select, female {she} other {they}} {n, plural, one {# item} other {# items}}";
  EXPECT_EQ(Ok("en", p, {{"g", "female"}, {"n", 1}}), "she 1 item");
  EXPECT_EQ(Ok("en", p, {{"g", "robot"}, {"n", 2}}), "they 2 items");
  // A number sign inside a select nested in a plural is plain text; a nested
  // plural binds its own number.
  EXPECT_EQ(Ok("en", "{n, plural, other {{g, select, other {#}}}}", {{"n", 3}, {"g", "x"}}), "#");
  EXPECT_EQ(Ok("en", "{n, plural, other {# {m, plural, other {#}}}}", {{"n", 3}, {"m", 4}}), "3 4");
  EXPECT_EQ(Ok("en", "{b, select, true {yes} other {no}}", {{"b", true}}), "yes");
}

TEST(MessageFormat, ArgumentsAndNumbers) {
  // The hook wraps its input in angle brackets, which makes visible which outputs went through it
  // and which did not.
  Options grouped{[](std::string_view s) { return "<" + std::string(s) + ">"; }};
  EXPECT_EQ(Ok("en", "{n} {n, number} {n, plural, other {#}}", {{"n", 1234}}, grouped), "<1234> <1234> <1234>");
  EXPECT_EQ(Ok("en", "{name} owes {n}", {{"name", "Ann"}, {"n", "12"}}, grouped), "Ann owes <12>");
  EXPECT_EQ(Ok("en", "{flag}", {{"flag", true}}), "true");
  EXPECT_EQ(Ok("en", "{v}", {{"v", Value::Other("12")}}, grouped), "12");  // not a number, whatever its text
  EXPECT_EQ(Ok("en", "{n}", {{"n", 0.1}}), "0.1");
  EXPECT_EQ(Ok("en", "{n}", {{"n", 1e6}}), "1000000");
  // A float keeps its own shortest text; widened to double first, it would show as
  // 0.10000000149011612.
  EXPECT_EQ(Ok("en", "{n}", {{"n", 0.1f}}), "0.1");
  EXPECT_EQ(Ok("en", "{n}", {{"n", int64_t{-9}}}), "-9");
  // Numbers given as text must round like doubles, and -0.4 must not print a minus sign before the
  // zero.
  struct {
    Value v;
    const char* want;
  } ints[] = {{2.5, "3"}, {-2.5, "-3"}, {2.4, "2"}, {"2.5", "3"}, {-0.4, "0"}, {7, "7"}};
  for (const auto& c : ints) EXPECT_EQ(Ok("en", "{n, number, integer}", {{"n", c.v}}), c.want) << c.want;
  EXPECT_EQ(Ok("en", "{ n , number , integer }", {{"n", 2.5}}), "3");
  EXPECT_EQ(Ok("en", "{\n n\t}", {{"n", "x"}}), "x");
}

TEST(MessageFormat, FormatErrors) {
  EXPECT_EQ(Err("{n}"), "msgfmt: missing argument \"n\"");
  EXPECT_EQ(Err("{n, number}", {{"n", "1,000"}}), "msgfmt: argument \"n\" is not a number: 1,000");
  EXPECT_EQ(Err("{n, number}", {{"n", "abc"}}), "msgfmt: argument \"n\" is not a number: abc");
  EXPECT_EQ(Err(kItems, {{"n", true}}), "msgfmt: argument \"n\" is not a number: true");
  // NaN is held in a double but has no plain number text, so it is refused like a word.
  EXPECT_EQ(Err(kItems, {{"n", std::nan("")}}), "msgfmt: argument \"n\" is not a number: NaN");
  EXPECT_EQ(Err("{g, select, other {x}}"), "msgfmt: missing argument \"g\"");
  // No partial text: the first failing part ends formatting.
  EXPECT_FALSE(Format("en", "ok {a} {b}", {{"a", 1}}).has_value());
}

// Offsets count bytes from 0. A wrong word is reported at its start, as with "date" at 4, whereas
// a missing character is reported where the parser stands, as with "{n" at 2, the end of the
// pattern. A missing "other" branch has no offset.
TEST(MessageFormat, ParseErrors) {
  struct {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"ab}", "msgfmt: at offset 2: unexpected '}'"},
      {"'{abc", "msgfmt: at offset 5: unterminated quote"},
      {"{}", "msgfmt: at offset 1: expected an argument name"},
      {"{ ,x}", "msgfmt: at offset 2: expected an argument name"},
      {"{n x}", "msgfmt: at offset 3: expected '}', got 'x'"},
      {"{n", "msgfmt: at offset 2: expected '}', got end of pattern"},
      {"{n,}", "msgfmt: at offset 3: expected an argument type"},
      {"{n, selectordinal, other {x}}", "msgfmt: at offset 4: unsupported argument type \"selectordinal\""},
      {"{n, date}", "msgfmt: at offset 4: unsupported argument type \"date\""},
      {"{n, number, percent}", "msgfmt: at offset 12: unsupported number style \"percent\""},
      {"{n, number, integer x}", "msgfmt: at offset 20: expected '}', got 'x'"},
      {"{n, plural other {x}}", "msgfmt: at offset 11: expected ',', got 'o'"},
      {"{n, plural, offset: x other {x}}", "msgfmt: at offset 20: bad plural offset"},
      {"{n, plural, offset:-1 other {x}}", "msgfmt: at offset 19: bad plural offset"},
      {"{n, plural, other {x}", "msgfmt: at offset 21: unterminated plural"},
      {"{n, select, other {x", "msgfmt: at offset 20: unterminated select"},
      {"{n, plural, = {x} other {y}}", "msgfmt: at offset 12: expected a branch selector"},
      {"{n, select, {x} other {y}}", "msgfmt: at offset 12: expected a branch selector"},
      {"{n, plural, single {x} other {y}}", "msgfmt: at offset 12: unknown plural category \"single\""},
      {"{n, plural, one {x} one {y} other {z}}", "msgfmt: at offset 20: duplicate branch \"one\""},
      {"{n, plural, =1 {x} =1 {y} other {z}}", "msgfmt: at offset 19: duplicate branch \"=1\""},
      {"{n, plural, =1.2.3 {x} other {z}}", "msgfmt: at offset 12: bad exact selector \"=1.2.3\""},
      {"{n, plural, one x other {z}}", "msgfmt: at offset 16: expected '{', got 'x'"},
      {"{n, plural, one {x}}", "msgfmt: \"n\" has no other branch"},
      {"{g, select, male {he}}", "msgfmt: \"g\" has no other branch"},
      {"{n, plural, other {x}}}", "msgfmt: at offset 22: unexpected '}'"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.pattern);
    // ASSERT rather than EXPECT, because error() is read next and a successfully parsed message
    // has none.
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error().message(), c.want) << c.pattern;
  }
}

}  // namespace
}  // namespace cv::msgfmt
