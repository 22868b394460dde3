// The archive of closes: each end-of-day report as written, numbered with a
// Z number that rises by one per close of its kind and never repeats.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/db/uuid.h"
#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"
#include "internal/reports/windows.h"

namespace cv::reports {

namespace {

// Writes each close to report_archive with a Z number, reads closes back by kind, period or local
// day, and deletes old ones. A row starts unacknowledged, is listed for sending, gets one stamp in
// cloud_acked_at, and can then go in the acknowledged-only prunes. All three prunes add kNotKept,
// so the next insert still finds the highest number of its kind. The table is the only state the
// methods share. scanArchivedReport reads these columns by position, so a change of order here
// needs the same change there.
constexpr std::string_view kColumns =
    "id, kind, period, content_json, created_at, z_number, prev_z_number, prev_closed_at, "
    "COALESCE(first_receipt, ''), COALESCE(last_receipt, '')";

Status scanArchivedReport(db::Rows& r, ArchivedReportRow& row) {
  // Rows without a Z number hold NULL, which a plain integer could not tell from a number.
  std::optional<int64_t> z;
  if (auto st = r.Scan(row.ID, row.Kind, row.Period, row.Content, row.CreatedAt, z, row.PrevZNumber,
                       row.PrevClosedAt, row.FirstReceipt, row.LastReceipt);
      !st) {
    return st;
  }
  // 0 stands for no number; ArchiveReport starts a chain at 1 or above, so the two never clash.
  row.ZNumber = z.value_or(0);
  // Callers get RFC 3339: "2026-03-01 20:00:00" leaves as "2026-03-01T20:00:00Z".
  row.CreatedAt = formatArchiveTimestamp(row.CreatedAt);
  if (row.PrevClosedAt) row.PrevClosedAt = formatArchiveTimestamp(*row.PrevClosedAt);
  return Ok();
}

// Each kind keeps its latest close, where the next close window starts, and
// the anchor of its Z chain, however old: a prune never restarts the series.
constexpr std::string_view kNotKept =
    "id NOT IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER "
    "(PARTITION BY kind ORDER BY created_at DESC, rowid DESC) AS rn FROM report_archive) WHERE rn = 1) "
    "AND id NOT IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER "
    "(PARTITION BY kind ORDER BY z_number DESC) AS rn FROM report_archive WHERE z_number IS NOT NULL) "
    "WHERE rn = 1)";

// The SQL passed in must select kColumns, since each row goes through scanArchivedReport.
Result<std::vector<ArchivedReportRow>> listRows(const Context& ctx, db::Querier& q, std::string_view sql,
                                                const std::vector<db::Value>& args, std::string_view op) {
  return collectRows<ArchivedReportRow>(ctx, q, sql, args, op, "scan report", scanArchivedReport);
}

}  // namespace

// An empty since switches the time bound off. Otherwise both sides pass through datetime(), so a
// bound with an offset compares in UTC: "2026-03-01T02:00:00+02:00" is read as "2026-03-01
// 00:00:00".
Result<std::vector<PendingReportArchive>> ReportsRepo::ListUnackedReportArchives(const Context& ctx, db::Querier& q,
                                                                                 int limit,
                                                                                 std::string_view since) const {
  // SQLite reads a negative limit as none at all.
  if (limit <= 0) return std::vector<PendingReportArchive>{};
  // Oldest first, so that a limited batch works through the backlog in order; rowid settles closes
  // of the same second.
  return collectRows<PendingReportArchive>(
      ctx, q,
      "SELECT id, kind, period, content_json FROM report_archive WHERE cloud_acked_at IS NULL "
      "AND (?1 = '' OR datetime(created_at) >= datetime(?1)) ORDER BY created_at, rowid LIMIT ?2",
      {db::Value(since), db::Value(limit)}, "list unacked report archives", "scan unacked report archive",
      [](db::Rows& r, PendingReportArchive& p) { return r.Scan(p.ID, p.Kind, p.Period, p.Content); });
}

// Counts the whole backlog, with neither the limit nor the time bound of the listing.
Result<int64_t> ReportsRepo::CountUnackedReportArchives(const Context& ctx, db::Querier& q) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM report_archive WHERE cloud_acked_at IS NULL").Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count unacked report archives"));
  return *n;
}

// The IS NULL condition makes the stamp one-time: a repeated acknowledgement matches no row and
// keeps the first time. False therefore means either already stamped or no such id, and neither is
// an error.
Result<bool> ReportsRepo::MarkReportArchiveAcked(const Context& ctx, db::Querier& q, std::string_view id,
                                                 Time at) const {
  auto r = q.Exec(ctx, "UPDATE report_archive SET cloud_acked_at = ? WHERE id = ? AND cloud_acked_at IS NULL",
                  FormatRFC3339UTC(at), id);
  if (!r) return Fail(Wrap(r.error(), "mark report archive acked"));
  return r->rows_affected > 0;
}

