/*
 * Checks the money texts for screen, paper and form fields, and the readers that turn typed
 * amounts and percents back into integers. Most cases sit in tables of input and expected text, so
 * a new case is usually one more row. The shop currency and display mode belong to the whole
 * process, which is why the tests that touch them share a fixture that resets both. The input
 * tests need no fixture, since their functions get decimals and locale as arguments.
 */
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"

namespace cv::l10n {
namespace {

// Every case starts from the unset settings (GBP, "auto") and leaves them so.
class Currency : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    // An empty code counts as unset and reads back as GBP; an empty mode is no known mode, so
    // "auto" is stored.
    InitCurrency("");
    InitCurrencyDisplay("");
  }
};

// U+2066 opens a left-to-right isolate and U+2069 closes it. Both are invisible, so a mismatch in
// them shows two texts that look alike in the test output.
constexpr const char* kLRI = "\u2066";
constexpr const char* kPDI = "\u2069";

// The sign belongs inside the marks together with the code and the number.
std::string Isolated(const std::string& s) { return kLRI + s + kPDI; }

// The grouping rows are easiest to check by hand: 12345678 paise are 123456.78 rupees, and "en-IN"
// cuts three digits first and then pairs, giving 1,23,456.78. The same amount under "en_IN" is
// grouped in threes. For right-to-left pages, a code prefix or a minus before a symbol prefix is
// wrapped; a positive amount with a symbol prefix, or a suffix symbol, is not.
TEST_F(Currency, ScreenTexts) {
  struct {
    const char* code;
    const char* mode;
    int64_t amount;
    const char* locale;
    // A std::string, not a pointer, because some rows build their text with Isolated().
    std::string want;
  } cases[] = {
      {"", "", 123456, "en", "£1,234.56"},
      {"", "", -5, "en", "-£0.05"},
      {"", "", 0, "en", "£0.00"},
      {"EUR", "auto", 123456, "de", "€1.234,56"},
      {"EUR", "auto", 123456, "fr", "€1 234,56"},
      {"EUR", "auto", 123456789, "pt-BR", "€1 234 567,89"},
      {"INR", "auto", 12345678, "en-IN", "₹1,23,456.78"},
      {"INR", "auto", 12345678, "en_IN", "₹123,456.78"},
      {"PKR", "auto", 123456789, "ur-PK", "₨\u06F1\u06F2\u066C\u06F3\u06F4\u066C\u06F5\u06F6\u06F7\u066B\u06F8\u06F9"},
      {"SAR", "auto", 123456, "ar", Isolated("SAR \u0661\u066C\u0662\u0663\u0664\u066B\u0665\u0666")},
      {"SAR", "symbol", 123456, "ar", "\u0661\u066C\u0662\u0663\u0664\u066B\u0665\u0666 ر.س"},
      {"IRR", "symbol", 1500000, "fa", "\u06F1\u066C\u06F5\u06F0\u06F0\u066C\u06F0\u06F0\u06F0 ریال"},
      {"IRR", "auto", 1500000, "fa", Isolated("IRR \u06F1\u066C\u06F5\u06F0\u06F0\u066C\u06F0\u06F0\u06F0")},
      {"IRR", "symbol", -1500000, "fa", "-\u06F1\u066C\u06F5\u06F0\u06F0\u066C\u06F0\u06F0\u06F0 ریال"},
      {"GBP", "auto", 1250, "fa", "£\u06F1\u06F2\u066B\u06F5\u06F0"},
      {"GBP", "auto", -1250, "fa", Isolated("-£\u06F1\u06F2\u066B\u06F5\u06F0")},
      {"JPY", "auto", 1234, "en", "¥1,234"},
      // Either side of each group's edge, in both groupings.
      {"JPY", "auto", 0, "en", "¥0"},
      {"JPY", "auto", 999, "en", "¥999"},
      {"JPY", "auto", 1000, "tr", "¥1.000"},
      {"JPY", "auto", 999999, "en", "¥999,999"},
      {"JPY", "auto", 1000000, "fr", "¥1 000 000"},
      {"INR", "auto", 99999, "en-IN", "₹999.99"},
      {"INR", "auto", 100000, "en-IN", "₹1,000.00"},
      {"INR", "auto", 10000000, "en-IN", "₹1,00,000.00"},
      {"INR", "auto", 100000000, "en-IN", "₹10,00,000.00"},
      {"INR", "auto", 1000000000000, "en-IN", "₹10,00,00,00,000.00"},
      {"TRY", "auto", 99, "tr", "₺0,99"},
      {"GBP", "code", 1250, "en", "GBP 12.50"},
      {"GBP", "code", -1250, "en", "-GBP 12.50"},
      {"gbp ", "Symbol", 1250, "en", "£12.50"},  // "Symbol" is not a mode: "auto"
      {"CHF", "auto", 1250, "en", "CHF 12.50"},   // outside the table: the code and 2 decimals
  };
  for (const auto& c : cases) {
    // Both settings outlive a row, so each row sets both and does not depend on the one before it.
    InitCurrency(c.code);
    InitCurrencyDisplay(c.mode);
    EXPECT_EQ(FormatMoneyDisplay(c.amount, c.locale), c.want) << c.code << " " << c.mode << " " << c.amount << " "
                                                              << c.locale;
  }
  // FormatMoney never wraps.
  InitCurrency("SAR");
  // Set again so that this check does not hang on the mode of the table's last row.
  InitCurrencyDisplay("auto");
  EXPECT_EQ(FormatMoney(-100, "ar"), "-SAR \u0661\u066B\u0660\u0660");
}

