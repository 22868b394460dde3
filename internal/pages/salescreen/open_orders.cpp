/*
 * Lists the orders waiting on a till and puts a chosen one on its basket. Held sales and kiosk
 * orders not yet converted are read separately, turned into the same row type and sorted into two
 * tabs; the page and the popup both draw from that view. The two POST routes run inside the
 * basket's abandon gate, which refuses them while a tender is committing, and they answer with a
 * 303 whose query carries an error or message key. A kiosk order still open is priced and
 * converted to a held sale first, then resumed in the same way as the others.
 */
#include "internal/pages/salescreen/open_orders.h"
#include "internal/pages/salescreen/pos_api.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/counterorders/kiosk_counter_orders_repo.h"
#include "internal/db/db.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/errors.h"
#include "internal/pages/checkout/basket_park.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pos/hold.h"
#include "internal/pages/checkout/tender_abandon.h"
#include "internal/pages/checkout/held_sale_proxy.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/salescreen/counter_order_held_sale.h"
#include "internal/pages/salescreen/hold_api.h"
#include "internal/pages/salescreen/index_page.h"
#include "internal/pages/selforder/counter_order.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/stored_setting.h"
#include "internal/pos/service.h"
#include "internal/render/render.h"
#include "internal/tables/tables_repo.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::salescreen {

