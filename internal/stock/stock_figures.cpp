// Stock levels of every tracked item and variant, what was never stocked, net
// daily sell rates and the running-out rule that joins the two.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <tuple>

#include "internal/db/db.h"
#include "internal/db/retired_name.h"
#include "internal/reports/windows.h"
#include "internal/sales/quantities.h"
#include "internal/stock/stock_levels.h"
#include "internal/stock/stock_repo.h"

namespace cv::stock {

namespace {

// Stands in for the lead time of an item that has none above zero.
constexpr int64_t kDefaultWarnDays = 7;
// Four whole weeks, so each weekday weighs the same in the average.
constexpr auto kRunningOutWindow = std::chrono::hours(28 * 24);

struct levelTexts {
  // Error contexts for the three steps at which one appendLevels call can fail.
  std::string_view query, scan, iterate;
};

// Appends to out, so two calls can build one list. The variants flag must fit the SQL given: it
// selects a Scan with two more columns, the variant's id and name, and a mismatch would shift
// every field after SKU.
Status appendLevels(const Context& ctx, db::Querier& q, std::string_view sql, bool variants, levelTexts t,
                    std::vector<LowStockItem>& out) {
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), t.query));
  while (rows->Next()) {
    LowStockItem v;
    Status st = variants ? rows->Scan(v.ItemID, v.Name, v.SKU, v.VariantID, v.VariantName, v.LocationID, v.LocationName,
                                      v.CurrentQty, v.ReorderLevel, v.LeadTimeDays, v.CategoryID)
                         : rows->Scan(v.ItemID, v.Name, v.SKU, v.LocationID, v.LocationName, v.CurrentQty,
                                      v.ReorderLevel, v.LeadTimeDays, v.CategoryID);
    if (!st) return Fail(Wrap(st.error(), t.scan));
    // Done after the SQL has sorted by the stored name, so a caller that needs order by the final
    // name has to sort again, as ListStockLevelsIncludingUnstocked does.
    v.LocationName = db::stripRetireMangle(v.LocationName, v.LocationID);
    out.push_back(std::move(v));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), t.iterate));
  return Ok();
}

// Starts from inventory, giving one row per item and location with a balance row. Matching on
// item_id leaves out the balances held under a variant. The LEFT JOIN keeps a balance whose
// location row is missing and gives it an empty name.
constexpr std::string_view kItemLevels =
    "SELECT i.id, i.name, COALESCE(i.sku, ''), inv.location_id, COALESCE(sl.name, ''), COALESCE(inv.quantity, 0), "
    "COALESCE(i.reorder_level, 0), COALESCE(i.lead_time_days, 0), COALESCE(i.category_id, '') "
    "FROM inventory inv JOIN items i ON i.id = inv.item_id "
    "LEFT JOIN stock_locations sl ON sl.id = inv.location_id "
    "WHERE i.is_active = 1 AND i.stock_untracked = 0 "
    "ORDER BY i.name, COALESCE(sl.name, '')";

// The SKU is the variant's own, while reorder level, lead time and category come from its item.
// Both must be active, so switching off an item hides its variants too.
constexpr std::string_view kVariantLevels =
    "SELECT i.id, i.name, COALESCE(v.sku, ''), v.id, v.name, inv.location_id, COALESCE(sl.name, ''), "
    "COALESCE(inv.quantity, 0), COALESCE(i.reorder_level, 0), COALESCE(i.lead_time_days, 0), "
    "COALESCE(i.category_id, '') "
    "FROM inventory inv JOIN item_variants v ON v.id = inv.variant_id JOIN items i ON i.id = v.item_id "
    "LEFT JOIN stock_locations sl ON sl.id = inv.location_id "
    "WHERE v.is_active = 1 AND i.is_active = 1 AND i.stock_untracked = 0 "
    "ORDER BY i.name, v.name, COALESCE(sl.name, '')";

// What has no inventory row anywhere: an item standing for itself (no active
// variant), or an active variant. No index leads with variant_id, so the
// variants are matched against one list of stocked ones rather than a scan
// of the balances each.
constexpr std::string_view kUnstocked =
    "SELECT i.id, i.name, COALESCE(i.sku, ''), '', '', COALESCE(i.reorder_level, 0), "
    "COALESCE(i.lead_time_days, 0), COALESCE(i.category_id, '') FROM items i "
    "WHERE i.is_active = 1 AND i.stock_untracked = 0 "
    "AND NOT EXISTS (SELECT 1 FROM inventory inv WHERE inv.item_id = i.id) "
    "AND NOT EXISTS (SELECT 1 FROM item_variants av WHERE av.item_id = i.id AND av.is_active = 1) "
    "UNION ALL "
    "SELECT i.id, i.name, COALESCE(v.sku, ''), v.id, v.name, COALESCE(i.reorder_level, 0), "
    "COALESCE(i.lead_time_days, 0), COALESCE(i.category_id, '') "
    "FROM item_variants v JOIN items i ON i.id = v.item_id "
    "WHERE v.is_active = 1 AND i.is_active = 1 AND i.stock_untracked = 0 "
    "AND v.id NOT IN (SELECT inv.variant_id FROM inventory inv WHERE inv.variant_id IS NOT NULL)";

