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
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::salescreen {


// The grid view of one request: store, lazy renderer, browsing mode, rights,
// edit mode, reachability of the main till (edit mode only), cache, locale.
pages::salescreen::ButtonsHTTP saleScreenButtons(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w,
                                                 http::Request& r, bool edit_mode);

void registerButtonsAPI(auth::Router& router, const Deps& deps, const SaleServices& sale);

// The sale screen's grid stored ahead of the first screen that shows it, so
// that screen never waits for a read of the whole catalogue: the grid of the
// shop's language and browsing mode, with and without the right to arrange
// it, from one read of the items. Runs on the caller's thread; the start
// runs it in the background.
void WarmSaleScreenGrid(const Context& ctx, const Deps& deps, const SaleServices& sale);
// Whether the grid is being made ahead (WarmSaleScreenGrid, or a
// GridWarming in scope): sale screens meanwhile do not wait for it.
// Thread-safe.
bool SaleScreenGridWarming();
// Waits until no grid is being made ahead; false when ctx ended first.
// Thread-safe.
bool AwaitSaleScreenGrid(const Context& ctx);
// Callers in AwaitSaleScreenGrid now.
size_t SaleScreenGridAwaitersForTest();
class GridWarming {
 public:
  GridWarming();
  ~GridWarming();
  GridWarming(const GridWarming&) = delete;
  GridWarming& operator=(const GridWarming&) = delete;
};

}  // namespace cv::pages::salescreen
