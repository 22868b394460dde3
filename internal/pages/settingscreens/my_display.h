#pragma once
// "My display": each signed-in operator picks their own theme and sale-screen
// browsing mode over the till's choice, for themselves only. The choices are
// shop-wide data that follow the operator to every till, so they are written
// on the main (or a single) till only. Needs "personal_display".

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// "GET /my-display", "POST /api/my-display/theme", "POST /api/my-display/browsing-mode".
void registerMyDisplayPage(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
