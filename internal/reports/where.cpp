/*
 * Builds the SQL conditions that pick report rows by day, by arrival or by creation time, each
 * paired with the values for its placeholders. A sale window is put together from four pieces:
 * made in the window, voided after it, voided in it, made before it. From these come the sales to
 * count and the earlier sales whose void falls in the window. Conditions and arguments are joined
 * in the same order throughout, because the placeholders are positional.
 */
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

// With a zero from, instantWindow leaves out the lower bound and gives one argument instead of
// two, so callers append after whatever is there and don't assume a count.
Where instantWhere(std::string_view expr, Time from, Time to) {
  InstantWindow w = instantWindow(expr, from, to);
  Where out{std::move(w.condition), {}};
  for (auto& a : w.args) out.args.emplace_back(std::move(a));
  return out;
}

Where saleInstantWhere(Time from, Time to, std::string_view alias) {
  return instantWhere(saleArrivalCol(alias), from, to);
}

namespace {

// The numbers the push outbox gave entries of a kind after the join's last.
std::string writtenSince(std::string_view kind) {
  // The kind is written straight into the SQL text, so it has to be a fixed word from this code.
  // The one placeholder left is the outbox number, and each use of this text in a query needs its
  // own argument for it.
  return fmt::format("SELECT entry_id FROM sync_push_outbox WHERE kind = '{}' AND seq > ?", kind);
}

}  // namespace

// Narrows a condition by appending to it, so the arguments already in w keep their places and the
// new one goes last. With neither OwnTill nor Since set, w comes back unchanged.
Where inBooks(Where w, const WindowBooks& books, BookRows rows, std::string_view alias) {
  // A NULL till_id and an empty one both count as the own till.
  if (books.OwnTill) w.condition += fmt::format(" AND COALESCE({}, '') = ''", col(alias, "till_id"));
  if (books.Since) {
    // Each of them took a number of the push outbox as it was written, and a
    // sale took another when it was voided.
    const std::string_view kind = rows == BookRows::kSales     ? "sale"
                                  : rows == BookRows::kNoSales ? "no_sale"
                                                               : "cleared_basket";
    w.condition += fmt::format(" AND {} IN ({})", col(alias, "id"), writtenSince(kind));
    w.args.emplace_back(books.Since->Outbox);
  }
  return w;
}

// Takes the smallest time over the sales, voids, events, shifts and voucher rows written after the
// join's marks. The result is never later than to, which is also the answer when no such row
// exists.
Result<Time> earliestWrittenSince(const Context& ctx, db::Querier& q, const JoinRows& since, Time to) {
  const auto in = [](std::string_view kind) { return fmt::format("IN ({})", writtenSince(kind)); };
  const std::string sql = fmt::format(
      "SELECT MIN(t) FROM ("
      "SELECT MIN(datetime({})) AS t FROM sales s WHERE s.id {} "
      "UNION ALL SELECT MIN(datetime(COALESCE(voided_at, created_at))) FROM sales WHERE status = 'voided' AND id {} "
      "UNION ALL SELECT MIN(datetime({})) FROM no_sale_events WHERE id {} "
      "UNION ALL SELECT MIN(datetime({})) FROM cleared_baskets WHERE id {} "
      "UNION ALL SELECT MIN(datetime(closed_at)) FROM shifts WHERE rowid > ? "
      "UNION ALL SELECT MIN(datetime(created_at)) FROM voucher_transactions WHERE rowid > ?)",
      saleArrivalCol("s"), in("sale"), in("sale"), eventArrivalCol(), in("no_sale"), eventArrivalCol(),
      in("cleared_basket"));
  std::optional<std::string> earliest;
  // The arguments follow the placeholders: four outbox numbers for sales, voids, no-sale events
  // and cleared baskets, then the rowid marks of shifts and vouchers.
  if (auto st = q.QueryRow(ctx, sql, since.Outbox, since.Outbox, since.Outbox, since.Outbox, since.Shifts,
                           since.VoucherRows)
                    .Scan(earliest);
      !st) {
    return Fail(Wrap(st.error(), "eod window: the earliest row written since the join"));
  }
  // MIN over no rows is NULL, hence the optional. SQLite's datetime() gives 19 characters, so
  // "2026-03-14 06:00:00" is cut around its space and parsed as "2026-03-14T06:00:00Z".
  if (!earliest || earliest->size() != 19) return to;
  auto t = ParseRFC3339(fmt::format("{}T{}Z", earliest->substr(0, 10), earliest->substr(11)));
  return t && t->time < to ? t->time : to;
}