namespace {

// Subtracted from the current time to give the cut-off that addMoveTargets passes to the table
// lookup.
constexpr std::chrono::seconds kMoveTargetLiveness{120};

// Gives an empty string when the key is missing, is not a string or holds only spaces: " 17 "
// gives "17", while the number 17 gives nothing. The type check comes first because get would
// throw on another type. A non-empty result is what sends a held sale to the counter tab.
std::string displayNoOf(const nlohmann::json& j) {
  auto it = j.find("display_no");
  if (it == j.end() || !it->is_string()) return {};
  return std::string(TrimSpace(it->get<std::string>()));
}

// What a legacy order holds, one phrase: "Name (mod, mod) × qty, ...".
std::string legacyItems(std::string_view locale, const counterorders::KioskCounterOrder& o) {
  // Two lines might read "Burger (no onion, extra cheese) × 2, Cola × 1". The separator goes in
  // before each line but the first, and a line without modifiers gets no brackets.
  std::string out;
  for (const auto& l : o.Lines) {
    if (!out.empty()) out += ", ";
    out += l.Name;
    if (!l.Modifiers.empty()) {
      out += " (";
      for (size_t i = 0; i < l.Modifiers.size(); ++i) {
        if (i) out += ", ";
        out += l.Modifiers[i];
      }
      out += ")";
    }
    out += " × " + l10n::FormatQty(locale, l.Qty);
  }
  return out;
}

// Turns a row into the values the templates read. Numbers, money and the accessible names are put
// into the locale here, so the templates get finished text. The row's tableID, payload and counter
// flag stay behind; they serve only the code that builds and sorts rows.
tmpl::Value rowValue(std::string_view locale, const openOrderRow& row) {
  tmpl::List targets;
  for (const auto& t : row.MoveTargets) {
    targets.push_back(tmpl::Value(tmpl::Map{{"ID", tmpl::Value(t.ID)}, {"Label", tmpl::Value(t.Label)}}));
  }
  return tmpl::Value(tmpl::Map{
      {"ID", tmpl::Value(row.ID)},
      {"Label", tmpl::Value(row.Label)},
      {"TableLabel", tmpl::Value(row.TableLabel)},
      {"Takeaway", tmpl::Value(row.Takeaway)},
      {"LineCount", tmpl::Value(l10n::FormatQty(locale, static_cast<double>(row.LineCount)))},
      {"ItemCount", tmpl::Value(l10n::FormatQty(locale, static_cast<double>(row.ItemCount)))},
      {"Total", tmpl::Value(l10n::FormatMoneyDisplay(row.Total.Minor(), locale))},
      {"MoveTargets", tmpl::Value(std::move(targets))},
      {"AgeText", tmpl::Value(row.AgeText)},
      {"Legacy", tmpl::Value(row.Legacy)},
      {"Items", tmpl::Value(row.Items)},
      {"TotalUnknown", tmpl::Value(row.TotalUnknown)},
      {"ResumeName", tmpl::Value(l10n::T(locale, "open_orders.resume_row").str() + " " + row.Label)},
      {"CancelName", tmpl::Value(l10n::Tf(locale, "open_orders.cancel.action_named", row.Label))},
      {"CancelConfirm", tmpl::Value(l10n::Tf(locale, "open_orders.cancel.confirm_named", row.Label))},
  });
}

// Carries both tabs whichever one is shown, so each tab's count is at hand. The counts come from
// the lists' sizes.
tmpl::Value viewValue(std::string_view locale, const openOrdersView& view) {
  auto rows = [&](const std::vector<openOrderRow>& list) {
    tmpl::List out;
    for (const auto& r : list) out.push_back(rowValue(locale, r));
    return tmpl::Value(std::move(out));
  };
  return tmpl::Value(tmpl::Map{
      {"Tab", tmpl::Value(view.Tab)},
      {"Hold", rows(view.Hold)},
      {"Counter", rows(view.Counter)},
      {"HoldCount", tmpl::Value(l10n::LocalizeDigits(std::to_string(view.Hold.size()), locale))},
      {"CounterCount", tmpl::Value(l10n::LocalizeDigits(std::to_string(view.Counter.size()), locale))},
  });
}

// Free tables as move targets for the rows that may sit at a table.
void addMoveTargets(const Context& ctx, const Deps& deps, std::vector<openOrderRow>& rows) {
  // A failed lookup is only logged. The rows then have no move targets, but the popup still opens
  // and its orders can be resumed.
  auto states = checkout::tablesWithStateForDisplay(ctx, deps, clock::Now() - kMoveTargetLiveness);
  if (!states) {
    logging::L().Warnf("parked-orders popup: tables: {}", states.error());
    return;
  }
  for (auto& row : rows) {
    // A legacy row is not yet a held sale and has no payload to judge, so it is passed over before
    // the eligibility check.
    if (row.Legacy || !heldSaleTableEligibility(row.payload).may_have_table) continue;
    for (const auto& s : *states) {
      // With table 1 occupied, table 2 the row's own, table 3 switched off and table 4 free, only
      // table 4 is offered.
      if (!s.T.Enabled || s.Occupied || s.T.ID == row.tableID) continue;
      row.MoveTargets.push_back(parkedMoveTarget{s.T.ID, s.T.Label});
    }
  }
}

// Redirects 303 after a resume by outcome; the failure addresses carry the
// prefix (with its "?" or "&").
void answerResume(http::ResponseWriter& w, http::Request& r, const Deps& deps, const Result<resumeOutcome>& resumed,
                  std::string_view fail_prefix) {
  // Tested before the general failure, since a held payment has its own message and is not logged
  // as an error.
  if (!resumed && Is(resumed.error(), checkout::ErrParkPaymentHeld)) {
    return http::Redirect(w, r, std::string(fail_prefix) + "hold.error.payment_held", 303);
  }
  if (!resumed) {
    logging::L().Errorf("{}", resumed.error());
    // The error's own key is used where writeErrorKey knows one, else the general failure. The
    // prefix must end in "err=", because the key is appended to it directly.
    return http::Redirect(w, r, std::string(fail_prefix) + std::string(writeErrorKey(resumed.error(), "hold.error.failed")),
                          303);
  }
  const resumeOutcome got = *resumed;
  // Read for the success addresses, which depend on the mode: in "backoffice" the return goes to
  // "/?stay=1", so that a manager is not sent off the sale screen again.
  const std::string mode = storedSetting(r.context(), deps, "display.mode");
  std::string url;
  switch (got) {
    case resumeOutcome::kNotFound: url = std::string(fail_prefix) + "hold.error.not_found"; break;
    case resumeOutcome::kFailed: url = std::string(fail_prefix) + "hold.error.failed"; break;
    case resumeOutcome::kResumed:
    case resumeOutcome::kParkedAndResumed:
      // The address carries a single notice, so a warning about the abandoned tender wins over the
      // news that the former basket was parked. With neither, the till returns to the sale screen
      // without a notice.
      if (auto key = checkout::abandonToastKey(deps.Engine.get())) {
        url = saleScreenReturnURLWithParam(mode, "warn", *key);
      } else if (got == resumeOutcome::kParkedAndResumed) {
        url = saleScreenReturnURLWithParam(mode, "msg", "hold.toast.parked_and_resumed");
      } else {
        url = saleScreenReturnURL(mode);
      }
      break;
  }
  http::Redirect(w, r, url, 303);
}

// Runs body inside the basket's abandon gate; false when a tender commits.
template <class F>
bool withAbandon(const Deps& deps, F&& body) {
  // The body must write the response itself. When the gate refuses, the body has not run and
  // nothing is written, so the caller has to answer.
  pos::Service& basket = *deps.Engine;
  if (!basket.BeginAbandon()) return false;
  // Ends the abandon when the function is left, also by an exception out of the body. It is
  // created only after BeginAbandon succeeded, so a refused start is never ended.
  struct End {
    pos::Service& b;
    ~End() { b.EndAbandon(); }
  } end{basket};
  body();
  return true;
}

void openOrdersPage(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                    const heldsales::HeldSalesRepo& held, const counterorders::KioskCounterOrdersRepo& counter) {
  const std::string locale = l10n::ResolveLocale(w, r);
  // Built before anything is written, so a failed read can still be answered with a 500 page.
  auto view = buildOpenOrdersView(r.context(), deps, held, counter, locale, r.query().Get("tab"));
  if (!view) return render::RenderError(w, r, 500, "open_orders.error.load_failed", view.error());
  const std::string mode = storedSetting(r.context(), deps, "display.mode");
  tmpl::List orders;
  // Rows() follows the tab the view settled on, which may differ from the one in the address when
  // that was blank or unknown.
  for (const auto& row : view->Rows()) orders.push_back(rowValue(locale, row));
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.open_orders").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"view", viewValue(locale, *view)},
                 {"orders", tmpl::Value(std::move(orders))},
                 {"backToSaleURL", tmpl::Value(saleScreenReturnURL(mode))},
                 {"errKey", tmpl::Value(l10n::queryBannerKey(r, "err"))},
                 {"msgKey", tmpl::Value(l10n::queryBannerKey(r, "msg"))}};
  renderShellPage(w, r, "ui/pages/open_orders.html", tmpl::Value(std::move(data)));
}