// The decimals come from the currency, not the locale: 12345 is 12.345 in KWD with three, 12,345
// in XOF with none and 123,45 in EUR with two. The shop currency stays GBP throughout and must not
// show up in these texts.
TEST_F(Currency, NamedCurrencies) {
  EXPECT_EQ(FormatMoneyIn(123456, "chf", "en"), "CHF 1,234.56");
  EXPECT_EQ(FormatMoneyIn(12345, "KWD", "en"), "KWD 12.345");
  EXPECT_EQ(FormatMoneyIn(12345, "XOF", "en"), "XOF 12,345");
  EXPECT_EQ(FormatMoneyIn(12345, "EUR", "de"), "€123,45");
  EXPECT_EQ(FormatMoneyIn(12345, "IQD", "en"), "IQD 12,345");  // the table's 0 decimals beat ISO's 3
  // The minus sign is what calls for the marks here; the positive amount on the next line goes
  // without them.
  EXPECT_EQ(FormatMoneyInDisplay(-500, "USD", "ar"), Isolated("-$\u0665\u066B\u0660\u0660"));
  EXPECT_EQ(FormatMoneyInDisplay(500, "USD", "ar"), "$\u0665\u066B\u0660\u0660");
}

// The charset decides between symbol and code, while the separators still follow the locale. cp858
// has the pound sign but not the lira sign, so the same charset prints "£12.50" and "TRY 12,50".
TEST_F(Currency, PrintTexts) {
  EXPECT_EQ(FormatMoneyPrint(1250, "en", "cp858"), "£12.50");
  EXPECT_EQ(FormatMoneyPrint(1250, "en", "ascii"), "GBP 12.50");
  EXPECT_EQ(FormatMoneyPrint(-1250, "en", "ascii"), "-GBP 12.50");
  InitCurrency("EUR");
  EXPECT_EQ(FormatMoneyPrint(123456, "de", "win1254"), "€1.234,56");
  InitCurrency("TRY");
  EXPECT_EQ(FormatMoneyPrint(1250, "tr", "cp858"), "TRY 12,50");
  EXPECT_EQ(FormatMoneyPrint(1250, "tr", "utf8"), "₺12,50");
  InitCurrency("SAR");
  InitCurrencyDisplay("symbol");
  EXPECT_EQ(FormatMoneyPrint(123456, "ar", "utf8"), "SAR 1,234.56");  // Arabic script never goes to paper; ASCII digits
  InitCurrency("XYZ");
  // A made-up row already carries a space in its display text, and the result must still hold just
  // one.
  EXPECT_EQ(FormatMoneyPrint(1250, "en", "ascii"), "XYZ 12.50");
}

