#include "catimport/xlsx/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/base/text.h"

namespace cv::xlsx {

namespace {

// A non-negative decimal: 0.digits × 10^exp, digits without leading or
// trailing zeros; no digits for zero.
struct Decimal {
  std::string digits;
  int exp = 0;
};

Decimal toDecimal15(double v) {
  Decimal d;
  v = std::fabs(v);
  if (v == 0 || !std::isfinite(v)) return d;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14e", v);
  // "d.dddddddddddddde±XX"
  d.digits.push_back(buf[0]);
  const char* p = buf + 2;
  while (*p != 'e') d.digits.push_back(*p++);
  d.exp = std::atoi(p + 1) + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Rounds half away from zero to frac digits after the point.
void roundTo(Decimal& d, int frac) {
  long keep = static_cast<long>(d.exp) + frac;
  if (keep >= static_cast<long>(d.digits.size())) return;
  if (keep < 0) {
    d.digits.clear();
    return;
  }
  bool up = d.digits[static_cast<size_t>(keep)] >= '5';
  d.digits.resize(static_cast<size_t>(keep));
  if (up) {
    size_t i = d.digits.size();
    while (i > 0 && d.digits[i - 1] == '9') {
      d.digits.pop_back();
      --i;
    }
    if (i == 0) {
      d.digits = "1";
      ++d.exp;
    } else {
      ++d.digits[i - 1];
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.exp = 0;
}

std::string intPart(const Decimal& d) {
  if (d.digits.empty() || d.exp <= 0) return {};
  std::string s = d.digits.substr(0, std::min<size_t>(d.digits.size(), static_cast<size_t>(d.exp)));
  s.append(static_cast<size_t>(d.exp) - s.size(), '0');
  return s;
}

std::string fracPart(const Decimal& d, int frac) {
  std::string s;
  for (int i = 0; i < frac; ++i) {
    long idx = static_cast<long>(d.exp) + i;
    s.push_back(idx >= 0 && idx < static_cast<long>(d.digits.size()) ? d.digits[static_cast<size_t>(idx)] : '0');
  }
  return s;
}

std::string grouped(const std::string& digits) {
  std::string out;
  size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

enum class Tok { kLiteral, kDigit, kPoint, kComma, kPercent, kExp, kGeneral, kText, kSlash, kDate, kElapsed, kAmPm };

struct Token {
  Tok kind;
  std::string text;  // literal text, the placeholder, the date letters, "+"/"-" of an exponent
};

bool startsWithFold(std::string_view s, size_t i, std::string_view word) {
  return s.size() - i >= word.size() && EqualFoldASCII(s.substr(i, word.size()), word);
}

bool isDateLetter(char c) {
  c = static_cast<char>(c | 0x20);
  return c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's';
}

std::vector<Token> tokenize(std::string_view code) {
  std::vector<Token> out;
  auto literal = [&out](std::string_view s) {
    if (!out.empty() && out.back().kind == Tok::kLiteral) {
      out.back().text.append(s);
    } else {
      out.push_back({Tok::kLiteral, std::string(s)});
    }
  };
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    switch (c) {
      case '"': {
        size_t end = code.find('"', i + 1);
        if (end == std::string_view::npos) end = code.size();
        literal(code.substr(i + 1, end - i - 1));
        i = end;
        continue;
      }
      case '\\':
        if (i + 1 < code.size()) literal(code.substr(++i, 1));
        continue;
      case '_':
        ++i;
        literal(" ");
        continue;
      case '*':
        ++i;
        continue;
      case '[': {
        size_t end = code.find(']', i + 1);
        if (end == std::string_view::npos) end = code.size();
        std::string_view inner = code.substr(i + 1, end - i - 1);
        if (!inner.empty() && inner[0] == '$') {
          size_t dash = inner.find('-');
          literal(inner.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1));
        } else if (!inner.empty() && isDateLetter(inner[0]) &&
                   inner.find_first_not_of(inner[0]) == std::string_view::npos) {
          char l = static_cast<char>(inner[0] | 0x20);
          if (l == 'h' || l == 'm' || l == 's') out.push_back({Tok::kElapsed, std::string(1, l)});
        }
        i = end;
        continue;
      }
      case '0':
      case '#':
      case '?':
        out.push_back({Tok::kDigit, std::string(1, c)});
        continue;
      case '.':
        out.push_back({Tok::kPoint, "."});
        continue;
      case ',':
        out.push_back({Tok::kComma, ","});
        continue;
      case '%':
        out.push_back({Tok::kPercent, "%"});
        continue;
      case '/':
        out.push_back({Tok::kSlash, "/"});
        continue;
      case '@':
        out.push_back({Tok::kText, "@"});
        continue;
      default:
        break;
    }
    if ((c == 'E' || c == 'e') && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) {
      out.push_back({Tok::kExp, std::string(1, code[i + 1])});
      ++i;
      continue;
    }
    if ((c == 'G' || c == 'g') && startsWithFold(code, i, "general")) {
      out.push_back({Tok::kGeneral, ""});
      i += 6;
      continue;
    }
    if ((c == 'A' || c == 'a') && startsWithFold(code, i, "am/pm")) {
      out.push_back({Tok::kAmPm, "AM/PM"});
      i += 4;
      continue;
    }
    if ((c == 'A' || c == 'a') && startsWithFold(code, i, "a/p")) {
      out.push_back({Tok::kAmPm, "A/P"});
      i += 2;
      continue;
    }
    if (isDateLetter(c)) {
      char l = static_cast<char>(c | 0x20);
      size_t j = i;
      while (j < code.size() && (code[j] | 0x20) == l) ++j;
      out.push_back({Tok::kDate, std::string(j - i, l)});
      i = j - 1;
      continue;
    }
    literal(code.substr(i, 1));
  }
  return out;
}

// The sections of a code, split at semicolons outside quotes and brackets.
std::vector<std::string_view> sections(std::string_view code) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  int bracket = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '\\' && !quoted) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '[') {
      ++bracket;
    } else if (!quoted && c == ']' && bracket > 0) {
      --bracket;
    } else if (!quoted && bracket == 0 && c == ';') {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(code.substr(start));
  return out;
}

// ---- dates and times ---------------------------------------------------------

struct Civil {
  long y;
  int m, d;
};

// Days since 1970-01-01 to a date of the proleptic Gregorian calendar.
Civil civilFromDays(long z) {
  z += 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string pad2(long v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

std::string formatDate(double v, const std::vector<Token>& toks, bool date1904) {
  if (!std::isfinite(v) || v < 0 || v > 2958466) return GeneralNumber(v);
  int frac_digits = 0;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i].kind == Tok::kPoint) {
      size_t j = i + 1;
      while (j < toks.size() && toks[j].kind == Tok::kDigit) ++j;
      frac_digits = std::max(frac_digits, static_cast<int>(j - i - 1));
    }
  }
  frac_digits = std::min(frac_digits, 3);
  const long scale = frac_digits == 0 ? 1 : frac_digits == 1 ? 10 : frac_digits == 2 ? 100 : 1000;
  double whole = std::floor(v);
  long long ticks = std::llround((v - whole) * 86400.0 * static_cast<double>(scale));
  long day = static_cast<long>(whole);
  if (ticks >= 86400LL * scale) {
    ticks -= 86400LL * scale;
    ++day;
  }
  const double elapsed_days = static_cast<double>(day) + static_cast<double>(ticks) / (86400.0 * scale);
  Civil c{};
  if (date1904) {
    c = civilFromDays(day - 24107);  // 1904-01-01 is day 0
  } else if (day == 60) {
    c = {1900, 2, 29};  // the leap day that the 1900 date system counts
  } else if (day < 60) {
    c = day == 0 ? Civil{1900, 1, 0} : civilFromDays(day - 25568);
  } else {
    c = civilFromDays(day - 25569);
  }
  // Sunday is 0. The 1900 system calls 1900-01-01 a Sunday, and its made-up
  // leap day keeps every later weekday right.
  long weekday = date1904 ? ((day - 24107 + 4) % 7 + 7) % 7 : (day + 6) % 7;
  long secs = static_cast<long>(ticks / scale);
  long sub = static_cast<long>(ticks % scale);
  long hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
  bool twelve = false;
  for (const auto& t : toks) twelve = twelve || t.kind == Tok::kAmPm;

