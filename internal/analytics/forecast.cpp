// The seasonal forecast: the same stretch of the calendar one to three years
// back, by solar and by lunar years, summed in one pass over the sales.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "internal/analytics/analytics_repo.h"
#include "internal/clock/clock.h"
#include "internal/sales/quantities.h"

namespace cv::analytics {

namespace {

// Used when the caller asks for zero or fewer days; longer requests are cut to the maximum below.
constexpr int kDefaultHorizon = 28;
constexpr int kMaxHorizon = 180;
// Multiplied by the year number before rounding, so the fraction is not lost each year: the
// offsets are 354, 709 and 1063 days.
constexpr double kLunarYearDays = 354.37;

double round1(double x) { return std::round(x * 10) / 10; }

// One item's quantities sold per window. Slot 0 of both arrays stays unused, so a year number
// indexes them directly.
struct acc {
  std::string name, category;
  double solar[4] = {0, 0, 0, 0};  // by year number 1 to 3
  double lunar[4] = {0, 0, 0, 0};
};

}  // namespace

// Builds one SELECT with a sum column per window, plus the bounds to bind after ?1, the present
// time. A window is half open: offset 365 with horizon 28 runs from 365 days ago up to, but not
// including, 337 days ago. No windows give an empty query.
std::pair<std::string, std::vector<std::string>> seasonalWindowQuery(const std::vector<seasonalWindow>& windows,
                                                                     int horizon) {
  if (windows.empty()) return {};
  std::string columns, conditions;
  std::vector<std::string> bounds;
  for (size_t j = 0; j < windows.size(); ++j) {
    std::string cond = "(ts.at >= datetime(?1, ?) AND ts.at < datetime(?1, ?))";
    if (j) {
      columns += ",\n       ";
      conditions += "\n    OR ";
    }
    columns += fmt::format("SUM(CASE WHEN {} THEN sl.quantity ELSE 0 END) AS w{}", cond, j);
    conditions += cond;
    bounds.push_back(fmt::format("-{} days", windows[j].offset));
    bounds.push_back(fmt::format("-{} days", windows[j].offset - horizon));
  }
  // Each sale's time is normalised once, and the sales outside every window
  // are dropped before their lines are read.
  std::string sql = fmt::format(
      "WITH t0 AS MATERIALIZED (\n"
      "  SELECT s.id AS id, datetime(s.created_at) AS at FROM sales s\n"
      "  WHERE s.status = 'completed' AND s.sale_type = 'sale'),\n"
      "ts AS MATERIALIZED (SELECT id, at FROM t0 AS ts WHERE {})\n"
      "SELECT i.id, i.name, COALESCE(c.name, ''),\n       {}\n"
      "FROM ts JOIN sale_lines sl ON sl.sale_id = ts.id\n"
      "LEFT JOIN item_variants v ON v.id = sl.variant_id\n"
      "JOIN items i ON i.id = COALESCE(NULLIF(sl.item_id, ''), v.item_id)\n"
      "LEFT JOIN categories c ON c.id = i.category_id\n"
      "WHERE i.is_active = 1\n"
      "GROUP BY i.id",
      conditions, columns);
  // The placeholders stand in the text twice, first in the ts filter and then in the sum columns.
  // SQLite numbers each bare ? one above the highest so far, so the whole list of bounds is needed
  // once for each place, in the same order.
  std::vector<std::string> args = bounds;
  args.insert(args.end(), bounds.begin(), bounds.end());
  return {std::move(sql), std::move(args)};
}

Result<SeasonalForecastResult> AnalyticsRepo::SeasonalForecast(const Context& ctx, db::Querier& q, int horizon,
                                                               int limit) const {
  // One present for every statement, from the till's clock.
  const std::string now = FormatRFC3339UTC(clock::Now());
  // MIN over julianday(), not over the texts: stored forms differ.
  std::optional<double> age;
  if (auto st = q.QueryRow(ctx,
                           "SELECT julianday(?) - MIN(julianday(created_at)) FROM sales "
                           "WHERE status = 'completed' AND sale_type = 'sale'",
                           now)
                    .Scan(age);
      !st) {
    return Fail(Wrap(st.error(), "seasonal history age"));
  }
  if (horizon <= 0) horizon = kDefaultHorizon;
  if (horizon > kMaxHorizon) horizon = kMaxHorizon;
  SeasonalForecastResult out;
  // With no completed sale MIN gives NULL and age stays empty, so there is nothing to forecast
  // from.
  if (!age) return out;
  int years = 0;
  for (int k = 1; k <= 3; ++k) {
    // Year k counts once the history reaches back beyond the end of its solar window, even if it
    // covers only part of it. With a horizon of 28, 337 days are enough for one year and 702 for
    // two.
    if (*age >= 365.0 * k - horizon) years = k;
  }
  if (years == 0) return out;

  std::vector<seasonalWindow> windows;
  for (int l = 1; l <= years; ++l) {
    // The two windows of a year can overlap: for 28 days they span 365 to 337 and 354 to 326 days
    // ago. A sale in the shared days counts in both sums.
    windows.push_back({l, false, 365 * l});
    windows.push_back({l, true, static_cast<int>(std::lround(kLunarYearDays * l))});
  }
  auto [sql, bounds] = seasonalWindowQuery(windows, horizon);
  // The present time has to be first, since the query refers to it as ?1.
  std::vector<db::Value> args{db::Value(now)};
  for (auto& b : bounds) args.emplace_back(std::move(b));

  std::map<std::string, acc> items;
  {
    auto rows = q.Query(ctx, sql, args);
    if (!rows) return Fail(Wrap(rows.error(), "seasonal windows"));
    while (rows->Next()) {
      // id, name, category, then one sum per window.
      const db::Stmt& st = rows->stmt();
      std::string id;
      acc a;
      std::vector<double> sums(windows.size());
      Status scanned = db::ScanColumn(st, 0, id);
      if (scanned) scanned = db::ScanColumn(st, 1, a.name);
      if (scanned) scanned = db::ScanColumn(st, 2, a.category);
      for (size_t j = 0; scanned && j < windows.size(); ++j)
        scanned = db::ScanColumn(st, static_cast<int>(3 + j), sums[j]);
      if (!scanned) return Fail(Wrap(scanned.error(), "scan seasonal windows"));
      for (size_t j = 0; j < windows.size(); ++j) {
        (windows[j].lunar ? a.lunar : a.solar)[windows[j].k] = sums[j];
      }
      items.emplace(std::move(id), std::move(a));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "seasonal windows"));
  }

