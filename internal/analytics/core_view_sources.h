#pragma once
// The row sources of the core views whose rows these stores make:
// "sales.by_day.v1", "items.top.v1", "payments.breakdown.v1",
// "stock.levels.v1", "sales.receipts.v1" and the catalogue's
// "catalog.items.v1", "catalog.photos.v1" and "catalog.gaps.v1" (whose
// pictures are read under data_dir). Installed once at start; safe to call
// again.

#include <string>

#include "internal/base/error.h"

namespace cv::analytics {

Status InstallCoreViewRowSources(std::string data_dir = "");

}  // namespace cv::analytics
