#pragma once
// The "Customers also buy" strip under the register basket: up to four items
// the shop's own sales show are bought with what is in the basket now, each a
// chip that adds it with one tap.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::salescreen {


inline constexpr int kMaxSuggestions = 4;

// "GET /ui/suggestions" (any signed-in operator).
void registerSuggestions(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::salescreen
