// The store side of the cloud's sales rollups: the keys and fingerprints of
// a window, one key's rollup, and the ledger of rollups the cloud accepted.
#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"

namespace cv::reports {

std::string OwnTillSQL(std::string_view alias, const OwnTill& own) {
  std::string renamed;
  if (!own.CloudIDs.empty()) {
    renamed = fmt::format("CASE {}.till_id", alias);
    for (size_t i = 0; i < own.CloudIDs.size(); ++i) renamed += " WHEN ? THEN ?";
    renamed += " END, ";
  }
  return fmt::format("COALESCE({1}NULLIF({0}.till_id, ''), NULLIF(?, ''), NULLIF({0}.register_id, ''), ?)", alias,
                     renamed);
}

std::vector<db::Value> OwnTillArgs(const OwnTill& own) {
  std::vector<db::Value> out;
  out.reserve(own.CloudIDs.size() * 2 + 2);
  for (const auto& [id, cloud] : own.CloudIDs) {
    out.emplace_back(id);
    out.emplace_back(cloud);
  }
  out.emplace_back(own.Filed);
  out.emplace_back(own.Self);
  return out;
}

namespace {

// The till a row belongs to, with own bound as OwnTillArgs gives them, then
// the till asked for.
std::vector<db::Value> tillArgs(std::string_view till, const OwnTill& own) {
  return concatArgs(OwnTillArgs(own), {db::Value(till)});
}

// The sales of one key (date, till) as the day's close counts them: those
// sold on the day, one voided on a later day among them and one voided on
// the day not; and the earlier ones voided on the day, whose money it gives
// back.
SaleWindow keyWindow(std::string_view date, std::string_view till, const OwnTill& own) {
  return alsoWhere(daySales(date, date, "s"), {OwnTillSQL("s", own) + " = ?", tillArgs(till, own)});
}
// A sale voided on the key's day, whenever it was sold: bound as keyArgs.
std::string voidOfKey(const OwnTill& own) {
  return "s.status = 'voided' AND COALESCE(s.voided_local_date, s.local_date) = date(?) AND " + OwnTillSQL("s", own) +
         " = ?";
}
std::vector<db::Value> keyArgs(std::string_view date, std::string_view till, const OwnTill& own) {
  return concatArgs({db::Value(date)}, tillArgs(till, own));
}
constexpr std::string_view kDiscounted =
    "(s.discount_total > 0 OR EXISTS (SELECT 1 FROM sale_discounts d WHERE d.sale_id = s.id AND d.amount > 0))";
constexpr std::string_view kItemKey = "COALESCE(l.item_id, (SELECT v.item_id FROM item_variants v WHERE v.id = l.variant_id), '')";

// What a key's rows of one kind come to: how many, their amount, the latest
// time among them, and a count (the returns, or for voids the earlier sales).
struct PrintGroup {
  int64_t n = 0, amount = 0, flagged = 0;
  std::string latest;
};
// The kinds by their number in the query, the order a key's text lists them.
constexpr std::string_view kPrintKinds = "cknv";
using PrintGroups = std::array<PrintGroup, kPrintKinds.size()>;

// The keys' groups as the rows come, whatever their order. A window's rows
// come a day at a time with its few tills taking turns, so the keys last
// asked for are tried first.
class PrintTally {
 public:
  PrintGroups& At(std::string_view day, std::string_view till) {
    for (Entry* e : recent_) {
      if (e && e->first.first == day && e->first.second == till) return e->second;
    }
    auto it = keys_.find(std::pair(day, till));
    if (it == keys_.end()) it = keys_.emplace(std::pair(std::string(day), std::string(till)), PrintGroups{}).first;
    std::rotate(recent_.rbegin(), recent_.rbegin() + 1, recent_.rend());
    recent_.front() = &*it;
    return it->second;
  }
  // By date, then till, as the texts compare.
  const auto& Keys() const { return keys_; }

