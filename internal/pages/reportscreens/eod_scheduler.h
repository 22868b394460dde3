#pragma once
// The background task that closes the day at the shop's set time
// ("reports.eod_enabled", "reports.eod_time") and, once a local date, prunes
// the report archive by the retention mode. One task per till, started by
// the page layer, also in demo mode; it ends only with its context. Its one
// piece of state, the date of the last prune, is touched by the task alone.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/reports/windows.h"

namespace cv::tasks {
class Group;
}
namespace cv::reports {
class ReportsRepo;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::reportscreens {


inline constexpr auto kEODSchedulerPeriod = std::chrono::seconds(30);

// Starts the task in wg (first tick one period after the start) and returns.
void StartEODScheduler(const Context& ctx, const Deps& deps, tasks::Group& wg);

// The task's loop: one tick each period until ctx ends. A fault a tick
// throws is logged as the problem "eod_scheduler" and the next tick runs.
void runEODScheduler(const Context& ctx, std::chrono::milliseconds period, const std::function<Status()>& tick);

// One scheduling step: closes as "system" when the close is due. A failure
// is logged and answered; a day closed already is nothing to do.
Status eodSchedulerTick(const Context& ctx, const Deps& deps, const reports::ReportsRepo& repo);

// Enabled, today not closed, time_text "HH:MM" (two digits each, 00:00 to
// 23:59) and now's local time not before it. Both times count from the
// business day's start, so a close set after midnight belongs to the day
// that began before it.
bool eodDue(Time now, bool enabled, std::string_view time_text, bool closed_today,
            reports::BusinessDayStart start = {});

// One prune step: at most one successful prune per local date (kept in
// last_prune_date); deletes by the retention mode, audits what it deleted.
Status pruneReportArchive(const Context& ctx, const Deps& deps, const reports::ReportsRepo& repo, Time now,
                          std::string& last_prune_date);
// The local date ten years before t, as "2016-05-01".
std::string reportRetentionCutoff(Time t);
// Whether this till follows no main till ("sync.primary_url" blank).
bool reportArchiveOnMainTill(const Context& ctx, const Deps& deps);

}  // namespace cv::pages::reportscreens
