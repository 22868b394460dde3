#pragma once
// The orders that wait on this till: held sales and the kiosk orders to be
// paid at the counter, in two tabs ("hold" and "counter"), as the page at
// "/open-orders" and as the body of the sale screen's parked-orders popup.
// Opening a row puts its order on the till's basket; a counter order that
// was never parked is priced and turned into a held sale first. The badge
// on the popup's button counts them and reloads when the held-sales
// version moves.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/money/money.h"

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
namespace cv::counterorders {
class KioskCounterOrdersRepo;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}

namespace cv::pages::salescreen {

struct parkedMoveTarget {
  std::string ID;
  std::string Label;
};

struct openOrderRow {
  std::string ID;  // the held sale's, or the counter order's for a legacy row
  std::string Label;
  std::string TableLabel;
  bool Takeaway = false;  // the basket may not sit at a table
  int64_t LineCount = 0;
  // What was ordered, counted as the basket counts it (two burgers are two,
  // a weighed line one); the line count when the basket cannot be read.
  int64_t ItemCount = 0;
  money::Money Total;
  std::vector<parkedMoveTarget> MoveTargets;  // popup only
  std::string AgeText;
  bool Legacy = false;  // a counter order never parked
  std::string Items;    // legacy rows: what was ordered
  bool TotalUnknown = false;
  std::string tableID;
  std::string payload;
  bool counter = false;  // a held sale whose basket carries a display number
};

struct openOrdersView {
  std::string Tab;  // "hold" or "counter"
  std::vector<openOrderRow> Hold;
  std::vector<openOrderRow> Counter;
  const std::vector<openOrderRow>& Rows() const { return Tab == "counter" ? Counter : Hold; }
};

// How long an order has been open, in words: minutes under an hour, whole
// hours under a day, whole days after.
std::string openOrderAgeText(std::string_view locale, int64_t minutes);

// The held sales as rows, oldest first; a table is looked up once per call.
Result<std::vector<openOrderRow>> listOpenOrders(const Context& ctx, const Deps& deps,
                                                 const heldsales::HeldSalesRepo& held, std::string_view locale);

// Both tabs; a tab other than "hold" or "counter" becomes "counter" when only
// counter orders wait, else "hold".
Result<openOrdersView> buildOpenOrdersView(const Context& ctx, const Deps& deps, const heldsales::HeldSalesRepo& held,
                                           const counterorders::KioskCounterOrdersRepo& counter,
                                           std::string_view locale, std::string_view tab);

// The popup body for the request's tab, with a toast already translated
// (level "success" or "error") or none.
void renderParkedOrdersPopup(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                             const heldsales::HeldSalesRepo& held,
                             const counterorders::KioskCounterOrdersRepo& counter, std::string_view toast,
                             std::string_view level);

// "GET /open-orders", "POST /open-orders/resume", "POST /open-orders/counter/open"
// and "GET /ui/parked-orders".
void registerOpenOrders(auth::Router& router, const Deps& deps, const SaleServices& services);

// The held-sales version: the process's start stamp and the change counter.
std::string heldSalesVersion(const Deps& deps);
// "GET /ui/open-orders-badge" and its watch "GET /ui/open-orders-badge/watch".
void registerOpenOrdersBadge(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::salescreen
