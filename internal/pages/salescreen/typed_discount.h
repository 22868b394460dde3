#pragma once
// The basket's two discount boxes, a line's and the sale's beside the
// totals: the cashier types the amount in the shop's money ("0.30"), and a
// text that is no amount is refused in the basket, in the cashier's words,
// changing nothing. One reader and one refusal, so both boxes read and say
// the same.

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::salescreen {

// The form field of either box: the discount as the cashier typed it. The
// screen's own controls (the quantity steps, the manager's prompt) send the
// discount back in minor units as "discount".
inline constexpr std::string_view kTypedDiscountField = "discount_major";

// A discount typed in a box that is no amount of the shop's money.
extern const Error errDiscountUnreadable;  // "invalid discount: not an amount"

// The discount typed in the box, in minor units: none when the form has no
// such field, 0 for an emptied box, errDiscountUnreadable for a text that is
// no amount (a sign, a unit, a thousands group, more places than the money
// has, beyond the bound on amounts).
Result<std::optional<int64_t>> readTypedDiscount(http::Request& r);

// The refusal of a discount a box could not read (400): the whole basket
// again, so the boxes show what the sale still has, with the message naming
// what was typed and how an amount is written.
void refuseTypedDiscount(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view locale);

}  // namespace cv::pages::salescreen
