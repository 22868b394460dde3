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

Where inBooks(Where w, WindowBooks books, std::string_view till_col) {
  if (books == WindowBooks::kOwnTill) w.condition += fmt::format(" AND COALESCE({}, '') = ''", till_col);
  return w;
}

namespace {

std::string voidTime(std::string_view alias) {
  return fmt::format("COALESCE({}, {})", col(alias, "voided_at"), col(alias, "created_at"));
}

// The window's counted sales and the earlier ones it voided, from its pieces.
SaleWindow fromPieces(std::string_view alias, Where made, Where voided_after, Where voided, Where made_before,
                      bool has_start) {
  const std::string status = col(alias, "status"), completed = col(alias, "completed_at");
  SaleWindow out;
  out.counted = {fmt::format("{0} IN ('completed', 'voided') AND {1} AND ({0} = 'completed' OR ({2} IS NOT NULL AND {3}))",
                             status, made.condition, completed, voided_after.condition),
                 concatArgs(made.args, voided_after.args)};
  if (has_start) {
    out.voided_earlier = Where{fmt::format("{} = 'voided' AND {} IS NOT NULL AND {} AND {}", status, completed,
                                           voided.condition, made_before.condition),
                               concatArgs(voided.args, made_before.args)};
  }
  out.made = std::move(made);
  out.voided_after = std::move(voided_after);
  out.voided = std::move(voided);
  out.made_before = std::move(made_before);
  return out;
}

}  // namespace

SaleWindow instantSales(Time from, Time to, std::string_view alias) {
  auto [f, t] = windowArgs(from, to);
  const bool start = from != Time{};
  return fromPieces(alias, saleInstantWhere(from, to, alias),
                    {fmt::format("datetime({}) >= datetime(?)", voidTime(alias)), {db::Value(t)}},
                    instantWhere(voidTime(alias), from, to),
                    start ? Where{fmt::format("datetime({}) < datetime(?)", saleArrivalCol(alias)), {db::Value(f)}}
                          : Where{"0", {}},
                    start);
}

SaleWindow daySales(std::string_view from, std::string_view to, std::string_view alias) {
  return fromPieces(
      alias, {col(alias, "local_date") + " BETWEEN date(?) AND date(?)", {db::Value(from), db::Value(to)}},
      {fmt::format("COALESCE({}, {}) > date(?)", col(alias, "voided_local_date"), col(alias, "local_date")),
       {db::Value(to)}},
      {col(alias, "voided_local_date") + " BETWEEN date(?) AND date(?)", {db::Value(from), db::Value(to)}},
      {col(alias, "local_date") + " < date(?)", {db::Value(from)}}, true);
}

SaleWindow ownDaySales(std::string_view from, std::string_view to, std::string_view alias) {
  const std::string day = col(alias, "local_date"), voided_day = col(alias, "voided_local_date");
  // daySales of one day D, with D the sale's own day in the first two and
  // the void's in the last two.
  return fromPieces(alias, {day + " BETWEEN date(?) AND date(?)", {db::Value(from), db::Value(to)}},
                    {fmt::format("COALESCE({0}, {1}) > {1}", voided_day, day), {}},
                    {voided_day + " BETWEEN date(?) AND date(?)", {db::Value(from), db::Value(to)}},
                    {fmt::format("{} < {}", day, voided_day), {}}, true);
}

SaleWindow alsoWhere(SaleWindow w, const Where& more) {
  auto with = [&more](Where x) {
    return Where{fmt::format("{} AND {}", x.condition, more.condition), concatArgs(std::move(x.args), more.args)};
  };
  w.counted = with(std::move(w.counted));
  if (w.voided_earlier) w.voided_earlier = with(std::move(*w.voided_earlier));
  return w;
}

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

SaleWindow inBooks(SaleWindow w, WindowBooks books, std::string_view till_col) {
  w.counted = inBooks(std::move(w.counted), books, till_col);
  if (w.voided_earlier) w.voided_earlier = inBooks(std::move(*w.voided_earlier), books, till_col);
  return w;
}

std::string instantSaleOrder(std::string_view alias) {
  return fmt::format("{}, datetime({}), {}", col(alias, "status"), saleArrivalCol(alias), col(alias, "rowid"));
}

Where creationWhere(Time from, Time to, std::string_view alias) {
  auto [f, t] = windowArgs(from, to);
  std::string c = col(alias, "created_at");
  return {fmt::format("datetime({0}) >= datetime(?) AND datetime({0}) < datetime(?)", c),
          {db::Value(std::move(f)), db::Value(std::move(t))}};
}

}  // namespace cv::reports
