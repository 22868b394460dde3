#pragma once
// The data management card's API under "/api/data/": archiving the whole
// transaction history and restoring or purging those archives, finding and
// erasing a customer, listing and removing catalogue items never used, and
// handing a date range to an export plug-in. Every route needs
// "data_management"; the destructive ones also a manager's PIN typed for the
// act. Answers are the envelope {"data": {...}, "error": null} or
// {"data": null, "error": "text"}.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct PluginServices;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::dataapi {


// "cashier" or "kiosk" when that basket holds an item the clean-up would
// delete, else "". A scan of the baskets as they are now; the clean-up
// itself repeats it with the baskets held (see registerDataAPI).
Result<std::string> cleanupInLiveBasket(const Context& ctx, const Deps& deps, bool include_active);

// A customer's erasure is announced on sale's payment bus.
void registerDataAPI(auth::Router& router, const Deps& deps, const PluginServices& plugins, const SaleServices& sale);

}  // namespace cv::pages::dataapi
