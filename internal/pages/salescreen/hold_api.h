#pragma once
// The sale screen's held sales: parking the sale in progress ("hold"),
// resuming a parked one, the self-refreshing strip of held sales at
// "/ui/held", and dismissing the add-by-hand notice of a resumed order. A
// held sale is a row of the held sales store whose payload is the basket's
// snapshot. Park and resume pass the abandon guard: they wait for no tender
// but are refused while one commits its sale.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/pages/checkout/basket_park.h"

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
namespace cv::heldsales {
class HeldSalesRepo;
}
namespace cv::pos {
struct BasketSnapshot;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
struct elevationCheck;
}  // namespace cv::pages

namespace cv::pages::salescreen {


// Labels typed for a held sale keep at most this many characters.
inline constexpr size_t kHeldLabelMaxChars = 64;

// The park, the resume and the held orders' cancel tell the sale services'
// signer; a park or resume that drops a tender gives its card money back
// through their payment plug-ins.
void registerHoldAPI(auth::Router& router, const Deps& deps, const SaleServices& sale);

// The held sales' park and its change notice live with the held sales' write-through.
using checkout::heldSalesChanged;
using checkout::parkCurrentBasket;

// A held sale's label as the strip and the open orders show it in locale: a
// label the till made (an automatic park, a cashier's sale parked at a lock,
// a guest's counter order) said again in locale; a person's label as typed.
std::string heldLabelShown(std::string_view label, std::string_view locale);

enum class resumeOutcome { kResumed = 0, kParkedAndResumed = 1, kNotFound = 2, kFailed = 3 };
// Claims the held sale and restores it on the register basket, parking a
// sale in progress first; a failure after the claim gives the held sale back.
// The error is the store's when it could not take the held sale, or
// checkout::ErrParkPaymentHeld for a basket held on a card payment of open
// outcome: it stays held, and the basket stays as it was.
Result<resumeOutcome> resumeHeldSale(const Context& ctx, const Deps& deps, const SaleServices& sale,
                             const heldsales::HeldSalesRepo& held, std::string_view id, std::string_view locale);

// Whether a held sale may sit at a table: an eat-in line (a line's own order
// type, else the basket's), or no lines and no takeaway basket. readable is
// false for a payload that does not decode.
struct heldTableEligibility {
  bool may_have_table = false;
  bool readable = false;
};
heldTableEligibility heldSaleTableEligibility(std::string_view payload);

// The first max_chars characters of a UTF-8 text, never splitting one.
std::string cutToChars(std::string_view text, size_t max_chars);

// The outcomes of cancelling a held order.
inline constexpr int kHeldCancelDone = 0;
inline constexpr int kHeldCancelNotFound = 1;  // no such order, or no id
inline constexpr int kHeldCancelLive = 2;      // it is the basket in progress here
inline constexpr int kHeldCancelMainTillUnreachable = 3;

// Cancels the held order for good: claims and drops it, gives its table back
// (unless the basket sits at it) and audits the cancel ("held_sale"/"cancel"),
// naming the approving manager when check was approved by one. The error is
// the store's when it could not take the order (on a main or single till,
// or its audit row): the order stays held.
Result<int> cancelHeldSale(const Context& ctx, const Deps& deps, const SaleServices& sale,
                   const heldsales::HeldSalesRepo& held, std::string_view id, bool offline,
                   const elevationCheck& check);

// The audit data of a cancelled held order; first_parked_at is the created
// time as RFC 3339 when it is in the store's form, else as given.
nlohmann::json heldOrderAuditPayload(std::string_view label, std::string_view created_at, int64_t total_minor,
                                     int64_t line_count, std::string_view table_id, const pos::BasketSnapshot& snap);

// "POST /api/pos/held/table" (move a held order to a free table, or take its
// table away) and "POST /api/pos/held/cancel" (needs "void_comp_waste" or a
// manager's PIN); registered by registerHoldAPI.
void registerHeldOrderActions(auth::Router& router, const Deps& deps, const SaleServices& sale);

// Writes the held-sales strip, with a notice when text is not empty.
void renderHeldStrip(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view notice,
                     std::string_view level);

}  // namespace cv::pages::salescreen
