#pragma once
// The sale screen's basket routes: the posts under "/api/pos/" that change
// the till's register basket and answer the re-rendered basket fragment,
// "/ui/basket", which renders it unchanged, and the modifier picker. Every
// basket-changing route passes the basket-edit guard, which keeps it apart
// from a running tender: an edit that lands while a tender runs is refused,
// never queued, because the sale's final reset would wipe it or the payment
// legs were already taken for the old total.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::salescreen {

// The basket routes in their fixed order (scan, identify pick, remove, age
// check, line, discount, order type, table), the new sale (whose re-park of a
// resumed order tells the sale services' signer) and the modifier picker's two.
// A dropped tender's card money goes back through the sale services' payment
// plug-ins.
void registerPOSAPI(auth::Router& router, const Deps& deps, const SaleServices& sale);
// "/ui/basket": the fragment of the current basket; "X-CV-Tender-In-Flight: 1" during a tender.
void registerBasket(auth::Router& router, const Deps& deps);

// Notes the signed-in user as the holder of the sale in progress once next
// has run (a lock parks the sale only for its holder). Every basket edit
// and abandon goes through it.
http::Handler heldBy(const Deps& deps, http::Handler next);
// The guard of every basket edit: refuses with writeTenderInFlight while a
// tender is in flight, else runs next and ends the edit on every way out.
http::Handler basketEdit(const Deps& deps, http::Handler next);
// The guard of the routes that drop the basket's sale (reset, park,
// resume): refused with writeTenderInFlight only while a tender commits its
// sale, whose commit in turn waits for the running ones.
http::Handler abandonOp(const Deps& deps, http::Handler next);

}  // namespace cv::pages::salescreen
