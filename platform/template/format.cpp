#include "platform/template/format.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace cv::tmpl::internal {
namespace {

void AppendInt(std::string& out, int64_t i) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, p);
}

// Shortest digits and decimal exponent of a finite, non-zero |f|: f = 0.DIGITS × 10^point.
struct Digits {
  std::string digits;
  int point = 0;
};

Digits Shortest(double f) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, p - buf);
  size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

void AppendExponent(std::string& out, int exp) {
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out.push_back('0');
  AppendInt(out, a);
}

std::string Quoted(std::string_view s) { return Quote(s); }

// One conversion of a printf format.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool names = false;  // %+v: records show their field names
  std::optional<int> width, prec;
  char verb = 'v';
};

void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric = false) {
  size_t len = RuneCount(body);
  size_t width = sp.width ? static_cast<size_t>(*sp.width) : 0;
  if (len >= width) {
    out.append(body);
    return;
  }
  size_t fill = width - len;
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

void BadVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  if (v.is_null()) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out.push_back('=');
    AppendDefault(out, v);
  }
  out.push_back(')');
}

std::string SignedBody(std::string digits, bool neg, const Spec& sp) {
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

void FormatInt(std::string& out, int64_t i, const Spec& sp) {
  bool neg = i < 0;
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  std::string digits;
  switch (sp.verb) {
    case 'd':
    case 'v':
      digits = fmt::format("{}", mag);
      break;
    case 'x':
      digits = fmt::format("{:x}", mag);
      if (sp.sharp) digits = "0x" + digits;
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      if (sp.sharp) digits = "0X" + digits;
      break;
    case 'o':
      digits = fmt::format("{:o}", mag);
      if (sp.sharp) digits = "0" + digits;
      break;
    case 'O':
      digits = "0o" + fmt::format("{:o}", mag);
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    case 'c': {
      std::string s;
      AppendRune(s, mag <= 0x10FFFF && !neg ? static_cast<char32_t>(mag) : 0xFFFD);
      return Pad(out, s, sp);
    }
    case 'q': {
      std::string s;
      AppendRune(s, mag <= 0x10FFFF && !neg ? static_cast<char32_t>(mag) : 0xFFFD);
      std::string inner = Quote(s);
      inner = inner.substr(1, inner.size() - 2);
      if (inner == "\\\"") {
        inner = "\"";
      } else if (inner == "'") {
        inner = "\\'";
      }
      return Pad(out, "'" + inner + "'", sp);
    }
    case 'U':
      digits = fmt::format("U+{:04X}", mag);
      break;
    default:
      return BadVerb(out, sp.verb, Value::Int(i));
  }
  if (sp.prec) {
    // A precision is the minimum number of digits.
    size_t pre = digits.size() > 1 && (digits[1] == 'x' || digits[1] == 'X' || digits[1] == 'o') ? 2 : 0;
    while (digits.size() - pre < static_cast<size_t>(*sp.prec)) digits.insert(pre, "0");
  }
  Pad(out, SignedBody(std::move(digits), neg, sp), sp, !sp.prec);
}

void FormatFloat(std::string& out, double f, const Spec& sp) {
  std::string body;
  if (std::isnan(f)) {
    body = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
    return Pad(out, body, sp);
  }
  if (std::isinf(f)) {
    body = f < 0 ? "-Inf" : sp.plus ? "+Inf" : sp.space ? " Inf" : "Inf";
    return Pad(out, body, sp);
  }
  bool neg = std::signbit(f);
  double a = std::fabs(f);
  switch (sp.verb) {
    case 'v':
    case 'g':
    case 'G':
      if (sp.prec) {
        body = fmt::format("{:.{}g}", a, std::max(*sp.prec, 1));
      } else {
        AppendFloat(body, a);
      }
      if (sp.verb == 'G') {
        for (char& c : body) c = c == 'e' ? 'E' : c;
      }
      break;
    case 'f':
    case 'F':
      body = fmt::format("{:.{}f}", a, sp.prec.value_or(6));
      break;
    case 'e':
      body = fmt::format("{:.{}e}", a, sp.prec.value_or(6));
      break;
    case 'E':
      body = fmt::format("{:.{}E}", a, sp.prec.value_or(6));
      break;
    default:
      return BadVerb(out, sp.verb, Value::Float(f));
  }
  Pad(out, SignedBody(std::move(body), neg, sp), sp, true);
}

void FormatString(std::string& out, std::string_view s, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      std::string_view t = s;
      std::string cut;
      if (sp.prec) {
        // A precision counts characters.
        size_t i = 0;
        for (int n = 0; n < *sp.prec && i < s.size(); ++n) DecodeRune(s, i);
        t = s.substr(0, i);
      }
      return Pad(out, t, sp);
    }
    case 'q':
      return Pad(out, Quoted(s), sp);
    case 'x':
    case 'X': {
      std::string hex;
      for (unsigned char c : s) hex += sp.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      return Pad(out, hex, sp);
    }
    default:
      return BadVerb(out, sp.verb, Value::String(std::string(s)));
  }
}

