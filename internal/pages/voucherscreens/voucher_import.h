#pragma once
// The voucher balance import (POST /api/vouchers/import): a CSV of the
// vouchers customers hold from another system, previewed with every row that
// cannot be imported and why, then confirmed with the same file bytes, which
// are read again and written as opening balances in one transaction. A code
// already on the till is never overwritten, so a second import of a file
// creates nothing. The vouchers are shop-wide money: a till that follows a
// main till refuses the import. Codes never reach the log whole.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::voucherscreens {

void registerVoucherImport(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::voucherscreens
