#pragma once
// Parking the register basket as a held sale: the sale screen's hold, the
// park of a sale in progress before a resume, and the park of a cashier's
// unfinished sale when the till is locked, so the next person starts with an
// empty basket and the sale waits, under its cashier, in the parked orders;
// and at the start the same park of the sale the till stopped with.
// Safe from any request thread; the basket's own lock and guards order it
// with edits and tenders.

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/heldsales/kept_basket_repo.h"

namespace cv {
class Context;
}
namespace cv::pages {
struct Deps;
struct SaleServices;
}

namespace cv::pages::checkout {

// Tells the open sale screens and the linked tills that held sales changed
// here: the open-orders badge's version moves on.
void heldSalesChanged(const Deps& deps);

// A park of the register basket made ready: the held row it writes, and
// whether the row must stay this till's own copy (a resumed order the claim
// took, parked again while the main till is away).
struct basketPark {
  heldsales::HeldSale row;
  bool local_only = false;
  bool is_new = false;  // not a resumed order
};
// The row as parkCurrentBasket writes it; nothing is written or cleared.
basketPark prepareBasketPark(const Deps& deps, std::string_view label, std::string_view locale, bool automatic);
// What a park does once its row is stored: the change announced, the basket
// cleared, a new order announced to sale's signer.
void finishBasketPark(const Context& ctx, const Deps& deps, const SaleServices& sale, const basketPark& park,
                      bool offline);

// The register basket is held on a card payment of open outcome
// (pos::Service::HeldOnOpenPayment): parked, it would come back without that
// payment and take another while the card may stand, so it is not parked,
// nor put aside for a resumed order. It goes on through "ask the card again",
// or a clear (which leaves its payment under Payments needing attention).
extern const Error ErrParkPaymentHeld;  // "the sale waits for a card payment's answer"

// Parks the register basket and clears it (the clear hands pending payment
// legs off with "the basket was parked"); ErrParkPaymentHeld, and nothing
// written, for a basket held on a card payment of open outcome. A resumed order keeps its id,
// first-parked time and, without a typed label, its label; a new one is
// "hold-<Unix nanoseconds>", labelled as typed, else by the customer's name,
// else by the local time ("Auto-held HH:MM:SS" for an automatic park,
// "HH:MM" otherwise). The basket stays as it was when the write fails. A new
// order is announced to sale's signer.
Status parkCurrentBasket(const Context& ctx, const Deps& deps, const SaleServices& sale,
                         const heldsales::HeldSalesRepo& held, std::string_view label, std::string_view locale,
                         bool automatic, bool offline);

// A held sale's label as locale says it: one the till made itself for an
// automatic park ("Auto-held 14:05:09") or for the park of a cashier's sale
// when they locked the till ("Sam, locked at 00:25"), in whichever of the
// till's languages it was stored, is said again in locale with its name and
// time; any other label is a person's and stays as it was typed.
std::string heldLabelIn(std::string_view label, std::string_view locale);

// At the start, before any request: the sale the last run left open (its
// kept basket, heldsales::KeptBasket) is put back in the register basket and
// parked as a lock parks it, under its cashier ("Sam, open at 14:05 when the
// till stopped", the time of its last change; without one "Open at 14:05
// when the till stopped"; a resumed order keeps its own name and id), so the
// cashier finds it among the parked orders. A park that fails (logged) leaves
// it in the register basket, kept as before. A sale with a card payment under
// way or of unknown outcome is not parked (a lock does not park it either):
// it stays in the register basket locked on that payment, with its attempt
// and leg keys (pos::Service::RestoreKeptTender). Nothing for a kept basket
// with no sale open, or none.
void parkKeptBasket(const Context& ctx, const Deps& deps, const SaleServices& sale,
                    const std::optional<heldsales::KeptBasket>& kept);

enum class lockPark {
  kNothing,      // no sale in progress
  kParked,       // parked under its cashier
  kOthers,       // the sale in progress is another person's: left alone
  kTenderBusy,   // a payment is under way or open on it: left for the tender
  kFailed,       // the park failed (logged); the basket stays as it was
};
// The till is locked by user_id (the lock button, the idle lock): the sale in
// progress, when it is theirs (or nobody's in particular), is parked
// labelled with their name and the time ("Anna, locked at 14:05"; a resumed
// order keeps its own label). A basket with a payment in flight or open is
// never parked here: money first, the tender's own screens settle it.
lockPark parkForLock(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view user_id);

}  // namespace cv::pages::checkout
