/*
 * Serves the order board and the page of one order, and applies status changes, with the main till
 * having the first say where one is connected. A change is checked, offered to the main till, and
 * applied here if the main till did not take it; a change applied here, or left unconfirmed for an
 * order this till lacks, is queued to be sent to it. The list likewise prefers the main till's
 * orders and falls back to the local database. Answers are HTML fragments whose out-of-band parts
 * update the board row and the order page by element id, so those ids must match the ones on the
 * pages.
 */
#include "internal/pages/orders/order_board.h"

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/diagnostics/session.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/orderstatus/order_changes.h"
#include "internal/pages/orderstatus/order_rows.h"
#include "internal/pages/shell_page.h"
#include "internal/pos/order_status.h"
#include "internal/sales/order_status_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::orders {

namespace {

using orderstatus::allowedOrderActions;
using orderstatus::orderAction;
using orderstatus::orderCSSIdent;
using orderstatus::orderStatusLabelKey;
using orderstatus::orderStatusURL;

// The list query asks for one row more, 51, and the surplus row only tells that more orders are
// open.
constexpr int kBoardRows = 50;
constexpr std::string_view kComponent = "orders";

// Builds a button that posts the target status and puts the answer into the element the selector
// "into" names. The JSON for hx-vals is escaped after it is dumped, since its own quotes would
// otherwise end the attribute.
std::string actionButton(std::string_view locale, std::string_view receipt, std::string_view target,
                         std::string_view key, bool danger, std::string_view into, std::string_view testid) {
  nlohmann::json vals{{"status", target}};
  return fmt::format(
      "<button type=\"button\" class=\"{}\" hx-post=\"{}\" hx-vals=\"{}\" hx-target=\"{}\" hx-swap=\"innerHTML\" "
      "data-testid=\"{}\">{}</button>",
      danger ? "btn danger" : "btn", EscapeHTML(orderStatusURL(receipt)), EscapeHTML(vals.dump()), EscapeHTML(into),
      EscapeHTML(testid), EscapeHTML(l10n::T(locale, key).str()));
}

// The buttons of the status, inside the board row's actions container.
std::string renderOrderActionsButtons(std::string_view locale, std::string_view receipt, std::string_view status) {
  std::string out;
  // The receipt stands in a CSS selector here, so it needs CSS escaping: an ampersand becomes \26
  // and a space. actionButton then escapes the whole selector for the attribute.
  std::string into = "#order-status-" + orderCSSIdent(receipt);
  // A status that allows no further action gives an empty string.
  for (const orderAction& a : allowedOrderActions(status)) {
    out += actionButton(locale, receipt, a.TargetStatus, a.Key, a.Danger, into,
                        "order-action-" + std::string(a.TargetStatus));
  }
  return out;
}

// Replaces the row's button container by its id. The id is an attribute value, hence HTML escaping
// and not the CSS form. The container goes out even without buttons, because that is what clears
// the old ones.
std::string writeOrderActionsFragment(std::string_view locale, std::string_view receipt, std::string_view status) {
  return "<div id=\"order-actions-" + EscapeHTML(receipt) + "\" class=\"btn-actions\" hx-swap-oob=\"outerHTML\">" +
         renderOrderActionsButtons(locale, receipt, status) + "</div>";
}

// Used both in the order page and in the answer to a change. The span is written even when
// collecting is not allowed, so that an answer can take the button away and a later one still
// finds the element.
std::string writeOrderCollectFragment(std::string_view locale, std::string_view receipt, std::string_view status) {
  std::string out = "<span id=\"order-collect-" + EscapeHTML(receipt) + "\" hx-swap-oob=\"outerHTML\">";
  if (pos::OrderStatusAllowed(status, pos::kOrderStatusCollected)) {
    out += actionButton(locale, receipt, pos::kOrderStatusCollected, "orders.status.collected", false,
                        "#order-status-line", "collect-btn");
  }
  return out + "</span>";
}

// The attribute carries the stored status, the same in every language; only the text is
// translated.
std::string statusSpan(std::string_view locale, std::string_view status) {
  return "<span class=\"order-status\" data-status=\"" + EscapeHTML(status) + "\">" +
         EscapeHTML(l10n::T(locale, orderStatusLabelKey(status)).str()) + "</span>";
}

// The answer of a status change: the status with who changed it and when,
// the board row gone for an end status, the row's buttons and the order
// page's collect button.
std::string writeOrderStatusFragment(std::string_view locale, std::string_view receipt, std::string_view status,
                                     std::string_view who, std::string_view when) {
  // The status comes first as the content for the button's own target; htmx takes the out-of-band
  // parts that follow out of the answer and places them by id.
  std::string out = statusSpan(locale, status);
  if (!who.empty() || !when.empty()) {
    // The stored time goes out on the wire as it is; a person reads the shop's clock.
    out += " <span class=\"muted\">" + EscapeHTML(who) + " · " +
           EscapeHTML(l10n::FormatStoredDateTime(when, locale)) + "</span>";
  }
  if (pos::IsTerminalOrderStatus(status)) {
    out += "<div id=\"order-row-" + EscapeHTML(receipt) + "\" hx-swap-oob=\"delete\"></div>";
  }
  out += writeOrderActionsFragment(locale, receipt, status);
  out += writeOrderCollectFragment(locale, receipt, status);
  return out;
}

// A refused change is answered with 200 as well: the fragment then shows the status the order
// kept. Headers must be set before this is called, since WriteHeader sends them.
void writeStatusAnswer(http::ResponseWriter& w, std::string_view locale, std::string_view receipt,
                       std::string_view status, std::string_view who, std::string_view when) {
  w.WriteHeader(200);
  w.Write(writeOrderStatusFragment(locale, receipt, status, who, when))
      .Ignore("the client hung up; there is no one left to answer");
}

// The error has no out-of-band parts, so the row and its buttons stay as they were.
void writeErrorSpan(http::ResponseWriter& w, std::string_view locale, int status, std::string_view key) {
  w.WriteHeader(status);
  w.Write("<span class=\"muted\">✗ " + EscapeHTML(l10n::T(locale, key).str()) + "</span>")
      .Ignore("the client hung up; there is no one left to answer");
}

// Records the outcome and the path it took: "primary" when the main till decided,
// "primary-unconfirmed" when its answer is still open, "local" when this till did. Changes
// answered with an error are not recorded.
void emitOrderStatus(std::string_view receipt, std::string_view status, bool applied, std::string_view via) {
  diagnostics::Emit(diagnostics::OrderStatus{
      .OrderID = std::string(receipt), .Status = std::string(status), .Applied = applied, .Via = std::string(via)});
}

// The page gets only its title, theme and menu; the orders themselves come from ordersList.
void boardPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.order_status").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)}};
  renderShellPage(w, r, "ui/pages/orders.html", tmpl::Value(std::move(data)));
}

