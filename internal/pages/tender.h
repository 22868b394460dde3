#pragma once
// The sale screen's "Pay": "/api/pos/tender" turns the register basket and
// the legs the cashier chose into one stored sale. Every check that can
// refuse a sale before money moves runs first and leaves the basket as it
// was; completeTender then takes the legs through the fiscal gate, the
// readers and the payment plug-ins to CompleteSale, and gives back every
// card payment it took when the sale cannot be stored.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::auth {
class Router;
}
namespace cv::pos {
struct PaymentInput;
struct SaleInput;
struct SaleLineInput;
class Service;
}  // namespace cv::pos

namespace cv::pages {

struct Deps;

// "POST /api/pos/tender" and "POST /api/pos/sale/status".
void registerTender(auth::Router& router, const Deps& deps);

// The register this till sells on, empty when it cannot be told.
std::string tillRegisterIDBestEffort(const Context& ctx, const Deps& deps);

// Which kitchen quantities a sale's ticket prints; absent prints every line.
using KitchenFilter = std::function<double(const pos::SaleLineInput&)>;

// What the tender hands completeTender beside the legs.
struct tenderSale {
  pos::SaleInput* In = nullptr;
  std::string Actor;  // the signed-in user, "system", or "kiosk" for self-order
  std::optional<KitchenFilter> Kitchen;
};

// The sale id once the sale is stored, else the error whose kind tells the
// answer (tender_errors.h, cardReaderError, tapStartFailedError). legs are
// amended in place (tips, references, terminal ids, tip recipients). Until
// the sale is committed every leg this call captured is reversed on the way
// out, unless a leg's outcome is unknown: the basket is then locked on the
// tender instead.
Result<std::string> completeTender(const Context& ctx, const Deps& deps, pos::Service& basket,
                                   std::vector<pos::PaymentInput>& legs, const tenderSale& sale);

}  // namespace cv::pages
