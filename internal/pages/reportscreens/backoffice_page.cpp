/*
 * Builds the back office page in one pass per request: it checks the permission, reads sales,
 * stock, logged problems and open payments one after another, then hands a single map to the shell
 * template. Each database read stands alone, so one that fails leaves its card at the starting
 * value and the rest of the page still renders. The handler writes nothing to the books and keeps
 * nothing between requests.
 */
#include "internal/pages/reportscreens/backoffice_page.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "internal/analytics/analytics_repo.h"
#include "internal/auth/router.h"
#include "internal/clock/clock.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/reportscreens/problem_line.h"
#include "internal/pages/shell_page.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pos/service.h"
#include "internal/stock/stock_repo.h"
#include "platform/http/http.h"

namespace cv::pages::reportscreens {

namespace {

using tmpl::List;
using tmpl::Map;
using tmpl::Value;

constexpr size_t kLowStockShown = 8;
constexpr size_t kProblemsShown = 5;

void backofficePage(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  // The route itself asks for a signed-in user only; the "reports" permission is checked here,
  // before any figure is read.
  if (!requirePage(deps, w, r, "reports")) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  // One now for every card, so the cards agree with each other.
  Time now = clock::Now();
  analytics::AnalyticsRepo repo;
  analytics::PeriodTotals today, yesterday, week;
  if (auto t = repo.DayTotal(ctx, *deps.Db, 0, now)) today = *t;
  if (auto t = repo.DayTotal(ctx, *deps.Db, 1, now)) yesterday = *t;
  // The week is a rolling 168 hours, not seven calendar days: at 10:00:00 on a Wednesday the
  // bounds passed run from 10:00:01 the Wednesday before to 10:00:01 today.
  Time end = now + std::chrono::seconds(1);
  if (auto days = repo.SalesByDay(ctx, *deps.Db, end - std::chrono::hours(168), end, 0, 0)) {
    for (const auto& d : *days) {
      week.Total += d.Total;
      week.Count += d.Count;
    }
  }

  List low;
  if (auto rows = stock::StockRepo().GetLowStockItems(ctx, *deps.Db, "")) {
    for (const auto& item : *rows) {
      // Checked before the push, so the ninth row ends the loop and the first eight stay in the
      // repo's order.
      if (low.size() == kLowStockShown) break;
      low.push_back(Map{{"Name", Value(item.Name)},
                        {"VariantName", Value(item.VariantName)},
                        {"CurrentQty", Value(item.CurrentQty)},
                        {"ReorderLevel", Value(item.ReorderLevel)}});
    }
  }
  List problems;
  for (const auto& p : logging::OpenProblems(now, std::chrono::nanoseconds(0))) {
    if (problems.size() == kProblemsShown) break;
    // The offset is taken at the problem's own time, not at now, so one logged before a clock
    // change keeps the hour the wall clock showed then.
    CivilTime c = Civil(p.At, LocalOffsetSeconds(p.At));
    // The line as an owner reads it; the line as logged on hover.
    problems.push_back(Map{{"At", Value(fmt::format("{:02d}:{:02d}", c.hour, c.minute))},
                           {"Error", Value(p.Level != "WARN")},
                           {"Msg", Value(readableProblem(p.Msg))},
                           {"Raw", Value(p.Msg)}});
  }

  // Open payments a manager settles; the register's own locked tender among
  // them is the sale screen's, and the list leaves it out.
  int64_t attention = 0;
  if (auto open = payments::PaymentAttemptRepo().ListNeedingAttention(ctx, *deps.Db, now, "", 0)) {
    attention = static_cast<int64_t>(open->size());
    if (deps.Engine && !deps.Engine->TenderLock().empty()) {
      for (const auto& u : deps.Engine->PendingTender().Unknown) {
        // Subtracts by matching key, so a pending tender that is not in the list takes nothing
        // off: three open payments with one of them pending at the register give 2.
        attention -= std::count_if(open->begin(), open->end(), [&](const auto& a) { return a.Key == u.RequestID; });
      }
    }
  }

  Map data{{"title", Value(l10n::T(locale, "page.title.back_office").str())},
           {"PaymentsNeedingAttention", Value(attention)},
           {"theme", Value(deps.ResolvedTheme(r))},
           {"menuItems", menuItemsValue(deps)},
           {"TodayTotal", Value(today.Total)},
           {"TodayCount", Value(today.Count)},
           {"YdayTotal", Value(yesterday.Total)},
           {"YdayCount", Value(yesterday.Count)},
           {"WeekTotal", Value(week.Total)},
           {"WeekCount", Value(week.Count)},
           {"LowStock", Value(std::move(low))},
           {"Problems", Value(std::move(problems))}};
  renderShellPage(w, r, "ui/pages/backoffice.html", Value(std::move(data)));
}

}  // namespace

void registerBackofficePage(auth::Router& router, const Deps& deps) {
  // The handler holds deps by reference, so deps must outlive the router's use of this route.
  router.Handle(
      "/backoffice", [&deps](http::ResponseWriter& w, http::Request& r) { backofficePage(deps, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::reportscreens
