#pragma once
// The row sources of the core views whose rows these stores make:
// "sales.by_day.v1", "items.top.v1", "payments.breakdown.v1",
// "stock.levels.v1" and "sales.receipts.v1". Installed once at start; safe
// to call again.

#include "internal/base/error.h"

namespace cv::analytics {

Status InstallCoreViewRowSources();

}  // namespace cv::analytics