namespace {

std::string voidTime(std::string_view alias) {
  return fmt::format("COALESCE({}, {})", col(alias, "voided_at"), col(alias, "created_at"));
}

// The window's counted sales and the earlier ones it voided, from its pieces.
SaleWindow fromPieces(std::string_view alias, Where made, Where voided_after, Where voided, Where made_before,
                      bool has_start) {
  // A sale made in the window counts if it is completed, or if it was completed once and voided
  // only after the window. One made at 08:00 and voided at 09:00 is left out of a window ending at
  // 20:00, while a void at 21:00 leaves it in.
  const std::string status = col(alias, "status"), completed = col(alias, "completed_at");
  SaleWindow out;
  out.counted = {fmt::format("{0} IN ('completed', 'voided') AND {1} AND ({0} = 'completed' OR ({2} IS NOT NULL AND {3}))",
                             status, made.condition, completed, voided_after.condition),
                 concatArgs(made.args, voided_after.args)};
  // Without a start nothing can be made earlier, so voided_earlier stays unset and users have to
  // test it first.
  if (has_start) {
    out.voided_earlier = Where{fmt::format("{} = 'voided' AND {} IS NOT NULL AND {} AND {}", status, completed,
                                           voided.condition, made_before.condition),
                               concatArgs(voided.args, made_before.args)};
  }
  // The pieces are moved out last, since the conditions above still read them.
  out.made = std::move(made);
  out.voided_after = std::move(voided_after);
  out.voided = std::move(voided);
  out.made_before = std::move(made_before);
  return out;
}

}  // namespace

// Windows sales by arrival, with from included and to excluded. A join mark changes how a sale is
// told to be made here or earlier.
SaleWindow instantSales(Time from, Time to, std::string_view alias, const std::optional<JoinRows>& since) {
  auto [f, t] = windowArgs(from, to);
  Where voided_after{fmt::format("datetime({}) >= datetime(?)", voidTime(alias)), {db::Value(t)}};
  if (since) {
    // After a join the outbox tells the sales written here since (their
    // entry, and a second one if voided) from those the join carried (one
    // entry, of their void, when voided since), whatever their times say.
    const std::string id = col(alias, "id"), status = col(alias, "status"), written = writtenSince("sale");
    const db::Value after(since->Outbox);
    Where made = saleInstantWhere(from, to, alias);
    // A voided sale with a single entry was carried by the join, so it fails this test and its
    // negation below takes it as an earlier one. The written subquery appears twice, so the test
    // needs the mark twice.
    const std::string made_here = fmt::format(
        "({0} IN ({1} GROUP BY entry_id HAVING COUNT(*) > 1) OR ({2} = 'completed' AND {0} IN ({1})))", id, written,
        status);
    made.condition += " AND " + made_here;
    made.args.insert(made.args.end(), {after, after});
    Where voided = instantWhere(voidTime(alias), from, to);
    voided.condition += fmt::format(" AND {} IN ({})", id, written);
    voided.args.push_back(after);
    // The start flag is true even for a zero from, because sales carried by the join count as
    // earlier ones whatever the window's start.
    return fromPieces(alias, std::move(made), std::move(voided_after), std::move(voided),
                      Where{"NOT " + made_here, {after, after}}, true);
  }
  const bool start = from != Time{};
  return fromPieces(alias, saleInstantWhere(from, to, alias), std::move(voided_after),
                    instantWhere(voidTime(alias), from, to),
                    start ? Where{fmt::format("datetime({}) < datetime(?)", saleArrivalCol(alias)), {db::Value(f)}}
                          : Where{"0", {}},
                    start);
}

