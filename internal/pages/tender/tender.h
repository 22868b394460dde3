#pragma once
// The sale screen's "Pay": "/api/pos/tender" turns the register basket and
// the legs the cashier chose into one stored sale. Every check that can
// refuse a sale before money moves runs first and leaves the basket as it
// was; the checkout's completeTender then takes the legs to a stored sale.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::tender {

// "POST /api/pos/tender" and "POST /api/pos/sale/status".
void registerTender(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::tender
