#pragma once
// "No sale": the cash drawer opened without a sale, for change and the like.
// The drawer is kicked first and the opening recorded after, so an opening on
// record always happened and a failed kick leaves nothing behind. JSON only.

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/reports/reports_repo.h"

namespace cv::auth {
class Router;
}
namespace cv::db {
class DB;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::shifts {


// The event and its audit row in one transaction, stamped with one time (now
// when the event has none); a manager who approved is the audit row's actor.
// Fills the event's id and answers it.
Result<std::string> recordNoSale(const Context& ctx, const Deps& deps, db::DB& db, reports::NoSaleEvent& event,
                                 bool approved);

// POST "/api/pos/no-sale"; the plug-ins hear of the opening on sale's bus.
void registerNoSaleAPI(auth::Router& router, const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages::shifts
