#pragma once
// The arguments of a message: named values that are integers, floats, texts,
// booleans or any other value carried by its text form. Numbers decide plural
// branches and pass through the caller's number function; a text counts as a
// number only when it is a plain decimal ("12", "-0.50").

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace cv::msgfmt {

// A value of another kind, carried by its text form.
struct OtherValue {
  std::string text;
};

class Value {
 public:
  using Variant = std::variant<int64_t, uint64_t, bool, float, double, std::string, OtherValue>;

  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : v_(static_cast<uint64_t>(v)) {}
  Value(bool v) : v_(v) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}

  // A value of another kind (a time, an identifier) given by its text form; it
  // is never numeric, whatever the text.
  static Value Other(std::string text) {
    Value v(false);
    v.v_ = OtherValue{std::move(text)};
    return v;
  }

  // The plain number text of a numeric value: the decimal digits of an integer,
  // the shortest round-tripping positional text of a finite float, a plain
  // decimal text as it stands; nothing for every other value.
  std::optional<std::string> PlainNumber() const;
  // The value's default text form: a text unchanged, a boolean as true or false,
  // a number as its plain text ("NaN", "+Inf" and "-Inf" for floats that are not
  // finite).
  std::string Text() const;

  // The numeric value as a 64-bit float; nothing when the value is not numeric.
  std::optional<double> Number() const;

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Arguments by name.
using Args = std::map<std::string, Value, std::less<>>;

// Whether s is a plain decimal: an optional "-", digits, and optionally "."
// followed by digits ("1.", ".5", "+1", "1e3" and "1,000" are not).
bool IsPlainDecimal(std::string_view s);

// The shortest positional decimal text (no exponent) that reads back as d.
std::string ShortestDecimal(double d);

}  // namespace cv::msgfmt
