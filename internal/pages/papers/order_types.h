#pragma once
// The shop's switch for order types (eat-in and takeaway) where the sale
// screen is not the only place that follows it: the first-run default for
// shops that serve no meals, and the end-of-day report's order-type rows.

#include <string_view>
#include <vector>

#include "internal/reports/eod_report.h"

namespace cv {
class Context;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::papers {


// A retail or service shop gets the order-type prompt "off" unless a mode
// was chosen before; failures are logged and the setup goes on.
void applyShopTypeOrderTypeDefault(const Context& ctx, const Deps& deps, std::string_view shop_type);

// The rows to show: none while order types are off and nothing was sold as
// takeaway, else all of them.
std::vector<reports::OrderTypeSales> eodOrderTypesForDisplay(std::vector<reports::OrderTypeSales> rows);

}  // namespace cv::pages::papers
