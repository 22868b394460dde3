#pragma once
// The sale screen's tile grid and the designer's live copy of it as routes:
// the grid fragments, the version probe open sale screens poll, the item
// searches, and the writes that change quick buttons and the sell-screen
// visibility of items (each needing "catalog_management" or a manager's PIN;
// on a till that follows a main till, applied there through the catalogue
// write-through and never here).

#include <string>
#include <utility>

#include "internal/pages/salescreen/buttons_http.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::salescreen {


// The grid view of one request: store, lazy renderer, browsing mode, rights,
// edit mode, reachability of the main till (edit mode only), cache, locale.
pages::salescreen::ButtonsHTTP saleScreenButtons(const Deps& deps, http::ResponseWriter& w, http::Request& r, bool edit_mode);

void registerButtonsAPI(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::salescreen