  // An "m" run is minutes when it follows an hour or comes before a second.
  auto isMinute = [&](size_t i) {
    for (size_t j = i; j-- > 0;) {
      if (toks[j].kind == Tok::kDate || toks[j].kind == Tok::kElapsed) {
        if (toks[j].text[0] == 'h') return true;
        break;
      }
    }
    for (size_t j = i + 1; j < toks.size(); ++j) {
      if (toks[j].kind == Tok::kDate || toks[j].kind == Tok::kElapsed) return toks[j].text[0] == 's';
    }
    return false;
  };

  std::string out;
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    switch (t.kind) {
      case Tok::kDate: {
        size_t n = t.text.size();
        switch (t.text[0]) {
          case 'y':
            out += n <= 2 ? pad2(c.y % 100) : std::to_string(c.y);
            break;
          case 'm':
            if (n <= 2 && isMinute(i)) {
              out += n == 1 ? std::to_string(minute) : pad2(minute);
            } else if (n == 1) {
              out += std::to_string(c.m);
            } else if (n == 2) {
              out += pad2(c.m);
            } else if (n == 3) {
              out += std::string(kMonths[c.m - 1]).substr(0, 3);
            } else if (n == 4) {
              out += kMonths[c.m - 1];
            } else {
              out += kMonths[c.m - 1][0];
            }
            break;
          case 'd':
            if (n == 1) {
              out += std::to_string(c.d);
            } else if (n == 2) {
              out += pad2(c.d);
            } else if (n == 3) {
              out += std::string(kDays[weekday]).substr(0, 3);
            } else {
              out += kDays[weekday];
            }
            break;
          case 'h': {
            long h = twelve ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
            out += n == 1 ? std::to_string(h) : pad2(h);
            break;
          }
          case 's':
            out += n == 1 ? std::to_string(second) : pad2(second);
            break;
        }
        break;
      }
      case Tok::kElapsed: {
        double total = t.text[0] == 'h' ? elapsed_days * 24 : t.text[0] == 'm' ? elapsed_days * 1440 : elapsed_days * 86400;
        out += std::to_string(static_cast<long long>(std::floor(total + 1e-9)));
        break;
      }
      case Tok::kAmPm:
        out += t.text == "A/P" ? (hour < 12 ? "A" : "P") : (hour < 12 ? "AM" : "PM");
        break;
      case Tok::kPoint: {
        size_t j = i + 1;
        while (j < toks.size() && toks[j].kind == Tok::kDigit) ++j;
        if (j > i + 1 && frac_digits > 0) {
          std::string s = std::to_string(sub + scale).substr(1);
          out += "." + s.substr(0, j - i - 1);
          i = j - 1;
        } else {
          out += ".";
        }
        break;
      }
      case Tok::kLiteral:
      case Tok::kDigit:
      case Tok::kComma:
      case Tok::kPercent:
      case Tok::kSlash:
        out += t.text;
        break;
      case Tok::kGeneral:
      case Tok::kText:
      case Tok::kExp:
        break;
    }
  }
  return out;
}

