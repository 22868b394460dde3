/*
 * Expands a percent-directive format into text. Printf walks the format once, reads flags,
 * argument index, width, precision and verb into a PrintfDirective, and passes it to args.Append
 * with the position of the argument. The writers for integers, floats, text and booleans build a
 * body and leave alignment to PrintfPad; they return false, with nothing written, for a verb that
 * does not suit their type. A misfit ends Printf with an error, or under kMark becomes a "%!" note
 * in the output and the walk goes on where it can.
 */
#include "internal/base/printf.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace cv {

namespace {

// Limits widths and precisions, written or taken from arguments, so that a short format cannot
// demand huge padding.
constexpr int kMaxWidth = 1000;

// Shortest digits and decimal exponent of a finite, non-zero |f|: f = 0.DIGITS × 10^point.
struct Digits {
  std::string digits;
  int point = 0;
};

Digits Shortest(double f) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, p - buf);
  size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before the point: 1500 arrives as 1.5e+03, so the digits are
  // "15", exp is 3 and point is 4, for 0.15 × 10^4.
  d.point = exp + 1;
  return d;
}

// A minus sign wins over both flags, and the plus flag wins over the space flag.
std::string SignedBody(std::string digits, bool negative, const PrintfDirective& d) {
  if (negative) return "-" + digits;
  if (d.plus) return "+" + digits;
  if (d.space) return " " + digits;
  return digits;
}

void AppendVerb(std::string& out, char32_t verb) { AppendRune(out, verb); }

}  // namespace