  std::map<std::string, double> on_hand;
  // Stock held under a variant is added to its item, matching the sales query, which also credits
  // variant sales to the item.
  if (!items.empty()) {
    // Summed in thousandths, as the ledger keeps the balances.
    auto rows = q.Query(ctx, fmt::format("SELECT COALESCE(inv.item_id, v.item_id) AS item, SUM({}) FROM inventory inv "
                                         "LEFT JOIN item_variants v ON v.id = inv.variant_id "
                                         "WHERE COALESCE(inv.item_id, v.item_id) IS NOT NULL GROUP BY item",
                                         sales::QtyThousandthsSQL("inv.quantity")));
    if (!rows) return Fail(Wrap(rows.error(), "seasonal on-hand"));
    while (rows->Next()) {
      std::string id;
      int64_t qty = 0;
      if (auto st = rows->Scan(id, qty); !st) return Fail(Wrap(st.error(), "scan seasonal on-hand"));
      on_hand[id] = sales::QtyOfThousandths(qty);
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }

  struct sortable {
    std::string id;
    SeasonalItem item;
  };
  std::vector<sortable> kept;
  std::map<std::string, SeasonalCategory> categories;
  for (auto& [id, a] : items) {
    int y = 0;
    // Looks from the oldest year down for the first with sales, and averages over that many years.
    // An item that sold 10 two years ago and nothing last year has y = 2 and an average of 5.
    for (int m = years; m >= 1 && y == 0; --m) {
      if (a.solar[m] > 0 || a.lunar[m] > 0) y = m;
    }
    if (y == 0) continue;
    double sum = 0, solar = 0, lunar = 0;
    for (int m = 1; m <= y; ++m) {
      // The larger of the two calendars stands for the year; adding both would count the overlap
      // twice. Solar 12 and 10 against lunar 20 and 8 gives 20 + 10 = 30, so 15 expected over two
      // years, and Lunar is set because 28 exceeds 22.
      sum += std::max(a.solar[m], a.lunar[m]);
      solar += a.solar[m];
      lunar += a.lunar[m];
    }
    SeasonalItem it{.Name = a.name,
                    .Category = a.category,
                    .Expected = round1(sum / y),
                    .Years = y,
                    .Lunar = lunar > solar,
                    .OnHand = 0,
                    .SuggestQty = 0};
    auto h = on_hand.find(id);
    it.OnHand = round1(h == on_hand.end() ? 0 : h->second);
    // Both are at one decimal already; the tolerance keeps a difference such
    // as 4.3 - 3.3 (1.0000000000000002) from rounding up to 2.
    const double gap = it.Expected - it.OnHand;
    if (gap > 0) it.SuggestQty = static_cast<int64_t>(std::ceil(gap - 1e-9));
    // Totals are gathered before the limit cuts the item list, so they include items the caller
    // will not see. The key is the name, so categories with the same name share one total.
    SeasonalCategory& c = categories[it.Category];
    c.Name = it.Category;
    c.Expected += it.Expected;
    c.OnHand += it.OnHand;
    c.SuggestQty += it.SuggestQty;
    kept.push_back({id, std::move(it)});
  }
  // The id settles equal quantities and names, so which items survive the limit does not depend on
  // how the sort treats ties.
  std::sort(kept.begin(), kept.end(), [](const sortable& a, const sortable& b) {
    if (a.item.Expected != b.item.Expected) return a.item.Expected > b.item.Expected;
    if (a.item.Name != b.item.Name) return a.item.Name < b.item.Name;
    return a.id < b.id;
  });
  // A limit of zero or less keeps every item.
  if (limit > 0 && static_cast<size_t>(limit) < kept.size()) kept.resize(limit);
  for (auto& s : kept) out.Items.push_back(std::move(s.item));
  for (auto& [name, c] : categories) {
    // Adding one-decimal values can leave binary residue, so the totals are rounded again before
    // they are compared and returned.
    c.Expected = round1(c.Expected);
    c.OnHand = round1(c.OnHand);
    out.Categories.push_back(c);
  }
  std::stable_sort(out.Categories.begin(), out.Categories.end(),
                   [](const SeasonalCategory& a, const SeasonalCategory& b) {
                     if (a.Expected != b.Expected) return a.Expected > b.Expected;
                     return a.Name < b.Name;
                   });
  return out;
}

}  // namespace cv::analytics
