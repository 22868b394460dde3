#pragma once
// The order status board "/orders" with its list fragment and event stream,
// the page of one order and the status change itself. What a change does
// and the board's rows are the order status engine's
// (internal/pages/orderstatus), which the kitchen display and the sale
// screen share.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}

namespace cv::pages::orders {

// The board, its fragment and stream, the order page and the status change.
void registerOrderStatus(auth::Router& router, const Deps& deps, const SaleServices& services);

}  // namespace cv::pages::orders
