#include "internal/msgfmt/printf.h"

#include <cmath>
#include <vector>

#include "internal/base/text.h"

namespace cv::msgfmt {

namespace {

constexpr int kMaxWidth = 1000;

struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
};

// Pads to the width; zero padding goes after a sign.
std::string Pad(std::string body, const Directive& sp, bool numeric) {
  if (sp.width < 0) return body;
  size_t len = RuneCount(body);
  if (len >= static_cast<size_t>(sp.width)) return body;
  size_t fill = sp.width - len;
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(at, fill, '0');
    return body;
  }
  return std::string(fill, ' ') + body;
}

std::string Signed(std::string digits, bool negative, const Directive& sp) {
  if (negative) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string TruncateRunes(std::string_view s, int precision) {
  if (precision < 0) return std::string(s);
  size_t i = 0;
  for (int n = 0; n < precision && i < s.size(); ++n) DecodeRune(s, i);
  return std::string(s.substr(0, i));
}

std::optional<std::string> Integer(const Value& v, char verb, const Directive& sp) {
  const auto& var = v.variant();
  bool negative = false;
  uint64_t mag = 0;
  if (const auto* i = std::get_if<int64_t>(&var)) {
    negative = *i < 0;
    mag = negative ? uint64_t(0) - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&var)) {
    mag = *u;
  } else {
    return std::nullopt;
  }
  std::string digits;
  switch (verb) {
    case 'd':
      digits = std::to_string(mag);
      break;
    case 'x':
      digits = fmt::format("{:x}", mag);
      if (sp.sharp) digits = "0x" + digits;
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      if (sp.sharp) digits = "0X" + digits;
      break;
    default:
      return std::nullopt;
  }
  if (sp.precision >= 0 && digits.size() < static_cast<size_t>(sp.precision)) {
    digits.insert(0, sp.precision - digits.size(), '0');
  }
  return Signed(std::move(digits), negative, sp);
}

std::optional<std::string> Float(const Value& v, char verb, const Directive& sp) {
  const auto& var = v.variant();
  double d = 0;
  if (const auto* f = std::get_if<double>(&var)) {
    d = *f;
  } else if (const auto* g = std::get_if<float>(&var)) {
    d = *g;
  } else if (const auto* i = std::get_if<int64_t>(&var)) {
    d = static_cast<double>(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&var)) {
    d = static_cast<double>(*u);
  } else {
    return std::nullopt;
  }
  if (std::isnan(d)) return std::string("NaN");
  if (std::isinf(d)) return std::string(d > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf");
  bool negative = std::signbit(d);
  double a = std::fabs(d);
  std::string body;
  int prec = sp.precision;
  switch (verb) {
    case 'f':
      body = fmt::format("{:.{}f}", a, prec < 0 ? 6 : prec);
      break;
    case 'e':
      body = fmt::format("{:.{}e}", a, prec < 0 ? 6 : prec);
      break;
    default:
      body = prec < 0 ? fmt::format("{}", a) : fmt::format("{:.{}g}", a, prec);
      break;
  }
  return Signed(std::move(body), negative, sp);
}

}  // namespace

Result<std::string> Sprintf(std::string_view f, std::span<const Value> args) {
  auto bad = [&](std::string_view why) {
    return Fail(Error(fmt::format("printf: {} in {}", why, Quote(f))));
  };
  std::string out;
  std::vector<bool> used(args.size(), false);
  size_t next = 0;
  bool indexed = false;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) return bad("a lone % at the end");
    if (f[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') {
        sp.minus = true;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = true;
      } else {
        break;
      }
    }
    auto read_index = [&]() -> Status {
      if (i >= f.size() || f[i] != '[') return Ok();
      size_t close = f.find(']', i);
      if (close == std::string_view::npos || close == i + 1) return Fail(Error("bad argument index"));
      size_t n = 0;
      for (size_t k = i + 1; k < close; ++k) {
        if (f[k] < '0' || f[k] > '9' || n > args.size()) return Fail(Error("bad argument index"));
        n = n * 10 + (f[k] - '0');
      }
      if (n == 0 || n > args.size()) return Fail(Error("bad argument index"));
      next = n - 1;
      indexed = true;
      i = close + 1;
      return Ok();
    };
    auto read_number = [&](int& out_n) -> Status {
      if (i < f.size() && f[i] == '*') return Fail(Error("a width or precision taken from the arguments"));
      if (i >= f.size() || f[i] < '0' || f[i] > '9') return Ok();
      int n = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = n * 10 + (f[i] - '0');
        if (n > kMaxWidth) return Fail(Error("a width or precision above 1000"));
        ++i;
      }
      out_n = n;
      return Ok();
    };
    if (auto st = read_index(); !st) return bad(st.error().message());
    if (auto st = read_number(sp.width); !st) return bad(st.error().message());
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.precision = 0;
      if (auto st = read_number(sp.precision); !st) return bad(st.error().message());
    }
    if (auto st = read_index(); !st) return bad(st.error().message());
    if (i >= f.size()) return bad("a directive without a verb");
    char verb = f[i];
    size_t verb_len = 1;
    // A non-ASCII verb is one whole character.
    if (static_cast<unsigned char>(verb) >= 0x80) {
      size_t k = i;
      DecodeRune(f, k);
      verb_len = k - i;
    }
    std::string_view verb_text = f.substr(i, verb_len);
    i += verb_len;
    if (next >= args.size()) return bad(fmt::format("no argument for %{}", verb_text));
    const Value& v = args[next];
    used[next] = true;
    ++next;

    std::optional<std::string> body;
    bool numeric = false;
    switch (verb) {
      case 's':
      case 'v':
        body = TruncateRunes(v.Text(), sp.precision);
        break;
      case 'q':
        body = Quote(v.Text());
        break;
      case 'd':
        body = Integer(v, verb, sp);
        numeric = true;
        break;
      case 'x':
      case 'X':
        if (const auto* s = std::get_if<std::string>(&v.variant())) {
          body.emplace();
          for (unsigned char c : *s) body->append(verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c));
        } else {
          body = Integer(v, verb, sp);
          numeric = true;
        }
        break;
      case 'f':
      case 'e':
      case 'g':
        body = Float(v, verb, sp);
        numeric = true;
        break;
      case 't':
        if (const auto* b = std::get_if<bool>(&v.variant())) body = *b ? "true" : "false";
        break;
      case 'c':
        if (const auto* n = std::get_if<int64_t>(&v.variant()); n && *n >= 0 && *n <= 0x10FFFF) {
          body.emplace();
          AppendRune(*body, static_cast<char32_t>(*n));
        }
        break;
      default:
        return bad(fmt::format("unknown verb %{}", verb_text));
    }
    if (!body) return bad(fmt::format("argument {} does not suit %{}", next, verb_text));
    out += Pad(std::move(*body), sp, numeric);
  }
  if (!indexed) {
    for (size_t k = 0; k < used.size(); ++k) {
      if (!used[k]) return bad(fmt::format("argument {} left over", k + 1));
    }
  }
  return out;
}

}  // namespace cv::msgfmt
