#include "catimport/importparse/field_parsers.h"

#include <charconv>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "catimport/catalogrules/catalogrules.h"
#include "catimport/importparse/text.h"
#include "internal/base/text.h"
#include "internal/money/amount_bound.h"

namespace cv::importparse {

namespace {

// The one bound on amounts the books keep: above it a price is no price any
// till sells at, and still far from where a caller's sums of prices could
// overflow.
constexpr int64_t kMaxPriceMinor = money::kMaxAmountMinor;

double pow10(int n) {
  double p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// v × scale rounded half away from zero, where the product is the exact one
// of the double that was read: 2.675 reads as 2.67499999999999982..., so with
// a scale of 100 it rounds to 267, although the product rounded to a double
// would be exactly 267.5. The error of the rounded product is exact by fma,
// and it only matters when that product is a half.
double roundScaled(double v, double scale) {
  double p = v * scale;
  double err = std::fma(v, scale, -p);
  if (std::fabs(p - std::trunc(p)) == 0.5 && err != 0) {
    return (err < 0) == (p > 0) ? std::trunc(p) : std::trunc(p) + (p > 0 ? 1 : -1);
  }
  return std::round(p);
}

size_t digitsAfter(std::string_view s, size_t pos) {
  size_t n = 0;
  while (pos + 1 + n < s.size() && IsDigit(s[pos + 1 + n])) ++n;
  return n;
}

// Whole numbers of up to this many digits convert to a double exactly.
constexpr size_t kExactDigits = 15;

// The value of a text of ASCII digits only (at most 18 of them, so it fits).
std::optional<int64_t> plainDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned char>(c) - unsigned{'0'};
    if (d > 9) return std::nullopt;
    n = n * 10 + d;
  }
  return static_cast<int64_t>(n);
}

constexpr int64_t kPow10[] = {1,
                              10,
                              100,
                              1000,
                              10000,
                              100000,
                              1000000,
                              10000000,
                              100000000,
                              1000000000,
                              10000000000,
                              100000000000,
                              1000000000000,
                              10000000000000,
                              100000000000000,
                              1000000000000000,
                              10000000000000000,
                              100000000000000000,
                              1000000000000000000};

// The price of a plain "123" or "12.34" with no more decimals than the
// currency has, in integer arithmetic; nothing for any other text, which the
// general reading handles. Both agree: such a value times the scale is an
// integer far below 2^53, which the double reading with its rounding lands on
// exactly, and above the bound both refuse.
enum class Plain { kNotPlain, kTooLarge };
std::variant<int64_t, Plain> plainPrice(std::string_view s, int decimals) {
  // One pass: up to 18 whole digits, then optionally a point and 1 to
  // decimals digits, and nothing else.
  const size_t n = s.size();
  size_t i = 0;
  uint64_t whole = 0;
  for (; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (d > 9) break;
    if (i == 18) return Plain::kNotPlain;
    whole = whole * 10 + d;
  }
  if (i == 0) return Plain::kNotPlain;
  uint64_t frac = 0;
  size_t frac_digits = 0;
  if (i < n) {
    if (s[i] != '.' || n - i - 1 == 0 || n - i - 1 > static_cast<size_t>(decimals)) return Plain::kNotPlain;
    for (++i; i < n; ++i) {
      const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
      if (d > 9) return Plain::kNotPlain;
      frac = frac * 10 + d;
      ++frac_digits;
    }
  }
  // whole < 10^18 and decimals <= 18: the product fits in 128 bits.
  const auto bound = static_cast<unsigned __int128>(kMaxPriceMinor);
  if (whole > bound) return Plain::kTooLarge;
  const unsigned __int128 minor = static_cast<unsigned __int128>(whole) * static_cast<uint64_t>(kPow10[decimals]) +
                                  frac * static_cast<uint64_t>(kPow10[static_cast<size_t>(decimals) - frac_digits]);
  if (minor > bound) return Plain::kTooLarge;
  return static_cast<int64_t>(minor);
}

// For a decimal number out of a double's range (digits, an optional point
// and exponent, no sign): whether it lies past the largest double rather
// than below the smallest, told by the place of its first significant digit.
bool overflows(std::string_view s) {
  int64_t place = 0;  // of the first non-zero digit, 0 for the units
  bool found = false;
  size_t i = 0;
  size_t whole = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (!found && s[i] != '0') found = true;
    if (found) ++whole;
  }
  if (found) place = static_cast<int64_t>(whole) - 1;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && IsDigit(s[i]); ++i) {
      if (found) continue;
      --place;
      found = s[i] != '0';
    }
  }
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size() && IsDigit(s[i]); ++i) exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1 << 30);
    if (negative) exponent = -exponent;
  }
  return place + exponent >= 0;
}

