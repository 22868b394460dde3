#pragma once
// Which takings are drawer cash: only payment methods of type "cash" count,
// whatever a method is called. For the sales store's own reports.

#include <set>
#include <span>
#include <string>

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

}  // namespace cv::sales
