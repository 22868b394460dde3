#pragma once
// Trading analytics over the till's books: sales per business day, hour and
// weekday, refunds and discounts of a period, best and slowest sellers, stock
// that did not sell, a year-on-year comparison, margins, one local day's
// total, and the seasonal forecast of what will sell in the coming days.
//
// AnalyticsRepo holds nothing: every operation runs read-only statements on
// the querier it is given, one after another. A "completed sale" is a row of
// sales with status "completed" and type "sale". Except DayTotal, periods are
// the creation window [from, to) on created_at, compared through datetime().
// A limit is bound to LIMIT unchanged: negative gives every row, 0 none.
// Failures come back wrapped with the operation ("top items: ..."), never
// logged here.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/reports/reports_repo.h"

namespace cv::analytics {

using reports::TopItem;

struct DailySales {
  std::string Day;       // "day": the business date YYYY-MM-DD
  int64_t Count = 0;     // "count"
  int64_t Total = 0;     // "total"
  int64_t TaxTotal = 0;  // "tax_total"
  bool operator==(const DailySales&) const = default;
};
void to_json(nlohmann::ordered_json& j, const DailySales& d);

struct DeadStockRow {
  std::string Name;
  std::string SKU;
  double Qty = 0;
  int64_t StockValue = 0;  // quantity x base price, truncated
  bool operator==(const DeadStockRow&) const = default;
};

struct PeriodTotals {
  int64_t Total = 0;
  int64_t Count = 0;
  bool operator==(const PeriodTotals&) const = default;
};

struct MarginRow {
  std::string Name;
  int64_t Revenue = 0, Cost = 0, Margin = 0;
  bool operator==(const MarginRow&) const = default;
};

struct BusySlot {
  int64_t Slot = 0;
  int64_t Count = 0;
  int64_t Total = 0;
  bool operator==(const BusySlot&) const = default;
};

struct RefundTotals {
  int64_t Total = 0;
  int64_t Count = 0;
  int64_t Tax = 0;  // the tax the returns gave back
  bool operator==(const RefundTotals&) const = default;
};

struct SeasonalItem {
  std::string Name;
  std::string Category;  // "" without one
  double Expected = 0;   // one decimal
  int64_t Years = 0;     // 1 to 3
  bool Lunar = false;    // the lunar-shifted windows sold more
  double OnHand = 0;     // one decimal
  int64_t SuggestQty = 0;
  bool operator==(const SeasonalItem&) const = default;
};

struct SeasonalCategory {
  std::string Name;
  double Expected = 0;
  double OnHand = 0;
  int64_t SuggestQty = 0;
  bool operator==(const SeasonalCategory&) const = default;
};

struct SeasonalForecastResult {
  std::vector<SeasonalItem> Items;
  std::vector<SeasonalCategory> Categories;
};

// The headline of the reports page over a creation window, read in one pass:
// the figures of SalesByDay, of PeriodComparison's current half, of
// RefundsByWindow and of DiscountsByWindow, each exactly as those give them.
struct WindowHeadline {
  PeriodTotals Sold;
  int64_t SoldVoucherOnly = 0;  // of the sales, those that took money for vouchers alone
  int64_t SoldWithRevenue = 0;  // of the sales, those whose takings are above nothing
  int64_t SoldTax = 0;          // the tax the sales took
  RefundTotals Refunds;
  int64_t Discounts = 0;
  // Sales made before the window and voided in it: money given back, as
  // refunds', which the net and the tax take off.
  RefundTotals VoidedEarlier;
};

// SalesByDay, SalesByWeekday and SalesByHour of one window from one pass.
struct SalesTrend {
  std::vector<DailySales> Days;
  std::vector<BusySlot> Weekdays, Hours;
};

// The best and the slow sellers of one window, as TopItems and SlowItems
// give them but sharing no name (the best take the better half, at most the
// limit; the slow ones the rest, smallest first), and MarginByItem, from one
// read of the window's articles.
struct ItemLists {
  std::vector<TopItem> Top, Slow;
  std::vector<MarginRow> Margins;
};

class AnalyticsRepo {
 public:
  // The reports page's headline of a creation window: the sales, their tax,
  // the returns and the sales' discounts, as PeriodComparison,
  // RefundsByWindow and DiscountsByWindow count them.
  Result<WindowHeadline> Headline(const Context& ctx, db::Querier& q, Time from, Time to) const;
  // PeriodComparison's year-ago half alone.
  Result<PeriodTotals> YearAgo(const Context& ctx, db::Querier& q, Time from, Time to) const;
  Result<SalesTrend> Trend(const Context& ctx, db::Querier& q, Time from, Time to, int hours, int minutes) const;
  Result<ItemLists> Items(const Context& ctx, db::Querier& q, Time from, Time to, int limit) const;
  // Per business date (the local date shifted back by the day's start),
  // newest first; days without a sale have no row.
  Result<std::vector<DailySales>> SalesByDay(const Context& ctx, db::Querier& q, Time from, Time to, int hours,
                                             int minutes) const;
  // Completed returns: the sum of their stored totals and their count.
  Result<RefundTotals> RefundsByWindow(const Context& ctx, db::Querier& q, Time from, Time to) const;
  // Line and basket discounts of completed sales.
  Result<int64_t> DiscountsByWindow(const Context& ctx, db::Querier& q, Time from, Time to) const;
  // By line name as sold, each line counting its share of what its sale took
  // after the basket's discounts and charges, less what the window's returns
  // gave back of it (a name returned in full is left out); highest revenue
  // (tax included) first.
  Result<std::vector<TopItem>> TopItems(const Context& ctx, db::Querier& q, Time from, Time to, int limit) const;
  // Names that sold a positive quantity, lowest revenue first.
  Result<std::vector<TopItem>> SlowItems(const Context& ctx, db::Querier& q, Time from, Time to, int limit) const;
  // Active, tracked items with item-level stock above 0 that did not sell
  // (themselves or as a variant) in the window; highest stock value first.
  Result<std::vector<DeadStockRow>> DeadStock(const Context& ctx, db::Querier& q, Time from, Time to, int limit) const;
  // The window and the same window a calendar year earlier (local time; 29
  // February becomes 1 March).
  Result<std::pair<PeriodTotals, PeriodTotals>> PeriodComparison(const Context& ctx, db::Querier& q, Time from,
                                                                 Time to) const;
  // By line name, lines costed at today's variant or item cost price; lines
  // with neither are left out. Sales before refunds. Highest margin first.
  Result<std::vector<MarginRow>> MarginByItem(const Context& ctx, db::Querier& q, Time from, Time to, int limit) const;
  // The completed sales of the local calendar day of at, days_back days
  // earlier, by their stored local date; no business-day offset.
  Result<PeriodTotals> DayTotal(const Context& ctx, db::Querier& q, int days_back, Time at) const;
  // Slots 0 (Sunday) to 6 of the business date; only weekdays with sales.
  Result<std::vector<BusySlot>> SalesByWeekday(const Context& ctx, db::Querier& q, Time from, Time to, int hours,
                                               int minutes) const;
  // Slots 0 to 23 of the local hour shifted back by the day's start.
  Result<std::vector<BusySlot>> SalesByHour(const Context& ctx, db::Querier& q, Time from, Time to, int hours,
                                            int minutes) const;

  // What should sell in the next horizon days (0 or less: 28; at most 180),
  // from the same stretch of the calendar one to three years back, shifted by
  // solar (365 days) and lunar (354.37 days) years, the busier counting;
  // with the stock on hand and a reorder suggestion. Items by expectation
  // (at most limit when it is above 0); category totals cover every item.
  // The present is the till's clock.
  Result<SeasonalForecastResult> SeasonalForecast(const Context& ctx, db::Querier& q, int horizon_days,
                                                  int limit) const;
};

// One window of the seasonal forecast: year k (1 to 3), solar or lunar, and
// how many days back it starts.
struct seasonalWindow {
  int k = 0;
  bool lunar = false;
  int offset = 0;
};
// The text of the query that sums every window in one pass over the sales,
// and its arguments: each window's two day modifiers of the present, which
// the caller binds first, as ?1. Empty for no windows.
std::pair<std::string, std::vector<std::string>> seasonalWindowQuery(const std::vector<seasonalWindow>& windows,
                                                                     int horizon);

}  // namespace cv::analytics
