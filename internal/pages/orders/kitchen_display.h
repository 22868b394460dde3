#pragma once
// The kitchen display of one station: the open orders with a line for it,
// with the order board's rows and buttons, refreshed on every order-status
// event and every 15 s. Only an enabled station that shows on a display has
// one. Its requests count as a display board's for the idle lock.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}

namespace cv::pages::orders {

void registerKitchenDisplay(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::orders