TEST_F(Currency, TableAndSettings) {
  EXPECT_EQ(Currencies().size(), 13u);
  EXPECT_EQ(Currencies().front().Code, "GBP");
  EXPECT_EQ(Currencies().back().Code, "JPY");
  auto gbp = CurrencyByCode(" gbp ");
  EXPECT_EQ(gbp.Code, "GBP");
  // Denominations are in minor units with the largest first, so 5000 is the 50 pound note.
  EXPECT_EQ(gbp.Denominations.front(), 5000);
  auto empty = CurrencyByCode("");
  EXPECT_EQ(empty.Code, "");
  EXPECT_EQ(empty.Name, "");
  // The made-up row's display is the code plus a space, which for an empty code leaves the space
  // alone.
  EXPECT_EQ(empty.Display, " ");
  auto made = CurrencyByCode("chf");
  EXPECT_EQ(made.Display, "CHF ");
  EXPECT_EQ(made.Decimals, 2);
  EXPECT_TRUE(made.Denominations.empty());
  EXPECT_TRUE(IsKnownCurrency("irt"));
  EXPECT_FALSE(IsKnownCurrency("CHF"));
  EXPECT_EQ(ActiveCurrency().Code, "GBP");
  EXPECT_EQ(CurrencyDisplayMode(), "auto");
  // Modes are compared with case, so this stores "auto" and not "symbol".
  InitCurrencyDisplay("Symbol");
  EXPECT_EQ(CurrencyDisplayMode(), "auto");
  InitCurrencyDisplay("code");
  EXPECT_EQ(CurrencyDisplayMode(), "code");
  EXPECT_EQ(ActiveCurrency().Display, "GBP");
  // The settings screen's example in each mode, whatever the current one.
  auto sar = CurrencyByCode("SAR");
  // The stored mode is "code" at this point, so these lines also prove that the mode argument wins
  // over it.
  EXPECT_EQ(FormatMoneyWith(1250, "en", false, "auto", sar), "SAR 12.50");
  EXPECT_EQ(FormatMoneyWith(1250, "en", false, "symbol", sar), "12.50 ر.س");
  EXPECT_EQ(FormatMoneyWith(1250, "ar", true, "code", CurrencyByCode("GBP")), "GBP \u0661\u0662\u066B\u0665\u0660");
}

TEST(MoneyInput, PlainFieldValuesAndAttributes) {
  EXPECT_EQ(FormatMajorPlain(-1205, 2), "-12.05");
  EXPECT_EQ(FormatMajorPlain(1500, 0), "1500");
  EXPECT_EQ(FormatMajorPlain(5, 3), "0.005");
  // Negative decimals count as none.
  EXPECT_EQ(FormatMajorPlain(-7, -1), "-7");
  // Ten to the power of 20 does not fit in 64 bits, yet the zeros must still come out in full.
  EXPECT_EQ(FormatMajorPlain(5, 20), "0.00000000000000000005");
  EXPECT_EQ(MoneyPlaceholder(2, 0), "0.00");
  // The second argument is in whole major units, so -50 gives "-50.00" and not "-0.50".
  EXPECT_EQ(MoneyPlaceholder(2, -50), "-50.00");
  EXPECT_EQ(MoneyPlaceholder(0, 7), "7");
  EXPECT_EQ(MoneyPlaceholderAttr(2, 0), "placeholder=\"0.00\"");
  EXPECT_EQ(MoneyPlaceholderLocalAttr(3, 0, "fr"), "placeholder=\"0,000\"");
  EXPECT_EQ(MoneyPlaceholderLocalAttr(2, 0, "de"), "placeholder=\"0,00\"");
  // The fraction is optional as a whole, but a mark needs at least one digit after it, so "12."
  // does not match.
  EXPECT_EQ(MoneyPattern(2, false), "[0-9]+(\\.[0-9]{1,2})?");
  EXPECT_EQ(MoneyPatternAttr(2, true), "pattern=\"-?[0-9]+(\\.[0-9]{1,2})?\"");
  EXPECT_EQ(MoneyPatternLocalAttr(2, false), "pattern=\"[0-9]+([.,][0-9]{1,2})?\" data-money-local");
  EXPECT_EQ(MoneyPatternLocalAttr(0, false), "pattern=\"[0-9]+\" data-money-local");
  EXPECT_EQ(MoneyPatternLocal(0, true), "-?[0-9]+");
  EXPECT_EQ(PercentPatternLocalAttr(), "pattern=\"[0-9]+([.,][0-9]{1,2})?\" data-money-local=\"percent\"");
  EXPECT_EQ(LocalizeMajor("12.50", "de"), "12,50");
  // The point stays for Arabic here, although its screen texts use U+066B.
  EXPECT_EQ(LocalizeMajor("12.50", "ar"), "12.50");
  EXPECT_EQ(LocalizeMajor("1.2.3", "tr"), "1,2.3");
}

