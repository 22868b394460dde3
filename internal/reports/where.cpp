#include "internal/reports/reports_internal.h"
#include "internal/reports/windows.h"

#include <fmt/format.h>

namespace cv::reports {

namespace {
std::string col(std::string_view alias, std::string_view name) {
  return alias.empty() ? std::string(name) : fmt::format("{}.{}", alias, name);
}
}  // namespace

Where dayWhere(std::string_view day, std::string_view alias) {
  return {col(alias, "local_date") + " = date(?)", {db::Value(day)}};
}

Where instantWhere(std::string_view expr, Time from, Time to) {
  InstantWindow w = instantWindow(expr, from, to);
  Where out{std::move(w.condition), {}};
  for (auto& a : w.args) out.args.emplace_back(std::move(a));
  return out;
}

Where saleInstantWhere(Time from, Time to, std::string_view alias) {
  return instantWhere(saleArrivalCol(alias), from, to);
}

Where inBooks(Where w, const WindowBooks& books, BookRows rows, std::string_view alias) {
  if (books.OwnTill) w.condition += fmt::format(" AND COALESCE({}, '') = ''", col(alias, "till_id"));
  if (books.Since) {
    // Each of them took a number of the push outbox as it was written, and a
    // sale took another when it was voided.
    const std::string_view kind = rows == BookRows::kSales     ? "sale"
                                  : rows == BookRows::kNoSales ? "no_sale"
                                                               : "cleared_basket";
    w.condition += fmt::format(" AND {} IN (SELECT entry_id FROM sync_push_outbox WHERE kind = '{}' AND seq > ?)",
                               col(alias, "id"), kind);
    w.args.emplace_back(books.Since->Outbox);
  }
  return w;
}

Result<Time> earliestWrittenSince(const Context& ctx, db::Querier& q, const JoinRows& since, Time to) {
  constexpr std::string_view kWritten = "IN (SELECT entry_id FROM sync_push_outbox WHERE kind = '{}' AND seq > ?1)";
  const std::string sql = fmt::format(
      "SELECT MIN(t) FROM ("
      "SELECT MIN(datetime({})) AS t FROM sales s WHERE s.id {} "
      "UNION ALL SELECT MIN(datetime(COALESCE(voided_at, created_at))) FROM sales WHERE status = 'voided' AND id {} "
      "UNION ALL SELECT MIN(datetime({})) FROM no_sale_events WHERE id {} "
      "UNION ALL SELECT MIN(datetime({})) FROM cleared_baskets WHERE id {} "
      "UNION ALL SELECT MIN(datetime(closed_at)) FROM shifts WHERE rowid > ?2 "
      "UNION ALL SELECT MIN(datetime(created_at)) FROM voucher_transactions WHERE rowid > ?3 OR sale_id {})",
      saleArrivalCol("s"), fmt::format(kWritten, "sale"), fmt::format(kWritten, "sale"), eventArrivalCol(),
      fmt::format(kWritten, "no_sale"), eventArrivalCol(), fmt::format(kWritten, "cleared_basket"),
      fmt::format(kWritten, "sale"));
  std::optional<std::string> earliest;
  if (auto st = q.QueryRow(ctx, sql, since.Outbox, since.Shifts, since.VoucherRows).Scan(earliest); !st) {
    return Fail(Wrap(st.error(), "eod window: the earliest row written since the join"));
  }
  if (!earliest || earliest->size() != 19) return to;
  auto t = ParseRFC3339(fmt::format("{}T{}Z", earliest->substr(0, 10), earliest->substr(11)));
  return t && t->time < to ? t->time : to;
}

Where creationWhere(Time from, Time to, std::string_view alias) {
  auto [f, t] = windowArgs(from, to);
  std::string c = col(alias, "created_at");
  return {fmt::format("datetime({0}) >= datetime(?) AND datetime({0}) < datetime(?)", c),
          {db::Value(std::move(f)), db::Value(std::move(t))}};
}

}  // namespace cv::reports
