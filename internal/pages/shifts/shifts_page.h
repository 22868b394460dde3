#pragma once
// The shifts page ("/shifts"): the current shift with its open, close and
// cash-adjustment forms, the X report section, the latest shifts, and the
// denomination count stored with a closed shift ("GET /ui/shifts/{id}/count").

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::shifts {


void registerShiftsPage(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::shifts
