#include "internal/pages/reportscreens/reports_page.h"

#include <array>
#include <string>

#include "internal/analytics/analytics_repo.h"
#include "internal/auth/router.h"
#include "internal/clock/clock.h"
#include "internal/keptfigures/kept_figures.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/pages/report_window.h"
#include "internal/pages/reportscreens/reports_tabs.h"
#include "internal/pages/shell_page.h"
#include "internal/stock/stock_repo.h"
#include "internal/pages/stored_setting.h"
#include "internal/reports/reports_repo.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::reportscreens {

namespace {

constexpr std::array<std::string_view, 7> kFigureTabs{"sales-trend", "items",     "tax",           "forecast",
                                                      "payments",    "shrinkage", "online-channels"};

std::string businessDayStartText(const Context& ctx, const Deps& deps) {
  auto v = readSetting(ctx, deps, "reports.business_day_start");
  if (!v || !*v) return {};
  return **v;
}

tmpl::Value presetsValue(const std::vector<reportPreset>& presets) {
  tmpl::List out;
  for (const auto& p : presets) {
    out.push_back(tmpl::Map{{"Label", tmpl::Value(p.Label)},
                            {"Period", tmpl::Value(p.Period)},
                            {"Anchor", tmpl::Value(p.Anchor)},
                            {"Active", tmpl::Value(p.Active)}});
  }
  return tmpl::Value(std::move(out));
}

// The headline figures of a window; a failing query leaves its figures 0.
// Revenue counts what sales took for goods; multi-purpose vouchers sold are
// apart, since their money counts in revenue when they are spent. Voids,
// cleared baskets and no-sales are the close's own counts of the window.
struct headline {
  int64_t total = 0, tax = 0, count = 0, voucher_only = 0, with_revenue = 0, discount = 0, refunds = 0,
          refund_count = 0, refund_tax = 0;
  // Sales an earlier window counted, voided in this one: off the net and
  // the tax as refunds are.
  int64_t voided_earlier = 0, voided_earlier_count = 0, voided_earlier_tax = 0;
  int64_t vouchers_issued = 0, vouchers_issued_count = 0;
  int64_t yoy_now = 0, yoy_then = 0, yoy_pct = 0;
  bool yoy_has = false;
  reports::TillEventFigures events;
};

headline readHeadline(const Context& ctx, db::Querier& q, const reportWindow& win) {
  analytics::AnalyticsRepo repo;
  headline h;
  if (auto got = repo.Headline(ctx, q, win.Start, win.End)) {
    h.total = got->Sold.Total;
    h.count = got->Sold.Count;
    h.voucher_only = got->SoldVoucherOnly;
    h.with_revenue = got->SoldWithRevenue;
    h.tax = got->SoldTax;
    h.refunds = got->Refunds.Total;
    h.refund_count = got->Refunds.Count;
    h.refund_tax = got->Refunds.Tax;
    h.discount = got->Discounts;
    h.voided_earlier = got->VoidedEarlier.Total;
    h.voided_earlier_count = got->VoidedEarlier.Count;
    h.voided_earlier_tax = got->VoidedEarlier.Tax;
    if (auto ago = repo.YearAgo(ctx, q, win.Start, win.End)) {
      h.yoy_now = got->Sold.Total;
      h.yoy_then = ago->Total;
      h.yoy_has = ago->Count > 0;
      if (h.yoy_then >= 1) h.yoy_pct = (h.yoy_now - h.yoy_then) * 100 / h.yoy_then;
    }
  }
  if (auto v = reports::ReportsRepo().VouchersIssuedRedeemedForInstantWindow(ctx, q, win.Start, win.End)) {
    h.vouchers_issued = v->Issued;
    h.vouchers_issued_count = v->IssuedCount;
  }
  if (auto e = reports::ReportsRepo().TillEventsForInstantWindow(ctx, q, win.Start, win.End)) h.events = *e;
  return h;
}

bool showOnlineChannels(const Context& ctx, const Deps& deps) {
  auto source = channelOrdersSource();
  if (!source.HasAny) return false;
  auto any = source.HasAny(ctx, deps);
  if (!any) {
    logging::L().Warnf("reports: online channels check failed, tab hidden: {}", any.error());
    return false;
  }
  return *any;
}

struct tabButton {
  std::string_view name;
  std::string_view caption;
};
constexpr std::array<tabButton, 10> kTabButtons{{{"sales-trend", "reports.tab.sales_trend"},
                                                 {"items", "reports.tab.items"},
                                                 {"tax", "reports.tab.tax"},
                                                 {"forecast", "reports.tab.forecast"},
                                                 {"payments", "reports.tab.payments"},
                                                 {"tips", "reports.tab.tips"},
                                                 {"yuzde-usulu", "reports.tab.yuzde_usulu"},
                                                 {"eod", "reports.tab.eod"},
                                                 {"shrinkage", "reports.tab.shrinkage"},
                                                 {"online-channels", "reports.tab.online_channels"}}};

tmpl::Value tabsValue(bool pool, bool manager, bool shrinkage, bool online) {
  tmpl::List out;
  for (const auto& t : kTabButtons) {
    if (t.name == "yuzde-usulu" && !pool) continue;
    if (t.name == "eod" && !manager) continue;
    if (t.name == "shrinkage" && !shrinkage) continue;
    if (t.name == "online-channels" && !online) continue;
    out.push_back(tmpl::Map{{"Name", tmpl::Value(std::string(t.name))},
                            {"Caption", tmpl::Value(std::string(t.caption))}});
  }
  return tmpl::Value(std::move(out));
}

// The page opens on today: a request that names no window counts the
// current business day, as the Today chip does.
http::Values pageWindowQuery(const http::Request& r) {
  http::Values query = r.query();
  if (!query.Has("days") && !query.Has("period") && !query.Has("anchor")) query.Set("period", "day");
  return query;
}

// The average sale to the nearest minor unit, halves away from zero.
int64_t averageSale(int64_t total, int64_t count) {
  if (count <= 0) return 0;
  int64_t q = total / count, rem = total % count;
  if (rem * 2 >= count) return q + 1;
  if (rem * 2 <= -count) return q - 1;
  return q;
}

void reportsPage(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requirePage(deps, w, r, "reports")) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  std::string day_start = businessDayStartText(ctx, deps);
  const http::Values query = pageWindowQuery(r);
  reportWindow win = parseReportWindow(query, day_start);
  auto presets = reportPresets(r, day_start, win);
  bool custom = true;
  for (const auto& p : presets) custom = custom && !p.Active;
  int days = parseReportDays(query);
  std::string period = reportPeriodParam(query);

