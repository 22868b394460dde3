// Stand-ins for the tips and pool tabs and the worker allocation routes until
// they are built: the tabs answer an empty fragment and no route is added.
#include "internal/pages/reports_page.h"
#include "platform/http/http.h"

namespace cv::pages {

void renderTipsTab(const Deps&, http::ResponseWriter& w, http::Request&, const reportWindow&) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
}

void renderYuzdeUsuluTab(const Deps&, http::ResponseWriter& w, http::Request&, const reportWindow&) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
}

void registerWorkerAllocationAPI(auth::Router&, const Deps&) {}

}  // namespace cv::pages