std::string withoutChar(std::string_view s, char c) {
  std::string out;
  out.reserve(s.size());
  for (char x : s) {
    if (x != c) out.push_back(x);
  }
  return out;
}

}  // namespace

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Most cells of a file are short whole numbers (counts, rates), which a
  // double holds exactly: no need for the general reader.
  if (s.size() <= kExactDigits) {
    if (auto n = plainDigits(s)) return static_cast<double>(*n);
  }
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  }
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Go answers the nearest value, infinity or zero; callers refuse
    // infinity through their own bounds. from_chars leaves v as it was, so
    // which of the two is read from the text.
    v = overflows(s) ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::string normalizeDecimalComma(std::string_view s, int decimals) {
  size_t commas = 0, dots = 0;
  size_t last_comma = std::string_view::npos, last_dot = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      ++commas;
      last_comma = i;
    } else if (s[i] == '.') {
      ++dots;
      last_dot = i;
    }
  }
  if (commas == 0 && dots == 0) return std::string(s);
  if (commas > 0 && dots > 0) {
    if (last_dot < last_comma) {
      std::string out = withoutChar(s, '.');
      for (char& c : out) {
        if (c == ',') c = '.';
      }
      return out;
    }
    return withoutChar(s, ',');
  }
  const char sep = commas > 0 ? ',' : '.';
  const size_t count = commas > 0 ? commas : dots;
  const size_t last = commas > 0 ? last_comma : last_dot;
  const size_t after = digitsAfter(s, last);
  if (count == 1) {
    // Three digits after a lone separator are a thousands group, unless
    // nothing but a nought stands before it: "0.125" is never 125.
    size_t first = s.find_first_not_of(" \t+-");
    const std::string_view whole = s.substr(first == std::string_view::npos ? 0 : first, last - std::min(first, last));
    const bool nought = whole.find_first_not_of('0') == std::string_view::npos;
    if (after == 3 && decimals == 0 && !nought) return withoutChar(s, sep);
    std::string out(s);
    if (sep == ',') out[last] = '.';
    return out;
  }
  if (after == 3) return withoutChar(s, sep);
  return std::string(s);
}

const Error ErrPriceDecimals("more decimals than the currency has");

namespace {

// The number of decimals of the shortest decimal that reads back as v, from
// its scientific form: "2.505e+00" has three, "1e-03" three, "1.5e+03" none.
int shortestDecimals(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return 0;
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  if (e == std::string_view::npos) return 0;
  std::string_view mantissa = s.substr(0, e);
  const size_t point = mantissa.find('.');
  const int after = point == std::string_view::npos ? 0 : static_cast<int>(mantissa.size() - point - 1);
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exponent);
  return std::max(0, after - exponent);
}