void ordersList(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const Context& ctx = r.context();
  std::vector<sales::OrderListEntry> entries;
  bool check = false;
  auto& main_till = orderstatus::mainTillOrderCalls();
  std::optional<std::vector<sales::OrderListEntry>> from_main;
  // Fetch may be unset, and it may return nothing; both lead to the local list. An answer with no
  // entries still counts as an answer and gives an empty board.
  if (main_till.Fetch) from_main = main_till.Fetch(ctx, deps);
  if (from_main) {
    entries = std::move(*from_main);
    // The main till's list can name receipts this till does not hold, and those rows must not link
    // to the journal here.
    check = true;
  } else {
    // One more than the board shows, to know whether it shows them all.
    auto listed = sales::OrderStatusRepo().ListRecentOrders(ctx, *deps.Db, kBoardRows + 1);
    if (!listed) return LogAndLocalizedError(w, r, 500, "orders.err.server", kComponent, listed.error());
    entries = std::move(*listed);
  }
  // Has to be worked out before the cut: 51 entries give true and shrink to 50, while exactly 50
  // give false.
  const bool more = entries.size() > static_cast<size_t>(kBoardRows);
  if (more) entries.resize(kBoardRows);
  orderstatus::renderOrdersList(w, r, orderstatus::orderRowsFor(ctx, *deps.Db, entries, check), "/ui/orders",
                                "orders.empty", "", more);
}

tmpl::Value saleValue(const sales::SaleDetail& s) {
  tmpl::List lines;
  for (const auto& l : s.Lines) {
    lines.push_back(tmpl::Map{{"Name", tmpl::Value(l.Name)},
                              {"SKU", tmpl::Value(l.SKU)},
                              {"Qty", tmpl::Value(l.Qty)},
                              {"UnitPrice", tmpl::Value(l.UnitPrice)},
                              {"LineTotal", tmpl::Value(l.LineTotal)}});
  }
  // An order without a display number shows its receipt number in that place.
  return tmpl::Value(tmpl::Map{{"ReceiptNo", tmpl::Value(s.ReceiptNo)},
                               {"DisplayNo", tmpl::Value(s.DisplayNo.empty() ? s.ReceiptNo : s.DisplayNo)},
                               {"CreatedAt", tmpl::Value(s.CreatedAt)},
                               {"Total", tmpl::Value(s.Total)},
                               {"Lines", tmpl::Value(std::move(lines))}});
}

// Shows only a completed sale whose order is still open; everything else is sent on to the page
// that deals with it.
void orderPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const Context& ctx = r.context();
  std::string receipt(TrimSpace(r.PathValue("receipt")));
  auto sale = sales::SaleDetailRepo().GetSaleDetail(ctx, *deps.Db, receipt);
  // A failed lookup and an unknown receipt both end at the journal.
  if (!sale || !*sale) return http::Redirect(w, r, "/journal", 303);
  const sales::SaleDetail& s = **sale;
  if (s.SaleType != "sale" || s.Status != "completed") {
    return http::Redirect(w, r, "/journal/" + http::PathEscape(receipt), 303);
  }
  // An order without a status reads as "", passes both checks below and gets its page.
  std::string status = orderstatus::latestOrderStatusForReceipt(ctx, deps, *deps.Db, receipt).value_or("");
  if (status == pos::kOrderStatusCancelled) return http::Redirect(w, r, "/orders", 303);
  if (status == pos::kOrderStatusCollected) return http::Redirect(w, r, "/refund/" + http::PathEscape(receipt), 303);
  std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.order").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"Sale", saleValue(s)},
                 {"ReceiptPath", tmpl::Value(http::PathEscape(receipt))},
                 {"Status", tmpl::Value(status)},
                 {"StatusKey", tmpl::Value(orderStatusLabelKey(status))},
                 {"CollectButton", tmpl::Value(tmpl::HTML{writeOrderCollectFragment(locale, receipt, status)})}};
  renderShellPage(w, r, "ui/pages/order_view.html", tmpl::Value(std::move(data)));
}

