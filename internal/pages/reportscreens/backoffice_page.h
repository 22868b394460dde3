#pragma once
// "/backoffice": a manager's overview at a glance — today's, yesterday's and
// the last seven days' sales, the items below their reorder level and the
// till's open warnings and errors. Reads only; keeps no state.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::reportscreens {


// "/backoffice" for any method (permission "reports").
void registerBackofficePage(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::reportscreens