// ParsePrice's reading; exact: refused rather than rounded past the decimals.
Result<int64_t> readPrice(std::string_view text, int decimals, bool exact) {
  decimals = std::clamp(decimals, 0, 18);
  auto plain = plainPrice(text, decimals);
  if (const int64_t* minor = std::get_if<int64_t>(&plain)) return *minor;
  if (std::get<Plain>(plain) == Plain::kTooLarge) return Fail(Errorf("unparseable price {}", Quote(text)));
  // A currency may stand before or after the amount; between its first and
  // last digit only separators and spaces belong to it. "2 for 1" is no price
  // of 21.
  if (size_t first = text.find_first_of("0123456789"); first != std::string_view::npos) {
    const size_t last = text.find_last_of("0123456789");
    for (char c : text.substr(first, last - first + 1)) {
      const auto u = static_cast<unsigned char>(c);
      const bool kept = IsDigit(c) || c == '.' || c == ',' || c == ' ' || c == '\'' || u >= 0x80;
      if (!kept) return Fail(Errorf("unparseable price {}", Quote(text)));
    }
    // Non-ASCII inside the number may only be a space of some width or an
    // apostrophe used as a thousands separator.
    std::string_view core = text.substr(first, last - first + 1);
    for (size_t i = 0; i < core.size();) {
      const auto u = static_cast<unsigned char>(core[i]);
      if (u < 0x80) {
        ++i;
        continue;
      }
      size_t at = i;
      const char32_t r = DecodeRune(core, at);
      const bool space = r == U'\u00A0' || r == U'\u202F' || r == U'\u2009' || r == U'\u2019';
      if (!space) return Fail(Errorf("unparseable price {}", Quote(text)));
      i = at;
    }
  }
  std::string normalised = normalizeDecimalComma(text, decimals);
  std::string kept;
  kept.reserve(normalised.size());
  for (char c : normalised) {
    if (IsDigit(c) || c == '-' || c == '.') kept.push_back(c);
  }
  if (kept.empty() || kept == "-") return Fail(Error("empty price"));
  auto v = parseFloat(kept);
  double minor = v ? roundScaled(*v, pow10(decimals)) : 0;
  if (!v || *v < 0 || !(minor <= static_cast<double>(kMaxPriceMinor))) return Fail(Errorf("unparseable price {}", Quote(text)));
  if (exact && shortestDecimals(*v) > decimals) {
    return Fail(Errorw(fmt::format("price {} has more decimals than the currency's {}", Quote(text), decimals),
                       {ErrPriceDecimals}));
  }
  return static_cast<int64_t>(minor);
}

}  // namespace

Result<int64_t> ParsePrice(std::string_view text, int decimals) { return readPrice(text, decimals, false); }

Result<int64_t> ParseExactPrice(std::string_view text, int decimals) { return readPrice(text, decimals, true); }

