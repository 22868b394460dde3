#pragma once
// The about screen, open to every signed-in role: the installed version,
// links to the privacy notice and the terms, and the open-source licences
// inside the till's own layout.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::helpscreens {


// "GET /about" and "GET /about/licences".
void registerAbout(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::helpscreens