void PrintfPad(std::string& out, std::string_view body, const PrintfDirective& d, bool numeric) {
  size_t len = RuneCount(body);
  // The width must not be negative here, as the cast would make it enormous; Printf turns a
  // negative one into the minus flag beforehand. It counts characters, not bytes.
  size_t width = d.width ? static_cast<size_t>(*d.width) : 0;
  if (len >= width) {
    out.append(body);
    return;
  }
  size_t fill = width - len;
  if (d.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (d.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" in width 6 becomes "-00042".
    size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// The sign comes apart from the magnitude, so even the lowest 64-bit signed value fits without
// overflow.
bool PrintfInteger(std::string& out, bool negative, uint64_t mag, const PrintfDirective& d) {
  std::string digits;
  switch (d.verb) {
    case 'd':
    case 'v':
      digits = fmt::format("{}", mag);
      break;
    case 'x':
      digits = fmt::format("{:x}", mag);
      if (d.sharp) digits = "0x" + digits;
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      if (d.sharp) digits = "0X" + digits;
      break;
    case 'o':
      digits = fmt::format("{:o}", mag);
      if (d.sharp) digits = "0" + digits;
      break;
    case 'O':
      digits = "0o" + fmt::format("{:o}", mag);
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    case 'c': {
      std::string s;
      // A negative value or one above the last code point is written as U+FFFD.
      AppendRune(s, mag <= 0x10FFFF && !negative ? static_cast<char32_t>(mag) : 0xFFFD);
      PrintfPad(out, s, d);
      return true;
    }
    case 'q': {
      std::string s;
      AppendRune(s, mag <= 0x10FFFF && !negative ? static_cast<char32_t>(mag) : 0xFFFD);
      std::string inner = Quote(s);
      // Quote's outer double quotes are dropped for single ones. That reverses which quote needs a
      // backslash, hence the two exceptions below.
      inner = inner.substr(1, inner.size() - 2);
      if (inner == "\\\"") {
        inner = "\"";
      } else if (inner == "'") {
        inner = "\\'";
      }
      PrintfPad(out, "'" + inner + "'", d);
      return true;
    }
    case 'U':
      // At least four digits are written: 65 gives "U+0041".
      digits = fmt::format("U+{:04X}", mag);
      break;
    default:
      return false;
  }
  if (d.precision) {
    // A precision is the least number of digits, after any prefix.
    size_t pre = digits.size() > 1 && (digits[1] == 'x' || digits[1] == 'X' || digits[1] == 'o') ? 2 : 0;
    while (digits.size() - pre < static_cast<size_t>(*d.precision)) digits.insert(pre, "0");
  }
  // With a precision the zero flag pads nothing.
  PrintfPad(out, SignedBody(std::move(digits), negative, d), d, !d.precision);
  return true;
}

bool PrintfFloat(std::string& out, double f, const PrintfDirective& d) {
  switch (d.verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      break;
    default:
      return false;
  }
  if (std::isnan(f)) {
    PrintfPad(out, d.plus ? "+NaN" : d.space ? " NaN" : "NaN", d);
    return true;
  }
  if (std::isinf(f)) {
    PrintfPad(out, f < 0 ? "-Inf" : d.plus ? "+Inf" : d.space ? " Inf" : "Inf", d);
    return true;
  }
  // signbit also sees the sign of negative zero, which f < 0 would miss.
  const bool negative = std::signbit(f);
  const double a = std::fabs(f);
  std::string body;
  switch (d.verb) {
    case 'f':
    case 'F':
      body = fmt::format("{:.{}f}", a, d.precision.value_or(6));
      break;
    case 'e':
      body = fmt::format("{:.{}e}", a, d.precision.value_or(6));
      break;
    case 'E':
      body = fmt::format("{:.{}E}", a, d.precision.value_or(6));
      break;
    default:
      if (d.precision) {
        // The general form needs at least one significant digit, so a precision of 0 counts as 1.
        body = fmt::format("{:.{}g}", a, std::max(*d.precision, 1));
      } else {
        AppendShortestFloat(body, a);
      }
      // Infinities and NaN have returned by now, so the one "e" that can be here is the
      // exponent's.
      if (d.verb == 'G') std::replace(body.begin(), body.end(), 'e', 'E');
      break;
  }
  PrintfPad(out, SignedBody(std::move(body), negative, d), d, true);
  return true;
}

bool PrintfText(std::string& out, std::string_view s, const PrintfDirective& d) {
  switch (d.verb) {
    case 'v':
    case 's': {
      std::string_view t = s;
      if (d.precision) {
        size_t i = 0;
        // The precision counts characters. DecodeRune moves i past a whole one, so the cut does
        // not split a UTF-8 sequence.
        for (int n = 0; n < *d.precision && i < s.size(); ++n) DecodeRune(s, i);
        t = s.substr(0, i);
      }
      PrintfPad(out, t, d);
      return true;
    }
    case 'q':
      PrintfPad(out, Quote(s), d);
      return true;
    case 'x':
    case 'X': {
      std::string hex = HexEncode(s);
      if (d.verb == 'X') std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return std::toupper(c); });
      PrintfPad(out, hex, d);
      return true;
    }
    default:
      return false;
  }
}

bool PrintfBool(std::string& out, bool b, const PrintfDirective& d) {
  if (d.verb != 't' && d.verb != 'v') return false;
  PrintfPad(out, b ? "true" : "false", d);
  return true;
}

void AppendShortestFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-Inf" : "+Inf";
    return;
  }
  if (std::signbit(f)) out.push_back('-');
  // Zero has no leading digit for Shortest to scale and returns here, after the sign, so negative
  // zero reads "-0".
  if (f == 0) {
    out.push_back('0');
    return;
  }
  Digits d = Shortest(f);
  int exp = d.point - 1;
  // 100000 has exp 5 and is written in full; 1000000 has exp 6 and becomes "1e+06". At the small
  // end 0.0001 stays plain and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return;
  }
  // The point falls before, after or inside the digits. With digits "15", point -2 gives "0.0015"
  // and point 4 gives "1500"; with "125", point 2 gives "12.5".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out += d.digits;
    out.append(d.point - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, d.point);
    out.push_back('.');
    out.append(d.digits, d.point);
  }
}