// Returns how many rows went; acknowledged rows that kNotKept protects stay and are not counted.
Result<int64_t> ReportsRepo::PruneReportArchiveAcked(const Context& ctx, db::Querier& q) const {
  auto r = q.Exec(ctx, fmt::format("DELETE FROM report_archive WHERE cloud_acked_at IS NOT NULL AND {}", kNotKept));
  if (!r) return Fail(Wrap(r.error(), "prune acked report archive"));
  return r->rows_affected;
}

// Periods compare as text. With the cutoff "2016-05-01", the period "2016-05-01T00:00:00+02:00" is
// the longer string with the same start, sorts after it and stays, while
// "2016-04-30T23:59:59+02:00" goes.
Result<int64_t> ReportsRepo::PruneReportArchiveAckedOlderThan(const Context& ctx, db::Querier& q,
                                                             std::string_view cutoff) const {
  auto r = q.Exec(
      ctx, fmt::format("DELETE FROM report_archive WHERE cloud_acked_at IS NOT NULL AND period < ? AND {}", kNotKept),
      cutoff);
  if (!r) return Fail(Wrap(r.error(), "prune acked old report archive"));
  return r->rows_affected;
}

// Takes only the 19-character form that datetime() writes, with a space between date and time, and
// rebuilds it as RFC 3339 with a Z. Text with a fraction or an offset has another length and gives
// nullopt.
std::optional<Time> parseSQLiteUTC(std::string_view s) {
  if (s.size() != 19 || s[10] != ' ') return std::nullopt;
  auto p = ParseRFC3339(fmt::format("{}T{}Z", s.substr(0, 10), s.substr(11)));
  if (!p) return std::nullopt;
  return p->time;
}

// Text in any other form comes back unchanged, so one odd row does not make a whole list
// unreadable.
std::string formatArchiveTimestamp(std::string_view stored) {
  auto t = parseSQLiteUTC(stored);
  if (!t) return std::string(stored);
  return FormatRFC3339UTC(*t);
}

// True means a row was written. False means the period is already archived for this kind, or, for
// an 'eod' with a given time, that its business day already has a close. The aggregate without
// GROUP BY yields one row even for an empty chain, so a first close is inserted too; a false
// HAVING removes that row. With a highest number of 5 and a restore floor of 120 the new number is
// 121, while prev_z_number stays 5.
Result<bool> ReportsRepo::ArchiveReport(const Context& ctx, db::Querier& q, std::string_view kind,
                                        std::string_view period, std::string_view first_receipt,
                                        std::string_view content, std::string_view last_receipt,
                                        Time closed_at) const {
  // The Z number is computed by the inserting statement itself, so two
  // archives of one kind can never take the same number; the unique index on
  // (kind, z_number) refuses a racing duplicate and the retry takes the next.
  // A close at exactly the start of a business day belongs to the day that
  // just ended.
  constexpr std::string_view kInsert =
      "INSERT INTO report_archive (id, kind, period, content_json, created_at, z_number, prev_z_number, "
      "prev_closed_at, first_receipt, last_receipt) "
      "SELECT ?1, ?2, ?3, ?4, COALESCE(?5, datetime('now')), "
      "MAX(COALESCE(MAX(r.z_number), 0), "
      "COALESCE((SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'restore.z_floor.' || ?2), 0)) + 1, "
      "MAX(r.z_number), "
      "(SELECT created_at FROM report_archive WHERE kind = ?2 AND z_number IS NOT NULL "
      "ORDER BY z_number DESC LIMIT 1), ?6, ?7 "
      "FROM report_archive r WHERE r.kind = ?2 "
      "HAVING ?5 IS NULL OR ?2 <> 'eod' OR NOT EXISTS (SELECT 1 FROM report_archive e WHERE e.kind = 'eod' "
      "AND date(e.created_at, '-1 second', 'localtime', ?8, ?9) = date(?5, '-1 second', 'localtime', ?8, ?9)) "
      "ON CONFLICT (kind, period) DO NOTHING";
  // An unset time is bound as NULL: the statement then stamps the current time and skips the test
  // for a second close of the day.
  db::Value at = closed_at == Time{} ? db::Value() : db::Value(windowArgs(Time{}, closed_at).second);
  // One close per business day: a shop that trades past midnight closes the
  // day it traded, not the calendar day the close falls on.
  std::string day_start;
  // COALESCE around the subquery gives an empty string when the setting is absent, so Scan always
  // has a row to read.
  if (auto st = q.QueryRow(ctx, "SELECT COALESCE((SELECT value FROM settings WHERE key = 'reports.business_day_start'), '')")
                    .Scan(day_start);
      !st) {
    return Fail(Wrap(st.error(), "archive report: business day start"));
  }
  // Both modifiers move a time back by the start of the day. With 04:00, a close at 02:00 on the
  // 15th becomes 21:59:59 on the 14th, counting the one second the statement takes off.
  auto [hours, minutes] = businessDayModifiers(ParseBusinessDayStart(TrimSpace(day_start)));
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A fresh id per attempt, so a retry cannot fail again on the id of the one before.
    auto id = db::NewUUID();
    if (!id) return Fail(Wrap(id.error(), "archive report"));
    // The order of the arguments is that of ?1 to ?9 in kInsert.
    auto r = q.Exec(ctx, kInsert, *id, kind, period, content, at, first_receipt, last_receipt, hours, minutes);
    // Zero rows is an answer, not a failure, and ends the loop without a retry.
    if (r) return r->rows_affected > 0;
    last = r.error();
    if (ctx.Done()) break;
  }
  // last is set here: the loop is left this way only after a failed Exec stored its error.
  return Fail(Wrap(*last, "archive report"));
}

