#pragma once
// The registers screen: a manager lists, creates, renames and switches off
// the shop's registers and gives each one a stock location. Registers are
// never deleted, so their history stays readable, and the last active one
// cannot be switched off. On a till that follows a main till the registers
// are the main till's and are managed there.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// "GET /registers", "POST /api/registers", "POST /api/registers/{id}", "POST /api/registers/{id}/active".
void registerRegisters(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