// ---- numbers -------------------------------------------------------------

std::string formatPlain(double v, const std::vector<Token>& toks) {
  bool has_digits = false, has_slash = false;
  for (const auto& t : toks) {
    has_digits = has_digits || t.kind == Tok::kDigit;
    has_slash = has_slash || t.kind == Tok::kSlash;
  }
  if (has_slash && has_digits) return GeneralNumber(v);
  if (!has_digits) {
    // Literal text with or without General in it.
    std::string out;
    for (const auto& t : toks) {
      if (t.kind == Tok::kGeneral || t.kind == Tok::kText) {
        out += GeneralNumber(v);
      } else if (t.kind == Tok::kLiteral || t.kind == Tok::kComma || t.kind == Tok::kPoint) {
        out += t.text;
      } else if (t.kind == Tok::kPercent) {
        out += "%";
      }
    }
    return out;
  }

  // Where the integer digits, the fraction and the exponent are.
  size_t first_digit = toks.size(), last_int_digit = toks.size(), point = toks.size(), exp = toks.size();
  for (size_t i = 0; i < toks.size(); ++i) {
    const Tok k = toks[i].kind;
    if (k == Tok::kExp && exp == toks.size()) exp = i;
    if (k == Tok::kPoint && point == toks.size() && exp == toks.size()) point = i;
    if (k == Tok::kDigit && point == toks.size() && exp == toks.size()) {
      if (first_digit == toks.size()) first_digit = i;
      last_int_digit = i;
    }
  }
  int int_places = 0, int_zeros = 0, frac_places = 0, frac_zeros = 0, exp_zeros = 0, percents = 0, scale_commas = 0;
  bool grouping = false;
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind == Tok::kPercent) ++percents;
    if (t.kind == Tok::kDigit) {
      if (i > exp) {
        if (t.text[0] == '0') ++exp_zeros;
      } else if (i > point) {
        ++frac_places;
        if (t.text[0] == '0') frac_zeros = frac_places;
      } else {
        ++int_places;
        if (t.text[0] == '0') ++int_zeros;
      }
    }
    if (t.kind == Tok::kComma && i < point && i < exp) {
      if (first_digit < i && i < last_int_digit) {
        grouping = true;
      } else if (i > last_int_digit && last_int_digit != toks.size()) {
        bool digits_follow = false;
        for (size_t j = i + 1; j < toks.size() && j < point && j < exp; ++j) {
          digits_follow = digits_follow || toks[j].kind == Tok::kDigit;
        }
        if (!digits_follow) ++scale_commas;
      }
    }
  }
  double x = std::fabs(v);
  for (int i = 0; i < percents; ++i) x *= 100;
  for (int i = 0; i < scale_commas; ++i) x /= 1000;

  std::string exponent;
  if (exp != toks.size()) {
    int e = 0;
    if (x != 0) {
      e = static_cast<int>(std::floor(std::log10(x)));
      bool engineering = int_places > 1 && int_zeros < int_places;
      if (engineering) {
        e -= ((e % int_places) + int_places) % int_places;
      } else {
        e -= std::max(int_places, 1) - 1;
      }
      x /= std::pow(10.0, e);
      Decimal m = toDecimal15(x);
      roundTo(m, frac_places);
      if (!engineering && m.exp > std::max(int_places, 1)) {  // rounding reached the next power
        x /= 10;
        ++e;
      }
    }
    std::string digits = std::to_string(std::abs(e));
    if (static_cast<int>(digits.size()) < exp_zeros) digits.insert(0, static_cast<size_t>(exp_zeros) - digits.size(), '0');
    exponent = std::string("E") + (e < 0 ? "-" : (toks[exp].text == "+" ? "+" : "")) + digits;
  }

  Decimal d = toDecimal15(x);
  roundTo(d, frac_places);
  std::string ip = intPart(d);
  std::string fp = fracPart(d, frac_places);
  while (static_cast<int>(fp.size()) > frac_zeros && fp.back() == '0') fp.pop_back();
  if (static_cast<int>(ip.size()) < int_zeros) ip.insert(0, static_cast<size_t>(int_zeros) - ip.size(), '0');

  std::string out;
  // Integer digits fill their placeholders from the right; the leftmost takes
  // whatever is left over. With grouping the whole run is written at once.
  std::vector<size_t> int_slots;
  for (size_t i = first_digit; i < toks.size() && i <= last_int_digit; ++i) {
    if (toks[i].kind == Tok::kDigit) int_slots.push_back(i);
  }
  std::vector<std::string> slot_text(toks.size());
  if (grouping) {
    if (!int_slots.empty()) slot_text[int_slots.front()] = grouped(ip);
  } else {
    size_t k = ip.size();
    for (size_t s = int_slots.size(); s-- > 0;) {
      if (s == 0) {
        slot_text[int_slots[s]] = ip.substr(0, k);
      } else if (k > 0) {
        slot_text[int_slots[s]] = ip.substr(--k, 1);
      }
    }
  }
  bool fraction_written = false;
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    switch (t.kind) {
      case Tok::kDigit:
        if (i > exp) break;
        if (i > point) {
          if (!fraction_written) out += fp;
          fraction_written = true;
        } else {
          out += slot_text[i];
        }
        break;
      case Tok::kPoint:
        out += ".";
        break;
      case Tok::kExp:
        if (i == exp) out += exponent;
        break;
      case Tok::kPercent:
        out += "%";
        break;
      case Tok::kComma:  // grouping or scaling, never written itself
        break;
      case Tok::kLiteral:
        out += t.text;
        break;
      case Tok::kGeneral:
      case Tok::kText:
        out += GeneralNumber(v);
        break;
      case Tok::kSlash:
      case Tok::kDate:
      case Tok::kElapsed:
      case Tok::kAmPm:
        break;
    }
  }
  return out;
}

}  // namespace