// Both days are included. For 13 to 14 March, a sale voided on the 15th still counts and one
// voided on the 14th doesn't. A void without a day falls back to the sale's own day, which is
// never after to, so that sale isn't counted.
SaleWindow daySales(std::string_view from, std::string_view to, std::string_view alias) {
  return fromPieces(
      alias, {col(alias, "local_date") + " BETWEEN date(?) AND date(?)", {db::Value(from), db::Value(to)}},
      {fmt::format("COALESCE({}, {}) > date(?)", col(alias, "voided_local_date"), col(alias, "local_date")),
       {db::Value(to)}},
      {col(alias, "voided_local_date") + " BETWEEN date(?) AND date(?)", {db::Value(from), db::Value(to)}},
      {col(alias, "local_date") + " < date(?)", {db::Value(from)}}, true);
}

// Compares each void with its own sale's day instead of the range's ends, so a range adds up like
// its single days. Over 13 to 15 March, a sale made on the 13th and voided on the 14th is both
// counted and voided earlier, where daySales has it in neither.
SaleWindow ownDaySales(std::string_view from, std::string_view to, std::string_view alias) {
  const std::string day = col(alias, "local_date"), voided_day = col(alias, "voided_local_date");
  // daySales of one day D, with D the sale's own day in the first two and
  // the void's in the last two.
  return fromPieces(alias, {day + " BETWEEN date(?) AND date(?)", {db::Value(from), db::Value(to)}},
                    {fmt::format("COALESCE({0}, {1}) > {1}", voided_day, day), {}},
                    {voided_day + " BETWEEN date(?) AND date(?)", {db::Value(from), db::Value(to)}},
                    {fmt::format("{} < {}", day, voided_day), {}}, true);
}

// Narrows the two finished conditions and leaves the pieces as they were. The added condition goes
// in without parentheses, so one with an OR at its top level must bring its own.
SaleWindow alsoWhere(SaleWindow w, const Where& more) {
  auto with = [&more](Where x) {
    return Where{fmt::format("{} AND {}", x.condition, more.condition), concatArgs(std::move(x.args), more.args)};
  };
  w.counted = with(std::move(w.counted));
  if (w.voided_earlier) w.voided_earlier = with(std::move(*w.voided_earlier));
  return w;
}

// Fills counted and voided_earlier alone; the four pieces keep their defaults.
SaleWindow createdSales(Time from, Time to, std::string_view alias) {
  auto where = [](InstantWindow w) {
    Where out{std::move(w.condition), {}};
    for (auto& a : w.args) out.args.emplace_back(std::move(a));
    return out;
  };
  SaleWindow out{.counted = where(createdSalesCounted(from, to, alias))};
  if (auto e = createdSalesVoidedEarlier(from, to, alias)) out.voided_earlier = where(std::move(*e));
  return out;
}

SaleWindow inBooks(SaleWindow w, const WindowBooks& books, std::string_view alias) {
  // What the join's rows bound, instantSales has built in.
  const WindowBooks till{.OwnTill = books.OwnTill};
  w.counted = inBooks(std::move(w.counted), till, BookRows::kSales, alias);
  if (w.voided_earlier) w.voided_earlier = inBooks(std::move(*w.voided_earlier), till, BookRows::kSales, alias);
  return w;
}

// The rowid settles ties between sales of the same status and second, which keeps the order
// stable.
std::string instantSaleOrder(std::string_view alias) {
  return fmt::format("{}, datetime({}), {}", col(alias, "status"), saleArrivalCol(alias), col(alias, "rowid"));
}

// Unlike instantWhere, this binds both bounds even for a zero from, so there are two arguments in
// every case.
Where creationWhere(Time from, Time to, std::string_view alias) {
  auto [f, t] = windowArgs(from, to);
  std::string c = col(alias, "created_at");
  return {fmt::format("datetime({0}) >= datetime(?) AND datetime({0}) < datetime(?)", c),
          {db::Value(std::move(f)), db::Value(std::move(t))}};
}

}  // namespace cv::reports
