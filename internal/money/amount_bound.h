#pragma once
// The one bound on an amount of money the till takes from outside or keeps
// in its books: a price, a payment leg with its change and tip, a discount, a
// float, a cash count or adjustment, a voucher's value, a sale's total. Every
// route reads its amounts through these readers, which refuse with the field
// named; a domain that allows less (a voucher's value, a catalogue price)
// keeps its own, lower limit beside this one.
//
// The bound keeps every amount well inside 64 bits, so that sums over the
// books stay exact: the sum of a shift, a day or a report reaches the 64-bit
// limit only past 92,233,720 sales of the largest total each, and the sums
// are checked besides (SQLite's integer SUM refuses rather than wraps; the
// till's own additions of sums are checked, AddChecked).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace cv::money {

// 1,000,000,000.00 in a currency of two decimals.
inline constexpr int64_t kMaxAmountMinor = 100'000'000'000;

// Wrapped by every refusal of an amount below, which also carries an
// AmountOutOfRange detail.
extern const Error ErrAmountOutOfRange;  // "amount out of range"

struct AmountOutOfRange {
  std::string Field;
  int64_t Min = 0;
  int64_t Max = kMaxAmountMinor;
};

// The refusal of field: "<field> must be a whole number of minor units from
// <min> to <max>".
Error AmountRefusal(std::string_view field, int64_t min = 0, int64_t max = kMaxAmountMinor);
// minor when it lies from min to max, else AmountRefusal.
Result<int64_t> BoundedAmount(std::string_view field, int64_t minor, int64_t min = 0,
                              int64_t max = kMaxAmountMinor);
// A JSON value holding an amount: an integer within range. A fraction, an
// exponent, a number beyond 64 bits, a text or anything else is refused the
// same way, with the field named.
Result<int64_t> AmountFromJSON(std::string_view field, const nlohmann::json& v, int64_t min = 0,
                               int64_t max = kMaxAmountMinor);
// A form's text of a decimal integer of minor units (blanks around it
// ignored) within range; anything else is refused with the field named.
Result<int64_t> ParseAmountMinor(std::string_view field, std::string_view text, int64_t min = 0,
                                 int64_t max = kMaxAmountMinor);

// A typed amount in major units, as minor units of a currency with this many
// decimals: ASCII digits with at most one "." or "," as the mark and at most
// `decimals` digits after it, no sign, no grouping, blanks around it ignored.
// "12,5" gives 1250 with two decimals. Any other text, and an amount outside
// min to max, is refused with MajorAmountRefusal: the one reading of an
// amount typed by people (l10n::ParseMoneyMajor reads their digits into
// ASCII first).
Result<int64_t> ParseAmountMajor(std::string_view field, std::string_view text, int decimals, int64_t min = 0,
                                 int64_t max = kMaxAmountMinor);
// The refusal of a typed amount: "<field> must be an amount from <min> to
// <max> with at most <decimals> decimals", the ends in major units; it wraps
// ErrAmountOutOfRange and carries the AmountOutOfRange detail in minor units.
Error MajorAmountRefusal(std::string_view field, int decimals, int64_t min = 0, int64_t max = kMaxAmountMinor);

// a + b when the sum fits in 64 bits; none otherwise. For sums of sums,
// which must be right or refused, never clamped.
std::optional<int64_t> AddChecked(int64_t a, int64_t b);

}  // namespace cv::money
