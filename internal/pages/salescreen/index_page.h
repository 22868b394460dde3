#pragma once
// The till's home "/": the sale screen, and the catch-all of every path no
// other route claims. A back-office till sends its managers to the back
// office and a self-order kiosk everyone to the self-order page; otherwise
// the first paint holds everything the cashier needs (basket and grid
// inlined, the pay button, the payment overlay and the first-run tour).

#include <functional>
#include <string>
#include <string_view>

namespace cv {
class Context;
}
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

namespace cv::pages::salescreen {


// The sale screen's template; the button grid's fragments render inside it.
inline constexpr std::string_view kIndexPage = "ui/pages/index.html";

// "POST /api/tour/done" and the catch-all "/".
void registerIndex(auth::Router& router, const Deps& deps, const SaleServices& sale);

// Where other screens send the operator back to sell.
std::string saleScreenReturnURL(std::string_view display_mode);
// The same with "name=value" appended; the value is URL-encoded.
std::string saleScreenReturnURLWithParam(std::string_view display_mode, std::string_view name, std::string_view value);

// Whether the first-run tour starts for this request.
bool tourShouldStart(const Deps& deps, http::Request& r);

// Page hooks other packages may replace before the routes serve.
using IndexFragmentHook = std::function<std::string(const Deps&, http::ResponseWriter&, http::Request&)>;
// The product grid fragment inlined into the first paint; "" loads it afterwards.
void SetIndexProductsHTML(IndexFragmentHook hook);

// The sale screen drawn once for a manager who is no one, after the sign-in
// check of a session there is none of, and thrown away, so that its
// templates are parsed, the texts it reads loaded and its statements
// prepared before the first cashier asks for it. Writes nothing; the start
// runs it in the background before it makes the grid.
void WarmSaleScreen(const Context& ctx, const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages::salescreen
