#pragma once
// Amounts of money as people see them: the built-in currency table, the shop
// currency and display mode (process-wide, replaced whole by the page layer),
// money texts for screens and slips, and the way back from a typed amount or
// percent. Amounts are signed 64-bit counts of minor units. Safe from any
// thread; formatters never fail.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::l10n {

struct CurrencyInfo {
  std::string Code;     // ISO 4217, upper case
  std::string Name;     // English name with the symbol, for pickers
  std::string Display;  // written beside an amount: the symbol, or the code once resolved
  bool Suffix = false;  // Display after the number, one space between
  int Decimals = 2;
  bool PreferCode = false;  // mode "auto" writes the code instead of the symbol
  std::vector<int64_t> Denominations;  // notes and coins in minor units, largest first

  // The row with a display mode applied: the code in front unless the mode is
  // "symbol", when the mode is "code" or the currency prefers its code.
  CurrencyInfo resolveDisplay(std::string_view mode) const;
};

// The built-in table, 13 rows in a fixed order.
const std::vector<CurrencyInfo>& Currencies();
// The row of the trimmed, upper-cased code; a code outside the table gets a
// row of its own (the code as name, the code and a space as display, 2 decimals).
CurrencyInfo CurrencyByCode(std::string_view code);
bool IsKnownCurrency(std::string_view code);

// The shop currency code (stored as given; "GBP" while unset) and display mode
// ("auto", "symbol" or "code"; anything else stores "auto").
void InitCurrency(std::string_view code);
void InitCurrencyDisplay(std::string_view mode);
std::string CurrencyDisplayMode();
bool IsCurrencyDisplayMode(std::string_view mode);
// The shop currency's row with the current display mode applied.
CurrencyInfo ActiveCurrency();

// The shop currency in native digits.
std::string FormatMoney(int64_t amount, std::string_view locale);
// FormatMoney, wrapped in left-to-right isolation marks where a right-to-left
// page would otherwise move a code prefix or a minus sign.
std::string FormatMoneyDisplay(int64_t amount, std::string_view locale);
// For paper: ASCII digits, and the code instead of a symbol that the printer's
// character set cannot carry or that is in Arabic script.
std::string FormatMoneyPrint(int64_t amount, std::string_view locale, std::string_view charset);
// A given row with a given display mode.
std::string FormatMoneyWith(int64_t amount, std::string_view locale, bool native_digits, std::string_view mode,
                            const CurrencyInfo& currency);
// A named currency (ISO decimals for codes outside the table), current display mode.
std::string FormatMoneyIn(int64_t amount, std::string_view code, std::string_view locale);
std::string FormatMoneyInDisplay(int64_t amount, std::string_view code, std::string_view locale);

// The one place a money text is assembled, from a resolved row.
std::string formatMoneyCurrency(int64_t amount, std::string_view locale, bool native_digits,
                                const CurrencyInfo& resolved);
std::string formatMoney(int64_t amount, std::string_view locale, bool native_digits);
bool rtlIsolatePrefix(int64_t amount, std::string_view locale, const CurrencyInfo& resolved);
// Whether the text holds a character of the Arabic script or its presentation forms.
bool hasArabicScript(std::string_view text);

// The value of an editable amount field: no grouping, ASCII digits, "." mark.
std::string FormatMajorPlain(int64_t amount, int decimals);

// HTML attribute texts for amount and percent inputs.
std::string MoneyPlaceholder(int decimals, int64_t whole);
std::string MoneyPlaceholderAttr(int decimals, int64_t whole);
std::string MoneyPlaceholderLocalAttr(int decimals, int64_t whole, std::string_view locale);
std::string MoneyPattern(int decimals, bool allow_negative);
std::string MoneyPatternAttr(int decimals, bool allow_negative);
std::string MoneyPatternLocal(int decimals, bool allow_negative);
std::string MoneyPatternLocalAttr(int decimals, bool allow_negative);
std::string PercentPatternLocalAttr();
// The first "." replaced by the locale's decimal mark; digits stay ASCII.
std::string LocalizeMajor(std::string_view major, std::string_view locale);

// A typed amount in minor units, read by money::ParseAmountMajor: digits with
// at most one "." or "," and at most `decimals` fraction digits, no sign, no
// grouping, up to the one bound on amounts (money::kMaxAmountMinor); Arabic
// and Persian digits and the Arabic decimal separator count as typed in ASCII
// (ASCIIDigits). Fails with "invalid amount "<text as typed>"", money's
// refusal its cause.
Result<int64_t> ParseMoneyMajor(std::string_view typed, int decimals);
// A typed percent in basis points ("12,5" gives 1250); fails with "invalid percent "<text>"".
Result<int64_t> ParsePercentBP(std::string_view typed);

}  // namespace cv::l10n
