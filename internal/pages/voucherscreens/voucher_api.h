#pragma once
// The voucher JSON API the sale screen's tender panel uses: "Check balance"
// (GET /api/vouchers/{id}) and the hand-over of a single-purpose voucher
// (POST /api/vouchers/{id}/redeem), which redeems it in full at once.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::voucherscreens {


void registerVoucherAPI(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::voucherscreens
