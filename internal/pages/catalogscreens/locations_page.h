#pragma once
// The stock locations screen ("/locations"): the shop's locations in one
// list, created, renamed, retired and brought back through one record dialog.
// Locations belong to the main till: a till that follows one refuses writes.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// "GET /locations", "POST /api/locations", "/api/locations/{id}" and
// "/api/locations/{id}/active", all for "stock_location_management".
void registerLocations(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::catalogscreens