// A close that does not exist is an empty optional; an error is kept for a failed query or scan.
Result<std::optional<ArchivedReportRow>> ReportsRepo::GetArchivedReport(const Context& ctx, db::Querier& q,
                                                                        std::string_view kind,
                                                                        std::string_view period) const {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM report_archive WHERE kind = ? AND period = ?", kColumns), kind,
                      period);
  if (!rows) return Fail(Wrap(rows.error(), "get archived report"));
  if (!rows->Next()) {
    // Next() is false both at the end of the rows and on a failure; Err() tells them apart.
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "get archived report"));
    return std::optional<ArchivedReportRow>();
  }
  ArchivedReportRow row;
  if (auto st = scanArchivedReport(*rows, row); !st) return Fail(Wrap(st.error(), "scan report"));
  return std::optional<ArchivedReportRow>(std::move(row));
}

// Ordered by the text of the period, not by the time of the close.
Result<std::vector<ArchivedReportRow>> ReportsRepo::ListArchivedReports(const Context& ctx, db::Querier& q,
                                                                        int limit) const {
  return listRows(ctx, q, fmt::format("SELECT {} FROM report_archive ORDER BY period DESC LIMIT ?", kColumns),
                  {db::Value(limit)}, "list reports");
}

// Stored times share one fixed-width form, so the greatest text is also the latest time. MAX over
// no rows still returns a row, holding NULL, which becomes an empty optional.
Result<std::optional<Time>> ReportsRepo::LatestArchivedAt(const Context& ctx, db::Querier& q,
                                                          std::string_view kind) const {
  std::optional<std::string> latest;
  if (auto st = q.QueryRow(ctx, "SELECT MAX(created_at) FROM report_archive WHERE kind = ?", kind).Scan(latest);
      !st) {
    return Fail(Wrap(st.error(), "latest archived at"));
  }
  if (!latest) return std::optional<Time>();
  // Unlike formatArchiveTimestamp there is no text to fall back on: the caller needs a real time,
  // so an unreadable one is an error that quotes it.
  auto t = parseSQLiteUTC(*latest);
  if (!t) {
    return Fail(Error(fmt::format("latest archived at: parse created_at \"{}\": not a UTC datetime", *latest)));
  }
  return std::optional<Time>(*t);
}

Result<bool> ReportsRepo::HasArchivedReport(const Context& ctx, db::Querier& q, std::string_view kind,
                                            std::string_view period) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM report_archive WHERE kind = ? AND period = ?", kind, period)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "has report"));
  return *n > 0;
}

// Goes by age alone and does not look at cloud_acked_at, so unacknowledged closes are deleted as
// well.
Result<int64_t> ReportsRepo::PruneReportArchiveOlderThan(const Context& ctx, db::Querier& q,
                                                         std::string_view bound) const {
  auto r = q.Exec(ctx, fmt::format("DELETE FROM report_archive WHERE period < ? AND {}", kNotKept), bound);
  if (!r) return Fail(Wrap(r.error(), "prune report archive"));
  return r->rows_affected;
}

// An empty archive gives two empty strings and 0. The return type is qualified because the method
// has the same name as the struct.
Result<reports::ReportArchiveCoverage> ReportsRepo::ReportArchiveCoverage(const Context& ctx, db::Querier& q) const {
  reports::ReportArchiveCoverage c;
  if (auto st = q.QueryRow(ctx, "SELECT COALESCE(MIN(period), ''), COALESCE(MAX(period), ''), COUNT(*) "
                                "FROM report_archive")
                    .Scan(c.Earliest, c.Latest, c.Count);
      !st) {
    return Fail(Wrap(st.error(), "report archive coverage"));
  }
  return c;
}

// Selects by the local day on which the close was made, not by its period. Both days are included,
// as the upper bound is the midnight after the last one: in Dubai a close at 19:30Z on the 14th is
// 23:30 and falls within the 14th.
Result<std::vector<ArchivedReportRow>> ReportsRepo::ArchivedReportsInRange(const Context& ctx, db::Querier& q,
                                                                           std::string_view from,
                                                                           std::string_view to) const {
  return listRows(ctx, q,
                  fmt::format("SELECT {} FROM report_archive "
                              "WHERE datetime(created_at, 'localtime') >= datetime(date(?)) "
                              "AND datetime(created_at, 'localtime') < datetime(date(?), '+1 day') ORDER BY period",
                              kColumns),
                  {db::Value(from), db::Value(to)}, "archived reports in range");
}

}  // namespace cv::reports
