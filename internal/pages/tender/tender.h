#pragma once
// The sale screen's "Pay": "/api/pos/tender" turns the register basket and
// the legs the cashier chose into one stored sale: the handler reads the
// request, asks the sale engine (pos::TenderBasket, whose checks refuse a
// sale before money moves and leave the basket as it was) and answers.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::tender {

// "POST /api/pos/tender" and "POST /api/pos/sale/status"; the tender asks
// the sale services' fiscal gate and signer, and its card legs go through
// their payment plug-ins and readers.
void registerTender(auth::Router& router, const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages::tender
