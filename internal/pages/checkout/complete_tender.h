#pragma once
// A checked tender's way to a stored sale: the legs go through the fiscal
// gate, the readers and the payment plug-ins to CompleteSale, and every card
// payment taken is given back when the sale cannot be stored.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::pos {
struct PaymentInput;
struct SaleInput;
struct SaleLineInput;
class Service;
}  // namespace cv::pos

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::checkout {

// Which kitchen quantities a sale's ticket prints; absent prints every line.
using KitchenFilter = std::function<double(const pos::SaleLineInput&)>;

// What the tender hands completeTender beside the legs.
struct tenderSale {
  pos::SaleInput* In = nullptr;
  std::string Actor;  // the signed-in user, "system", or "kiosk" for self-order
  std::optional<KitchenFilter> Kitchen;
  // The cashier confirmed the card legs that nothing answers for
  // (cardUnconfirmedError); without it such a leg refuses the tender.
  bool CardConfirmed = false;
};

// The sale id once the sale is stored, else the error whose kind tells the
// answer (tender_errors.h, cardReaderError, tapStartFailedError). legs are
// amended in place (tips, references, terminal ids, tip recipients). Until
// the sale is committed every leg this call captured is reversed on the way
// out, unless a leg's outcome is unknown: the basket is then locked on the
// tender instead.
Result<std::string> completeTender(const Context& ctx, const Deps& deps, pos::Service& basket,
                                   std::vector<pos::PaymentInput>& legs, const tenderSale& sale);

}  // namespace cv::pages::checkout
