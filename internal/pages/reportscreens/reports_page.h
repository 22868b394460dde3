#pragma once
// The reports page ("/reports"): the period chips and the custom period form,
// the headline figures of the selected window with the year-ago comparison,
// the running-out chip and the strip of report tabs, each fetched on its own
// from "/ui/reports/tab/{name}" with the page's window query. The handlers
// keep no state and take no lock.

#include <string_view>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages {
struct reportWindow;
}  // namespace cv::pages

namespace cv::pages::reportscreens {


// "/reports" and "/ui/reports/tab/{name}" (permission "reports"), then the
// worker allocations API.
void registerReportsPage(auth::Router& router, const Deps& deps);

// The tabs the tab route hands on once it has checked "reports" and built
// the request's window; each answers the request itself.
void renderTipsTab(const Deps& deps, http::ResponseWriter& w, http::Request& r, const reportWindow& win);
void renderYuzdeUsuluTab(const Deps& deps, http::ResponseWriter& w, http::Request& r, const reportWindow& win);

// The worker allocation routes under "/api/reports/worker-allocations".
void registerWorkerAllocationAPI(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::reportscreens