void resumeRoute(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale_services,
                 const heldsales::HeldSalesRepo& held) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  const bool ran = withAbandon(deps, [&] {
    const std::string locale = l10n::ResolveLocale(w, r);
    std::string id(TrimSpace(r.FormValue("id")));
    answerResume(w, r, deps, resumeHeldSale(r.context(), deps, sale_services, held, id, locale), "/open-orders?err=");
  });
  // Reached only when the gate refused, so this is the request's single redirect.
  if (!ran) http::Redirect(w, r, "/open-orders?err=pos.tender.in_flight", 303);
}

// Opens a kiosk order from the counter tab. An order still open becomes a held sale first; one in
// another status goes straight to the resume, which decides whether it is still there. Failures
// return to the counter tab, so the cashier stays on the list the order came from.
void counterOpenRoute(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale_services,
                      const heldsales::HeldSalesRepo& held, const counterorders::KioskCounterOrdersRepo& counter) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  constexpr std::string_view kFail = "/open-orders?tab=counter&err=";
  const bool ran = withAbandon(deps, [&] {
    const Context& ctx = r.context();
    const std::string locale = l10n::ResolveLocale(w, r);
    std::string id(TrimSpace(r.FormValue("id")));
    auto fail = [&](std::string_view key) { http::Redirect(w, r, std::string(kFail) + std::string(key), 303); };
    // Returning from here leaves only the lambda. The gate function still reports that the body
    // ran, so the redirect after it is not sent as a second answer.
    if (id.empty()) return fail("hold.error.not_found");
    auto order = counter.Get(ctx, *deps.Db, id);
    if (!order) {
      logging::L().Errorf("open counter order {}: {}", id, order.error());
      return fail("hold.error.failed");
    }
    // The lookup has three outcomes: an error, no such order, and an order. Both levels must be
    // checked before the order is read.
    if (!*order) return fail("hold.error.not_found");
    if ((*order)->Status == counterorders::kStatusOpen) {
      // Priced before the conversion, so an order that cannot be priced stays open and can be
      // tried again.
      auto sale = legacyCounterOrderHeldSale(ctx, deps, sale_services, **order);
      if (!sale) {
        logging::L().Errorf("open counter order {}: price from catalog: {}", id, sale.error());
        return fail("hold.error.failed");
      }
      auto converted = counter.ConvertOpenToHeld(ctx, *deps.Db, *sale);
      if (!converted) {
        logging::L().Errorf("open counter order {}: convert to held sale: {}", id, converted.error());
        return fail(writeErrorKey(converted.error(), "hold.error.failed"));
      }
      // Signalled only when this call did the conversion. A false is no error: the flow goes on,
      // and the resume finds out what became of the order.
      if (*converted) deps.HeldChanged();
    }
    // The resume looks for the held sale under the order's own id, so the conversion has to keep
    // that id.
    answerResume(w, r, deps, resumeHeldSale(ctx, deps, sale_services, held, (*order)->ID, locale), kFail);
  });
  if (!ran) http::Redirect(w, r, std::string(kFail) + "pos.tender.in_flight", 303);
}

}  // namespace

