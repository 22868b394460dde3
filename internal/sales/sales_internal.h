#pragma once
// The sales store's own pieces, shared by its files and its tests only: which
// takings are drawer cash (only payment methods of type "cash" count, whatever
// a method is called), the masking of a failed payment's card number, and the
// statements whose query plans the tests check.

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/sales/cash_reconciliation.h"

namespace cv::sales {

// The ids of the payment methods of type "cash".
Result<std::set<std::string>> cashMethodIDs(const Context& ctx, db::Querier& q);

// Digits of a card number beyond the last four become "*"; other characters
// stay, so an already masked number comes back unchanged.
std::string maskPAN(std::string_view pan);

// The newest creation time (as datetime() gives it) of an open order holding
// the display number at `now`: the newest sale carrying it while it is an
// open order (open_orders.h; whatever close came since), a parked basket
// carrying the number, or a kiosk counter order held as "C-<number>". ""
// when none; a failed look-up counts as none.
std::string displayNoHeldSince(const Context& ctx, db::Querier& q, std::string_view display_no, Time now);

// OpenOrderCondition (open_orders.h), without the test for a newer carrier
// of the number when newer_carrier is false: for a sale already known to be
// the newest that carries it.
std::string openOrderCondition(std::string_view alias, std::string_view since_param, bool newer_carrier);

// The next display number of a till whose prefix is no known lane: the
// prefix and one above the highest number after it since the period start.
Result<std::string> legacyPrefixedDisplayNo(const Context& ctx, db::Querier& q, std::string_view prefix,
                                            std::string_view period_start);

// The held order carrying a tracking token (parameters: the token, the
// cut-off as RFC 3339). held_sales.tracking_token is derived from the payload
// by the table's triggers (NULL for a payload that is not JSON), so an
// unknown token costs one probe of idx_held_sales_tracking_token. held_sales
// keeps the database's "YYYY-MM-DD HH:MM:SS", so the times are compared as
// julian days.
inline constexpr std::string_view kHeldOrderByTrackingTokenSQL =
    "SELECT COALESCE(json_extract(payload, '$.display_no'), '') FROM held_sales "
    "WHERE tracking_token = ? "
    "AND julianday(COALESCE(NULLIF(updated_at, ''), created_at)) >= julianday(?) "
    "ORDER BY julianday(created_at), id LIMIT 1";

}  // namespace cv::sales
