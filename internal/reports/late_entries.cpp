// Entries that arrived in a close's window but were made before it began
// (another till's sales and events pushed after it was offline across a
// close, or this till's own sale recorded late), and the write lock the close
// holds while it reads its window.
#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"
#include "internal/reports/windows.h"

namespace cv::reports {

std::string lateLocalRFC3339(std::string_view sqlite_utc) {
  auto t = parseSQLiteUTC(sqlite_utc);
  if (!t) return {};
  return FormatRFC3339Local(*t);
}

namespace {

struct Late {
  std::map<std::string, EODLateTill> tills;
  std::map<std::string, std::string> earliest;  // per till, SQLite's datetime text
  std::string overall;

  EODLateTill& till(const std::string& key) {
    auto [it, fresh] = tills.try_emplace(key);
    if (fresh) it->second.TillID = key;
    return it->second;
  }
  void seen(const std::string& key, const std::optional<std::string>& at) {
    if (!at || at->empty()) return;
    auto& e = earliest[key];
    if (e.empty() || *at < e) e = *at;
    if (overall.empty() || *at < overall) overall = *at;
  }
};

// Another till's events of one table; own events are never late.
Status lateEvents(const Context& ctx, db::Querier& q, std::string_view table, bool baskets, const Where& w,
                  const std::string& start, Late& late) {
  std::string sql = fmt::format(
      "SELECT e.till_id, COALESCE(t.name, ''), COUNT(*), {}, MIN(datetime(e.created_at)) "
      "FROM {} e LEFT JOIN tills t ON t.id = e.till_id "
      "WHERE e.till_id IS NOT NULL AND e.till_id <> '' AND {} AND datetime(e.created_at) < datetime(?) "
      "GROUP BY e.till_id",
      baskets ? "COALESCE(SUM(e.total_minor), 0)" : "0", table, w.condition);
  auto rows = q.Query(ctx, sql, concatArgs(w.args, {db::Value(start)}));
  if (!rows) return Fail(Wrap(rows.error(), fmt::format("late {}", table)));
  while (rows->Next()) {
    std::string key, name;
    int64_t count = 0, total = 0;
    std::optional<std::string> earliest;
    if (auto st = rows->Scan(key, name, count, total, earliest); !st) {
      return Fail(Wrap(st.error(), fmt::format("scan late {}", table)));
    }
    EODLateTill& t = late.till(key);
    if (t.Name.empty()) t.Name = name;
    if (baskets) {
      t.ClearedBasketCount = count;
      t.ClearedBasketTotal = total;
    } else {
      t.NoSaleCount = count;
    }
    late.seen(key, earliest);
  }
  return rows->Err();
}

}  // namespace

Result<std::optional<EODLateEntries>> ReportsRepo::LateEntriesForInstantWindow(const Context& ctx, db::Querier& q,
                                                                               Time from, Time to,
                                                                               const WindowBooks& books) const {
  // Before the first close nothing is late.
  // Nor after a join before the till's first close: the join's rows bound
  // that window, and everything the till wrote since is in it.
  if (from == Time{} || books.Since) return std::optional<EODLateEntries>();
  std::string start = windowArgs(from, to).first;
  Late late;

  Where w = inBooks(instantSales(from, to, "s"), books, "s").counted;
  // This till's own sales carry no till id; they are listed under its cloud
  // identity, and only when recorded late.
  std::string sql = fmt::format(
      "SELECT x.tk, x.sale_type, "
      "CASE WHEN x.own THEN COALESCE(NULLIF(t.name, ''), (SELECT value FROM settings WHERE key = 'till.name'), '') "
      "ELSE COALESCE(t.name, '') END, x.n, x.total, x.earliest FROM ("
      "SELECT CASE WHEN s.till_id <> '' THEN s.till_id "
      "ELSE COALESCE((SELECT value FROM settings WHERE key = 'till_identity.cloud_id'), '') END AS tk, "
      "s.till_id = '' AS own, s.sale_type, COUNT(*) AS n, COALESCE(SUM({}), 0) AS total, "
      "MIN(datetime(s.created_at)) AS earliest FROM sales s "
      "WHERE (s.till_id <> '' OR s.recorded_at IS NOT NULL) AND {} "
      "AND datetime(s.created_at) < datetime(?) GROUP BY tk, own, s.sale_type) x "
      "LEFT JOIN tills t ON t.id = x.tk",
      kSaleTakings, w.condition);
  auto rows = q.Query(ctx, sql, concatArgs(w.args, {db::Value(start)}));
  if (!rows) return Fail(Wrap(rows.error(), "late sales"));
  while (rows->Next()) {
    std::string key, type, name;
    int64_t count = 0, total = 0;
    std::optional<std::string> earliest;
    if (auto st = rows->Scan(key, type, name, count, total, earliest); !st) {
      return Fail(Wrap(st.error(), "scan late sales"));
    }
    EODLateTill& t = late.till(key);
    t.Name = name;
    if (type == "return") {
      t.RefundCount += count;
      t.RefundTotal += total;
    } else {
      t.SalesCount += count;
      t.Gross += total;
    }
    late.seen(key, earliest);
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());

  // A failing no-sale read only leaves the no-sale figures out.
  {
    Late backup = late;
    if (auto st = lateEvents(ctx, q, "no_sale_events", false,
                             inBooks(instantWhere(eventArrivalCol("e"), from, to), books, BookRows::kNoSales, "e"),
                             start, late);
        !st) {
      late = std::move(backup);
    }
  }
  if (auto st = lateEvents(ctx, q, "cleared_baskets", true,
                           inBooks(instantWhere(eventArrivalCol("e"), from, to), books, BookRows::kClearedBaskets, "e"),
                           start, late);
      !st) {
    return Fail(st.error());
  }

  if (late.tills.empty()) return std::optional<EODLateEntries>();
  EODLateEntries out;
  out.EarliestOrigin = lateLocalRFC3339(late.overall);
  for (auto& [key, t] : late.tills) {  // the map keeps them by till id
    t.EarliestOrigin = lateLocalRFC3339(late.earliest[key]);
    out.Tills.push_back(std::move(t));
  }
  return std::optional<EODLateEntries>(std::move(out));
}

}  // namespace cv::reports
