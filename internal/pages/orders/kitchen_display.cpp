/*
 * Serves a kitchen station's screen through two routes: the page itself, and the list of orders it
 * is given the address of. Both look the station up afresh on each request, so a station that is
 * disabled or switched to a printer while its screen is open gets a 404 at the next poll. The list
 * joins three reads: the recent orders, their lines for this station, and the rows built from the
 * orders.
 */
#include "internal/pages/orders/kitchen_display.h"

#include "internal/auth/router.h"
#include "internal/db/db.h"
#include "internal/kitchen/station_repo.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/orders/order_board.h"
#include "internal/pages/errors.h"
#include "internal/pages/orderstatus/order_rows.h"
#include "internal/pages/shell_page.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::orders {

namespace {

constexpr std::string_view kDisplayComponent = "kitchen-display";
constexpr int kDisplayRows = 50;

// The station of the screen when it has one: enabled and shown on a display.
Result<std::optional<::cv::kitchen::KitchenStation>> kitchenDisplayStation(const Context& ctx, db::Querier& q,
                                                                          std::string_view id) {
  auto station = ::cv::kitchen::StationRepo().GetKitchenStation(ctx, q, id);
  if (!station) return std::unexpected(station.error());
  // A station that cannot be shown is an empty value, not an error, which lets callers answer 404
  // for it and 500 for a failed read. The missing case is tested first because the others look
  // inside the station.
  if (!*station || !(*station)->Enabled || (*station)->DestinationType == "printer") return std::nullopt;
  return *station;
}

// The id is escaped again because the router hands it over decoded. Page and list share this, so
// both name the same address.
std::string fragmentURL(std::string_view id) { return "/ui/kitchen-display/" + http::PathEscape(id); }

void displayPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string id(r.PathValue("station_id"));
  auto station = kitchenDisplayStation(r.context(), *deps.Db, id);
  if (!station) return render::RenderError(w, r, 500, "orders.err.server", station.error());
  if (!*station) {
    return render::RenderError(w, r, 404, "kitchendisplay.error.not_found",
                               Errorf("kitchen display: station {} missing, disabled or not display-capable", id));
  }
  std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.kitchen_display").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"stationName", tmpl::Value((*station)->Name)},
                 {"fragmentURL", tmpl::Value(fragmentURL(id))}};
  renderShellPage(w, r, "ui/pages/kitchen_display.html", tmpl::Value(std::move(data)));
}

void displayList(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const Context& ctx = r.context();
  std::string id(r.PathValue("station_id"));
  auto station = kitchenDisplayStation(ctx, *deps.Db, id);
  if (!station) return LogAndLocalizedError(w, r, 500, "orders.err.server", kDisplayComponent, station.error());
  if (!*station) return LocalizedError(w, r, 404, "kitchendisplay.error.not_found");
  // One more than the screen shows, to know whether it shows them all.
  auto entries = ::cv::kitchen::StationRepo().ListRecentOrdersForStation(ctx, *deps.Db, id, kDisplayRows + 1);
  if (!entries) return LogAndLocalizedError(w, r, 500, "orders.err.server", kDisplayComponent, entries.error());
  // With 51 orders read, this is true and the list is cut to 50; with exactly 50 it is false.
  const bool more = entries->size() > static_cast<size_t>(kDisplayRows);
  if (more) entries->resize(kDisplayRows);
  // Collected after the cut, so lines are read in one call and only for orders that will be shown.
  std::vector<std::string> receipts;
  for (const auto& e : *entries) receipts.push_back(e.ReceiptNo);
  auto lines = ::cv::kitchen::StationRepo().ListStationOrderLines(ctx, *deps.Db, id, receipts);
  if (!lines) return LogAndLocalizedError(w, r, 500, "orders.err.server", kDisplayComponent, lines.error());
  std::vector<orderstatus::orderRow> rows = orderstatus::orderRowsFor(ctx, *deps.Db, *entries, false);
  for (auto& row : rows) {
    auto it = lines->find(row.ReceiptNo);
    // An order without lines for this station keeps its row, with nothing added.
    if (it == lines->end()) continue;
    for (auto& l : it->second) {
      // The texts are moved out of the map, which relies on a receipt number belonging to one row.
      row.Lines.push_back({.Qty = l.Qty, .Name = std::move(l.Name), .Modifiers = std::move(l.Modifiers)});
    }
  }
  orderstatus::renderOrdersList(w, r, rows, fragmentURL(id), "kitchendisplay.empty", id, more);
}

}  // namespace

// The handlers hold deps by reference, so it must outlive the router. The list is registered as a
// background poll, apart from the page that a person opens.
void registerKitchenDisplay(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /kitchen-display/{station_id}", [&deps](http::ResponseWriter& w, http::Request& r) { displayPage(w, r, deps); },
      auth::RoutePolicy{.board = auth::Board::kPage});
  router.Handle(
      "GET /ui/kitchen-display/{station_id}",
      [&deps](http::ResponseWriter& w, http::Request& r) { displayList(w, r, deps); },
      auth::RoutePolicy{.background = true, .board = auth::Board::kPoll});
}

}  // namespace cv::pages::orders
