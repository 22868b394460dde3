/*
 * Computes on amounts in a wider type, 128-bit integers or a double for quantities, and then
 * clamps the result to 64 bits. Reading from SQLite and JSON follows the opposite rule: a value
 * that is not a whole 64-bit integer is refused, not adjusted. Formatting works on the unsigned
 * magnitude and writes the sign separately.
 */
#include "internal/money/money.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace cv::money {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Callers must widen an operand before computing. A sum or product of two 64-bit values fits in
// 128 bits, so the clamp sees the exact result.
int64_t Saturate(__int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

// A base-10 signed 64-bit integer: an optional sign and digits, nothing else.
// Gives the reason when the text is not one.
const char* ParseInt64(std::string_view s, int64_t& out) {
  // from_chars takes a minus but no plus, so the plus is removed here. The second test keeps "+-5"
  // from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return "invalid syntax";
  }
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc() || ptr != end) return "invalid syntax";
  return nullptr;
}

}  // namespace

Money Money::Add(Money other) const { return Money(Saturate(__int128(minor_) + other.minor_)); }
Money Money::Sub(Money other) const { return Money(Saturate(__int128(minor_) - other.minor_)); }
// The most negative amount has no positive counterpart in 64 bits and becomes the largest one, so
// negating it twice does not give it back.
Money Money::Neg() const { return Money(Saturate(-__int128(minor_))); }
Money Money::Scale(int64_t factor) const { return Money(Saturate(__int128(minor_) * factor)); }

Money Money::MulQty(double qty) const {
  double r = std::round(static_cast<double>(minor_) * qty);
  // NaN fails both comparisons below and would reach the integer cast, whose result is then
  // undefined.
  if (std::isnan(r)) return Money();
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (r >= 9223372036854775808.0) return Money(kMax);
  // Strictly less, because -2^63 itself fits.
  if (r < -9223372036854775808.0) return Money(kMin);
  return Money(static_cast<int64_t>(r));
}

Money Money::MulDiv(int64_t num, int64_t den) const {
  if (den == 0) return Money();
  __int128 p = __int128(minor_) * num;
  __int128 d = den;
  // Moves the sign to the product, so the rounding below can rely on a positive divisor.
  if (d < 0) {
    p = -p;
    d = -d;
  }
  // Rounding the magnitude keeps halves away from zero on both sides.
  bool neg = p < 0;
  // Adding half the divisor before the truncating division rounds to nearest: 5 times 1/2 gives (5
  // + 1) / 2 = 3, and -5 gives -3.
  __int128 q = ((neg ? -p : p) + d / 2) / d;
  return Money(Saturate(neg ? -q : q));
}

std::string Money::Format() const {
  uint64_t a = minor_ < 0 ? uint64_t(0) - static_cast<uint64_t>(minor_) : static_cast<uint64_t>(minor_);
  return fmt::format("{}{}.{:02d}", minor_ < 0 ? "-" : "", a / 100, a % 100);
}

Status Money::Scan(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      minor_ = 0;
      return Ok();
    case SQLITE_INTEGER:
      minor_ = sqlite3_value_int64(v);
      return Ok();
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // The pointer is fetched before the byte count, as fetching text may convert the value and
      // change its length. A null pointer becomes an empty view, which is refused as invalid
      // syntax.
      const void* p = sqlite3_value_type(v) == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v))
                                                           : sqlite3_value_blob(v);
      std::string_view s(static_cast<const char*>(p), p ? static_cast<size_t>(sqlite3_value_bytes(v)) : 0);
      int64_t n = 0;
      if (const char* why = ParseInt64(s, n)) {
        Error cause(fmt::format("parse integer {}: {}", Quote(s), why));
        return Fail(Errorw("money: scan " + Quote(s) + ": " + cause.message(), {cause}));
      }
      minor_ = n;
      return Ok();
    }
    default:
      return Fail(Error("money: cannot scan float64 into Money"));
  }
}

void to_json(nlohmann::json& j, const Money& m) { j = m.Minor(); }

// This hook returns nothing, so a refusal has to be thrown; m is assigned last and keeps its old
// value then.
void from_json(const nlohmann::json& j, Money& m) {
  // The library would silently truncate 12.5 or wrap a huge unsigned value.
  if (!j.is_number_integer()) {
    throw nlohmann::json::type_error::create(302, "money: an amount must be an integer of minor units", &j);
  }
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(kMax)) {
    throw nlohmann::json::out_of_range::create(406, "money: amount out of range", &j);
  }
  m = Money::FromMinor(j.get<int64_t>());
}

}  // namespace cv::money
