#pragma once
// The sales store's own pieces, shared by its files and its tests only: which
// takings are drawer cash (only payment methods of type "cash" count, whatever
// a method is called) and the masking of a failed payment's card number.

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/sales/cash_reconciliation.h"

namespace cv::sales {

// The ids of the payment methods of type "cash".
Result<std::set<std::string>> cashMethodIDs(const Context& ctx, db::Querier& q);
// Sets CashSales (cash takings less pay-outs, less cash tips) and
// TipsHeldOut (cash tips) of rec; on a failure rec is left as it was.
Status applyCashSales(const Context& ctx, db::Querier& q, CashReconciliation& rec, std::span<const EODMethod> methods,
                      std::span<const EODTip> tips);

// Digits of a card number beyond the last four become "*"; other characters
// stay, so an already masked number comes back unchanged.
std::string maskPAN(std::string_view pan);

}  // namespace cv::sales
