#pragma once
// The promotions screen ("/promotions", permission "settings"): the shop's
// promotion codes in a list with one record dialog to create and edit them,
// switch them off and on again, and bind one to a customer picked by a
// search. Codes are never deleted here. Promotions are written on the main
// or single till only: the next pull of the main till's state would
// overwrite a write made on a till that follows it.

#include <string>
#include <string_view>
#include <utility>

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// A dialog date: empty is valid and means none; otherwise the first ten
// characters must be a calendar date YYYY-MM-DD. Answers the date and
// whether the text was valid.
std::pair<std::string, bool> parsePromoDate(std::string_view text);

void registerPromotions(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::catalogscreens
