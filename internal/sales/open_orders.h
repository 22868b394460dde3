#pragma once
// Which paid orders are still to be made: the one rule that the order board,
// the kitchen displays and the order numbers share, so that what a screen
// shows as open is what keeps its number from the next sale.
//
// An order is open while its sale is a completed sale (not a return, not
// voided) whose order is neither collected nor cancelled, that still has
// something to make (a line that is no gift voucher and that its completed
// returns have not taken back in full), and whose number no newer sale
// carries (when every number of a till's block was on an open order, the
// oldest gave its number to the newest and left the screens). An order that
// nobody started lapses 12 hours after it was made, as its tracking page
// does: a till that runs no order board never collects its sales, and they
// must not hold the block for ever.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace cv::sales {

inline constexpr std::chrono::hours kUnstartedOrderLapse{12};

// The SQL condition that the sale aliased `alias` is an open order. It binds
// one parameter, written as `since_param` ("?", "?3"): OpenOrderSince(now).
std::string OpenOrderCondition(std::string_view alias, std::string_view since_param);

// The instant (RFC 3339 UTC) before which an order nobody started has lapsed.
std::string OpenOrderSince(Time now);

// The SQL condition that the sale line aliased `line` of the sale aliased
// `sale` still has something to make: no gift voucher, and more of its item,
// variant, price and order type sold on the sale than its completed returns
// took back. Binds nothing.
std::string LineToMakeCondition(std::string_view sale, std::string_view line);

}  // namespace cv::sales