std::string_view BuiltinNumberFormat(int id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?" "?/?" "?";  // split: "??/" would read as a trigraph
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return {};
  }
}

std::string PlainDecimal(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "+Inf");
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(v);
  return std::string(buf, r.ptr);
}

std::string GeneralNumber(double v) {
  if (!std::isfinite(v)) return PlainDecimal(v);
  if (v == 0) return "0";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  double rounded = std::strtod(buf, nullptr);
  return PlainDecimal(rounded);
}

std::string FormatNumber(double v, std::string_view code, bool date1904) {
  if (code.empty() || EqualFoldASCII(code, "general")) return GeneralNumber(v);
  auto secs = sections(code);
  std::string_view section = secs[0];
  bool negative_section = false;
  if (v < 0 && secs.size() >= 2) {
    section = secs[1];
    negative_section = true;
  } else if (v == 0 && secs.size() >= 3) {
    section = secs[2];
  }
  std::vector<Token> toks = tokenize(section);
  bool is_date = false;
  for (const auto& t : toks) is_date = is_date || t.kind == Tok::kDate || t.kind == Tok::kElapsed || t.kind == Tok::kAmPm;
  if (is_date) return formatDate(v, toks, date1904);
  if (toks.empty()) return {};
  std::string text = formatPlain(negative_section ? std::fabs(v) : v, toks);
  if (v < 0 && !negative_section) text.insert(0, "-");
  return text;
}

}  // namespace cv::xlsx
