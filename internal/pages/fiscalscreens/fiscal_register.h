#pragma once
// The German fiscal register screen "/fiscal-register": the entries a shop
// keeps for its notifications to the tax office, one per till and signing
// device, grouped by the till's location with that location's address; new
// entries, decommissioning and the address edits. Every route needs
// "settings"; a till that follows a main till shows the page but refuses
// every write.

#include <string_view>

#include "internal/base/time.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}

namespace cv::pages::fiscalscreens {

// The date (YYYY-MM-DD, as midnight UTC) lies at most 31 × 24 hours before
// now and not after it; false when it is no date.
bool withinLastMonth(std::string_view date, Time now);

void registerFiscalRegisterDE(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::fiscalscreens
