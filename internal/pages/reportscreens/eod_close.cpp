#include "internal/pages/reportscreens/eod_close.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/identity/auth_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/eod_method_bands.h"
#include "internal/pages/papers/eod_paper.h"
#include "internal/pages/signing/fiscal_device_market.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pos/eod_tax_bands.h"
#include "internal/print/print_job.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/restore_jump.h"
#include "internal/syncstore/catch_up.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/page_response.h"
#include "internal/pages/stored_setting.h"

namespace cv::pages::reportscreens {

namespace {

constexpr auto kSlowHold = std::chrono::seconds(1);

std::atomic<int64_t>& lockBoundMs() {
  static std::atomic<int64_t> ms{4000};
  return ms;
}

// Closes of this process run one after another up to their archive: a close
// that read its window before the previous one was archived would count that
// one's sales again when the two fall on either side of midnight.
std::timed_mutex& closeMu() {
  static std::timed_mutex mu;
  return mu;
}

// "42µs", "850ms", "1.25s": the hold to the microsecond below a
// millisecond, else rounded to the millisecond.
std::string heldText(std::chrono::nanoseconds d) {
  if (d < std::chrono::milliseconds(1)) {
    return fmt::format("{}µs", std::chrono::round<std::chrono::microseconds>(d).count());
  }
  int64_t ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{}.{:03d}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

void printZPaper(const Context& ctx, const Deps& deps, const reports::EODReport& report, int64_t z_number) {
  auto cfg = papers::printerConfigFor(ctx, deps);
  if (!cfg.config.Enabled()) return;
  papers::eodArticlePrint articles = papers::resolveEODArticlePrintSettings(ctx, deps);
  print::ReceiptDoc doc = papers::buildEODDoc(papers::shopNameOrEmpty(ctx, deps), cfg.config.Charset, articles.Mode,
                                              articles.Cap, report,
                                              z_number > 0 ? std::optional(z_number) : std::nullopt,
                                              papers::eodMarksFor(deps));
  auto [pctx, cancel] = WithTimeout(ctx, papers::kReportPrintTimeout);
  Status st = print::PrintDocWithSlips(pctx, cfg.config, doc, {});
  cancel();
  if (!st) logging::L().Errorf("eod print: {}", st.error());
}

}  // namespace

eodClockFuncs& eodClock() {
  static eodClockFuncs funcs{.Now = [] { return clock::Now(); }, .WaitUntil = waitUntilWall};
  return funcs;
}

Status waitUntilWall(const Context& ctx, Time t) {
  for (;;) {
    Time now = eodClock().Now();
    if (now >= t) return Ok();
    auto left = std::max<std::chrono::nanoseconds>(t - now, std::chrono::milliseconds(1));
    if (!ctx.SleepFor(left)) return Fail(ctx.Err().value_or(Error("wait until wall clock: interrupted")));
  }
}

Time zCloseBound(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t) + std::chrono::seconds(1);
}

Time eodWindowFloor(const Context& ctx, const Deps& deps) {
  auto v = readSetting(ctx, deps, "reports.eod_window_floor");
  if (!v || !*v) return Time{};
  std::string_view text = TrimSpace(**v);
  if (text.size() != 19 || text[10] != ' ') return Time{};
  auto p = ParseRFC3339(fmt::format("{}T{}Z", text.substr(0, 10), text.substr(11)));
  return p ? p->time : Time{};
}

namespace {

// Where the rows the join that set the floor carried end; none when the
// floor is no join's (a promotion's, or a join of an older build).
std::optional<reports::JoinRows> joinRowsOfFloor(const Context& ctx, const Deps& deps) {
  auto floor = readSetting(ctx, deps, "reports.eod_window_floor");
  auto rows = readSetting(ctx, deps, "reports.eod_window_rows");
  if (!floor || !*floor || !rows || !*rows) return std::nullopt;
  const auto j = nlohmann::json::parse(**rows, nullptr, false);
  if (!j.is_object() || j.value("floor", std::string()) != TrimSpace(**floor)) return std::nullopt;
  const auto number = [&](const char* key) -> std::optional<int64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  auto outbox = number("outbox"), shifts = number("shifts"), vouchers = number("voucher_rows");
  if (!outbox || !shifts || !vouchers) return std::nullopt;
  return reports::JoinRows{.Outbox = *outbox, .Shifts = *shifts, .VoucherRows = *vouchers};
}

}  // namespace

Result<eodWindowStart> eodWindowStartOf(const Context& ctx, const Deps& deps, const reports::ReportsRepo& repo) {
  auto latest = repo.LatestArchivedAt(ctx, *deps.Db, "eod");
  if (!latest) return Fail(latest.error());
  Time floor = eodWindowFloor(ctx, deps);
  Time from = latest->value_or(Time{});
  eodWindowStart out{.From = floor > from ? floor : from, .ByFloor = floor > from};
  if (out.ByFloor) out.JoinRows = joinRowsOfFloor(ctx, deps);
  return out;
}

reports::WindowBooks eodWindowBooks(const Context& ctx, const Deps& deps, const eodWindowStart& start) {
  if (!deps.Db) return reports::WindowBooks::kAll;
  auto replica = settings::SettingsRepo(*deps.Db).IsReplica(ctx, *deps.Db);
  if (!replica) logging::L().Warnf("eod: read whether this till follows a main till: {}", replica.error());
  if (replica && !*replica) return reports::WindowBooks::kAll;
  // The join's rows, not its time: a clock stepped back after the join
  // stamps the till's own sales before it.
  return {.OwnTill = true, .Since = start.ByFloor ? start.JoinRows : std::nullopt};
}

Result<reports::EODReport> readEODWindow(const Context& ctx, db::Querier& q, const reports::ReportsRepo& repo,
                                         Time from, Time to, reports::WindowBooks books) {
  auto figures = repo.EODWindowInstant(ctx, q, from, to, books);
  if (!figures) return Fail(figures.error());
  reports::EODReport report = std::move(figures->Report);
  report.TaxBands = pos::EODTaxBandsFromSales(figures->BandSales);
  report.MethodTaxBands = papers::computeEODMethodTaxBandsFromSales(figures->BandSales);
  if (from != Time{}) report.From = FormatRFC3339Local(from);
  report.To = FormatRFC3339Local(to);
  return report;
}

void attachEODFiscalDevice(const Context& ctx, const Deps& deps, db::Querier& q, reports::EODReport& report, Time from,
                           Time to, const reports::WindowBooks& books) {
  if (!signing::fiscalDeviceMarketActive(ctx, deps)) return;
  auto block = reports::ReportsRepo().FiscalDeviceWindow(ctx, q, signing::kFiscalDeviceMethod, from, to, books);
  if (!block) {
    logging::L().Errorf("eod fiscal device window: {}", block.error());
    return;
  }
  report.FiscalDevice = std::move(*block);
}

std::pair<Time, Time> localDayWindow(Time a, Time b) {
  // mktime resolves each local midnight with the offset in force at that
  // moment, so a day that changes its clocks keeps its real length.
  auto midnight = [](Time t, int add_days) {
    CivilTime c = Civil(t, LocalOffsetSeconds(t));
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day + add_days;
    tm.tm_isdst = -1;
    return ToTime(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  };
  return {midnight(a, 0), midnight(b, 1)};
}

reports::BusinessDayStart eodBusinessDayStart(const Context& ctx, const Deps& deps) {
  auto v = readSetting(ctx, deps, "reports.business_day_start");
  if (!v || !*v) return {};
  return reports::ParseBusinessDayStart(TrimSpace(**v));
}

std::string eodBusinessDate(Time t, reports::BusinessDayStart start) {
  // Civil arithmetic on the local time, as SQLite's modifiers after
  // 'localtime' do it, so the close and the archive agree on the day.
  CivilTime c = Civil(t, LocalOffsetSeconds(t));
  c.hour -= start.hours;
  c.minute -= start.minutes;
  CivilTime d = Civil(FromCivil(c, 0), 0);
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

bool eodDoneToday(std::optional<Time> latest, Time t, reports::BusinessDayStart start) {
  if (!latest) return false;
  return eodBusinessDate(*latest - std::chrono::seconds(1), start) == eodBusinessDate(t, start);
}

Result<bool> eodClosedToday(const Context& ctx, const Deps& deps) {
  auto latest = reports::ReportsRepo().LatestArchivedAt(ctx, *deps.Db, "eod");
  if (!latest) return Fail(latest.error());
  return eodDoneToday(*latest, eodClock().Now(), eodBusinessDayStart(ctx, deps));
}

std::string eodActorName(const Context& ctx, const Deps& deps, std::string_view user_id) {
  // The scheduler acts as the seeded system account: its paper names it by
  // that id, not by the account's display name.
  if (user_id.empty() || user_id == "system" || !deps.Db) return std::string(user_id);
  identity::AuthRepo repo(*deps.Db);
  auto user = repo.GetUser(ctx, *deps.Db, user_id);
  if (!user || !*user || (*user)->DisplayName.empty()) return std::string(user_id);
  return (*user)->DisplayName;
}

std::chrono::milliseconds eodLockAcquireBound() { return std::chrono::milliseconds(lockBoundMs().load()); }

void setEODLockAcquireBoundForTest(std::chrono::milliseconds bound) { lockBoundMs() = bound.count(); }

Result<std::optional<eodClosed>> generateEOD(const Context& ctx, const Deps& deps, std::string_view actor,
                                             std::string_view blocked_actor, std::string_view annotation) {
  reports::ReportsRepo repo;
  db::DB& db = *deps.Db;
  std::unique_lock serial(closeMu(), std::defer_lock);
  if (!serial.try_lock_for(eodLockAcquireBound())) {
    return Fail(Error("hold write lock: another close is still running"));
  }
  auto start = eodWindowStartOf(ctx, deps, repo);
  if (!start) return Fail(start.error());
  const reports::BusinessDayStart day_start = eodBusinessDayStart(ctx, deps);
  const reports::WindowBooks books = eodWindowBooks(ctx, deps, *start);

  // The window ends at the next whole second, and its edge in the books is a
  // mark taken once the wall clock has passed it: the close waits for that
  // second without holding anything, takes the write lock for a moment (no
  // sale is half-way then), begins the snapshot its figures are read from
  // and lets the lock go. Every sale committed before the mark is in the
  // snapshot; every one committed after it read its time after the mark,
  // at or after the bound, and falls into the next window. The till sells
  // on while the figures are read, however long that takes.
  const Time bound = zCloseBound(eodClock().Now());
  auto latest = repo.LatestArchivedAt(ctx, db, "eod");
  if (!latest) return Fail(latest.error());
  // A day closed already is refused by the archive: no need to wait for it.
  if (!eodDoneToday(*latest, bound - std::chrono::seconds(1), day_start)) {
    if (auto st = eodClock().WaitUntil(ctx, bound); !st) return Fail(Wrap(st.error(), "wait for the close bound"));
  }
  std::optional<reports::EODReport> report;
  {
    // The deadline bounds the wait for the lock only; the reads run under
    // the caller's context.
    auto [lock_ctx, cancel_lock] = WithTimeout(ctx, eodLockAcquireBound());
    std::chrono::nanoseconds held{};
    auto snapshot = db::TxScope::BeginSnapshot(lock_ctx, db, &held);
    cancel_lock();
    if (!snapshot) return Fail(Wrap(snapshot.error(), "hold write lock"));
    if (held <= kSlowHold) {
      logging::L().Infof("eod: write lock held {}", heldText(held));
    } else {
      logging::L().Warnf("eod: write lock held {} (checkouts queue behind it)", heldText(held));
    }
    auto read = readEODWindow(ctx, *snapshot, repo, start->From, bound, books);
    if (!read) return Fail(read.error());
    attachEODFiscalDevice(ctx, deps, *snapshot, *read, start->From, bound, books);
    report = std::move(*read);
    // The snapshot ends here: the log behind it can be copied back.
    if (auto st = snapshot->Commit(); !st) return Fail(Wrap(st.error(), "end the close's snapshot"));
  }

  report->GeneratedBy = eodActorName(ctx, deps, actor);
  report->Annotation = std::string(TrimSpace(annotation));
  sales::RestoreJumpRepo restore;
  auto marker = restore.PendingRestoreMarker(ctx, db);
  if (!marker) {
    logging::L().Errorf("eod: read restore marker: {}", marker.error());
  } else if (*marker) {
    report->RestoredFromBackup = **marker;
  }
  // The tills whose records these books may lack: this Z says so, and the
  // next counts what arrives of them among its late entries.
  if (auto waits = syncstore::TillWaits(ctx, db); !waits) {
    logging::L().Errorf("eod: read the tills not caught up: {}", waits.error());
  } else {
    for (const auto& w : *waits) {
      report->TillsNotCaughtUp.push_back(
          {.TillID = w.TillID, .Name = w.Name, .Cause = w.Cause, .Since = w.Since, .HeldUntil = w.HeldUntil});
    }
  }
  const std::string content = reports::EncodeEODReport(*report);
  auto archived = repo.ArchiveReport(ctx, db, "eod", report->To, report->FirstReceipt, content,
                                     report->LastReceipt, bound);
  serial.unlock();
  if (!archived) return Fail(archived.error());
  if (!*archived) return std::optional<eodClosed>();
  // The archive numbered the row: the paper and the answer name that number.
  eodClosed closed{.Net = report->Net};
  for (const auto& t : report->TillsNotCaughtUp) closed.NotCaughtUp.push_back(t.Name.empty() ? t.TillID : t.Name);
  if (auto row = repo.GetArchivedReport(ctx, db, "eod", report->To); row && *row) {
    closed.ZNumber = (*row)->ZNumber;
  } else {
    logging::L().Errorf("eod: read the Z number back: {}", row ? Error("no archived row") : row.error());
  }

  if (report->RestoredFromBackup) {
    if (auto st = restore.ClearRestoreMarker(ctx, db); !st) {
      logging::L().Errorf("eod: clear restore marker: {}", st.error());
    }
  }
  const std::string now = FormatRFC3339UTC(eodClock().Now());
  const nlohmann::json details{{"net", report->Net}, {"sales", report->SalesCount}};
  const audit::AuditRecord rec{
      .ActorID = actor, .EntityType = "report", .EntityID = report->To, .Action = "eod_generated", .CreatedAt = now};
  audit::AuditRepo audits;
  if (auto st = (blocked_actor.empty() ? audits.InsertAudit(ctx, db, rec, details)
                                       : audits.InsertAuditElevated(ctx, db, rec, blocked_actor, details));
      !st)
    logging::L().Warnf("eod: audit eod_generated: {}", st.error());
  printZPaper(ctx, deps, *report, closed.ZNumber);
  return std::optional(closed);
}

}  // namespace cv::pages::reportscreens
