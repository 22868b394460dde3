/*
 * Turns listed orders into board rows and the rows into the values the list template reads.
 * orderRowsFor builds plain orderRow structs, whose Lines a caller may fill in before
 * renderOrdersList hands them to rowsValue. The receipt number leaves here in several spellings,
 * for JSON, for a URL path and for a CSS selector, and each place needs its own.
 */
#include "internal/pages/orderstatus/order_rows.h"

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/db/querier.h"
#include "internal/pos/order_status.h"
#include "internal/render/render.h"
#include "internal/sales/refunds_repo.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::orderstatus {

namespace {

// The order here is the order of the buttons, since allowedOrderActions filters without sorting.
// Cancelling is the one entry marked as danger, and its label is a button text rather than the
// name of a status.
constexpr orderAction kActions[] = {
    {pos::kOrderStatusPreparing, "orders.status.preparing", false},
    {pos::kOrderStatusReady, "orders.status.ready", false},
    {pos::kOrderStatusCollected, "orders.status.collected", false},
    {pos::kOrderStatusCancelled, "orders.btn.cancel", true},
};

tmpl::Value actionsValue(std::string_view receipt, const std::vector<orderAction>& actions) {
  tmpl::List out;
  for (const orderAction& a : actions) {
    // Built as JSON rather than by joining strings, so quotes in a value are escaped; a target
    // status x gives {"status":"x"}.
    nlohmann::json vals{{"status", a.TargetStatus}};
    // Target is a selector, so only it carries the escaped receipt number; it matches an element
    // whose id is "order-status-" followed by the number as it is.
    out.push_back(tmpl::Map{{"TargetStatus", tmpl::Value(std::string(a.TargetStatus))},
                            {"Key", tmpl::Value(std::string(a.Key))},
                            {"Danger", tmpl::Value(a.Danger)},
                            {"Vals", tmpl::Value(vals.dump())},
                            {"Target", tmpl::Value("#order-status-" + orderCSSIdent(receipt))}});
  }
  return tmpl::Value(std::move(out));
}

tmpl::Value linesValue(const std::vector<orderLine>& lines) {
  tmpl::List out;
  for (const orderLine& l : lines) {
    tmpl::List modifiers;
    for (const auto& m : l.Modifiers) modifiers.push_back(tmpl::Value(m));
    out.push_back(tmpl::Map{{"Qty", tmpl::Value(l.Qty)},
                            {"Name", tmpl::Value(l.Name)},
                            {"Modifiers", tmpl::Value(std::move(modifiers))}});
  }
  return tmpl::Value(std::move(out));
}

tmpl::Value rowsValue(const std::vector<orderRow>& rows, std::string_view station_id) {
  tmpl::List out;
  for (const orderRow& r : rows) {
    // station_id is sent even when empty, so the resend request has the same two fields on every
    // board.
    nlohmann::json resend{{"receipt_no", r.ReceiptNo}, {"station_id", station_id}};
    // ReceiptNo stays raw for display, while ReceiptPath and ResendTarget hold the path and
    // selector spellings; swapping them breaks numbers with special characters.
    out.push_back(tmpl::Map{{"ReceiptNo", tmpl::Value(r.ReceiptNo)},
                            {"ResendVals", tmpl::Value(resend.dump())},
                            {"ResendTarget", tmpl::Value("#kitchen-resend-msg-" + orderCSSIdent(r.ReceiptNo))},
                            {"ReceiptPath", tmpl::Value(http::PathEscape(r.ReceiptNo))},
                            {"StatusURL", tmpl::Value(orderStatusURL(r.ReceiptNo))},
                            {"DisplayNo", tmpl::Value(r.DisplayNo)},
                            {"OrderType", tmpl::Value(r.OrderType)},
                            {"StatusKey", tmpl::Value(r.StatusKey)},
                            {"Status", tmpl::Value(r.Status)},
                            {"StatusUpdatedAt", tmpl::Value(r.StatusUpdatedAt)},
                            {"CreatedAt", tmpl::Value(r.CreatedAt)},
                            {"KitchenPrintFailed", tmpl::Value(r.KitchenPrintFailed)},
                            {"ReceiptPrintFailed", tmpl::Value(r.ReceiptPrintFailed)},
                            {"JournalLinkable", tmpl::Value(r.JournalLinkable)},
                            {"Actions", actionsValue(r.ReceiptNo, r.Actions)},
                            {"Lines", linesValue(r.Lines)}});
  }
  return tmpl::Value(std::move(out));
}

}  // namespace