TEST(MoneyInput, ParseMoneyMajor) {
  struct {
    const char* typed;
    int decimals;
    // A parsed amount has no sign, so -1 can never be a real result.
    int64_t want;  // -1: refused
  } cases[] = {
      {"12.5", 2, 1250},   {"12,5", 2, 1250},   {" 3 ", 2, 300},   {"7", 2, 700},        {"0.05", 2, 5},
      {"12.345", 2, -1},   {"12.", 2, -1},      {",5", 2, -1},     {"1.234,56", 2, -1},  {"-5", 2, -1},
      {"1 000", 2, -1},    {"", 2, -1},         {"+5", 2, -1},
      // The shop language's own digits and decimal separator, as Arabic and
      // Persian keyboards type them; a group separator or other digits still refuse.
      {"\u0661\u0662", 2, 1200},                          // ١٢
      {"\u0661\u0662\u066B\u0665\u0660", 2, 1250},       // ١٢٫٥٠
      {"\u06F1\u06F2\u066B\u06F5\u06F0", 2, 1250},       // ۱۲٫۵۰
      {"\u0661\u0662,\u0665", 2, 1250},                   // ١٢,٥
      {"\u0661\u066C\u0660\u0660\u0660", 2, -1},         // ١٬٠٠٠
      {"\uFF11\uFF12", 2, -1},                            // full-width １２
      // Within the one bound on amounts, 1,000,000,000.00 with two decimals.
      {"1000000000", 2, 100000000000}, {"1000000000.01", 2, -1}, {"123456789012345", 2, -1},
      {"100000000000", 0, 100000000000}, {"100000000001", 0, -1}, {"1234567890123456", 2, -1},
      {"92233720368547758.07", 2, -1},
      {"1500", 0, 1500},   {"1500,0", 0, -1},   {"1,000", 0, -1},  {"12.345", 3, 12345},  {"5", -1, 5},
      {"999999999999999", 18, -1},  // would not fit 64 bits
  };
  for (const auto& c : cases) {
    auto r = ParseMoneyMajor(c.typed, c.decimals);
    if (c.want < 0) {
      // ASSERT, not EXPECT: the next line reads the error, which is there only after a refusal.
      // The success branch guards its value in the same way.
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error().message(), "invalid amount " + Quote(c.typed));
    } else {
      ASSERT_TRUE(r) << c.typed;
      EXPECT_EQ(*r, c.want) << c.typed;
    }
  }
  EXPECT_EQ(ParseMoneyMajor(" 12.345 ", 2).error().message(), "invalid amount \" 12.345 \"");  // as typed
}

// Basis points are hundredths of a percent, so percents read like amounts with two decimals:
// "7.25" gives 725, and the third fraction digit of "7.255" is refused instead of rounded.
TEST(MoneyInput, ParsePercentBP) {
  EXPECT_EQ(*ParsePercentBP("20"), 2000);
  EXPECT_EQ(*ParsePercentBP("12,5"), 1250);
  EXPECT_EQ(*ParsePercentBP("7.25"), 725);
  EXPECT_EQ(ParsePercentBP("7.255").error().message(), "invalid percent \"7.255\"");
  EXPECT_EQ(ParsePercentBP("abc").error().message(), "invalid percent \"abc\"");
  EXPECT_EQ(*ParsePercentBP("\u06F1\u06F2\u066B\u06F5"), 1250) << "۱۲٫۵";
}

}  // namespace
}  // namespace cv::l10n
