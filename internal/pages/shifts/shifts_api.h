#pragma once
// The shift API: opening and closing shifts, cash adjustments and deposit
// returns, each answered as JSON (Accept names application/json) or as an
// HTML fragment for htmx. The sale engine writes the rows; these routes read
// the request, apply the manager step-up for cash leaving the drawer and the
// fiscal gate, and raise the plug-in events after the answer.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::shifts {


// The cash leaving the drawer asks the sale services' fiscal gate; the
// plug-ins hear of opened and closed shifts on their bus.
void registerShiftsAPI(auth::Router& router, const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages::shifts
