#pragma once
// The rows of a status board: one per open order with its status, its print
// warnings and the buttons its status offers, and the list fragment that
// shows them and refreshes itself (the order board's and a kitchen
// display's).

#include <string>
#include <string_view>
#include <vector>

#include "internal/sales/order_status_repo.h"

namespace cv {
class Context;
}
namespace cv::db {
class Querier;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages::orderstatus {

// One status button: the status it moves to, its label, whether it is the
// destructive one.
struct orderAction {
  std::string_view TargetStatus;
  std::string_view Key;
  bool Danger = false;
};

// The buttons a status offers, in the board's order (none leads to "new").
std::vector<orderAction> allowedOrderActions(std::string_view status);
// "orders.status.<status>", or "orders.status.none" for the empty status.
std::string orderStatusLabelKey(std::string_view status);

// One line a kitchen display shows under its order's number.
struct orderLine {
  double Qty = 0;
  std::string Name;
  std::vector<std::string> Modifiers;
};

// One row of a board.
struct orderRow {
  std::string ReceiptNo, DisplayNo, OrderType, StatusKey, Status, StatusUpdatedAt, CreatedAt;
  bool KitchenPrintFailed = false;
  bool ReceiptPrintFailed = false;
  bool JournalLinkable = false;  // the number links to this till's journal
  std::vector<orderAction> Actions;
  std::vector<orderLine> Lines;  // what a kitchen display's station makes of it; none on the order board
};

// The rows of entries, in their order. With check, a number links to the
// journal only when this till has the receipt.
std::vector<orderRow> orderRowsFor(const Context& ctx, db::Querier& q, const std::vector<sales::OrderListEntry>& entries,
                                   bool check);

// The orders list fragment of a board: rows, the address it refreshes itself
// from, the text it shows without rows, and the station a kitchen ticket
// resend prints for ("" for every station). With more, more orders are open
// than the rows show, and the list says so.
void renderOrdersList(http::ResponseWriter& w, http::Request& r, const std::vector<orderRow>& rows,
                      std::string_view fragment_url, std::string_view empty_key, std::string_view station_id,
                      bool more);

// The address a status change of the receipt posts to.
std::string orderStatusURL(std::string_view receipt);
// A CSS identifier for an id that holds a receipt number: what is not a
// letter, digit, "-" or "_" is written as a hexadecimal escape, so a
// selector of any receipt number stays one id selector.
std::string orderCSSIdent(std::string_view s);

}  // namespace cv::pages::orderstatus
