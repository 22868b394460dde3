#pragma once
// The rows of the core views whose rows these stores make:
// "sales.by_day.v1", "items.top.v1", "payments.breakdown.v1",
// "stock.levels.v1", "sales.receipts.v1" and the catalogue's
// "catalog.items.v1", "catalog.photos.v1" and "catalog.gaps.v1" (whose
// pictures are read under data_dir). The start hands it to the plug-in
// runtime; safe from any thread.

#include <memory>
#include <string>

#include "internal/coreviews/core_views.h"

namespace cv::analytics {

std::shared_ptr<const coreviews::ViewRowSource> NewCoreViewRowSource(std::string data_dir = "");

}  // namespace cv::analytics