// Validates first, then asks the main till, then applies here. Each step may answer and end the
// request, so an invalid status reaches neither the main till nor the store.
void changeStatus(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& services) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string receipt(TrimSpace(r.PathValue("receipt_no")));
  // The body only: a link carrying "?status=" changes nothing.
  std::string status(TrimSpace(r.PostFormValue("status")));
  std::string locale = l10n::ResolveLocale(w, r);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  if (!pos::ValidOrderStatus(status)) return writeErrorSpan(w, locale, 400, "orders.err.bad_status");
  std::string actor = auth::UserID(r);
  const Context& ctx = r.context();
  // Declared outside the if because the local path must still know whether the main till left the
  // change unconfirmed.
  orderstatus::mainTillStatusOutcome sent;
  if (auto& main_till = orderstatus::mainTillOrderCalls(); main_till.Apply) {
    sent = main_till.Apply(ctx, deps, receipt, status, actor);
    // The main till's status is the one shown, even if another was asked for: "ready" answered
    // with "preparing" is reported as not applied.
    if (sent.Reply == orderstatus::mainTillReply::kTaken) {
      emitOrderStatus(receipt, status, sent.Answer.Status == status, "primary");
      return writeStatusAnswer(w, locale, receipt, sent.Answer.Status, sent.Answer.Who, sent.Answer.When);
    }
  }
  auto out = orderstatus::applyOrderStatusCore(ctx, deps, services, receipt, status, actor, actor, "");
  if (!out) return LogAndLocalizedError(w, r, 500, "orders.err.server", kComponent, out.error());
  if (!out->Found && sent.Reply == orderstatus::mainTillReply::kUnconfirmed) {
    // Another till's order, and the main till slow to answer: it may well
    // have applied the change. Sent again once it answers (the same status
    // twice changes nothing), and the board shows it when the main till
    // tells of it.
    orderstatus::queueOrderStatusForMainTill(ctx, deps, receipt, status, actor, FormatRFC3339UTC(clock::Now()));
    emitOrderStatus(receipt, status, false, "primary-unconfirmed");
    // 202 says the change is accepted but not confirmed. No status or out-of-band part is sent,
    // since the outcome is not known yet.
    w.WriteHeader(202);
    w.Write("<span class=\"muted\" data-testid=\"order-status-sent\">" +
            EscapeHTML(l10n::T(locale, "orders.sent_unconfirmed").str()) + "</span>")
        .Ignore("the client hung up; there is no one left to answer");
    return;
  }
  if (!out->Found) return writeErrorSpan(w, locale, 404, "orders.err.not_found");
  // A refused change is not queued, nor is one on a till without a main till to send to. The time
  // of the local change goes along, not the time of sending.
  if (out->Applied && orderstatus::mainTillOrderCalls().Apply && deps.SyncTarget(ctx)) {
    orderstatus::queueOrderStatusForMainTill(ctx, deps, receipt, status, actor, out->When);
  }
  emitOrderStatus(receipt, status, out->Applied, "local");
  writeStatusAnswer(w, locale, receipt, out->Status, out->Who, out->When);
}

}  // namespace

// The handlers keep references to deps and services, so both must outlive the router, and a
// service replaced later is seen by the next request.
void registerOrderStatus(auth::Router& router, const Deps& deps, const SaleServices& services) {
  router.Handle(
      "GET /orders", [&deps](http::ResponseWriter& w, http::Request& r) { boardPage(w, r, deps); },
      auth::RoutePolicy{.board = auth::Board::kPage});
  // The list and the stream run without anyone touching the screen and are marked as background
  // polls; the status change below is a person's act and is marked as an action.
  router.Handle(
      "GET /ui/orders", [&deps](http::ResponseWriter& w, http::Request& r) { ordersList(w, r, deps); },
      auth::RoutePolicy{.background = true, .board = auth::Board::kPoll});
  router.Handle(
      "GET /api/orders/stream",
      [&services](http::ResponseWriter& w, http::Request& r) {
        orderstatus::streamOrderStatus(w, r, services);
      },
      auth::RoutePolicy{.background = true, .board = auth::Board::kPoll});
  router.Handle(
      "GET /orders/{receipt}", [&deps](http::ResponseWriter& w, http::Request& r) { orderPage(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/orders/{receipt_no}/status",
      [&deps, &services](http::ResponseWriter& w, http::Request& r) { changeStatus(w, r, deps, services); },
      auth::RoutePolicy{.board = auth::Board::kAction});
}

}  // namespace cv::pages::orders
