/*
 * Draws one report tab per request: renderFigureTab picks the function for the tab's name, that
 * function runs its queries over the given window, and render fills the tab's partial with the
 * resulting Map. Most queries that fail leave an empty list or a default struct behind, so the
 * partial is still drawn. The bar helpers turn counts per weekday or hour into chart rows, and
 * computeTaxSummary hands its error back to the caller instead of hiding it. The online orders
 * come from a process-wide source that is set and copied under one mutex; while none is set, that
 * tab has no rows.
 */
#include "internal/pages/reportscreens/reports_tabs.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/analytics/analytics_repo.h"
#include "internal/clock/clock.h"
#include "internal/keptfigures/kept_figures.h"
#include "internal/l10n/percent.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/report_window.h"
#include "internal/pos/eod_tax_bands.h"
#include "internal/reports/reports_repo.h"
#include "internal/taxrate/taxrate.h"
#include "platform/http/http.h"

namespace cv::pages::reportscreens {

namespace {

// The mutex and the slot below are made on first use and never freed, so no destructor can run at
// exit while another thread still uses them. The language makes the first use of a function-local
// static safe between threads.
std::mutex& sourceMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Read or written only with sourceMu held. It starts with both functions empty, so whoever copies
// it tests a function before calling it.
ChannelOrdersSource& sourceSlot() {
  static auto* s = new ChannelOrdersSource;
  return *s;
}

}  // namespace

// Both functions are replaced under one lock, so a reader never gets HasAny of one source with
// SummaryByWindow of another. A request that already took its copy finishes with the earlier
// source.
void setChannelOrdersSource(ChannelOrdersSource source) {
  std::lock_guard lock(sourceMu());
  sourceSlot() = std::move(source);
}

// Returns a copy, so the lock is released before the caller runs a summary: a slow one does not
// hold up setChannelOrdersSource or other requests.
ChannelOrdersSource channelOrdersSource() {
  std::lock_guard lock(sourceMu());
  return sourceSlot();
}

// Two passes: the first finds the largest count, the second scales each count against it. Counts
// of 8, 5 and 3 give 100, 62 and 37. Bars keep the order of the rows given, and a slot without a
// row gets no bar, so rows must arrive in slot order.
std::vector<busyBar> busyBars(const std::vector<BusySlotCount>& slots, int64_t max_slot,
                              const std::function<std::string(int64_t)>& label) {
  int64_t busiest = 0;
  for (const auto& s : slots) busiest = std::max(busiest, s.Count);
  std::vector<busyBar> bars;
  for (const auto& s : slots) {
    // Must come before label is called: the weekday label uses the slot as an array index.
    if (s.Slot < 0 || s.Slot > max_slot) continue;
    // Multiplying before dividing keeps the integer result from dropping to 0 for every slot but
    // the busiest. With no sales at all busiest stays 0, and the test avoids a division by zero.
    bars.push_back({label(s.Slot), s.Count, s.Total, busiest > 0 ? s.Count * 100 / busiest : 0});
  }
  return bars;
}

namespace {

using tmpl::List;
using tmpl::Map;
using tmpl::Value;

// A failing query shows as an empty list: the tab draws its empty state.
template <class T>
std::vector<T> orEmpty(Result<std::vector<T>> r) {
  // The error is dropped here without a log line. A caller that has to report a failure tests the
  // Result itself, as computeTaxSummary and onlineChannelsTab do.
  return r ? std::move(*r) : std::vector<T>{};
}

Value barsValue(const std::vector<busyBar>& bars) {
  return templateList(bars, [](const busyBar& b) {
    return Map{{"Label", Value(b.Label)}, {"Count", Value(b.Count)}, {"Total", Value(b.Total)}, {"Pct", Value(b.Pct)}};
  });
}

// Copies into the header's own slot type, which lets busyBars be declared without the analytics
// types. The braces fill by position and the target fields are all int64_t, so a changed order
// would compile and swap counts with totals.
std::vector<BusySlotCount> slotCounts(const std::vector<analytics::BusySlot>& rows) {
  std::vector<BusySlotCount> out;
  for (const auto& r : rows) out.push_back({r.Slot, r.Count, r.Total});
  return out;
}

// Shared by the best and slow sellers of the items tab and by the top items of the shrinkage tab;
// a key changed here changes all three lists.
Value topItemsValue(const std::vector<reports::TopItem>& rows) {
  return templateList(rows, [](const reports::TopItem& t) {
    return Map{{"Name", Value(t.Name)}, {"Qty", Value(t.Qty)}, {"Revenue", Value(t.Revenue)}};
  });
}

// The tab is the file form of the name, with underscores: "sales_trend" gives
// ui/partials/reports_tab_sales_trend.html, while the route name is "sales-trend". The keys of the
// Map are what the partial looks up, so both have to be renamed together.
void render(http::ResponseWriter& w, http::Request& r, std::string_view tab, Map data) {
  render::RenderPartial("ui/partials/reports_tab_" + std::string(tab) + ".html", Value(std::move(data)))(w, r);
}

// One Trend call supplies the days, the weekdays and the hours. If it fails, trend keeps its
// default and all three charts are empty together.
void salesTrendTab(const Context& ctx, db::Querier& q, http::ResponseWriter& w, http::Request& r,
                   const reportWindow& win) {
  analytics::SalesTrend trend;
  if (auto got = analytics::AnalyticsRepo().Trend(ctx, q, win.Start, win.End, win.Hour, win.Minute)) {
    trend = std::move(*got);
  }
  const auto& daily = trend.Days;
  // Indexed by slot, with 0 for Sunday, so the order matters. The entries are text keys, not words
  // to show.
  static constexpr const char* kDays[] = {"reports.wd_sun", "reports.wd_mon", "reports.wd_tue", "reports.wd_wed",
                                          "reports.wd_thu", "reports.wd_fri", "reports.wd_sat"};
  // The bound 6 is the last index of kDays and has to follow its size.
  auto weekdays = busyBars(slotCounts(trend.Weekdays), 6, [](int64_t slot) { return std::string(kDays[slot]); });
  // Hours run from 0 to 23 and are padded to two digits: slot 9 is labelled "09:00".
  auto hours = busyBars(slotCounts(trend.Hours), 23, [](int64_t slot) { return fmt::format("{:02d}:00", slot); });
  render(w, r, "sales_trend",
         Map{{"Daily", templateList(daily,
                              [](const analytics::DailySales& d) {
                                return Map{{"Day", Value(d.Day)},
                                           {"Count", Value(d.Count)},
                                           {"Total", Value(d.Total)},
                                           {"TaxTotal", Value(d.TaxTotal)}};
                              })},
             {"WeekdayBars", barsValue(weekdays)},
             {"HourBars", barsValue(hours)}});
}

// The stock that did not sell in the window, read over every item: kept per
// window. A window of the last days (no label) slides with the clock, so its
// kept copy is of the same length ending when it was made.
Result<std::vector<analytics::DeadStockRow>> keptDeadStock(const Deps& deps, const Context& ctx,
                                                           const reportWindow& win, int limit) {
  const bool sliding = win.Label.empty();
  const auto span = win.End - win.Start;
  // A sliding window is keyed by its length, because its ends differ from one request to the next
  // and would never match a kept copy. Seven days of 24 hours with a limit of 10 give
  // "analytics.dead_stock last 604800s 10". A labelled window is keyed by both ends. The limit is
  // part of either key, so lists of different lengths are not mixed up.
  std::string key = sliding ? fmt::format("analytics.dead_stock last {}s {}",
                                          std::chrono::duration_cast<std::chrono::seconds>(span).count(), limit)
                            : fmt::format("analytics.dead_stock {} {} {}", FormatRFC3339UTC(win.Start),
                                          FormatRFC3339UTC(win.End), limit);
  return deps.KeptFigures()->Get<std::vector<analytics::DeadStockRow>>(
      ctx, deps.Db, key, clock::Now(),
      [sliding, span, from = win.Start, to = win.End, limit](const Context& c, db::Querier& q) {
        // A sliding window takes its end at the moment the figures are made and counts back by
        // span, which keeps the length that the key promises.
        const Time end = sliding ? reportNow() : to;
        return analytics::AnalyticsRepo().DeadStock(c, q, sliding ? end - span : from, end, limit);
      });
}

// The best, slow and margin lists come from one Items call, the dead stock from the kept figures.
// They fail apart: an error in one leaves the other lists filled.
void itemsTab(const Deps& deps, const Context& ctx, db::Querier& q, http::ResponseWriter& w, http::Request& r,
              const reportWindow& win) {
  analytics::AnalyticsRepo repo;
  constexpr int kLimit = 10;
  analytics::ItemLists lists;
  if (auto got = repo.Items(ctx, q, win.Start, win.End, kLimit)) lists = std::move(*got);
  render(w, r, "items",
         Map{{"Top", topItemsValue(lists.Top)},
             {"Slow", topItemsValue(lists.Slow)},
             {"DeadStock", templateList(orEmpty(keptDeadStock(deps, ctx, win, kLimit)),
                                  [](const analytics::DeadStockRow& d) {
                                    return Map{{"Name", Value(d.Name)},
                                               {"SKU", Value(d.SKU)},
                                               {"Qty", Value(d.Qty)},
                                               {"StockValue", Value(d.StockValue)}};
                                  })},
             {"Margins", templateList(lists.Margins,
                                [](const analytics::MarginRow& m) {
                                  return Map{{"Name", Value(m.Name)},
                                             {"Revenue", Value(m.Revenue)},
                                             {"Cost", Value(m.Cost)},
                                             {"Margin", Value(m.Margin)}};
                                })}});
}

}  // namespace

// Sales are first fed one by one into the band sums; only when those sums depend on the order of
// adding is the window read a second time as a list.
Result<std::vector<sales::TaxBand>> computeTaxSummary(const Context& ctx, db::Querier& q, Time start, Time end) {
  reports::ReportsRepo repo;
  pos::EODTaxBandSums sums;
  // The callback adds to sums by reference while the sales are read. If reading stops with an
  // error the partly filled sums are discarded, so a caller never takes part of a window for the
  // whole.
  if (auto st = repo.EachSaleForTaxWindow(ctx, q, start, end, [&](const sales::EODTaxBandSale& s) { sums.Add(s); });
      !st) {
    return Fail(st.error());
  }
  // When the order of adding cannot change the result, the sums are already final and the list is
  // not read.
  if (sums.OrderFree()) return sums.Bands();
  // Amounts at the ends of 64 bits: the sums saturate, so they are made again
  // in the order of the window's list.
  auto sales = repo.SalesForTaxWindow(ctx, q, start, end);
  if (!sales) return Fail(sales.error());
  return pos::EODTaxBandsFromSales(*sales);
}

namespace {

// A failed summary is drawn like a window without sales: no rows, and both totals 0.
void taxTab(const Context& ctx, db::Querier& q, http::ResponseWriter& w, http::Request& r, const reportWindow& win) {
  std::string locale = l10n::ResolveLocale(w, r);
  auto bands = orEmpty(computeTaxSummary(ctx, q, win.Start, win.End));
  int64_t net = 0, tax = 0;
  // The totals are added up from the same bands that make the rows, so the foot of the table
  // agrees with its columns.
  for (const auto& b : bands) net += b.Net, tax += b.Tax;
  render(w, r, "tax", Map{{"TaxRows", templateList(bands, [&](const sales::TaxBand& b) {
                             return Map{{"Rate", Value(l10n::FormatPercentDisplay(taxrate::FormatPercent(b.RateBP),
                                                                                   locale))},
                                        {"Net", Value(b.Net)},
                                        {"Tax", Value(b.Tax)}};
                           })},
                          {"NetTotal", Value(net)},
                          {"TaxTotal", Value(tax)}});
}

// Takes no report window: the forecast is the same whichever period is selected on the page.
void forecastTab(const Context& ctx, db::Querier& q, http::ResponseWriter& w, http::Request& r) {
  analytics::SeasonalForecastResult fc;
  if (auto got = analytics::AnalyticsRepo().SeasonalForecast(ctx, q, 28, 10)) fc = std::move(*got);
  // The category list is worth showing only if at least one category has a name. One named
  // category keeps the whole list, unnamed entries included; with none it is cleared, and the item
  // list stays as it was.
  bool named = std::any_of(fc.Categories.begin(), fc.Categories.end(),
                           [](const analytics::SeasonalCategory& c) { return !c.Name.empty(); });
  if (!named) fc.Categories.clear();
  render(w, r, "forecast",
         Map{{"Seasonal", templateList(fc.Items,
                                 [](const analytics::SeasonalItem& i) {
                                   return Map{{"Name", Value(i.Name)},
                                              {"Expected", Value(i.Expected)},
                                              {"Lunar", Value(i.Lunar)},
                                              {"OnHand", Value(i.OnHand)},
                                              {"SuggestQty", Value(i.SuggestQty)}};
                                 })},
             {"SeasonalCats", templateList(fc.Categories, [](const analytics::SeasonalCategory& c) {
                return Map{{"Name", Value(c.Name)},
                           {"Expected", Value(c.Expected)},
                           {"OnHand", Value(c.OnHand)},
                           {"SuggestQty", Value(c.SuggestQty)}};
              })}});
}

void paymentsTab(const Deps& deps, const Context& ctx, db::Querier& q, http::ResponseWriter& w, http::Request& r,
                 const reportWindow& win) {
  reports::ReportsRepo repo;
  auto tills = orEmpty(repo.SalesByTill(ctx, q, win.Start, win.End));
  // One till has nothing to compare.
  if (tills.size() < 2) tills.clear();
  std::vector<reports::CashAdjustmentReasonTotal> adjustments;
  // The adjustments are queried only for a user with the "audit" right. For others the list stays
  // empty, exactly as in a window without adjustments, and the rest of the tab is drawn as usual.
  if (canPerform(deps, r, "audit")) adjustments = orEmpty(repo.CashAdjustmentsByReason(ctx, q, win.Start, win.End));
  // Eat-in alone is no split: the card shows once something went out.
  reports::LineBreakdowns lines;
  // One call brings the departments, operators, article groups and order types, so a failure
  // empties those four together. Tills and payment methods have queries of their own.
  if (auto got = repo.BreakdownsByWindow(ctx, q, win.Start, win.End)) lines = std::move(*got);
  // A reference into lines, so the clear below empties the very list that is drawn. A single
  // takeaway row is enough to keep every order type.
  auto& types = lines.OrderTypes;
  if (std::none_of(types.begin(), types.end(), [](const auto& t) { return t.OrderType == "takeaway"; })) types.clear();
  render(w, r, "payments",
         Map{{"Methods", templateList(orEmpty(repo.PaymentBreakdown(ctx, q, win.Start, win.End)),
                                [](const reports::MethodTotal& m) {
                                  return Map{{"Method", Value(m.Method)},
                                             {"Count", Value(m.Count)},
                                             {"Amount", Value(m.Amount)}};
                                })},
             {"Departments", templateList(lines.Departments,
                                    [](const reports::DeptSales& d) {
                                      return Map{{"Department", Value(d.Department)},
                                                 {"Qty", Value(d.Qty)},
                                                 {"Revenue", Value(d.Revenue)}};
                                    })},
             {"Operators", templateList(lines.Operators,
                                  [](const reports::OperatorSales& o) {
                                    return Map{{"Name", Value(o.DisplayName)},
                                               {"Count", Value(o.Count)},
                                               {"Net", Value(o.Net.Minor())},
                                               {"Gross", Value(o.Gross.Minor())}};
                                  })},
             {"ArticleGroups", templateList(lines.ArticleGroups,
                                      [](const reports::ArticleGroupSales& g) {
                                        return Map{{"Name", Value(g.Group)},
                                                   {"Qty", Value(g.Qty)},
                                                   {"Gross", Value(g.Gross.Minor())}};
                                      })},
             {"OrderTypes", templateList(types,
                                   [](const reports::OrderTypeSales& t) {
                                     // The partial gets a yes or no instead of the stored code, so
                                     // it need not know the word "takeaway".
                                     return Map{{"Takeaway", Value(t.OrderType == "takeaway")},
                                                {"Qty", Value(t.Qty)},
                                                {"Gross", Value(t.Gross.Minor())}};
                                   })},
             {"Tills", templateList(tills,
                              [](const reports::TillSales& t) {
                                return Map{{"Name", Value(t.Name)},
                                           {"Count", Value(t.Count)},
                                           {"Revenue", Value(t.Revenue)}};
                              })},
             {"CashAdjustments", templateList(adjustments, [](const reports::CashAdjustmentReasonTotal& a) {
                return Map{{"Reason", Value(a.Reason)}, {"Count", Value(a.Count)}, {"Amount", Value(a.Amount)}};
              })}});
}

void shrinkageTab(const Deps& deps, const Context& ctx, db::Querier& q, http::ResponseWriter& w, http::Request& r,
                  const reportWindow& win) {
  std::vector<reports::ShrinkageReasonTotal> reasons;
  std::vector<reports::TopItem> top;
  // Without the right the tab is empty rather than refused: the page hides
  // its button, and a direct call learns nothing.
  if (canPerform(deps, r, "void_comp_waste")) {
    reports::ReportsRepo repo;
    reasons = orEmpty(repo.ShrinkageByReason(ctx, q, win.Start, win.End));
    top = orEmpty(repo.ShrinkageTopItems(ctx, q, win.Start, win.End, 10));
  }
  // Summed from the rows by reason, so both totals are 0 when the right is missing or the query
  // failed.
  int64_t value = 0, count = 0;
  for (const auto& reason : reasons) {
    value += reason.Total;
    count += reason.Count;
  }
  render(w, r, "shrinkage",
         Map{{"ByReason", templateList(reasons,
                                 [](const reports::ShrinkageReasonTotal& t) {
                                   // Builds a text key from the stored category: a category
                                   // "waste" would become "shrinkage.reason.waste". A new category
                                   // therefore needs a text under that prefix.
                                   return Map{{"ReasonKey", Value("shrinkage.reason." + t.ReasonCategory)},
                                              {"Count", Value(t.Count)},
                                              {"Total", Value(t.Total)}};
                                 })},
             {"TopItems", topItemsValue(top)},
             {"TotalValue", Value(value)},
             {"TotalCount", Value(count)}});
}

// Tells three cases apart: no source set gives an empty tab, a source that fails gives an empty
// tab with LoadFailed set and a log line, and a source that answers gives its rows.
void onlineChannelsTab(const Deps& deps, const Context& ctx, http::ResponseWriter& w, http::Request& r,
                       const reportWindow& win) {
  ChannelSummary summary;
  bool failed = false;
  // Works on its own copy, so a source replaced during the request does not affect the call below.
  auto source = channelOrdersSource();
  // Calling an empty std::function throws, so this test is what makes a missing source an ordinary
  // empty tab.
  if (source.SummaryByWindow) {
    auto got = source.SummaryByWindow(ctx, deps, win.Start, win.End);
    if (got) {
      summary = std::move(*got);
    } else {
      failed = true;
      logging::L().Errorf("[reports] online channels: {}", got.error());
    }
  }
  render(w, r, "online_channels",
         Map{{"Rows", templateList(summary.Rows,
                             [](const ChannelSummaryRow& c) {
                               return Map{{"Channel", Value(c.Channel)}, {"Currency", Value(c.Currency)},
                                          {"Orders", Value(c.Orders)},   {"Gross", Value(c.Gross)},
                                          {"Refunds", Value(c.Refunds)}, {"Net", Value(c.Net)},
                                          {"Total", Value(c.Total)}};
                             })},
             {"CancelledUnpaid", Value(summary.CancelledUnpaid)},
             {"LoadFailed", Value(failed)}});
}

}  // namespace

// Names are compared exactly, in their hyphenated route form, and any other name gets a 404. Each
// tab function writes the whole response, hence the return straight after it. deps.Db is
// dereferenced before the name is looked at, so it has to be set even for an unknown name.
void renderFigureTab(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view name,
                     const reportWindow& win) {
  const Context& ctx = r.context();
  db::Querier& q = *deps.Db;
  if (name == "sales-trend") return salesTrendTab(ctx, q, w, r, win);
  if (name == "items") return itemsTab(deps, ctx, q, w, r, win);
  if (name == "tax") return taxTab(ctx, q, w, r, win);
  if (name == "forecast") return forecastTab(ctx, q, w, r);
  if (name == "payments") return paymentsTab(deps, ctx, q, w, r, win);
  if (name == "shrinkage") return shrinkageTab(deps, ctx, q, w, r, win);
  if (name == "online-channels") return onlineChannelsTab(deps, ctx, w, r, win);
  http::PlainError(w, "404 page not found", 404);
}

}  // namespace cv::pages::reportscreens
