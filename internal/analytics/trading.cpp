// The figures of the reports screen and the back-office start page over a
// creation window of the sales it counts: those completed, and those voided
// only after it, which its report counted before the void; the window that
// holds such a void takes it off the net.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/analytics/analytics_internal.h"
#include "internal/analytics/analytics_repo.h"
#include "internal/reports/reports_repo.h"
#include "internal/reports/takings.h"
#include "internal/reports/windows.h"

namespace cv::analytics {

void to_json(nlohmann::ordered_json& j, const DailySales& d) {
  j = nlohmann::ordered_json{{"day", d.Day}, {"count", d.Count}, {"total", d.Total}, {"tax_total", d.TaxTotal}};
}

namespace {

// The sales of a creation window (alias s) of one kind: those completed in
// it, and those voided only after it, which that window counted before
// their void (reports::createdSalesCounted); bound values in args.
struct SalesIn {
  std::string condition;
  std::vector<db::Value> args;
};
SalesIn salesIn(std::string_view type, Time from, Time to) {
  reports::InstantWindow w = reports::createdSalesCounted(from, to);
  SalesIn out{fmt::format("s.sale_type = '{}' AND {}", type, w.condition), {}};
  for (auto& a : w.args) out.args.emplace_back(std::move(a));
  return out;
}
SalesIn soldIn(Time from, Time to) { return salesIn("sale", from, to); }

std::vector<db::Value> offsetArgs(int hours, int minutes) {
  auto [h, m] = reports::businessDayModifiers({hours, minutes});
  return {db::Value(std::move(h)), db::Value(std::move(m))};
}

std::vector<db::Value> concat(std::vector<db::Value> a, std::vector<db::Value> b) {
  for (auto& v : b) a.push_back(std::move(v));
  return a;
}

// What each name sold less what came back: the quantity and the revenue the
// returns of the window gave back are taken off, and a name nothing is left
// of is left out. Order as the sales have it (largest first).
std::vector<reports::ArticleSales> netOfReturns(const reports::ArticleSalesAndCosts& sold) {
  std::map<std::string, const reports::ArticleSales*, std::less<>> back;
  for (const auto& r : sold.Returned) back.emplace(r.Name, &r);
  std::vector<reports::ArticleSales> out;
  for (reports::ArticleSales a : sold.Articles) {
    if (auto it = back.find(a.Name); it != back.end()) {
      a.Qty -= it->second->Qty;
      a.Net = a.Net.Sub(it->second->Net);
      a.Gross = a.Gross.Sub(it->second->Gross);
      if (!(a.Qty > 1e-9) && a.Gross.Minor() <= 0) continue;
    }
    out.push_back(std::move(a));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const reports::ArticleSales& a, const reports::ArticleSales& b) { return a.Gross > b.Gross; });
  return out;
}

// The best and the slow sellers of one window as two lists that share no
// name: the best take the top half (at most limit), the slow ones the rest
// that sold a positive quantity, smallest first (at most limit).
std::pair<std::vector<TopItem>, std::vector<TopItem>> bestAndSlow(const std::vector<reports::ArticleSales>& articles,
                                                                  int limit) {
  std::vector<TopItem> all;
  for (const auto& a : articles) all.push_back({a.Name, a.Qty, a.Gross.Minor()});
  size_t best = (all.size() + 1) / 2;
  if (limit >= 0) best = std::min(best, static_cast<size_t>(limit));
  std::vector<TopItem> top(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(best));
  std::vector<TopItem> slow;
  for (size_t i = all.size(); i > best; --i) {
    if (limit >= 0 && slow.size() >= static_cast<size_t>(limit)) break;
    if (all[i - 1].Qty > 0) slow.push_back(all[i - 1]);
  }
  return {std::move(top), std::move(slow)};
}

// By name as sold, each line counting its share of what its sale took:
// the best sellers (largest first), or the slow ones that sold a positive
// quantity (smallest first).
std::vector<TopItem> itemSums(const std::vector<reports::ArticleSales>& articles, int limit, bool slow) {
  std::vector<TopItem> out;
  for (const auto& a : articles) {
    if (slow && !(a.Qty > 0)) continue;
    out.push_back({a.Name, a.Qty, a.Gross.Minor()});
  }
  // Largest first already; equal ones keep the store's name order.
  if (slow) std::stable_sort(out.begin(), out.end(), [](const TopItem& a, const TopItem& b) { return a.Revenue < b.Revenue; });
  if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

Result<std::vector<TopItem>> itemSums(const Context& ctx, db::Querier& q, Time from, Time to, int limit, bool slow) {
  auto sold = reports::ReportsRepo().SalesAndCostsByArticle(ctx, q, from, to);
  if (!sold) return Fail(Wrap(sold.error(), slow ? "slow items" : "top items"));
  return itemSums(netOfReturns(*sold), limit, slow);
}

// Slots of completed sales by slot_expr, one of the two fixed texts below.
Result<std::vector<BusySlot>> busyBuckets(const Context& ctx, db::Querier& q, Time from, Time to, int hours,
                                          int minutes, std::string_view slot_expr) {
  const SalesIn sold = soldIn(from, to);
  std::string sql = fmt::format(
      "SELECT {} AS slot, COUNT(*), COALESCE(SUM({}), 0) FROM sales s WHERE {} "
      "GROUP BY slot ORDER BY slot ASC",
      slot_expr, reports::kSaleTakings, sold.condition);
  return collectRows<BusySlot>(ctx, q, sql, concat(offsetArgs(hours, minutes), sold.args), "busy buckets",
                               "scan busy bucket",
                               [](db::Rows& r, BusySlot& b) { return r.Scan(b.Slot, b.Count, b.Total); });
}

constexpr std::string_view kWeekdaySlot = "CAST(strftime('%w', s.created_at, 'localtime', ?, ?) AS INTEGER)";
constexpr std::string_view kHourSlot = "CAST(strftime('%H', s.created_at, 'localtime', ?, ?) AS INTEGER)";

Result<PeriodTotals> periodTotals(const Context& ctx, db::Querier& q, Time from, Time to) {
  PeriodTotals p;
  const SalesIn sold = soldIn(from, to);
  auto st = q.QueryRow(ctx,
                       fmt::format("SELECT COUNT(*), COALESCE(SUM({}), 0) FROM sales s WHERE {}", reports::kSaleTakings,
                                   sold.condition),
                       sold.args)
                .Scan(p.Count, p.Total);
  if (!st) return Fail(st.error());
  return p;
}

// The same wall-clock time a calendar year earlier in local time; a date
// that year does not have rolls forward (29 February to 1 March).
Time yearEarlier(Time t) {
  CivilTime c = Civil(t, LocalOffsetSeconds(t));
  c.year -= 1;
  Time guess = FromCivil(c, LocalOffsetSeconds(t));
  return FromCivil(c, LocalOffsetSeconds(guess));
}

// By line name, from the window's articles and their costs.
// Revenue is the name's share of what its sales took, as on the other item
// lists, so a basket discount lowers the margin of the lines it covered.
// Only names whose lines all have a cost price are listed: a share of
// revenue with part of the cost unknown would overstate the margin.
std::vector<MarginRow> margins(const reports::ArticleSalesAndCosts& sold, int limit) {
  std::vector<MarginRow> out;
  for (const auto& a : sold.Articles) {
    auto c = sold.KnownCosts.find(a.Name);
    if (c == sold.KnownCosts.end()) continue;
    const int64_t revenue = a.Gross.Minor();
    out.push_back({a.Name, revenue, c->second, revenue - c->second});
  }
  std::stable_sort(out.begin(), out.end(), [](const MarginRow& a, const MarginRow& b) { return a.Margin > b.Margin; });
  if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace

Result<std::vector<DailySales>> AnalyticsRepo::SalesByDay(const Context& ctx, db::Querier& q, Time from, Time to,
                                                          int hours, int minutes) const {
  const SalesIn sold = soldIn(from, to);
  std::string sql = fmt::format(
      "SELECT date(s.created_at, 'localtime', ?, ?) AS day, COUNT(*), COALESCE(SUM({}), 0), "
      "COALESCE(SUM(s.tax_total), 0) FROM sales s WHERE {} GROUP BY day ORDER BY day DESC",
      reports::kSaleTakings, sold.condition);
  return collectRows<DailySales>(ctx, q, sql, concat(offsetArgs(hours, minutes), sold.args),
                                 "sales by day", "scan daily sales", [](db::Rows& r, DailySales& d) {
                                   std::optional<std::string> day;
                                   if (auto st = r.Scan(day, d.Count, d.Total, d.TaxTotal); !st) return st;
                                   d.Day = day.value_or("");
                                   return Ok();
                                 });
}

Result<RefundTotals> AnalyticsRepo::RefundsByWindow(const Context& ctx, db::Querier& q, Time from, Time to) const {
  RefundTotals r;
  const SalesIn returns = salesIn("return", from, to);
  auto st = q.QueryRow(ctx,
                       fmt::format("SELECT COALESCE(SUM({}), 0), COUNT(*), COALESCE(SUM(s.tax_total), 0) FROM sales s "
                                   "WHERE {}",
                                   reports::kSaleTakings, returns.condition),
                       returns.args)
                .Scan(r.Total, r.Count, r.Tax);
  if (!st) return Fail(Wrap(st.error(), "refunds by window"));
  return r;
}

Result<int64_t> AnalyticsRepo::DiscountsByWindow(const Context& ctx, db::Querier& q, Time from, Time to) const {
  const SalesIn sold = soldIn(from, to);
  auto r = q.QueryRow(ctx,
                      fmt::format("SELECT COALESCE(SUM(d.amount), 0) FROM sale_discounts d JOIN sales s ON s.id = "
                                  "d.sale_id WHERE {}",
                                  sold.condition),
                      sold.args)
               .Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "discounts by window"));
  return *r;
}

Result<std::vector<TopItem>> AnalyticsRepo::TopItems(const Context& ctx, db::Querier& q, Time from, Time to,
                                                     int limit) const {
  return itemSums(ctx, q, from, to, limit, false);
}

Result<std::vector<TopItem>> AnalyticsRepo::SlowItems(const Context& ctx, db::Querier& q, Time from, Time to,
                                                      int limit) const {
  return itemSums(ctx, q, from, to, limit, true);
}

Result<std::vector<DeadStockRow>> AnalyticsRepo::DeadStock(const Context& ctx, db::Querier& q, Time from, Time to,
                                                           int limit) const {
  // The sold set never holds NULL: one NULL would make NOT IN fail for
  // every item.
  const SalesIn sold = soldIn(from, to);
  std::string sql = fmt::format(
      "SELECT i.name, COALESCE(i.sku, ''), SUM(inv.quantity), CAST(SUM(inv.quantity) * i.base_price AS INTEGER) AS "
      "value FROM inventory inv JOIN items i ON i.id = inv.item_id "
      "WHERE inv.quantity > 0 AND i.is_active = 1 AND i.stock_untracked = 0 AND i.id NOT IN ("
      "SELECT COALESCE(NULLIF(l.item_id, ''), v.item_id) FROM sale_lines l JOIN sales s ON s.id = l.sale_id "
      "LEFT JOIN item_variants v ON v.id = l.variant_id WHERE {} "
      "AND COALESCE(NULLIF(l.item_id, ''), v.item_id) IS NOT NULL) "
      "GROUP BY i.id ORDER BY value DESC LIMIT ?",
      sold.condition);
  auto args = sold.args;
  args.emplace_back(limit);
  return collectRows<DeadStockRow>(
      ctx, q, sql, args, "dead stock", "scan dead stock",
      [](db::Rows& r, DeadStockRow& d) { return r.Scan(d.Name, d.SKU, d.Qty, d.StockValue); });
}

Result<std::pair<PeriodTotals, PeriodTotals>> AnalyticsRepo::PeriodComparison(const Context& ctx, db::Querier& q,
                                                                              Time from, Time to) const {
  auto now = periodTotals(ctx, q, from, to);
  if (!now) return Fail(Wrap(now.error(), "current period"));
  auto ago = periodTotals(ctx, q, yearEarlier(from), yearEarlier(to));
  if (!ago) return Fail(Wrap(ago.error(), "year-ago period"));
  return std::pair{*now, *ago};
}

Result<PeriodTotals> AnalyticsRepo::YearAgo(const Context& ctx, db::Querier& q, Time from, Time to) const {
  auto ago = periodTotals(ctx, q, yearEarlier(from), yearEarlier(to));
  if (!ago) return Fail(Wrap(ago.error(), "year-ago period"));
  return ago;
}

Result<std::vector<MarginRow>> AnalyticsRepo::MarginByItem(const Context& ctx, db::Querier& q, Time from, Time to,
                                                           int limit) const {
  auto sold = reports::ReportsRepo().SalesAndCostsByArticle(ctx, q, from, to);
  if (!sold) return Fail(Wrap(sold.error(), "margins"));
  return margins(*sold, limit);
}

Result<PeriodTotals> AnalyticsRepo::DayTotal(const Context& ctx, db::Querier& q, int days_back, Time at) const {
  PeriodTotals p;
  auto st = q.QueryRow(ctx,
                       // A sale voided on a later day stays its own day's.
                       fmt::format("SELECT COALESCE(SUM({}), 0), COUNT(*) FROM sales s WHERE s.status IN ('completed', "
                                   "'voided') AND s.sale_type = 'sale' AND s.local_date = date(?, 'localtime', ?) AND "
                                   "(s.status = 'completed' OR (s.completed_at IS NOT NULL AND "
                                   "COALESCE(s.voided_local_date, s.local_date) > s.local_date))",
                                   reports::kSaleTakings),
                       FormatRFC3339UTC(at), fmt::format("-{} days", days_back))
                .Scan(p.Total, p.Count);
  if (!st) return Fail(Wrap(st.error(), "day total"));
  return p;
}

Result<std::vector<BusySlot>> AnalyticsRepo::SalesByWeekday(const Context& ctx, db::Querier& q, Time from, Time to,
                                                            int hours, int minutes) const {
  return busyBuckets(ctx, q, from, to, hours, minutes, kWeekdaySlot);
}

Result<std::vector<BusySlot>> AnalyticsRepo::SalesByHour(const Context& ctx, db::Querier& q, Time from, Time to,
                                                         int hours, int minutes) const {
  return busyBuckets(ctx, q, from, to, hours, minutes, kHourSlot);
}

Result<WindowHeadline> AnalyticsRepo::Headline(const Context& ctx, db::Querier& q, Time from, Time to) const {
  // Sales and returns side by side in one row of the window's index walk: no
  // business day is worked out per sale, as the headline adds the days up
  // anyway, and no grouping sorts the window's sales by their kind. The
  // sales' discounts come in the same walk, looked up by sale: a second walk
  // over the window's sales to join them cost more than the look-ups.
  std::string sql = fmt::format(
      "SELECT COALESCE(SUM(s.sale_type = 'sale'), 0), COALESCE(SUM(CASE WHEN s.sale_type = 'sale' THEN {0} END), 0), "
      "COALESCE(SUM(CASE WHEN s.sale_type = 'sale' THEN s.tax_total END), 0), "
      "COALESCE(SUM(CASE WHEN s.sale_type = 'sale' THEN (SELECT SUM(d.amount) FROM sale_discounts d "
      "WHERE d.sale_id = s.id) END), 0), COALESCE(SUM({1}), 0), "
      "COALESCE(SUM(s.sale_type = 'return'), 0), COALESCE(SUM(CASE WHEN s.sale_type = 'return' THEN {0} END), 0), "
      "COALESCE(SUM(CASE WHEN s.sale_type = 'return' THEN s.tax_total END), 0), "
      "COALESCE(SUM(s.sale_type = 'sale' AND {0} > 0), 0) "
      "FROM sales s WHERE s.sale_type IN ('sale', 'return') AND {2}",
      reports::kSaleTakings, reports::kVoucherOnlySale, reports::createdSalesCounted(from, to).condition);
  WindowHeadline out;
  std::vector<db::Value> args;
  for (auto& a : reports::createdSalesCounted(from, to).args) args.emplace_back(std::move(a));
  auto st = q.QueryRow(ctx, sql, args)
                .Scan(out.Sold.Count, out.Sold.Total, out.SoldTax, out.Discounts, out.SoldVoucherOnly,
                      out.Refunds.Count, out.Refunds.Total, out.Refunds.Tax, out.SoldWithRevenue);
  if (!st) return Fail(Wrap(st.error(), "headline"));
  // The sales an earlier window counted that were voided in this one: their
  // money went back, as a refund's does.
  auto earlier = reports::createdSalesVoidedEarlier(from, to);
  if (!earlier) return out;
  std::vector<db::Value> earlier_args;
  for (auto& a : earlier->args) earlier_args.emplace_back(std::move(a));
  if (auto e = q.QueryRow(ctx,
                          fmt::format("SELECT COUNT(*), COALESCE(SUM(CASE s.sale_type WHEN 'sale' THEN {0} "
                                      "WHEN 'return' THEN -{0} END), 0), COALESCE(SUM(CASE s.sale_type WHEN 'sale' "
                                      "THEN s.tax_total WHEN 'return' THEN -s.tax_total END), 0) FROM sales s WHERE {1}",
                                      reports::kSaleTakings, earlier->condition),
                          earlier_args)
                   .Scan(out.VoidedEarlier.Count, out.VoidedEarlier.Total, out.VoidedEarlier.Tax);
      !e) {
    return Fail(Wrap(e.error(), "headline voids of earlier sales"));
  }
  return out;
}

Result<SalesTrend> AnalyticsRepo::Trend(const Context& ctx, db::Querier& q, Time from, Time to, int hours,
                                        int minutes) const {
  // By business day and hour; the weekday is the business day's.
  const SalesIn sold = soldIn(from, to);
  std::string sql = fmt::format(
      "SELECT day, CAST(strftime('%w', day) AS INTEGER), hr, COUNT(*), COALESCE(SUM(amt), 0), "
      "COALESCE(SUM(tax), 0) FROM (SELECT date(s.created_at, 'localtime', ?1, ?2) AS day, "
      "CAST(strftime('%H', s.created_at, 'localtime', ?1, ?2) AS INTEGER) AS hr, {} AS amt, s.tax_total AS tax "
      "FROM sales s WHERE {}) GROUP BY day, hr ORDER BY day DESC, hr",
      reports::kSaleTakings, sold.condition);
  // The window's plain placeholders follow ?1 and ?2.
  auto rows = q.Query(ctx, sql, concat(offsetArgs(hours, minutes), sold.args));
  if (!rows) return Fail(Wrap(rows.error(), "sales trend"));
  SalesTrend out;
  std::array<BusySlot, 7> weekdays{};
  std::array<BusySlot, 24> hour_slots{};
  for (int64_t i = 0; i < 7; ++i) weekdays[i].Slot = -1;
  for (int64_t i = 0; i < 24; ++i) hour_slots[i].Slot = -1;
  auto add = [](BusySlot& b, int64_t slot, int64_t count, int64_t total) {
    b.Slot = slot;
    b.Count += count;
    b.Total += total;
  };
  while (rows->Next()) {
    std::optional<std::string> day;
    int64_t weekday = 0, hour = 0, count = 0, total = 0, tax = 0;
    if (auto st = rows->Scan(day, weekday, hour, count, total, tax); !st) {
      return Fail(Wrap(st.error(), "scan sales trend"));
    }
    std::string d = day.value_or("");
    if (out.Days.empty() || out.Days.back().Day != d) out.Days.push_back({d, 0, 0, 0});
    out.Days.back().Count += count;
    out.Days.back().Total += total;
    out.Days.back().TaxTotal += tax;
    if (weekday >= 0 && weekday < 7) add(weekdays[weekday], weekday, count, total);
    if (hour >= 0 && hour < 24) add(hour_slots[hour], hour, count, total);
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sales trend"));
  for (const auto& b : weekdays) {
    if (b.Slot >= 0) out.Weekdays.push_back(b);
  }
  for (const auto& b : hour_slots) {
    if (b.Slot >= 0) out.Hours.push_back(b);
  }
  return out;
}

Result<ItemLists> AnalyticsRepo::Items(const Context& ctx, db::Querier& q, Time from, Time to, int limit) const {
  auto sold = reports::ReportsRepo().SalesAndCostsByArticle(ctx, q, from, to);
  if (!sold) return Fail(Wrap(sold.error(), "item lists"));
  auto [top, slow] = bestAndSlow(netOfReturns(*sold), limit);
  return ItemLists{std::move(top), std::move(slow), margins(*sold, limit)};
}

}  // namespace cv::analytics
