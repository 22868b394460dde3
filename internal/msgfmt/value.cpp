/*
 * Turns a Value into text or a double by visiting the type it holds. PlainNumber and Number agree
 * on what is numeric: integers, finite floats and texts that pass IsPlainDecimal; the rest gives
 * nullopt. Text answers for every type, so it also has names for the floats those two turn away.
 */
#include "internal/msgfmt/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace cv::msgfmt {

namespace {

// Stays generic so that a float is shortened as a float: 0.1f gives "0.1", whereas widened to
// double first it would give "0.10000000149011612".
template <class F>
std::string Shortest(F f) {
  // Fixed notation writes out every zero: the largest double takes 309 digits, and the tiniest
  // need over 320 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

template <class F>
std::string FloatText(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return Shortest(f);
}

}  // namespace

bool IsPlainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // No digit after the optional sign: refuses "", "-" and ".5".
  if (i == start) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  size_t frac = ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // For "1." i still equals frac, and for "1.5x" it stops before the end; both are refused.
  return i > frac && i == s.size();
}

std::string ShortestDecimal(double d) { return Shortest(d); }

std::optional<std::string> Value::PlainNumber() const {
  struct Visit {
    std::optional<std::string> operator()(int64_t v) const { return std::to_string(v); }
    std::optional<std::string> operator()(uint64_t v) const { return std::to_string(v); }
    std::optional<std::string> operator()(bool) const { return std::nullopt; }
    std::optional<std::string> operator()(float v) const {
      if (!std::isfinite(v)) return std::nullopt;
      return Shortest(v);
    }
    std::optional<std::string> operator()(double v) const {
      if (!std::isfinite(v)) return std::nullopt;
      return Shortest(v);
    }
    std::optional<std::string> operator()(const std::string& v) const {
      if (!IsPlainDecimal(v)) return std::nullopt;
      // Returned as written, so the text "1.0" keeps its fraction digit while the double 1.0 gives
      // "1".
      return v;
    }
    std::optional<std::string> operator()(const OtherValue&) const { return std::nullopt; }
  };
  return std::visit(Visit{}, v_);
}

std::optional<double> Value::Number() const {
  struct Visit {
    // Rounds beyond 2^53: 9007199254740993 becomes 9007199254740992. PlainNumber keeps such digits
    // exact.
    std::optional<double> operator()(int64_t v) const { return static_cast<double>(v); }
    std::optional<double> operator()(uint64_t v) const { return static_cast<double>(v); }
    std::optional<double> operator()(bool) const { return std::nullopt; }
    std::optional<double> operator()(float v) const {
      if (!std::isfinite(v)) return std::nullopt;
      return static_cast<double>(v);
    }
    std::optional<double> operator()(double v) const {
      if (!std::isfinite(v)) return std::nullopt;
      return v;
    }
    std::optional<double> operator()(const std::string& v) const {
      if (!IsPlainDecimal(v)) return std::nullopt;
      double d = 0;
      // from_chars ignores the locale, so "." is the decimal point everywhere.
      std::from_chars(v.data(), v.data() + v.size(), d);
      return d;
    }
    std::optional<double> operator()(const OtherValue&) const { return std::nullopt; }
  };
  return std::visit(Visit{}, v_);
}

std::string Value::Text() const {
  struct Visit {
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(float v) const { return FloatText(v); }
    std::string operator()(double v) const { return FloatText(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const OtherValue& v) const { return v.text; }
  };
  return std::visit(Visit{}, v_);
}

}  // namespace cv::msgfmt