Result<std::string> Printf(std::string_view f, const PrintfArgs& args, PrintfMisfit misfit) {
  const bool mark = misfit == PrintfMisfit::kMark;
  auto bad = [&](std::string_view why) {
    return Fail(Error(fmt::format("printf: {} in {}", why, Quote(f))));
  };
  std::string out;
  size_t argi = 0;
  bool reordered = false;
  for (size_t i = 0; i < f.size();) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      if (!mark) return bad("a lone % at the end");
      out += "%!(NOVERB)";
      break;
    }
    PrintfDirective d;
    // Flags may come in any order and repeat. Minus cancels zero whichever comes first, since
    // zeros are for padding on the left.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') {
        d.minus = true;
        d.zero = false;
      } else if (c == '+') {
        d.plus = true;
      } else if (c == '#') {
        d.sharp = true;
      } else if (c == ' ') {
        d.space = true;
      } else if (c == '0') {
        d.zero = !d.minus;
      } else {
        break;
      }
    }
    // "[n]" picks the argument (from 1); an index that names none is passed
    // over and marks the directive.
    bool index_ok = true;
    // Runs before the width, the precision and the verb, so each can name its own argument:
    // "%[3]*.[2]*[1]f" takes its width from argument 3, its precision from 2 and its value from 1.
    // Later directives continue from the argument named last.
    auto arg_index = [&] {
      if (i >= f.size() || f[i] != '[') return;
      reordered = true;  // arguments picked by index are not counted for left-overs
      size_t close = f.find(']', i);
      int n = 0;
      if (close == std::string_view::npos ||
          std::from_chars(f.data() + i + 1, f.data() + close, n).ptr != f.data() + close || n < 1 ||
          static_cast<size_t>(n) > args.size()) {
        index_ok = false;
        // Without a closing bracket i stays put, and the "[" itself is then read as the verb.
        if (close != std::string_view::npos) i = close + 1;
        return;
      }
      argi = static_cast<size_t>(n - 1);
      reordered = true;
      i = close + 1;
    };
    // A width or precision; why it cannot be had, empty when it can.
    auto number = [&](std::optional<int>& into) -> std::string {
      arg_index();
      if (!index_ok) return {};
      if (i < f.size() && f[i] == '*') {
        if (!mark) return "a width or precision taken from the arguments";
        ++i;
        auto v = argi < args.size() ? args.Int(argi) : std::nullopt;
        // The position moves on even when the argument is missing or unusable, so the value is
        // still looked for after it.
        ++argi;
        if (!v || *v < -kMaxWidth || *v > kMaxWidth) return "a width or precision above 1000";
        into = static_cast<int>(*v);
        return {};
      }
      // -1 means that no digit was seen, which keeps an absent number apart from a written 0.
      int n = -1;
      for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
        // Capping at 1001 keeps a long run of digits from overflowing, while the loop still
        // consumes all of them.
        n = std::min((n < 0 ? 0 : n * 10) + (f[i] - '0'), kMaxWidth + 1);
      }
      if (n > kMaxWidth) return "a width or precision above 1000";
      if (n >= 0) into = n;
      return {};
    };
    std::string why_width = number(d.width);
    if (!index_ok && !mark) return bad("bad argument index");
    if (!why_width.empty() && !mark) return bad(why_width);
    // Only a "*" argument can be negative: -5 means width 5, aligned left.
    if (d.width && *d.width < 0) {
      d.minus = true;
      d.zero = false;
      d.width = -*d.width;
    }
    std::string why_prec;
    if (i < f.size() && f[i] == '.') {
      ++i;
      why_prec = number(d.precision);
      if (!index_ok && !mark) return bad("bad argument index");
      if (!why_prec.empty() && !mark) return bad(why_prec);
      // A bare "." means precision 0. This must come before the next line, or a negative
      // precision, which counts as none, would turn into 0.
      if (!d.precision && why_prec.empty()) d.precision = 0;
      if (d.precision && *d.precision < 0) d.precision.reset();
    }
    arg_index();
    if (!index_ok && !mark) return bad("bad argument index");
    if (i >= f.size()) {
      if (!mark) return bad("a directive without a verb");
      out += "%!(NOVERB)";
      break;
    }
    d.verb = DecodeRune(f, i);
    // "%%" takes no argument and ignores flags and width. Under kMark it also skips the notes
    // below.
    if (d.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (!why_width.empty()) out += "%!(BADWIDTH)";
    if (!why_prec.empty()) out += "%!(BADPREC)";
    std::string verb;
    AppendVerb(verb, d.verb);
    if (!index_ok) {
      out += "%!" + verb + "(BADINDEX)";
      continue;
    }
    if (argi >= args.size()) {
      if (!mark) return bad(fmt::format("no argument for %{}", verb));
      out += "%!" + verb + "(MISSING)";
      continue;
    }
    // The argument counts as used even if Append refuses it, so one misfit does not shift the
    // directives that follow.
    const size_t at = argi++;
    if (!args.Append(out, at, d)) {
      if (!mark) return bad(fmt::format("argument {} does not suit %{}", at + 1, verb));
      out += "%!" + verb + "(" + args.Describe(at) + ")";
    }
  }
  // Once an index has been used, the position no longer tells which arguments were read, so
  // left-overs are not checked. Otherwise "%d" with two arguments stops at argi 1 and reports
  // argument 2.
  if (!reordered && argi < args.size()) {
    if (!mark) return bad(fmt::format("argument {} left over", argi + 1));
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args.Describe(k);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace cv