// The result is meant to follow a prefix, as in both uses above: a CSS identifier may not start
// with a digit, and a receipt number may.
std::string orderCSSIdent(std::string_view s) {
  std::string out;
  // Read as unsigned char so that bytes from 0x80 up compare as such; they pass unchanged, which
  // keeps UTF-8 sequences whole.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c >= 0x80) {
      out += static_cast<char>(c);
    } else {
      // The space ends the escape and is not part of the name. "A/12" becomes "A\2f 12"; without
      // the space, CSS would read "\2f12" as one character.
      out += fmt::format("\\{:x} ", c);
    }
  }
  return out;
}

std::string orderStatusURL(std::string_view receipt) {
  return "/api/orders/" + http::PathEscape(receipt) + "/status";
}

// Asks the same rule that applyOrderStatusCore applies, so a button is offered only for a step
// allowed from the status shown. The order may move on after the page is drawn, so the rule is
// asked again on the change. A status with no step left gives an empty list.
std::vector<orderAction> allowedOrderActions(std::string_view status) {
  std::vector<orderAction> out;
  for (const orderAction& a : kActions) {
    if (pos::OrderStatusAllowed(status, a.TargetStatus)) out.push_back(a);
  }
  return out;
}

// The status goes into the key unchecked, so each status needs a text under its own name: "ready"
// gives "orders.status.ready".
std::string orderStatusLabelKey(std::string_view status) {
  if (status.empty()) return "orders.status.none";
  return "orders.status." + std::string(status);
}

// With check, this makes one database lookup per entry; without it, every row is linkable and the
// database is not asked.
std::vector<orderRow> orderRowsFor(const Context& ctx, db::Querier& q, const std::vector<sales::OrderListEntry>& entries,
                                   bool check) {
  std::vector<orderRow> out;
  out.reserve(entries.size());
  sales::RefundsRepo refunds;
  for (const auto& e : entries) {
    bool linkable = true;
    if (check) {
      auto exists = refunds.ReceiptExists(ctx, q, e.ReceiptNo);
      // A failed lookup counts as a missing receipt: the row loses its link but stays on the
      // board.
      linkable = exists && *exists;
    }
    // The print warnings come from the failure times, where a non-empty time means failed. Lines
    // is left empty here.
    out.push_back(orderRow{.ReceiptNo = e.ReceiptNo,
                           .DisplayNo = e.DisplayNo,
                           .OrderType = e.OrderType,
                           .StatusKey = orderStatusLabelKey(e.Status),
                           .Status = e.Status,
                           .StatusUpdatedAt = e.StatusUpdatedAt,
                           .CreatedAt = e.CreatedAt,
                           .KitchenPrintFailed = !e.KitchenPrintFailedAt.empty(),
                           .ReceiptPrintFailed = !e.ReceiptPrintFailedAt.empty(),
                           .JournalLinkable = linkable,
                           .Actions = allowedOrderActions(e.Status)});
  }
  return out;
}

void renderOrdersList(http::ResponseWriter& w, http::Request& r, const std::vector<orderRow>& rows,
                      std::string_view fragment_url, std::string_view empty_key, std::string_view station_id,
                      bool more) {
  // Shown counts the rows passed in, not all open orders; with 50 rows and more set, it is 50
  // however many are open.
  tmpl::Map data{{"Orders", rowsValue(rows, station_id)},
                 {"More", tmpl::Value(more)},
                 {"Shown", tmpl::Value(static_cast<int64_t>(rows.size()))},
                 {"FragmentURL", tmpl::Value(std::string(fragment_url))},
                 {"EmptyKey", tmpl::Value(std::string(empty_key))},
                 {"StationID", tmpl::Value(std::string(station_id))}};
  // RenderPartial returns a handler, which is called at once with this request.
  render::RenderPartial("ui/partials/orders_list.html", tmpl::Value(std::move(data)))(w, r);
}

}  // namespace cv::pages::orderstatus
