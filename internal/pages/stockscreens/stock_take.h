#pragma once
// The stock-take of one location, inside the stock screen: the count sheet
// ("GET /ui/inventory/stock-take") and the apply ("POST
// /api/inventory/stock-take"), which checks every line first and then writes
// all counts in one transaction, each count taken as the stock at the moment
// the sheet opened. A main-till job: a till that follows one refuses both,
// because its stock comes from the main till.

#include <string>
#include <string_view>
#include <vector>

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::stockscreens {


// The most lines one apply takes.
inline constexpr size_t kStockTakeMaxLines = 500;

// A line of an apply that cannot be applied: its place in "lines" and why.
struct stockTakeLineErr {
  size_t index = 0;
  std::string code;
};

// {"data": null, "error": {"code", "message" (the key in the request's
// language), "lines" (only when there are line errors)}}, as JSON whatever
// the request accepts.
void stockTakeError(http::ResponseWriter& w, http::Request& r, int status, std::string_view code,
                    std::string_view message_key, const std::vector<stockTakeLineErr>& lines = {});

// The right, then the main till, then the actor: true and the actor's id when
// the handler goes on; false when the answer is already written.
bool stockTakeGate(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string& actor);

// Registered by registerInventoryAPI; the counted moves are announced on
// sale's payment bus.
void registerStockTake(auth::Router& router, const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages::stockscreens