// Whole units, rounded down: 59 is 59 minutes, 60 and 119 are 1 hour, 1439 is 23 hours, 1440 and
// 2879 are 1 day. Digits are put into the locale last, on the finished text.
std::string openOrderAgeText(std::string_view locale, int64_t minutes) {
  std::string text = minutes < 60     ? l10n::Tf(locale, "open_orders.age_minutes", minutes)
                     : minutes >= 1440 ? l10n::Tf(locale, "open_orders.age_days", minutes / 1440)
                                       : l10n::Tf(locale, "open_orders.age_hours", minutes / 60);
  return l10n::LocalizeDigits(text, locale);
}

Result<std::vector<openOrderRow>> listOpenOrders(const Context& ctx, const Deps& deps,
                                                 const heldsales::HeldSalesRepo& held, std::string_view locale) {
  auto list = checkout::heldSalesForDisplay(ctx, deps, held);
  if (!list) return std::unexpected(list.error());
  // Taken once, so the ages of all rows are measured against the same moment.
  const Time now = clock::Now();
  std::map<std::string, std::string, std::less<>> table_labels;
  std::vector<openOrderRow> rows;
  rows.reserve(list->size());
  for (const auto& h : *list) {
    openOrderRow row;
    row.ID = h.ID;
    row.Label = heldLabelShown(h.Label, locale);
    row.LineCount = h.LineCount;
    row.ItemCount = pos::HeldItemCount(h.Payload, h.LineCount);
    row.Total = money::Money::FromMinor(h.TotalMinor);
    row.AgeText = openOrderAgeText(locale, checkout::elapsedMinutes(h.CreatedAt, now));
    row.tableID = h.TableID;
    row.payload = h.Payload;
    if (!h.TableID.empty()) {
      auto known = table_labels.find(h.TableID);
      if (known == table_labels.end()) {
        auto t = tables::TablesRepo().GetTable(ctx, *deps.Db, h.TableID);
        // When the table is gone or the lookup fails, its id serves as the label. That fallback is
        // remembered too, so ten sales at one missing table cost one query.
        known = table_labels.emplace(h.TableID, t && t->Found ? t->T.Label : h.TableID).first;
      }
      row.TableLabel = known->second;
    }
    // Parsed without exceptions. A payload that is broken or not an object leaves both flags
    // false, so the sale is still listed, in the hold tab and without the takeaway mark.
    nlohmann::json j = nlohmann::json::parse(h.Payload, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      row.counter = !displayNoOf(j).empty();
      auto eligible = heldSaleTableEligibility(h.Payload);
      // Being barred from a table counts as takeaway only if the basket could be read; an
      // unreadable one says nothing about how it was ordered.
      row.Takeaway = eligible.readable && !eligible.may_have_table;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<openOrdersView> buildOpenOrdersView(const Context& ctx, const Deps& deps, const heldsales::HeldSalesRepo& held,
                                           const counterorders::KioskCounterOrdersRepo& counter,
                                           std::string_view locale, std::string_view tab) {
  // Failure of either list fails the whole view, so a tab is never shown empty because its read
  // went wrong.
  auto held_rows = listOpenOrders(ctx, deps, held, locale);
  if (!held_rows) return std::unexpected(held_rows.error());
  auto legacy = counter.ListOpen(ctx, *deps.Db);
  if (!legacy) return std::unexpected(legacy.error());
  const Time now = clock::Now();
  openOrdersView view;
  for (const auto& o : *legacy) {
    openOrderRow row;
    row.ID = o.ID;
    row.Label = selforder::counterOrderLabelIn(locale, o.DisplayNo, o.OrderType);
    row.TableLabel = o.TableLabel;
    row.LineCount = static_cast<int64_t>(o.Lines.size());
    // Adds up quantities instead of lines: two burgers and a cola make a LineCount of 2 and an
    // ItemCount of 3.
    for (const auto& l : o.Lines) row.ItemCount = pos::AddItemCounts(row.ItemCount, pos::LineItemCount(l.Qty, false));
    row.AgeText = openOrderAgeText(locale, checkout::elapsedMinutes(o.CreatedAt, now));
    row.Legacy = true;
    row.Items = legacyItems(locale, o);
    // A legacy order gets its price only when it is opened, so Total keeps its default and this
    // flag tells the template not to rely on it.
    row.TotalUnknown = true;
    row.tableID = o.TableID;
    view.Counter.push_back(std::move(row));
  }
  // Runs after the legacy orders, so those stand first in the counter tab and held sales with a
  // display number follow, whatever their ages. The rows are moved out, and held_rows must not be
  // used afterwards.
  for (auto& row : *held_rows) (row.counter ? view.Counter : view.Hold).push_back(std::move(row));
  // A tab asked for by name is kept even when it is empty. Otherwise, with no held sales and three
  // counter orders the counter tab opens; with both lists empty it is the hold tab.
  if (tab == "hold" || tab == "counter") {
    view.Tab = std::string(tab);
  } else {
    view.Tab = view.Hold.empty() && !view.Counter.empty() ? "counter" : "hold";
  }
  return view;
}

void renderParkedOrdersPopup(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                             const heldsales::HeldSalesRepo& held,
                             const counterorders::KioskCounterOrdersRepo& counter, std::string_view toast,
                             std::string_view level) {
  const std::string locale = l10n::ResolveLocale(w, r);
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string tab = r.FormValue("tab");
  auto view = buildOpenOrdersView(r.context(), deps, held, counter, locale, tab);
  // Set before the error branch, so a failed answer is not stored either.
  w.header().Set("Cache-Control", "no-store");
  if (!view) {
    logging::L().Errorf("parked-orders popup: list held sales: {}", view.error());
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write("could not load parked orders").Ignore("the client hung up; there is no one left to answer");
    return;
  }
  // A reference into the view, not a copy: targets added to these rows also show up in the value
  // built from the view. They must be added before any row is converted. Only the shown tab gets
  // them, and with no rows the table query is skipped.
  auto& shown = view->Tab == "counter" ? view->Counter : view->Hold;
  if (!shown.empty()) addMoveTargets(r.context(), deps, shown);
  // True once a single shown row has somewhere to go, so the template can tell whether moving is
  // possible at all.
  bool any_move = false;
  for (const auto& row : shown) any_move = any_move || !row.MoveTargets.empty();
  tmpl::List orders;
  for (const auto& row : shown) orders.push_back(rowValue(locale, row));
  // A level other than "error" counts as success. Without a toast the level is sent blank. An
  // error is given the "alert" role and the rest "status".
  const std::string lv = level == "error" ? "error" : "success";
  tmpl::Map data{{"view", viewValue(locale, *view)},
                 {"orders", tmpl::Value(std::move(orders))},
                 {"anyMove", tmpl::Value(any_move)},
                 {"toast", tmpl::Value(std::string(toast))},
                 {"toastLevel", tmpl::Value(toast.empty() ? std::string() : lv)},
                 {"toastRole", tmpl::Value(std::string(lv == "error" ? "alert" : "status"))}};
  // Rendered to a string before the status is written, so a template failure can still become a
  // 500.
  auto html = renderPartialText(w, r, "ui/partials/parked_orders.html", "parked_orders", tmpl::Value(std::move(data)));
  if (!html) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write(html.error().message()).Ignore("the client hung up; there is no one left to answer");
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

// The handlers keep references to deps and services, so both must outlive the router. The two
// repositories are shared by the handlers that copy their pointers and live as long as those do.
void registerOpenOrders(auth::Router& router, const Deps& deps, const SaleServices& services) {
  // Done ahead of the routes, since the resume routes go through the abandon gate and then report
  // on the abandoned tender.
  checkout::wireAbandonedTenderReversal(&deps, services);
  auto held = std::make_shared<heldsales::HeldSalesRepo>();
  auto counter = std::make_shared<counterorders::KioskCounterOrdersRepo>();
  router.Handle(
      "GET /open-orders",
      [&deps, held, counter](http::ResponseWriter& w, http::Request& r) { openOrdersPage(w, r, deps, *held, *counter); },
      auth::kSignedInRoute);
  // The two POST routes can change the basket and are wrapped in heldBy; the two GET routes draw
  // the lists and are not.
  router.Handle(
      "POST /open-orders/resume",
      heldBy(deps,
             [&deps, &services, held](http::ResponseWriter& w, http::Request& r) {
               resumeRoute(w, r, deps, services, *held);
             }),
      auth::kSignedInRoute);
  router.Handle("POST /open-orders/counter/open",
                heldBy(deps,
                       [&deps, &services, held, counter](http::ResponseWriter& w, http::Request& r) {
                         counterOpenRoute(w, r, deps, services, *held, *counter);
                       }),
                auth::kSignedInRoute);
  // Opened this way the popup has nothing to report, so toast and level are empty.
  router.Handle("GET /ui/parked-orders",
                [&deps, held, counter](http::ResponseWriter& w, http::Request& r) {
                  renderParkedOrdersPopup(w, r, deps, *held, *counter, "", "");
                },
                auth::kSignedInRoute);
}

}  // namespace cv::pages::salescreen
