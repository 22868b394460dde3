#pragma once
// The kitchen stations screen, where a manager sets up the stations and
// routes categories and single items to them (shop-wide: on a till that
// follows a main till only a station's printer address changes here), and
// the reprint of a stored sale's kitchen tickets.

#include <functional>
#include <vector>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::discovery {
struct PrinterCandidate;
}

namespace cv::pages {
struct Deps;
}

namespace cv::pages::kitchen {

// The printers on the shop's network, within the budget; replaceable for tests.
using printerFinder = std::function<Result<std::vector<discovery::PrinterCandidate>>(const Context&)>;
printerFinder& kitchenPrinterFinder();

void registerKitchenStations(auth::Router& router, const Deps& deps);
// "POST /api/print/kitchen": receipt_no, optional station_id.
void registerKitchenPrintAPI(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::kitchen
