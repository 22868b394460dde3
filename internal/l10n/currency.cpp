/*
 * Turns amounts held in whole minor units into text for screens, printers and form fields, and
 * reads typed amounts back. The shop's currency code and display mode are two process-wide
 * settings, published atomically; a formatter uses the record they resolve to or one its caller
 * names. Grouped amounts then go through appendMoney and appendNumber. Each thread remembers its
 * last resolved currency and last locale, so a reference to either memo holds only until a later
 * call there renews it.
 */
#include "internal/l10n/currency.h"

#include <array>
#include <atomic>
#include <charconv>
#include <memory>

#include "internal/base/text.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/numbers.h"
#include "internal/money/amount_bound.h"
#include "internal/print/charset.h"

namespace cv::l10n {

namespace {

// Built on first use and never freed, so the pointers from Find and the reference from Currencies
// stay good for the whole run.
const std::vector<CurrencyInfo>& Table() {
  static const auto* table = new std::vector<CurrencyInfo>{
      {"GBP", "British Pound (£)", "£", false, 2, false, {5000, 2000, 1000, 500, 200, 100, 50, 20, 10, 5, 2, 1}},
      {"USD", "US Dollar ($)", "$", false, 2, false, {10000, 5000, 2000, 1000, 500, 100, 25, 10, 5, 1}},
      {"EUR", "Euro (€)", "€", false, 2, false,
       {20000, 10000, 5000, 2000, 1000, 500, 200, 100, 50, 20, 10, 5, 2, 1}},
      {"IRR", "Iranian Rial (ریال)", "ریال", true, 0, true,
       {1000000, 500000, 100000, 50000, 20000, 10000, 5000, 2000, 1000}},
      {"IRT", "Iranian Toman (تومان)", "تومان", true, 0, true,
       {100000, 50000, 10000, 5000, 2000, 1000, 500, 200, 100}},
      {"TRY", "Turkish Lira (₺)", "₺", false, 2, false, {20000, 10000, 5000, 2000, 1000, 500, 100, 50, 25, 10, 5}},
      {"AED", "UAE Dirham (د.إ)", "د.إ", true, 2, true,
       {100000, 50000, 20000, 10000, 5000, 2000, 1000, 500, 100, 50, 25}},
      {"SAR", "Saudi Riyal (ر.س)", "ر.س", true, 2, true,
       {50000, 20000, 10000, 5000, 1000, 500, 200, 100, 50, 25, 10, 5, 1}},
      {"IQD", "Iraqi Dinar (د.ع)", "د.ع", true, 0, true, {50000, 25000, 10000, 5000, 1000, 500, 250}},
      {"AFN", "Afghan Afghani (؋)", "؋", true, 0, true, {1000, 500, 100, 50, 20, 10, 5, 2, 1}},
      {"INR", "Indian Rupee (₹)", "₹", false, 2, false, {50000, 20000, 10000, 5000, 2000, 1000, 500, 200, 100}},
      {"PKR", "Pakistani Rupee (₨)", "₨", false, 2, false,
       {500000, 100000, 50000, 10000, 5000, 2000, 1000, 500, 200, 100}},
      {"JPY", "Japanese Yen (¥)", "¥", false, 0, false, {10000, 5000, 1000, 500, 100, 50, 10, 5, 1}},
  };
  return *table;
}

// The shop's currency and display mode: values published at start and on a change, not calls.
std::atomic<std::shared_ptr<const std::string>>& CurrencyCodeSetting() {
  // Null until InitCurrency stores a code, so readers test the pointer before the text. A loaded
  // shared_ptr keeps its string alive even if another thread replaces the setting meanwhile.
  static auto* v = new std::atomic<std::shared_ptr<const std::string>>();
  return *v;
}

std::atomic<std::shared_ptr<const std::string>>& DisplayModeSetting() {
  static auto* v = new std::atomic<std::shared_ptr<const std::string>>();
  return *v;
}

std::string NormalCode(std::string_view code) {
  std::string out(TrimSpace(code));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const CurrencyInfo* Find(std::string_view normal_code) {
  for (const auto& c : Table()) {
    if (c.Code == normal_code) return &c;
  }
  return nullptr;
}

// ISO 4217 minor units of codes outside the table.
int IsoDecimals(std::string_view code) {
  static constexpr std::string_view kZero[] = {"BIF", "CLP", "DJF", "GNF", "ISK", "JPY", "KMF", "KRW", "PYG",
                                               "RWF", "UGX", "UYI", "VND", "VUV", "XAF", "XOF", "XPF"};
  static constexpr std::string_view kThree[] = {"BHD", "IQD", "JOD", "KWD", "LYD", "OMR", "TND"};
  for (auto c : kZero) {
    if (c == code) return 0;
  }
  for (auto c : kThree) {
    if (c == code) return 3;
  }
  return 2;
}

// Negating in unsigned arithmetic also covers the lowest int64_t, whose magnitude
// 9223372036854775808 has no signed counterpart.
uint64_t Magnitude(int64_t v) { return v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// The magnitude with `decimals` fraction digits, "." as mark; any number of
// decimals, without a power of ten that could overflow.
std::string MajorDigits(uint64_t magnitude, int decimals) {
  std::string digits = std::to_string(magnitude);
  if (decimals <= 0) return digits;
  size_t d = static_cast<size_t>(decimals);
  // Pads so that at least one digit stands before the mark: 5 with two decimals becomes "005",
  // then "0.05".
  if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
  digits.insert(digits.size() - d, 1, '.');
  return digits;
}

std::string Isolate(std::string text) { return "\u2066" + text + "\u2069"; }

std::string ResolvedMode() {
  auto mode = DisplayModeSetting().load();
  return mode && !mode->empty() ? *mode : "auto";
}

CurrencyInfo InCurrency(std::string_view code) {
  std::string normal = NormalCode(code);
  CurrencyInfo row = CurrencyByCode(normal);
  // The table's own count wins where it has the code: IQD keeps its 0 decimals here although
  // IsoDecimals lists it under three.
  if (!Find(normal)) row.Decimals = IsoDecimals(normal);
  return row.resolveDisplay(ResolvedMode());
}

}  // namespace

CurrencyInfo CurrencyInfo::resolveDisplay(std::string_view mode) const {
  CurrencyInfo out = *this;
  // "code" forces the code, "symbol" forbids it, and any other mode leaves the choice to
  // PreferCode. The code goes in front even for a suffix currency: under "auto", 50000 in IRR
  // reads "IRR 50,000" where the comma groups.
  if (mode != "symbol" && (mode == "code" || PreferCode)) {
    out.Display = Code;
    out.Suffix = false;
  }
  return out;
}

const std::vector<CurrencyInfo>& Currencies() { return Table(); }

CurrencyInfo CurrencyByCode(std::string_view code) {
  std::string normal = NormalCode(code);
  if (const CurrencyInfo* c = Find(normal)) return *c;
  // An unknown code still gets a usable record, shown by its own letters. Decimals stays at the
  // record's default, which InCurrency replaces.
  CurrencyInfo made;
  made.Code = normal;
  made.Name = normal;
  made.Display = normal + " ";
  return made;
}

bool IsKnownCurrency(std::string_view code) { return Find(NormalCode(code)) != nullptr; }

// The code is stored as given, neither checked nor normalised; CurrencyByCode trims and
// upper-cases it when the setting is read.
void InitCurrency(std::string_view code) { CurrencyCodeSetting().store(std::make_shared<const std::string>(code)); }

void InitCurrencyDisplay(std::string_view mode) {
  DisplayModeSetting().store(
      std::make_shared<const std::string>(IsCurrencyDisplayMode(mode) ? std::string(mode) : "auto"));
}

std::string CurrencyDisplayMode() { return ResolvedMode(); }

bool IsCurrencyDisplayMode(std::string_view mode) { return mode == "auto" || mode == "symbol" || mode == "code"; }

namespace {

// The shop's currency as its two settings give it, worked out again on a
// thread only when either setting was replaced: a page shows dozens of
// amounts, and each look-up copied the currency's record.
const CurrencyInfo& activeCurrencyOnThisThread() {
  thread_local struct {
    std::shared_ptr<const std::string> code, mode;
    bool known = false;
    CurrencyInfo info;
  } memo;
  auto code = CurrencyCodeSetting().load();
  auto mode = DisplayModeSetting().load();
  // Compares addresses, not text, so storing the same code again also renews the memo. The known
  // flag is needed for a thread's first call: with neither setting stored, both pointers are null
  // and already equal.
  if (!memo.known || memo.code != code || memo.mode != mode) {
    memo.info = CurrencyByCode(code && !code->empty() ? std::string_view(*code) : "GBP")
                    .resolveDisplay(mode && !mode->empty() ? std::string_view(*mode) : "auto");
    // Held, so a replaced setting's address is never taken for the new one.
    memo.code = std::move(code);
    memo.mode = std::move(mode);
    memo.known = true;
  }
  return memo.info;
}

}  // namespace

CurrencyInfo ActiveCurrency() { return activeCurrencyOnThisThread(); }

namespace {

// How one locale writes an amount's number, worked out again on a thread only
// when it is asked for another locale: a page writes its amounts in one
// locale, and each amount lower-cased and cut the locale three times over.
struct localeNumbers {
  std::string locale;
  bool known = false;
  Separators sep{',', '.'};
  bool indian = false;
  bool rtl = false;
  // The native digits, zero to nine; none for ASCII digits.
  std::array<std::string_view, 10> digit;
  bool native = false;
};

const localeNumbers& numbersOf(std::string_view locale) {
  // Holds one locale at a time: asking for a second on the same thread rewrites what an earlier
  // reference points to.
  thread_local localeNumbers memo;
  if (memo.known && memo.locale == locale) return memo;
  memo.locale.assign(locale);
  memo.sep = numberSeparators(locale);
  memo.indian = indianGrouping(locale);
  memo.rtl = IsRTL(locale);
  // A view of the digit sets the process keeps for its whole life.
  std::string_view all = localeDigits(locale);
  memo.native = !all.empty();
  // DecodeRune steps at over one character of one or more bytes, and the slice between is that
  // digit. Without native digits the loop is skipped and digit may still hold the previous
  // locale's, so native must be checked before reading it.
  for (size_t d = 0, at = 0; memo.native && d < memo.digit.size(); ++d) {
    const size_t start = at;
    DecodeRune(all, at);
    memo.digit[d] = all.substr(start, at - start);
  }
  memo.known = true;
  return memo;
}

// The magnitude as formatGrouped writes MajorDigits's text, then in the
// locale's digits as LocalizeDigits writes them when native_digits.
void appendNumber(std::string& out, uint64_t magnitude, int decimals, const localeNumbers& n, bool native_digits) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, magnitude).ptr;
  std::string digits(buf, end);
  const size_t d = decimals > 0 ? static_cast<size_t>(decimals) : 0;
  if (d > 0 && digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
  const std::string_view all(digits);
  // Counts the digits before the mark, never fewer than one thanks to the padding: 1234567 with
  // two decimals gives 5, written "12,345.67".
  const size_t whole = all.size() - d;
  // Written straight into out, character by character, where the grouped
  // text and its digits were built apart first: every amount on a screen
  // comes through here.
  const bool native = native_digits && n.native;
  // Swaps characters only when native digits are wanted and the locale has them; comma and dot
  // then become the Arabic thousands and decimal separators, and any other mark stays as it is.
  auto put = [&](char c) {
    if (!native) {
      out += c;
    } else if (c >= '0' && c <= '9') {
      out += n.digit[static_cast<size_t>(c - '0')];
    } else if (c == ',') {
      out += "\u066C";
    } else if (c == '.') {
      out += "\u066B";
    } else {
      out += c;
    }
  };
  // Whether a group separator comes before the whole part's digit i: none
  // under four digits; else groups of three from the right, or in the
  // Indian style the last three and groups of two before them.
  auto separated = [&](size_t i) {
    if (whole < 4 || i == 0) return false;
    // first is the length of the leftmost group. For 1234567 it is 1, with separators before
    // digits 1 and 4: "1,234,567".
    if (!n.indian) {
      const size_t first = whole % 3 == 0 ? 3 : whole % 3;
      return i >= first && (i - first) % 3 == 0;
    }
    // head counts the digits before the last three. For 1234567 it is 4 and first is 2, so
    // separators fall before digits 2 and 4: "12,34,567".
    const size_t head = whole - 3;
    if (i == head) return true;
    const size_t first = head % 2 == 0 ? 2 : head % 2;
    return i < head && i >= first && (i - first) % 2 == 0;
  };
  for (size_t i = 0; i < whole; ++i) {
    if (separated(i)) put(n.sep.group);
    put(all[i]);
  }
  if (d > 0) {
    put(n.sep.decimal);
    for (size_t i = whole; i < all.size(); ++i) put(all[i]);
  }
}

void appendMoney(std::string& out, int64_t amount, const localeNumbers& n, bool native_digits, const CurrencyInfo& c) {
  // The sign goes before everything, currency included, as in "-£5.00"; the number is written from
  // the magnitude, so no second minus appears.
  if (amount < 0) out += '-';
  // Runes are counted, not bytes: "£" is two bytes but one rune and sits against the number,
  // "£12.34", while "GBP" is set off by one space, "GBP 12.34".
  std::string_view trimmed = TrimSpace(c.Display);
  if (c.Suffix) {
    appendNumber(out, Magnitude(amount), c.Decimals, n, native_digits);
    out += ' ';
    out += c.Display;
  } else if (RuneCount(trimmed) < 2) {
    out += c.Display;
    appendNumber(out, Magnitude(amount), c.Decimals, n, native_digits);
  } else {
    out += trimmed;
    out += ' ';
    appendNumber(out, Magnitude(amount), c.Decimals, n, native_digits);
  }
}

bool isolatesPrefix(int64_t amount, const localeNumbers& n, const CurrencyInfo& c) {
  // In right-to-left text a leading minus or a code in Latin letters can be drawn on the far side
  // of the number. A positive amount behind a single symbol is left without isolation.
  return n.rtl && !c.Suffix && (amount < 0 || RuneCount(TrimSpace(c.Display)) > 1);
}

}  // namespace

std::string formatMoneyCurrency(int64_t amount, std::string_view locale, bool native_digits,
                                const CurrencyInfo& c) {
  std::string out;
  appendMoney(out, amount, numbersOf(locale), native_digits, c);
  return out;
}

std::string formatMoney(int64_t amount, std::string_view locale, bool native_digits) {
  return formatMoneyCurrency(amount, locale, native_digits, activeCurrencyOnThisThread());
}

bool rtlIsolatePrefix(int64_t amount, std::string_view locale, const CurrencyInfo& c) {
  return isolatesPrefix(amount, numbersOf(locale), c);
}

bool hasArabicScript(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r = DecodeRune(text, i);
    if ((r >= 0x0600 && r <= 0x077F) || (r >= 0xFB50 && r <= 0xFEFF)) return true;
  }
  return false;
}

std::string FormatMoney(int64_t amount, std::string_view locale) { return formatMoney(amount, locale, true); }

std::string FormatMoneyDisplay(int64_t amount, std::string_view locale) {
  // Both references stay good to the end, since nothing below asks for another locale or renews
  // the currency on this thread.
  const CurrencyInfo& c = activeCurrencyOnThisThread();
  const localeNumbers& n = numbersOf(locale);
  const bool isolate = isolatesPrefix(amount, n, c);
  std::string out;
  if (isolate) out += "\u2066";
  appendMoney(out, amount, n, true, c);
  if (isolate) out += "\u2069";
  return out;
}

std::string FormatMoneyPrint(int64_t amount, std::string_view locale, std::string_view charset) {
  CurrencyInfo c = ActiveCurrency();
  // Arabic script gives way to the code whatever the charset can encode. So does a display with a
  // character the charset lacks: 1250 in TRY then prints as "TRY 12.50" where the dot is the
  // decimal mark.
  bool printable = !hasArabicScript(c.Display);
  for (size_t i = 0; printable && i < c.Display.size();) {
    char32_t r = DecodeRune(c.Display, i);
    if (r == static_cast<char32_t>(-1) || !print::runeEncodable(r, charset)) printable = false;
  }
  if (!printable) {
    c.Display = c.Code;
    c.Suffix = false;
  }
  return formatMoneyCurrency(amount, locale, false, c);
}

std::string FormatMoneyWith(int64_t amount, std::string_view locale, bool native_digits, std::string_view mode,
                            const CurrencyInfo& currency) {
  // Ignores both shop settings: currency and mode come from the caller, and an unknown mode acts
  // as "auto".
  return formatMoneyCurrency(amount, locale, native_digits, currency.resolveDisplay(mode));
}

std::string FormatMoneyIn(int64_t amount, std::string_view code, std::string_view locale) {
  return formatMoneyCurrency(amount, locale, true, InCurrency(code));
}

std::string FormatMoneyInDisplay(int64_t amount, std::string_view code, std::string_view locale) {
  CurrencyInfo c = InCurrency(code);
  std::string text = formatMoneyCurrency(amount, locale, true, c);
  return rtlIsolatePrefix(amount, locale, c) ? Isolate(std::move(text)) : text;
}

std::string FormatMajorPlain(int64_t amount, int decimals) {
  // Neither grouped nor localised: -5 with two decimals gives "-0.05".
  return (amount < 0 ? "-" : "") + MajorDigits(Magnitude(amount), decimals);
}

// whole is in major units, unlike the amounts formatted above: 10 with two decimals gives "10.00".
std::string MoneyPlaceholder(int decimals, int64_t whole) {
  if (decimals <= 0) return std::to_string(whole);
  return std::to_string(whole) + "." + std::string(static_cast<size_t>(decimals), '0');
}

std::string MoneyPlaceholderAttr(int decimals, int64_t whole) {
  return "placeholder=\"" + MoneyPlaceholder(decimals, whole) + "\"";
}

std::string MoneyPlaceholderLocalAttr(int decimals, int64_t whole, std::string_view locale) {
  return "placeholder=\"" + LocalizeMajor(MoneyPlaceholder(decimals, whole), locale) + "\"";
}

std::string MoneyPattern(int decimals, bool allow_negative) {
  // Doubled braces are fmt's escape for literal ones, so two decimals allow "5" and "5.25" but not
  // "5.". HTML matches a pattern against the whole value, so no anchors are needed.
  std::string re = decimals <= 0 ? "[0-9]+" : fmt::format("[0-9]+(\\.[0-9]{{1,{}}})?", decimals);
  return allow_negative ? "-?" + re : re;
}

std::string MoneyPatternAttr(int decimals, bool allow_negative) {
  return "pattern=\"" + MoneyPattern(decimals, allow_negative) + "\"";
}

std::string MoneyPatternLocal(int decimals, bool allow_negative) {
  // Either mark is accepted whatever the locale; grouping separators are not, so "1,234" fails
  // with two decimals.
  std::string re = decimals <= 0 ? "[0-9]+" : fmt::format("[0-9]+([.,][0-9]{{1,{}}})?", decimals);
  return allow_negative ? "-?" + re : re;
}

std::string MoneyPatternLocalAttr(int decimals, bool allow_negative) {
  return "pattern=\"" + MoneyPatternLocal(decimals, allow_negative) + "\" data-money-local";
}

std::string PercentPatternLocalAttr() { return R"(pattern="[0-9]+([.,][0-9]{1,2})?" data-money-local="percent")"; }

std::string LocalizeMajor(std::string_view major, std::string_view locale) {
  std::string out(major);
  char mark = numberSeparators(locale).decimal;
  if (mark != '.') {
    // Replaces one dot only, so the text must be ungrouped, as MoneyPlaceholder writes it; the
    // digits stay ASCII.
    if (size_t dot = out.find('.'); dot != std::string::npos) out[dot] = mark;
  }
  return out;
}

Result<int64_t> ParseMoneyMajor(std::string_view typed, int decimals) {
  // The one reading of a typed amount and its bound are money's; what is
  // added here are the digits of the shop's scripts.
  auto v = money::ParseAmountMajor("amount", ASCIIDigits(typed), decimals);
  // Quotes the text as typed, before its digits were converted, and keeps money's own error
  // inside.
  if (!v) return Fail(Errorw("invalid amount " + Quote(typed), {v.error()}));
  return v;
}

Result<int64_t> ParsePercentBP(std::string_view typed) {
  // A percent is read like an amount with two decimals, so "12.5" becomes 1250, in hundredths of a
  // percent. On failure the inner error is not passed on; the caller gets only the quoted text.
  auto r = ParseMoneyMajor(typed, 2);
  if (!r) return Fail(Error("invalid percent " + Quote(typed)));
  return r;
}

}  // namespace cv::l10n