  headline h = readHeadline(ctx, *deps.Db, win);
  RuntimeState state = deps.CurrentState();
  int64_t running_out = 0;
  // A 28-day forecast over every item: read from the kept copy.
  if (!state.AllowNegativeInventory) {
    auto n = deps.KeptFigures()->Get<int64_t>(ctx, deps.Db, "stock.running_out", clock::Now(),
                                              [](const Context& c, db::Querier& q) {
                                                return stock::StockRepo().RunningOutCount(c, q, reportNow(), false);
                                              });
    if (n) running_out = *n;
  }
  // Over the sales that carry revenue: one that sold vouchers alone took
  // money that is no revenue until the vouchers are spent, and one that took
  // nothing (a basket discounted to nothing) is no sale to average over.
  const int64_t with_revenue = h.with_revenue;
  int64_t avg = averageSale(h.total, with_revenue);
  bool pool = state.Country == "TR";
  bool shrinkage = canPerform(deps, r, "void_comp_waste");
  bool online = showOnlineChannels(ctx, deps);

  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.reports").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"IsManager", tmpl::Value(true)},
                 {"CanViewShrinkage", tmpl::Value(shrinkage)},
                 {"ShowYuzdeUsulu", tmpl::Value(pool)},
                 {"ShowOnlineChannels", tmpl::Value(online)},
                 {"Tabs", tabsValue(pool, true, shrinkage, online)},
                 {"DayOptions", tmpl::Value(tmpl::List{tmpl::Value(int64_t{7}), tmpl::Value(int64_t{14}),
                                                       tmpl::Value(int64_t{30}), tmpl::Value(int64_t{90})})},
                 {"Days", tmpl::Value(int64_t{days})},
                 {"Presets", presetsValue(presets)},
                 {"CustomActive", tmpl::Value(custom)},
                 {"CurrentURI", tmpl::Value(r.target())},
                 {"Period", tmpl::Value(period)},
                 {"Anchor", tmpl::Value(win.Anchor)},
                 {"PeriodLabel", tmpl::Value(win.Label)},
                 {"YoYHas", tmpl::Value(h.yoy_has)},
                 {"YoYNow", tmpl::Value(h.yoy_now)},
                 {"YoYThen", tmpl::Value(h.yoy_then)},
                 {"YoYPct", tmpl::Value(h.yoy_pct)},
                 {"RunningOut", tmpl::Value(running_out)},
                 {"GrandTotal", tmpl::Value(h.total)},
                 // The tax the sales took less what their refunds and the voids
                 // of earlier sales gave back, as the tax tab and the day-end
                 // paper count it.
                 {"GrandTax", tmpl::Value(h.tax - h.refund_tax - h.voided_earlier_tax)},
                 {"GrandDiscount", tmpl::Value(h.discount)},
                 {"GrandCount", tmpl::Value(h.count)},
                 {"VoucherOnlyCount", tmpl::Value(h.voucher_only)},
                 {"GrandAvg", tmpl::Value(avg)},
                 {"AvgCount", tmpl::Value(with_revenue)},
                 {"GrandRefunds", tmpl::Value(h.refunds)},
                 {"RefundCount", tmpl::Value(h.refund_count)},
                 {"GrandNet", tmpl::Value(h.total - h.refunds - h.voided_earlier)},
                 {"VoidedEarlierCount", tmpl::Value(h.voided_earlier_count)},
                 {"VoidedEarlierTotal", tmpl::Value(h.voided_earlier)},
                 {"VouchersIssued", tmpl::Value(h.vouchers_issued)},
                 {"VouchersIssuedCount", tmpl::Value(h.vouchers_issued_count)},
                 {"CancelCount", tmpl::Value(h.events.CancelCount)},
                 {"CancelTotal", tmpl::Value(h.events.CancelTotal)},
                 {"ClearedCount", tmpl::Value(h.events.ClearedBasketCount)},
                 {"ClearedTotal", tmpl::Value(h.events.ClearedBasketTotal)},
                 {"NoSaleCount", tmpl::Value(h.events.NoSaleCount)}};
  renderShellPage(w, r, "ui/pages/reports.html", tmpl::Value(std::move(data)));
}

void tab(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requirePage(deps, w, r, "reports")) return;
  std::string name(r.PathValue("name"));
  reportWindow win = parseReportWindow(r, businessDayStartText(r.context(), deps));
  for (std::string_view figure : kFigureTabs) {
    if (name == figure) return renderFigureTab(deps, w, r, name, win);
  }
  if (name == "eod") return renderEODTab(deps, w, r);
  if (name == "tips") return renderTipsTab(deps, w, r, win);
  if (name == "yuzde-usulu") return renderYuzdeUsuluTab(deps, w, r, win);
  http::PlainError(w, "404 page not found", 404);
}

}  // namespace

void registerReportsPage(auth::Router& router, const Deps& deps) {
  router.Handle(
      "/reports", [&deps](http::ResponseWriter& w, http::Request& r) { reportsPage(deps, w, r); },
      auth::kSignedInRoute);
  router.Handle("/ui/reports/tab/{name}", [&deps](http::ResponseWriter& w, http::Request& r) { tab(deps, w, r); },
                auth::kSignedInRoute);
  registerWorkerAllocationAPI(router, deps);
}

}  // namespace cv::pages::reportscreens