void FormatOne(std::string& out, const Value& v, const Spec& sp) {
  if (sp.verb == 'T') return Pad(out, v.TypeName(), sp);
  switch (v.kind()) {
    case Kind::kNull:
      if (sp.verb == 'v') return Pad(out, "<nil>", sp);
      return BadVerb(out, sp.verb, v);
    case Kind::kBool:
      if (sp.verb == 'v' || sp.verb == 't') return Pad(out, v.bool_value() ? "true" : "false", sp);
      return BadVerb(out, sp.verb, v);
    case Kind::kInt:
      return FormatInt(out, v.int_value(), sp);
    case Kind::kFloat:
      return FormatFloat(out, v.float_value(), sp);
    case Kind::kString:
      return FormatString(out, v.string_value(), sp);
    case Kind::kTime:
      if (sp.verb == 'v' || sp.verb == 's') return Pad(out, FormatRFC3339Nano(v.time_value(), 0), sp);
      if (sp.verb == 'q') return Pad(out, Quoted(FormatRFC3339Nano(v.time_value(), 0)), sp);
      return BadVerb(out, sp.verb, v);
    case Kind::kList: {
      out.push_back('[');
      for (size_t i = 0, n = v.list_size(); i < n; ++i) {
        if (i) out.push_back(' ');
        FormatOne(out, v.at(i), sp);
      }
      out.push_back(']');
      return;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      v.ForEach([&](std::string_view k, const Value& e) {
        if (!first) out.push_back(' ');
        first = false;
        FormatString(out, k, sp);
        out.push_back(':');
        FormatOne(out, e, sp);
        return true;
      });
      out.push_back(']');
      return;
    }
    case Kind::kRecord: {
      out.push_back('{');
      bool first = true;
      v.ForEachField([&](std::string_view name, const Value& e) {
        if (!first) out.push_back(' ');
        first = false;
        if (sp.names) {
          out += name;
          out.push_back(':');
        }
        FormatOne(out, e, sp);
      });
      out.push_back('}');
      return;
    }
    case Kind::kFunc:
      if (sp.verb == 'v') return Pad(out, "func", sp);
      return BadVerb(out, sp.verb, v);
  }
}

}  // namespace

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-Inf" : "+Inf";
    return;
  }
  if (std::signbit(f)) out.push_back('-');
  if (f == 0) {
    out.push_back('0');
    return;
  }
  Digits d = Shortest(f);
  int exp = d.point - 1;
  if (exp < -4 || exp >= 6) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    AppendExponent(out, exp);
    return;
  }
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

void AppendText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return;
    case Kind::kString:
      out += v.string_value();
      return;
    case Kind::kInt:
      AppendInt(out, v.int_value());
      return;
    default:
      AppendDefault(out, v);
  }
}

void AppendDefault(std::string& out, const Value& v, bool names) {
  Spec sp;
  sp.names = names;
  FormatOne(out, v, sp);
}

std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // A space between two operands when neither is a string.
    if (i > 0 && args[i].kind() != Kind::kString && args[i - 1].kind() != Kind::kString) out.push_back(' ');
    AppendDefault(out, args[i]);
  }
  return out;
}

std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendDefault(out, args[i]);
  }
  out.push_back('\n');
  return out;
}

std::string Sprintf(std::string_view f, std::span<const Value> args) {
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
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    // "[n]" picks the argument explicitly (1-based).
    auto arg_index = [&]() -> bool {
      if (i < f.size() && f[i] == '[') {
        size_t close = f.find(']', i);
        int n = 0;
        if (close == std::string_view::npos ||
            std::from_chars(f.data() + i + 1, f.data() + close, n).ptr != f.data() + close || n < 1 ||
            static_cast<size_t>(n) > args.size()) {
          return false;
        }
        argi = static_cast<size_t>(n - 1);
        reordered = true;
        i = close + 1;
      }
      return true;
    };
    auto number = [&](std::optional<int>& into, bool& bad) {
      if (!arg_index()) {
        bad = true;
        return;
      }
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind() == Kind::kInt && std::abs(args[argi].int_value()) < 1000000) {
          into = static_cast<int>(args[argi].int_value());
        } else {
          bad = true;
        }
        ++argi;
        return;
      }
      size_t start = i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
      if (i > start) {
        int n = 0;
        std::from_chars(f.data() + start, f.data() + i, n);
        into = n;
      }
    };
    bool bad_width = false, bad_prec = false;
    number(sp.width, bad_width);
    if (sp.width && *sp.width < 0) {
      sp.minus = true;
      sp.zero = false;
      sp.width = -*sp.width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      number(sp.prec, bad_prec);
      if (!sp.prec) sp.prec = 0;
      if (*sp.prec < 0) sp.prec.reset();
    }
    bool bad_index = !arg_index();
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t vi = i;
    char32_t verb = DecodeRune(f, vi);
    i = vi;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (bad_width) out += "%!(BADWIDTH)";
    if (bad_prec) out += "%!(BADPREC)";
    if (bad_index) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADINDEX)";
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    sp.verb = verb < 0x80 ? static_cast<char>(verb) : '?';
    if (sp.verb == 'v' && sp.plus) {
      // %+v names a record's fields; it does not force a sign.
      sp.names = true;
      sp.plus = false;
    }
    FormatOne(out, args[argi++], sp);
  }
  if (!reordered && argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].TypeName();
      out.push_back('=');
      AppendDefault(out, args[k]);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace cv::tmpl::internal
