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

Where creationWhere(Time from, Time to, std::string_view alias) {
  auto [f, t] = windowArgs(from, to);
  std::string c = col(alias, "created_at");
  return {fmt::format("datetime({0}) >= datetime(?) AND datetime({0}) < datetime(?)", c),
          {db::Value(std::move(f)), db::Value(std::move(t))}};
}

}  // namespace cv::reports
