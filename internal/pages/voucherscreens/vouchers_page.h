#pragma once
// The back-office voucher screens: the list with its search, status filter
// and CSV export, a voucher's page with its history, a manager's balance
// correction, a top-up sold through the sale screen and a slip reprint.

#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}
namespace cv::http {
class Values;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::voucherscreens {


void registerVouchers(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::voucherscreens
