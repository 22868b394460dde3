#pragma once
// Counter orders: a guest's basket that is paid at the counter instead of on
// the device. It is recorded as a kiosk counter order with a short "C-"
// number and parked at once as a held sale under the same id, so staff find
// it among the open orders and resume it at a till. A table order's kitchen
// tickets go out when it is placed, by station like a sale's (the kitchen
// starts while the guest waits); a walk-up order reaches the kitchen only
// once it is paid.
//
// placeCounterOrder is the one way a counter order is made: the self-order
// checkout and the cloud's guest orders call it. Nothing here keeps state;
// every call is safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/counterorders/kiosk_counter_orders_repo.h"
#include "internal/pages/papers/kitchen_print.h"
#include "internal/pos/hold.h"

namespace cv {
class Context;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}

namespace cv::pages::selforder {

// The order's label: its number, " · " and the order type's name in the
// locale ("takeaway", "mixed", anything else eating in).
std::string counterOrderLabelIn(std::string_view locale, std::string_view display_no, std::string_view order_type);
// The same in the shop's language: the label its held sale carries.
std::string counterOrderHeldLabel(std::string_view display_no, std::string_view order_type);
// A held sale's label that is a counter order's, in whichever of the till's
// languages it was made ("C-2 · Eat in"), said again in locale; any other
// label as it is.
std::string counterOrderLabelAgainIn(std::string_view label, std::string_view locale);

struct counterOrderRequest {
  pos::BasketSnapshot Snapshot;  // its CustomerLocale set by the caller
  std::string OrderType;
  bool Offline = false;  // for the fiscal order start
  std::string GuestOrderID;  // the cloud's guest order; "" for the kiosk
  // A table order's ticket prints in the background after parking, not before.
  bool PrintTicketAfterPark = false;
};

struct counterOrderResult {
  counterorders::KioskCounterOrder Order;  // as recorded, with its number
  pos::BasketSnapshot Snapshot;            // as parked: number, tracking token, sent marks
  bool TicketPrinted = false;              // the kitchen ticket printed before parking
};

// Records the order, announces it to sale's fiscal signer, gives it a tracking
// token, prints a table order's ticket and parks it as a held sale. A
// failure after the order was recorded removes it again, so no counter
// order is left without its held sale. Errors: "basket is empty", the
// store's.
Result<counterOrderResult> placeCounterOrder(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                             counterOrderRequest req);

// What reached the kitchen of an order placed at the counter: per line of
// its basket, whether every ticket that carries it printed; and the tickets
// that did not.
struct counterTicketPrint {
  std::vector<bool> sent;
  std::vector<papers::kitchenSendFailure> failures;
};
// Prints the order's kitchen tickets within 5 s, whatever becomes of ctx,
// routed by station as its sale's will be (papers::kitchenTargetsFor): each
// printing station its lines, the shop's kitchen printer the rest. Nothing
// sent, and no error, when the shop prints nothing for its kitchen. order
// carries its table's label; snap is the basket it was made of.
Result<counterTicketPrint> printCounterOrderTicket(const Context& ctx, const Deps& deps,
                                                   const counterorders::KioskCounterOrder& order,
                                                   const pos::BasketSnapshot& snap);

// Prints the ticket in the background (within the deps' asynchronous work)
// and, once printed, records the sent marks on the held sale only if its
// payload is still parked_payload: a till that resumed or changed the order
// meanwhile keeps what it has, and its lines print again at payment.
void printCounterOrderTicketAfterPark(const Deps& deps, std::string parked_payload,
                                      counterorders::KioskCounterOrder order, pos::BasketSnapshot snap);

}  // namespace cv::pages::selforder