std::string lower(std::string_view s) {
  std::string out(s);
  // Taking each byte as unsigned char matters: tolower is undefined for negative values, which
  // bytes of non-ASCII names can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// What the lines sold less what their returns took back, in thousandths: a
// weighed line refunded in parts nets to nothing, not to a binary fraction
// that reads as a sale and makes an item it emptied "predicted to run out".
std::string netSoldThousandths() {
  // The sign comes from the sale's type, so a return line with a positive quantity lowers the sum.
  // Selling 0.3 and taking back 0.1 and 0.2 gives 300 - 100 - 200 = 0, where doubles would leave a
  // tiny remainder.
  const std::string t = sales::QtyThousandthsSQL("l.quantity");
  return fmt::format("SUM(CASE WHEN s.sale_type = 'return' THEN -{} ELSE {} END)", t, t);
}

// The key and line filter of one family of sell rates.
struct rateShape {
  // These are pasted into the statement, not bound, so they must be fixed SQL and not data. A join
  // that is not empty must end in a space, because WHERE follows it directly.
  std::string_view key, join, where;
  std::string_view query_ctx, scan_ctx;
};

// Credits a variant's sales to its item. NULLIF turns an empty item_id into NULL so that COALESCE
// moves on to the variant's parent, and a line that leads to no item is dropped.
const rateShape kItemRates{
    "COALESCE(NULLIF(l.item_id, ''), v.item_id)", "LEFT JOIN item_variants v ON v.id = l.variant_id ",
    "COALESCE(NULLIF(l.item_id, ''), v.item_id) IS NOT NULL", "query sell rates", "scan sell rate"};
// Leaves out any line that names a variant, even if it names an item too, so these rates and
// kVariantRates do not count one line twice.
const rateShape kItemDirectRates{"l.item_id", "", "COALESCE(l.item_id, '') <> '' AND COALESCE(l.variant_id, '') = ''",
                                 "query item-direct sell rates", "scan item-direct sell rate"};
const rateShape kVariantRates{"l.variant_id", "", "COALESCE(l.variant_id, '') <> ''", "query variant sell rates",
                              "scan variant sell rate"};

Result<SellRates> sellRates(const Context& ctx, db::Querier& q, const rateShape& shape, Time start, Time end) {
  // Fractions of a day are kept: a window of 36 hours is 1.5 days.
  const double days = std::chrono::duration<double, std::ratio<3600>>(end - start).count() / 24;
  SellRates out;
  // An empty or reversed window gives no rates, which also keeps the division below away from
  // zero.
  if (days <= 0) return out;
  auto [from, to] = reports::windowArgs(start, end);
  // The window includes start and excludes end, so a sale on the border of two adjoining windows
  // falls into one of them. datetime() on both sides brings the timestamps to one format before
  // they are compared. The sum runs over completed sales, returns among them.
  std::string sql = fmt::format(
      "SELECT {key} AS k, {net} FROM sale_lines l JOIN sales s ON s.id = l.sale_id {join}"
      "WHERE s.status = 'completed' AND datetime(s.created_at) >= datetime(?) "
      "AND datetime(s.created_at) < datetime(?) AND {where} GROUP BY k",
      fmt::arg("key", shape.key), fmt::arg("net", netSoldThousandths()), fmt::arg("join", shape.join),
      fmt::arg("where", shape.where));
  auto rows = q.Query(ctx, sql, from, to);
  if (!rows) return Fail(Wrap(rows.error(), shape.query_ctx));
  while (rows->Next()) {
    std::string id;
    int64_t net = 0;
    if (auto st = rows->Scan(id, net); !st) return Fail(Wrap(st.error(), shape.scan_ctx));
    // Ids whose returns equal or exceed their sales get no entry, and SellRate reads that absence
    // as 0. A net of 14000 thousandths over 28 days becomes 14 / 28 = 0.5 a day.
    if (net > 0) out[id] = sales::QtyOfThousandths(net) / days;
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace

int64_t LowStockItem::EffectiveWarnDays() const { return LeadTimeDays > 0 ? LeadTimeDays : kDefaultWarnDays; }

// Whole days of stock left, with the fraction cut off: 10 in stock at 3 a day gives 3. A zero rate
// with stock in hand divides to infinity, and with none to NaN, and both come back as kNever.
int64_t LowStockItem::DaysLeftAt(double rate) const {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  const double days = CurrentQty / rate;
  // 2^63 is the first double past the largest int64_t.
  if (std::isnan(days) || days >= 9223372036854775808.0) return kNever;
  // Converting a double outside the range of int64_t is undefined, so both ends are caught before
  // the cast.
  if (days <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(days);
}

// The order of the tests matters. Something that does not sell is not running out even at zero
// stock, and something that sells with nothing left is, whatever its warning time. At 2 a day and
// the default 7 days, 15 left gives 7 days and warns, while 16 gives 8 and does not.
bool LowStockItem::IsRunningOut(double rate) const {
  if (rate <= 0) return false;
  if (CurrentQty <= 0) return true;
  return EffectiveWarnDays() >= DaysLeftAt(rate);
}

// VariantID decides both the map and the key. For an item's own balance item_rates should hold
// direct sales, as RunningOutCount passes, or sales of its variants would be charged to it as
// well. An id without an entry sells at 0.
double LowStockItem::SellRate(const std::map<std::string, double>& item_rates,
                              const std::map<std::string, double>& variant_rates) const {
  const auto& rates = VariantID.empty() ? item_rates : variant_rates;
  auto it = rates.find(VariantID.empty() ? ItemID : VariantID);
  return it == rates.end() ? 0 : it->second;
}

// Returns all item rows and then all variant rows, each part in its own name order. The list as a
// whole is not sorted, and what has no inventory row is missing.
Result<std::vector<LowStockItem>> StockRepo::ListStockLevels(const Context& ctx, db::Querier& q) const {
  std::vector<LowStockItem> out;
  if (auto st = appendLevels(ctx, q, kItemLevels, false,
                             {"query stock levels", "scan stock level", "iterate stock levels"}, out);
      !st) {
    return Fail(st.error());
  }
  if (auto st =
          appendLevels(ctx, q, kVariantLevels, true,
                       {"query variant stock levels", "scan variant stock level", "iterate variant stock levels"}, out);
      !st) {
    return Fail(st.error());
  }
  return out;
}

// Adds what was never stocked to the levels, placed at the main location, and sorts the whole by
// name, variant and location without regard to case. An item and a variant with no balance
// anywhere each get one row.
Result<std::vector<LowStockItem>> StockRepo::ListStockLevelsIncludingUnstocked(const Context& ctx,
                                                                               db::Querier& q) const {
  auto levels = ListStockLevels(ctx, q);
  if (!levels) return Fail(levels.error());
  std::string main_id, main_name;
  // Either the name or the id can mark the main location. Ordering by id makes the choice
  // repeatable when several rows match.
  auto st =
      q.QueryRow(ctx,
                 "SELECT id, name FROM stock_locations WHERE is_active = 1 AND (name = 'Main' OR id = 'loc_main') "
                 "ORDER BY id LIMIT 1")
          .Scan(main_id, main_name);
  // Having no main location is not an error: both strings stay empty and the unstocked rows are
  // listed without a place.
  if (!st && !Is(st.error(), db::ErrNoRows)) return Fail(Wrap(st.error(), "query main stock location"));
  main_name = db::stripRetireMangle(main_name, main_id);

  auto rows = q.Query(ctx, kUnstocked);
  if (!rows) return Fail(Wrap(rows.error(), "query unstocked items"));
  std::vector<LowStockItem> out = std::move(*levels);
  while (rows->Next()) {
    LowStockItem v;
    // The query has no balance column, so CurrentQty keeps the value a new LowStockItem starts
    // with.
    if (auto s = rows->Scan(v.ItemID, v.Name, v.SKU, v.VariantID, v.VariantName, v.ReorderLevel, v.LeadTimeDays,
                            v.CategoryID);
        !s) {
      return Fail(Wrap(s.error(), "scan unstocked item"));
    }
    v.LocationID = main_id;
    v.LocationName = main_name;
    out.push_back(std::move(v));
  }
  if (auto s = rows->Err(); !s) return Fail(Wrap(s.error(), "iterate unstocked items"));

  // Lower-cased once per row rather than once per comparison.
  struct keyed {
    std::string name, variant, location;
    LowStockItem row;
  };
  std::vector<keyed> sorted;
  sorted.reserve(out.size());
  // A braced list is evaluated from left to right, so the three keys are made before v is moved
  // away. Putting the row first would read names from a moved-from object.
  for (auto& v : out) sorted.push_back({lower(v.Name), lower(v.VariantName), lower(v.LocationName), std::move(v)});
  // Stable, so rows with equal keys stay in the order they were read, stocked ones ahead of
  // unstocked.
  std::stable_sort(sorted.begin(), sorted.end(), [](const keyed& a, const keyed& b) {
    return std::tie(a.name, a.variant, a.location) < std::tie(b.name, b.variant, b.location);
  });
  out.clear();
  for (auto& k : sorted) out.push_back(std::move(k.row));
  return out;
}

// Includes sales of the item's variants, so adding variant rates to these would count those sales
// twice.
Result<SellRates> StockRepo::ItemDailySellRates(const Context& ctx, db::Querier& q, Time start, Time end) const {
  return sellRates(ctx, q, kItemRates, start, end);
}

Result<SellRates> StockRepo::ItemDirectDailySellRates(const Context& ctx, db::Querier& q, Time start, Time end) const {
  return sellRates(ctx, q, kItemDirectRates, start, end);
}

Result<SellRates> StockRepo::VariantDailySellRates(const Context& ctx, db::Querier& q, Time start, Time end) const {
  return sellRates(ctx, q, kVariantRates, start, end);
}

// Gets the results of ItemDirectDailySellRates and VariantDailySellRates from one pass over the
// sale lines, as item rates first and variant rates second.
Result<std::pair<SellRates, SellRates>> StockRepo::DirectAndVariantDailySellRates(const Context& ctx, db::Querier& q,
                                                                                 Time start, Time end) const {
  const double days = std::chrono::duration<double, std::ratio<3600>>(end - start).count() / 24;
  std::pair<SellRates, SellRates> out;
  if (days <= 0) return out;
  auto [from, to] = reports::windowArgs(start, end);
  auto rows = q.Query(ctx,
                      fmt::format("SELECT COALESCE(l.item_id, ''), COALESCE(l.variant_id, ''), {} "
                                  "FROM sale_lines l JOIN sales s ON s.id = l.sale_id "
                                  "WHERE s.status = 'completed' AND datetime(s.created_at) >= datetime(?) "
                                  "AND datetime(s.created_at) < datetime(?) "
                                  "AND (COALESCE(l.item_id, '') <> '' OR COALESCE(l.variant_id, '') <> '') "
                                  "GROUP BY 1, 2",
                                  netSoldThousandths()),
                      from, to);
  if (!rows) return Fail(Wrap(rows.error(), "query sell rates by line"));
  // One variant can come in several groups, with and without an item_id, so the groups are added
  // up before the sign is tested. With 2 sold in one group and 2 returned in another it nets to 0
  // and gets no rate, where testing each group would have kept the 2.
  std::map<std::string, int64_t> items, variants;
  while (rows->Next()) {
    std::string item, variant;
    int64_t net = 0;
    if (auto st = rows->Scan(item, variant, net); !st) return Fail(Wrap(st.error(), "scan sell rate by line"));
    (variant.empty() ? items[item] : variants[variant]) += net;
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  // Pairs each sum with its place in the result, so both families go through the same rule: a
  // positive net divided by the days.
  for (auto [from_map, to_map] : {std::pair{&items, &out.first}, {&variants, &out.second}}) {
    for (const auto& [id, net] : *from_map) {
      if (net > 0) (*to_map)[id] = sales::QtyOfThousandths(net) / days;
    }
  }
  return out;
}

Result<int64_t> StockRepo::RunningOutCount(const Context& ctx, db::Querier& q, Time end, bool untracked) const {
  // Answers 0 without reading anything.
  if (untracked) return int64_t{0};
  const Time start = end - kRunningOutWindow;
  auto rates = DirectAndVariantDailySellRates(ctx, q, start, end);
  if (!rates) return Fail(rates.error());
  const auto& [items, variants] = *rates;
  // With no rates, every SellRate would be 0 and IsRunningOut false, so reading the levels is
  // skipped.
  if (items.empty() && variants.empty()) return int64_t{0};
  auto levels = ListStockLevels(ctx, q);
  if (!levels) return Fail(levels.error());
  int64_t n = 0;
  // Counts balance rows, not items: one item short at two locations adds 2. Things with no
  // inventory row are not in ListStockLevels and do not count.
  for (const auto& v : *levels) n += v.IsRunningOut(v.SellRate(items, variants)) ? 1 : 0;
  return n;
}

}  // namespace cv::stock
