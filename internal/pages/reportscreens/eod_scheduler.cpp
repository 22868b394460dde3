/*
 * Closes the business day on its own at the set time and trims the report archive.
 * StartEODScheduler starts one background task, whose loop sleeps for a period and then runs a
 * tick: first the close, if eodDue says it is owed, then the prune, which succeeds at most once
 * per local date. Settings are read again on each tick, so a change needs no restart. Failures are
 * logged under one shared problem key, which a later tick without an error resolves.
 */
#include "internal/pages/reportscreens/eod_scheduler.h"

#include <exception>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/pages/report_retention.h"
#include "internal/pages/report_window.h"
#include "internal/reports/reports_repo.h"
#include "internal/tasks/group.h"
#include "internal/pages/stored_setting.h"

namespace cv::pages::reportscreens {

namespace {

constexpr std::string_view kProblemKey = "eod_scheduler";

// Minutes from the business day's start to h:m.
int minutesIntoBusinessDay(int h, int m, reports::BusinessDayStart start) {
  // The added day keeps the remainder from going negative after midnight. With a start of 04:00,
  // 23:00 gives 1140 and 02:00 gives 120 - 240 + 1440 = 1320, so 02:00 counts as later in the same
  // business day.
  return ((h * 60 + m) - (start.hours * 60 + start.minutes) + 24 * 60) % (24 * 60);
}

bool twoDigits(std::string_view s) { return s.size() == 2 && IsDigit(s[0]) && IsDigit(s[1]); }

std::string settingOrEmpty(const Context& ctx, const Deps& deps, std::string_view key) {
  auto v = readSetting(ctx, deps, key);
  // A failed read, a missing key and a blank value all come out as "".
  return v && *v ? std::string(TrimSpace(**v)) : std::string();
}

}  // namespace

// Due from the set time until the business day ends, so a till switched on late still closes. With
// 23:00 and a start of 04:00, 22:59 is too early (1139 against 1140), 01:30 is due (1290), and
// 04:00 begins a new day at 0.
bool eodDue(Time now, bool enabled, std::string_view time_text, bool closed_today,
            reports::BusinessDayStart start) {
  if (!enabled || closed_today) return false;
  // The exact shape is checked before the digits are used, as the stored time may be any text
  // saved while the close was off.
  if (time_text.size() != 5 || time_text[2] != ':' || !twoDigits(time_text.substr(0, 2)) ||
      !twoDigits(time_text.substr(3))) {
    return false;
  }
  int h = (time_text[0] - '0') * 10 + (time_text[1] - '0');
  int m = (time_text[3] - '0') * 10 + (time_text[4] - '0');
  if (h > 23 || m > 59) return false;
  CivilTime c = Civil(now, LocalOffsetSeconds(now));
  return minutesIntoBusinessDay(c.hour, c.minute, start) >= minutesIntoBusinessDay(h, m, start);
}

Status eodSchedulerTick(const Context& ctx, const Deps& deps, const reports::ReportsRepo& repo) {
  const bool enabled = settingOrEmpty(ctx, deps, "reports.eod_enabled") == "true";
  const std::string at = settingOrEmpty(ctx, deps, "reports.eod_time");
  const Time now = eodClock().Now();
  auto latest = repo.LatestArchivedAt(ctx, *deps.Db, "eod");
  if (!latest) return Ok();  // the next tick looks again
  const reports::BusinessDayStart start = eodBusinessDayStart(ctx, deps);
  if (!eodDue(now, enabled, at, eodDoneToday(*latest, now, start), start)) return Ok();
  auto closed = generateEOD(ctx, deps, "system", "", "");
  if (!closed) {
    logging::L().logKeyf(logging::Level::kError, kProblemKey, "eod scheduled run: {}", closed.error());
    return Fail(closed.error());
  }
  // A run can succeed without giving a report; then there is no Z number to log.
  if (*closed) logging::L().Infof("end-of-day report generated: Z {}", (*closed)->ZNumber);
  return Ok();
}

std::string reportRetentionCutoff(Time t) {
  CivilTime c = Civil(t, LocalOffsetSeconds(t));
  // 29 February ten years back is 1 March in a year without one.
  CivilTime d = Civil(FromCivil(CivilTime{c.year - 10, c.month, c.day, 12, 0, 0, 0}, 0), 0);
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

bool reportArchiveOnMainTill(const Context& ctx, const Deps& deps) {
  return settingOrEmpty(ctx, deps, "sync.primary_url").empty();
}

Status pruneReportArchive(const Context& ctx, const Deps& deps, const reports::ReportsRepo& repo, Time now,
                          std::string& last_prune_date) {
  const std::string today = localDateText(now);
  if (today == last_prune_date) return Ok();
  // Unknown is not "till": pruning by age alone would delete reports the
  // cloud may never have received.
  auto mode = readReportRetentionMode(ctx, deps);
  if (!mode) {
    logging::L().logKeyf(logging::Level::kError, kProblemKey, "report archive prune: {}", mode.error());
    return Fail(mode.error());
  }
  // Goes only into the audit details; it has no say in what is deleted.
  const bool main_till = reportArchiveOnMainTill(ctx, deps);
  const std::string cutoff = reportRetentionCutoff(now);
  Result<int64_t> deleted = 0;
  std::string_view predicate;
  if (*mode == "cloud") {
    predicate = "acked";
    deleted = repo.PruneReportArchiveAcked(ctx, *deps.Db);
  } else if (*mode == "both") {
    predicate = "acked_and_age";
    deleted = repo.PruneReportArchiveAckedOlderThan(ctx, *deps.Db, cutoff);
  } else {
    predicate = "age";
    deleted = repo.PruneReportArchiveOlderThan(ctx, *deps.Db, cutoff);
  }
  if (!deleted) {
    logging::L().logKeyf(logging::Level::kError, kProblemKey, "report archive prune: {}", deleted.error());
    return Fail(deleted.error());
  }
  // Set only after the delete worked, so a failed prune is tried again on the next tick. It comes
  // before the audit, so a failed audit write does not start a second prune.
  last_prune_date = today;
  logging::L().Infof("report archive pruned: {} row(s) (mode {}, {}, cutoff {})", *deleted, *mode, predicate, cutoff);
  if (*deleted == 0) return Ok();
  const nlohmann::json details{{"rows_deleted", *deleted}, {"cutoff", cutoff},       {"mode", *mode},
                               {"predicate", predicate},   {"main_till", main_till}};
  const std::string at = FormatRFC3339UTC(eodClock().Now());
  if (auto st = audit::AuditRepo().InsertAudit(ctx, *deps.Db,
                                               {.ActorID = "system",
                                                .EntityType = "report_archive",
                                                .EntityID = cutoff,
                                                .Action = "report_archive_pruned",
                                                .CreatedAt = at},
                                               details);
      !st) {
    logging::L().Errorf("report archive prune: audit write failed: {}", st.error());
  }
  return Ok();
}

void runEODScheduler(const Context& ctx, std::chrono::milliseconds period, const std::function<Status()>& tick) {
  // Sleeps first, so the first tick comes one period after the start. The loop ends when SleepFor
  // returns false.
  while (ctx.SleepFor(period)) {
    Status st = Ok();
    // An exception must not end the loop, or there would be no more closes until a restart. Both
    // handlers skip the step that resolves problems.
    try {
      st = tick();
    } catch (const std::exception& e) {
      logging::L().logKeyf(logging::Level::kError, kProblemKey, "eod scheduler: tick failed: {}{}", e.what(),
                           logging::StackTrace());
      continue;
    } catch (...) {
      logging::L().logKeyf(logging::Level::kError, kProblemKey, "eod scheduler: tick failed{}", logging::StackTrace());
      continue;
    }
    // A tick that went through clears what the earlier ones reported.
    if (st) logging::ResolveProblems(kProblemKey);
  }
}

void StartEODScheduler(const Context& ctx, const Deps& deps, tasks::Group& wg) {
  // The context is copied but deps is held by reference, so it must outlive the task. The last
  // prune date lives only in the task; after a restart the first tick prunes again.
  wg.Go("pages.eodScheduler", [ctx, &deps] {
    reports::ReportsRepo repo;
    std::string last_prune_date;
    runEODScheduler(ctx, kEODSchedulerPeriod, [&]() -> Status {
      Status closed = eodSchedulerTick(ctx, deps, repo);
      Status pruned = pruneReportArchive(ctx, deps, repo, eodClock().Now(), last_prune_date);
      // The prune runs even when the close failed; if both fail, the close's error is returned.
      return closed ? pruned : closed;
    });
  });
}

}  // namespace cv::pages::reportscreens
