#pragma once
// Counter orders: a self-order basket parked for the counter instead of paid
// on the device. The order gets a short display number ("C-" and digits),
// is recorded as a counter order and parked as the held sale of the same id,
// where staff resume it and take the payment.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/counterorders/kiosk_counter_orders_repo.h"
#include "internal/pos/hold.h"

namespace cv {
class Context;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::selforder {

struct counterOrderRequest {
  pos::BasketSnapshot Snapshot;  // its CustomerLocale set by the caller
  std::string OrderType;         // the basket's
  bool Offline = false;          // the device reports itself offline
  std::string GuestOrderID;      // the cloud's guest order; empty for the kiosk
  // A table order's kitchen ticket prints after parking, in the background.
  bool PrintTicketAfterPark = false;
};

struct counterOrderResult {
  counterorders::KioskCounterOrder Order;  // as recorded, with its display number
  pos::BasketSnapshot Snapshot;            // as parked: display number and tracking token
  bool TicketPrinted = false;              // printed before parking
};

// The held sale's label: the display number, " · " and the order type in the
// shop's default locale ("Takeaway", "Eat in", ...).
std::string counterOrderHeldLabel(std::string_view display_no, std::string_view order_type);

// Records the counter order (id "hold-" and a new UUID) and parks its held
// sale, both or neither: a failed park removes the counter order again. This
// till's own store holds the held sale: the orders placed here are the main
// till's. No kitchen ticket is printed here: the lines stay unsent, so the
// sale prints them when staff take the payment. Errors: "basket is empty", the counter order store's, "park
// counter order <id>: ...".
Result<counterOrderResult> placeCounterOrder(const Context& ctx, const Deps& deps, counterOrderRequest req);

}  // namespace cv::pages::selforder