std::string ShortestNumberText(std::string_view number) {
  auto v = parseFloat(number);
  if (!v || !std::isfinite(*v)) return std::string(number);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, *v, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::string(number);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

Result<int64_t> ParseTaxRateBP(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (!s.empty() && s.back() == '%') s.remove_suffix(1);
  s = trimSpace(s);
  if (s.empty()) return Fail(Error("empty tax rate"));
  // A whole percentage, the usual cell, in integer arithmetic: what the
  // general reading below gives for it.
  if (auto whole = plainDigits(s)) {
    if (*whole <= 100) return *whole * 100;
    return Fail(Errorf("unparseable tax rate {}", Quote(text)));
  }
  auto v = parseFloat(s);
  if (!v || !std::isfinite(*v) || *v < 0 || *v > 100) return Fail(Errorf("unparseable tax rate {}", Quote(text)));
  return static_cast<int64_t>(roundScaled(*v, 100));
}

std::optional<NetQuantity> parseNetQuantity(std::string_view value, std::string_view unit) {
  std::string_view v = trimSpace(value);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  std::string u = lowerText(trimSpace(unit));
  if (!catalogrules::ValidNetQuantity(n, u)) return std::nullopt;
  return NetQuantity{n, std::move(u)};
}

std::optional<bool> parseYesNo(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s = lowerText(trimSpace(text));
  if (s == "1" || s == "t" || s == "y" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "f" || s == "n" || s == "no" || s == "false") return false;
  return std::nullopt;
}

bool isTruthy(std::string_view text) {
  if (text.empty()) return false;
  std::string s = lowerText(trimSpace(text));
  return s == "1" || s == "y" || s == "yes" || s == "true";
}

void applyTrackStock(ImportItem& item, std::string_view text) {
  if (text.empty()) return;
  if (auto v = parseYesNo(text)) {
    item.TracksStock = *v;
    item.HasTracksStock = true;
  }
}

std::optional<int64_t> parseReorderLevel(std::string_view text) {
  auto v = parseFloat(trimSpace(text));
  if (!v || !(*v >= 0 && *v <= 1000000) || std::trunc(*v) != *v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

void applyReorderLevel(ImportItem& item, std::string_view level, std::string_view alert) {
  std::string_view l = trimSpace(level);
  if (l.empty()) return;
  if (parseYesNo(alert) == false) return;
  if (auto v = parseReorderLevel(l)) {
    item.ReorderLevel = *v;
    item.HasReorderLevel = true;
  } else {
    item.ReorderLevelIssue = "invalid";
    item.ReorderLevelIssueRaw = std::string(l);
  }
}

BarcodeMatcher::BarcodeMatcher(std::span<const std::string> enabled) {
  // As the registry's Match: the kinds that carry a value first, then the
  // plain ones, each in registry order.
  for (bool embeds : {true, false}) {
    for (const auto& s : barcode::Shared().entries()) {
      if (s.embedsData == embeds && std::find(enabled.begin(), enabled.end(), s.ID) != enabled.end()) {
        order_.push_back(&s);
      }
    }
  }
}

std::optional<barcode::Decoded> BarcodeMatcher::Match(std::string_view code) const {
  if (code.empty()) return std::nullopt;
  for (const barcode::Symbology* s : order_) {
    if (auto d = s->Parse(code)) return d;
  }
  return std::nullopt;
}

std::optional<BarcodeMatcher::Key> BarcodeMatcher::MatchKey(std::string_view code, std::string& scratch) const {
  if (code.empty()) return std::nullopt;
  for (const barcode::Symbology* s : order_) {
    if (!s->Accepts(code)) continue;
    if (!s->embedsData) return Key{s->ID, code};
    scratch = s->Parse(code)->LookupKey;
    return Key{s->ID, scratch};
  }
  return std::nullopt;
}

namespace {

std::string_view withoutSpreadsheetDecimal(std::string_view code) {
  if (code.size() > 2 && code.ends_with(".0")) {
    std::string_view digits = code.substr(0, code.size() - 2);
    if (std::all_of(digits.begin(), digits.end(), IsDigit)) return digits;
  }
  return code;
}

DerivedBarcode derived(std::string_view item_number, std::optional<barcode::Decoded> d) {
  DerivedBarcode out;
  if (d) {
    out.barcode = std::move(d->LookupKey);
    out.symbology = std::move(d->SymbologyID);
  } else {
    out.issue = "no_symbology_match";
    out.issue_raw = std::string(item_number);
  }
  return out;
}

}  // namespace

std::optional<barcode::Decoded> normalizeBarcode(std::string_view code, std::span<const std::string> enabled) {
  return barcode::Shared().Match(enabled, withoutSpreadsheetDecimal(code));
}

std::optional<barcode::Decoded> normalizeBarcode(std::string_view code, const BarcodeMatcher& matcher) {
  return matcher.Match(withoutSpreadsheetDecimal(code));
}

std::optional<BarcodeMatcher::Key> normalizeBarcode(std::string_view code, const BarcodeMatcher& matcher,
                                                    std::string& scratch) {
  return matcher.MatchKey(withoutSpreadsheetDecimal(code), scratch);
}

DerivedBarcode DeriveNumberBarcode(std::string_view item_number, std::span<const std::string> enabled) {
  return derived(item_number, normalizeBarcode(item_number, enabled));
}

DerivedBarcode DeriveNumberBarcode(std::string_view item_number, const BarcodeMatcher& matcher) {
  return derived(item_number, normalizeBarcode(item_number, matcher));
}

bool isGiftVoucher(std::string_view text) {
  if (text.empty()) return false;
  std::string s = lowerText(trimSpace(text));
  for (char& c : s) {
    if (c == ' ' || c == '-') c = '_';
  }
  return s == "gift_voucher";
}

std::string ParseItemType(std::string_view text) { return isGiftVoucher(text) ? "gift_voucher" : "standard"; }

std::string_view StripCSVDefuse(std::string_view text) {
  if (text.size() >= 2 && text[0] == '\'') {
    char c = text[1];
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') return text.substr(1);
  }
  return text;
}

std::string sourceExternalID(std::string_view format,
                             const std::function<std::string_view(std::string_view key)>& cell) {
  auto joined = [&cell](std::string_view first, std::string_view second) {
    std::string_view a = cell(first);
    if (a.empty()) return std::string();
    std::string_view b = cell(second);
    return b.empty() ? std::string(a) : fmt::format("{}/{}", a, b);
  };
  if (format == "sumup") return joined("item_id", "variant_id");
  if (format == "square") return std::string(cell("token"));
  if (format == "shopify") return joined("handle", "variant_sku");
  if (format == "loyverse") return joined("handle", "sku");
  return {};
}

}  // namespace cv::importparse