 private:
  struct Less {
    using is_transparent = void;
    static std::pair<std::string_view, std::string_view> view(const auto& k) { return {k.first, k.second}; }
    bool operator()(const auto& a, const auto& b) const { return view(a) < view(b); }
  };
  using Keyed = std::map<std::pair<std::string, std::string>, PrintGroups, Less>;
  using Entry = Keyed::value_type;
  Keyed keys_;
  std::array<Entry*, 4> recent_{};
};

}  // namespace

Result<std::vector<SalesAggregateFingerprint>> ReportsRepo::SalesAggregateFingerprints(const Context& ctx,
                                                                                       db::Querier& q,
                                                                                       std::string_view from,
                                                                                       std::string_view to,
                                                                                       const OwnTill& own) const {
  // Each day's sales as its close counts them ("c"): a sale voided after its
  // day leaves that day's text as it was. Its voids ("v"), every one on the
  // day of its void (one voided before void dates were kept, on its own
  // day), with the total and number of the earlier sales among them, whose
  // money the day gives back. The rows come one by one, each range walked
  // along its index, and are summed here: grouped in SQL they were sorted
  // first, which took longer than reading them. Every part binds its till's
  // own ids, what else its columns ask, then its condition.
  const SaleWindow days = ownDaySales(from, to, "s");
  const Where& earlier = *days.voided_earlier;
  const std::vector<db::Value> range{db::Value(from), db::Value(to)};
  const Where on_range{"BETWEEN date(?) AND date(?)", range};
  const Where voided_in_range{
      "s.status = 'voided' AND (s.voided_local_date BETWEEN date(?) AND date(?) OR (s.voided_local_date IS NULL AND "
      "s.local_date BETWEEN date(?) AND date(?)))",
      concatArgs(range, range)};
  const std::vector<db::Value> own_args = OwnTillArgs(own);
  std::string sql;
  std::vector<db::Value> args;
  auto part = [&](std::string_view alias, std::string_view select, const std::vector<db::Value>& select_args,
                  const Where& w) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += fmt::format(fmt::runtime(select), fmt::arg("t", OwnTillSQL(alias, own)), fmt::arg("earlier", earlier.condition));
    sql += w.condition;
    args = concatArgs(concatArgs(concatArgs(std::move(args), own_args), select_args), w.args);
  };
  // kind (its place in kPrintKinds), date, till, amount, time, flag
  part("s",
       "SELECT 0, s.local_date, {t}, s.total, s.created_at, s.sale_type = 'return' FROM sales s WHERE ", {},
       days.counted);
  part("s",
       "SELECT 3, COALESCE(s.voided_local_date, s.local_date), {t}, CASE WHEN {earlier} THEN s.total ELSE 0 END, "
       "s.voided_at, {earlier} FROM sales s WHERE ",
       concatArgs(earlier.args, earlier.args), voided_in_range);
  part("e", "SELECT 2, e.local_date, {t}, 0, e.created_at, 0 FROM no_sale_events e WHERE e.local_date ", {},
       on_range);
  part("b",
       "SELECT 1, b.local_date, {t}, b.total_minor, b.created_at, 0 FROM cleared_baskets b WHERE b.local_date ", {},
       on_range);
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(Wrap(rows.error(), "sales aggregate fingerprints"));
  PrintTally tally;
  while (rows->Next()) {
    const db::Stmt& r = rows->stmt();
    if (r.IsNull(1) || r.IsNull(2)) return Fail(Errorf("scan sales aggregate fingerprint: a row without its day or till"));
    PrintGroup& g = tally.At(r.Text(1), r.Text(2))[static_cast<size_t>(r.Int64(0))];
    int64_t amount = 0;
    if (auto st = db::ScanColumn(r, 3, amount); !st) return Fail(Wrap(st.error(), "scan sales aggregate fingerprint"));
    if (__builtin_add_overflow(g.amount, amount, &g.amount)) {
      return Fail(Errorf("sales aggregate fingerprints: the amount of {} {} overflows", r.Text(1), r.Text(2)));
    }
    ++g.n;
    // As MAX and SUM take them: a time or flag that is NULL counts for none.
    if (!r.IsNull(4) && r.Text(4) > g.latest) g.latest = r.Text(4);
    if (!r.IsNull(5)) g.flagged += r.Int64(5);
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sales aggregate fingerprints"));
  std::vector<SalesAggregateFingerprint> out;
  out.reserve(tally.Keys().size());
  for (const auto& [key, groups] : tally.Keys()) {
    SalesAggregateFingerprint& p = out.emplace_back(SalesAggregateKey{key.first, key.second}, "");
    for (size_t k = 0; k < groups.size(); ++k) {
      const PrintGroup& g = groups[k];
      if (g.n > 0) p.Fingerprint += fmt::format("{}:{}:{}:{}:{};", kPrintKinds[k], g.n, g.amount, g.latest, g.flagged);
    }
  }
  return out;
}

Result<std::vector<SalesAggregateKey>> ReportsRepo::SalesAggregateKeys(const Context& ctx, db::Querier& q,
                                                                       std::string_view from, std::string_view to,
                                                                       const OwnTill& own) const {
  auto prints = SalesAggregateFingerprints(ctx, q, from, to, own);
  if (!prints) return Fail(Errorw(fmt::format("sales aggregate keys: {}", prints.error()), {prints.error()}));
  std::vector<SalesAggregateKey> out;
  for (auto& p : *prints) out.push_back(std::move(p.Key));
  return out;
}

Result<SalesAggregate> ReportsRepo::SalesAggregateForTill(const Context& ctx, db::Querier& q, std::string_view date,
                                                          std::string_view till, const OwnTill& own,
                                                          bool staff) const {
  SalesAggregate a;
  const SaleWindow w = keyWindow(date, till, own);
  const Where& counted = w.counted;
  const Where& earlier = *w.voided_earlier;

  auto hourly = collectRows<SalesAggregateHour>(
      ctx, q,
      "SELECT CAST(strftime('%H', s.created_at, 'localtime') AS INTEGER) AS h, COALESCE(SUM(s.total), 0), COUNT(*) "
      "FROM sales s WHERE s.sale_type = 'sale' AND " + counted.condition + " GROUP BY h ORDER BY h",
      counted.args, "sales aggregate hourly", "scan sales aggregate hour",
      [](db::Rows& r, SalesAggregateHour& h) { return r.Scan(h.Hour, h.Net, h.Count); });
  if (!hourly) return Fail(hourly.error());
  a.Hourly = std::move(*hourly);

  auto cash = collectRows<std::string>(ctx, q, "SELECT id FROM payment_methods WHERE type = 'cash'", {},
                                       "sales aggregate cash methods", "sales aggregate cash methods",
                                       [](db::Rows& r, std::string& id) { return r.Scan(id); });
  if (!cash) return Fail(cash.error());
  // What each method took less what it paid back: an earlier sale voided on
  // the day gives back what it took as a refund does (a voided return takes
  // back what it paid out); its tips stay with the day that counted them.
  constexpr std::string_view kTaken = "(p.amount - p.change_given)";
  auto payments = collectRows<SalesAggregatePayment>(
      ctx, q,
      fmt::format("SELECT m, COALESCE(SUM(amt), 0), COALESCE(SUM(tip), 0) FROM ("
                  "SELECT p.method_id AS m, CASE s.sale_type WHEN 'sale' THEN {0} WHEN 'return' THEN -{0} ELSE 0 END "
                  "AS amt, p.tip_amount AS tip FROM payments p JOIN sales s ON s.id = p.sale_id WHERE {1} "
                  "UNION ALL SELECT p.method_id, CASE s.sale_type WHEN 'sale' THEN -{0} WHEN 'return' THEN {0} "
                  "ELSE 0 END, 0 FROM payments p JOIN sales s ON s.id = p.sale_id WHERE {2}) "
                  "GROUP BY m ORDER BY m",
                  kTaken, counted.condition, earlier.condition),
      concatArgs(counted.args, earlier.args), "sales aggregate payments", "scan sales aggregate payment",
      [](db::Rows& r, SalesAggregatePayment& p) { return r.Scan(p.Method, p.Amount, p.Tips); });
  if (!payments) return Fail(payments.error());
  for (auto& p : *payments) {
    if (std::find(cash->begin(), cash->end(), p.Method) != cash->end()) p.ExpectedCash = p.Amount - p.Tips;
  }
  a.Payments = std::move(*payments);

  const std::string lines_of_key =
      "FROM sale_lines l JOIN sales s ON s.id = l.sale_id WHERE s.sale_type = 'sale' AND " + counted.condition;
  auto items = collectRows<SalesAggregateItem>(
      ctx, q, fmt::format("SELECT {} AS k, COALESCE(SUM(l.quantity), 0) {} GROUP BY k ORDER BY k", kItemKey, lines_of_key),
      counted.args, "sales aggregate items", "scan sales aggregate item",
      [](db::Rows& r, SalesAggregateItem& i) { return r.Scan(i.ItemID, i.Qty); });
  if (!items) return Fail(items.error());
  a.Items = std::move(*items);
  auto mods = collectRows<std::pair<std::string, std::string>>(
      ctx, q,
      fmt::format("SELECT {} AS k, m.option_id, COUNT(*) AS n FROM sale_line_modifiers m JOIN sale_lines l ON l.id = "
                  "m.sale_line_id JOIN sales s ON s.id = l.sale_id WHERE s.sale_type = 'sale' AND {} AND "
                  "COALESCE(m.option_id, '') <> '' GROUP BY k, m.option_id ORDER BY k, n DESC, m.option_id",
                  kItemKey, counted.condition),
      counted.args, "sales aggregate modifiers", "scan sales aggregate modifier",
      [](db::Rows& r, std::pair<std::string, std::string>& m) {
        int64_t n = 0;
        return r.Scan(m.first, m.second, n);
      });
  if (!mods) return Fail(mods.error());
  for (auto& item : a.Items) {
    auto it = std::find_if(mods->begin(), mods->end(), [&](const auto& m) { return m.first == item.ItemID; });
    if (it != mods->end()) item.TopModifierID = it->second;  // the first of its item is the most chosen
  }

  if (auto st = q.QueryRow(ctx,
                           fmt::format("SELECT COALESCE(SUM(s.sale_type = 'return'), 0), "
                                       "COALESCE(SUM(s.sale_type = 'sale' AND {}), 0) FROM sales s WHERE {}",
                                       kDiscounted, counted.condition),
                           counted.args)
                    .Scan(a.RefundCount, a.DiscountCount);
      !st) {
    return Fail(Wrap(st.error(), "sales aggregate counts"));
  }
  const std::vector<db::Value> key = keyArgs(date, till, own);
  if (auto st = q.QueryRow(ctx, "SELECT COUNT(*) FROM sales s WHERE " + voidOfKey(own), key).Scan(a.VoidCount); !st) {
    return Fail(Wrap(st.error(), "sales aggregate voids"));
  }
  auto opens = NoSaleOpensForTill(ctx, q, date, till, own);
  if (!opens) return Fail(opens.error());
  a.NoSaleCount = opens->Total;
  auto cleared = ClearedBasketsForTill(ctx, q, date, till, own);
  if (!cleared) return Fail(cleared.error());
  a.ClearedBasketCount = cleared->Count;
  a.ClearedBasketTotal = cleared->Total;
  if (!staff) return a;

  // By cashier: the key's counted sales and its voids.
  auto cashiers = collectRows<SalesAggregateCashier>(
      ctx, q,
      fmt::format("SELECT c, SUM(net), SUM(sold), SUM(qty), SUM(ret), SUM(voids), SUM(disc) FROM ("
                  "SELECT COALESCE(s.cashier_id, '') AS c, CASE WHEN {sold} THEN s.total ELSE 0 END AS net, "
                  "{sold} AS sold, CASE WHEN {sold} THEN (SELECT COALESCE(SUM(l.quantity), 0) FROM sale_lines l "
                  "WHERE l.sale_id = s.id) ELSE 0 END AS qty, s.sale_type = 'return' AS ret, 0 AS voids, "
                  "{sold} AND {disc} AS disc FROM sales s WHERE {counted} "
                  "UNION ALL SELECT COALESCE(s.cashier_id, ''), 0, 0, 0, 0, 1, 0 FROM sales s WHERE {voided}) "
                  "GROUP BY c ORDER BY c",
                  fmt::arg("sold", "s.sale_type = 'sale'"), fmt::arg("disc", kDiscounted),
                  fmt::arg("counted", counted.condition), fmt::arg("voided", voidOfKey(own))),
      concatArgs(counted.args, key), "sales aggregate cashiers", "scan sales aggregate cashier",
      [](db::Rows& r, SalesAggregateCashier& c) {
        return r.Scan(c.StaffID, c.Net, c.Count, c.ItemQty, c.Refunds, c.Voids, c.Discounts);
      });
  if (!cashiers) return Fail(cashiers.error());
  a.Cashiers = std::move(*cashiers);
  bool added = false;
  for (const auto& [actor, n] : opens->ByActor) {
    auto it = std::find_if(a.Cashiers.begin(), a.Cashiers.end(), [&](const auto& c) { return c.StaffID == actor; });
    if (it != a.Cashiers.end()) {
      it->NoSaleOpens = n;
    } else {
      a.Cashiers.push_back({.StaffID = actor, .NoSaleOpens = n});
      added = true;
    }
  }
  if (added) {
    std::sort(a.Cashiers.begin(), a.Cashiers.end(), [](const auto& x, const auto& y) { return x.StaffID < y.StaffID; });
  }
  return a;
}

Result<std::vector<sales::EODTaxBandSale>> ReportsRepo::SalesForTaxBandsForTill(const Context& ctx, db::Querier& q,
                                                                                std::string_view date,
                                                                                std::string_view till,
                                                                                const OwnTill& own) const {
  return taxBandSalesOf(ctx, q, keyWindow(date, till, own));
}

Result<std::map<SalesAggregateKey, SalesAggregateLedgerRow>> ReportsRepo::SalesAggregateUploads(
    const Context& ctx, db::Querier& q, std::string_view from, std::string_view to) const {
  auto rows = q.Query(ctx,
                      "SELECT business_date, till_id, content_hash, source_fingerprint FROM sales_aggregate_uploads "
                      "WHERE business_date >= ? AND business_date <= ?",
                      from, to);
  if (!rows) return Fail(Wrap(rows.error(), "sales aggregate uploads"));
  std::map<SalesAggregateKey, SalesAggregateLedgerRow> out;
  while (rows->Next()) {
    SalesAggregateKey k;
    SalesAggregateLedgerRow r;
    if (auto st = rows->Scan(k.BusinessDate, k.TillID, r.Hash, r.Fingerprint); !st) {
      return Fail(Wrap(st.error(), "scan sales aggregate upload"));
    }
    out.emplace(std::move(k), std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sales aggregate uploads"));
  return out;
}

Result<std::optional<std::string>> ReportsRepo::SalesAggregateUploadHash(const Context& ctx, db::Querier& q,
                                                                         std::string_view date,
                                                                         std::string_view till) const {
  auto h = db::QueryOptional<std::string>(
      ctx, q, "SELECT content_hash FROM sales_aggregate_uploads WHERE business_date = ? AND till_id = ?", date, till);
  if (!h) return Fail(Wrap(h.error(), "sales aggregate upload hash"));
  return *h;
}

Status ReportsRepo::RecordSalesAggregateUpload(const Context& ctx, db::Querier& q, std::string_view date,
                                               std::string_view till, std::string_view hash,
                                               std::string_view fingerprint, Time at) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO sales_aggregate_uploads (business_date, till_id, content_hash, source_fingerprint, "
                  "uploaded_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT (business_date, till_id) DO UPDATE SET "
                  "content_hash = excluded.content_hash, source_fingerprint = excluded.source_fingerprint, "
                  "uploaded_at = excluded.uploaded_at",
                  date, till, hash, fingerprint, FormatRFC3339UTC(at));
  if (!r) return Fail(Wrap(r.error(), "record sales aggregate upload"));
  return Ok();
}

Status ReportsRepo::SetSalesAggregateFingerprint(const Context& ctx, db::Querier& q, std::string_view date,
                                                 std::string_view till, std::string_view fingerprint) const {
  auto r = q.Exec(ctx,
                  "UPDATE sales_aggregate_uploads SET source_fingerprint = ? WHERE business_date = ? AND till_id = ?",
                  fingerprint, date, till);
  if (!r) return Fail(Wrap(r.error(), "set sales aggregate fingerprint"));
  return Ok();
}

Result<int64_t> ReportsRepo::PruneSalesAggregateUploads(const Context& ctx, db::Querier& q,
                                                        std::string_view first_kept) const {
  auto r = q.Exec(ctx, "DELETE FROM sales_aggregate_uploads WHERE business_date < ?", first_kept);
  if (!r) return Fail(Wrap(r.error(), "prune sales aggregate uploads"));
  return r->rows_affected;
}

Status ReportsRepo::ResetSalesAggregateUploads(const Context& ctx, db::Querier& q) const {
  if (auto r = q.Exec(ctx, "DELETE FROM sales_aggregate_uploads"); !r) {
    return Fail(Wrap(r.error(), "reset sales aggregate uploads"));
  }
  return Ok();
}

Result<bool> ReportsRepo::HasTradingHistory(const Context& ctx, db::Querier& q) const {
  bool any = false;
  if (auto st = q.QueryRow(ctx,
                           "SELECT EXISTS (SELECT 1 FROM sales) OR EXISTS (SELECT 1 FROM sales_archive) "
                           "OR EXISTS (SELECT 1 FROM report_archive)")
                    .Scan(any);
      !st) {
    return Fail(Wrap(st.error(), "check trading history"));
  }
  return any;
}

}  // namespace cv::reports
