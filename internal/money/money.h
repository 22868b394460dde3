#pragma once
// An amount of money: a signed 64-bit count of minor units of the shop currency
// (pence, cents, whole rials). The value has no currency of its own; the shop
// settings and the currency table give it one when it is written for people.
// A plain value type, safe to copy and share between threads.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

struct sqlite3_value;

namespace cv::money {

class Money {
 public:
  constexpr Money() = default;

  static constexpr Money FromMinor(int64_t minor) { return Money(minor); }
  constexpr int64_t Minor() const { return minor_; }

  // Sums, differences, negation and scaling saturate at the ends of the 64-bit
  // range instead of wrapping, so an overflow can never flip an amount's sign.
  Money Add(Money other) const;
  Money Sub(Money other) const;
  Money Neg() const;
  Money Scale(int64_t factor) const;
  // The amount times a quantity, rounded to a whole minor unit with halves away
  // from zero (99.5 gives 100, -99.5 gives -100).
  Money MulQty(double qty) const;
  // The amount times num / den, rounded to the nearest minor unit with halves
  // away from zero; 0 when den is 0. The product is exact (128-bit).
  Money MulDiv(int64_t num, int64_t den) const;

  constexpr bool IsZero() const { return minor_ == 0; }
  constexpr bool IsPositive() const { return minor_ > 0; }
  constexpr bool IsNegative() const { return minor_ < 0; }

  // Two decimals, no currency, no grouping: -1205 gives "-12.05". Whatever the
  // shop currency; people see the currency-aware texts instead.
  std::string Format() const;
  std::string String() const { return Format(); }

  // The database forms: an INTEGER column. Scan accepts NULL (zero), an integer
  // and a text or blob of a base-10 integer; it leaves the amount unchanged on
  // error.
  int64_t Value() const { return minor_; }
  Status Scan(sqlite3_value* v);

  friend constexpr bool operator==(Money a, Money b) = default;
  friend constexpr auto operator<=>(Money a, Money b) = default;

 private:
  explicit constexpr Money(int64_t minor) : minor_(minor) {}
  int64_t minor_ = 0;
};

// In JSON an amount is a plain integer of minor units.
void to_json(nlohmann::json& j, const Money& m);
void from_json(const nlohmann::json& j, Money& m);

}  // namespace cv::money

template <>
struct fmt::formatter<cv::money::Money> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const cv::money::Money& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.Format(), ctx);
  }
};
