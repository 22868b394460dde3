/*
 * Answers the POST requests that close a day, reprint or export archived reports and change the
 * related settings. A request passes through the same steps in order: the form is read, the action
 * is authorised, the work is done, and the act is audited. Authorisation may instead answer with a
 * manager PIN prompt; the handler then stops, and the prompt is given the retry path and any form
 * values to carry, so the handler runs again from the top. Helpers that return false or nothing
 * have already written the response, so their caller must return at once.
 */
#include "internal/pages/reportscreens/eod_routes.h"

#include <chrono>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/csv_field.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/pages/reportscreens/eod_day_x.h"
#include "internal/pages/papers/eod_method_bands.h"
#include "internal/pages/papers/eod_paper.h"
#include "internal/pages/errors.h"
#include "internal/pages/form_values.h"
#include "internal/pages/ordered_json.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/settings_common.h"
#include "internal/print/print_job.h"
#include "internal/reports/reports_repo.h"
#include "internal/pages/page_response.h"
#include "internal/pages/papers/receipt_print.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::reportscreens {

namespace {

// Room for a 200-character note in any script, percent-encoded.
constexpr int64_t kEODFormLimit = 16 * 1024;
constexpr int kRangeMaxDays = 366;
// The archive export reads stored rows and is allowed about ten times the span of the range
// report, which is computed afresh.
constexpr int kArchiveExportMaxDays = 3660;
// Tied to the three-character length check in saveEODSettings: raising this above 999 has no
// effect unless that check grows too.
constexpr int kArticleCapMax = 999;
// The six handlers below that go through authoriseEOD share this one action, so whoever may close
// the day may also reprint, export and change these settings.
constexpr std::string_view kEODAction = "eod_report";

const std::regex& eodDatePattern() {
  // Compiled on the first call and reused after that; C++ guarantees a single initialisation even
  // when two requests arrive together. It checks shape only: 2024-02-30 matches, so callers still
  // need calendarDate.
  static const std::regex re(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)");
  return re;
}
const std::regex& clockPattern() {
  // Hours need two digits and stop at 23: 07:30 and 23:59 match, while 7:30 and 24:00 do not.
  static const std::regex re(R"(^([01][0-9]|2[0-3]):[0-5][0-9]$)");
  return re;
}

// Turns the date into a day count, so that two dates can be subtracted to get the days between
// them. An empty result means ParseDate did not accept the text.
std::optional<std::chrono::sys_days> calendarDate(std::string_view s) {
  auto ymd = ParseDate(s);
  if (!ymd) return std::nullopt;
  return std::chrono::sys_days(*ymd);
}

// Noon of a valid calendar date in the local zone: a time on that local date.
Time localNoon(std::string_view date) {
  // Dereferences without a check, so the caller must have validated the date first; rangeReport
  // does so through eodDateRangeRefusal.
  std::chrono::year_month_day ymd(*calendarDate(date));
  CivilTime c{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
              static_cast<int>(static_cast<unsigned>(ymd.day())), 12, 0, 0, 0};
  // The offset depends on the moment and the moment on the offset, so noon is first read as UTC
  // just to look the offset up. Two hours ahead of UTC, 12:00 UTC yields two hours, and the result
  // is 10:00 UTC. Should a clock change fall between the two moments, the result is an hour off
  // noon but still on the right date.
  return FromCivil(c, LocalOffsetSeconds(FromCivil(c, 0)));
}

bool readEODForm(http::ResponseWriter& w, http::Request& r) {
  // The limit must be set before ParseForm, which is what reads the body.
  r.LimitBody(kEODFormLimit);
  if (r.ParseForm()) return true;
  http::PlainError(w, "the form could not be read", 400);
  return false;
}

// The actor of the audit row and of the close: the approving manager when a
// PIN approved it, else the signed-in user; the signed-in user is the blocked
// actor only in the approved case.
struct eodActors {
  // An empty blocked means no PIN approval took place; auditReport relies on that to choose the
  // kind of audit row.
  std::string actor, blocked;
};
eodActors eodActorsOf(const elevationCheck& check) {
  if (check.Outcome == elevationOutcome::kApproved) return {check.ApproverID, check.ActorID};
  return {check.ActorID, {}};
}

// Written whatever becomes of the request: the act it records has happened.
// A failed write does not change the answer.
void auditReport(const Deps& deps, const elevationCheck& check, std::string_view entity_id, std::string_view action,
                 const nlohmann::json& data) {
  // A fresh context instead of the request's, so a client that disconnects cannot cancel the
  // insert.
  Context detached;
  auto [actor, blocked] = eodActorsOf(check);
  std::string now = FormatRFC3339UTC(clock::Now());
  audit::AuditRecord rec{.ActorID = actor, .EntityType = "report", .EntityID = entity_id, .Action = action, .CreatedAt = now};
  audit::AuditRepo audits;
  Status st = blocked.empty() ? audits.InsertAudit(detached, *deps.Db, rec, data)
                              : audits.InsertAuditElevated(detached, *deps.Db, rec, blocked, data);
  if (!st) logging::L().Warnf("[eod_audit] {}: {}", action, st.error());
}

// The check of "eod_report"; nothing when the prompt was answered.
std::optional<elevationCheck> authoriseEOD(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                           std::string_view retry, std::string_view target, std::string_view summary,
                                           std::span<const elevationHiddenField> hidden = {}) {
  // The PIN is read from the posted form, so readEODForm must have succeeded before this call.
  auto check = checkOrElevate(deps, r, kEODAction, postFormValue(r, kOverridePINField));
  // Both a direct permission and a PIN approval pass here; callers that need to tell them apart
  // look at the Outcome in the returned check.
  if (check.Outcome != elevationOutcome::kRefused) return check;
  renderElevationPrompt(w, r, retry, target, summary, hidden, check);
  return std::nullopt;
}

// Headers have to be set before WriteHeader sends them. The html goes out as it is, so callers
// must escape any text they put into it.
void htmlFragment(http::ResponseWriter& w, int status, const std::string& html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(html).Ignore("the client hung up; there is no one left to answer");
}

std::string escaped(std::string_view locale, std::string_view key) {
  return tmpl::HTMLEscapeString(l10n::T(locale, key).str());
}

// The message key shown to the user on failure, the key for the log, and the audit action. These
// are views that own nothing; the callers here pass string literals.
struct settingsSave {
  std::string_view failed_key, log_key, audit_action;
};

// Saves shop-wide settings (through the main till on a till that follows
// one), audits the change and answers: 204, or the approval's confirmation
// after a manager's PIN.
void saveSettingsAndAnswer(http::ResponseWriter& w, http::Request& r, const Deps& deps, const elevationCheck& check,
                           const std::map<std::string, std::string>& values, const settingsSave& what,
                           const nlohmann::json& audit_data) {
  if (auto st = saveShopSettings(r.context(), deps, values, check); !st) {
    // True means the sync error has been answered already; answering again would write a second
    // response.
    if (respondSettingsSyncError(w, r, st.error())) return;
    return LogAndLocalizedError(w, r, 500, what.failed_key, what.log_key, st.error());
  }
  // Reached only after the save succeeded, so a failed save leaves no audit row. Shop-wide
  // settings belong to no period, hence the dash as entity id.
  auditReport(deps, check, "-", what.audit_action, audit_data);
  // After a PIN the user is looking at the prompt and needs visible text in its place; without
  // one, 204 carries no content to show.
  if (check.Outcome == elevationOutcome::kApproved) {
    return htmlFragment(w, 200, "<span>✓ " + escaped(l10n::RequestLocale(r), "elevation.approved") + "</span>");
  }
  w.WriteHeader(204);
}

// Counted in code points, not bytes. At four UTF-8 bytes each, 200 of them take 800 bytes, or 2400
// characters percent-encoded, well within kEODFormLimit.
constexpr size_t kAnnotationMax = 200;

// The refusal of an operator's note on the close; nothing when it is good.
std::optional<std::string_view> annotationRefusal(std::string_view note) {
  // Validity comes first because the count and the decoding below work on UTF-8. An empty note
  // passes all three checks.
  if (!ValidUTF8(note)) return "annotation must be UTF-8 text";
  if (RuneCount(note) > kAnnotationMax) return "annotation must be at most 200 characters";
  // The loop has no increment of its own: DecodeRune moves i past the character it read. Tabs and
  // line breaks are below 0x20, so the note has to be a single line.
  for (size_t i = 0; i < note.size();) {
    char32_t c = DecodeRune(note, i);
    if (c < 0x20 || c == 0x7F) return "annotation contains control characters";
  }
  return std::nullopt;
}

void runEOD(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!readEODForm(w, r)) return;
  std::string locale = l10n::RequestLocale(r);
  auto check =
      authoriseEOD(w, r, deps, "/api/reports/eod/run", "#eod-msg", l10n::T(locale, "elevation.summary.eod_run").str());
  if (!check) return;
  std::string annotation(r.post_form().Get("annotation"));
  if (auto refusal = annotationRefusal(annotation)) return http::PlainError(w, *refusal, 400);
  auto [actor, blocked] = eodActorsOf(*check);
  // Three results are possible: an error, success with nothing inside when the close already
  // exists, and success with the details of the new close.
  auto created = generateEOD(r.context(), deps, actor, blocked, annotation);
  if (!created) {
    // A lack of space gets its own answer; only other errors fall through to the general failure
    // message.
    if (answerIfNoSpace(w, r, created.error(), "eod_close")) return;
    logging::L().logKeyf(logging::Level::kError, "eod_close", "eod close: {}", created.error());
    return htmlFragment(w, 500, "<span class=\"muted\">✗ " + escaped(locale, "reports.eod.failed") + "</span>");
  }
  // An existing close is reported as information with status 200, not as an error, and nothing
  // further is done.
  if (!*created) return htmlFragment(w, 200, "<span class=\"muted\">" + escaped(locale, "reports.eod.exists") + "</span>");
  const eodClosed& closed = **created;
  std::string z;
  // The number is shown only when positive; otherwise z stays empty and the message goes straight
  // from the done text to the net amount.
  if (closed.ZNumber > 0) {
    z = " — " + tmpl::HTMLEscapeString(l10n::Tf(locale, "reports.zpaper.z_number",
                                                 l10n::LocalizeDigits(std::to_string(closed.ZNumber), locale)));
  }
  std::string net = l10n::FormatMoneyDisplay(closed.Net, locale);
  // The day-end tab lists the new close as soon as it is archived.
  w.header().Set("HX-Trigger", "eod-archived");
  std::string behind;
  // The close has succeeded even when some tills are not caught up, so their names are added as a
  // warning below the success line.
  if (!closed.NotCaughtUp.empty()) {
    std::string names;
    // U+2068 and U+2069 isolate the text direction of a name, so a right-to-left till name does
    // not reorder the commas and names around it.
    for (const auto& n : closed.NotCaughtUp) names += (names.empty() ? "" : ", ") + ("\u2068" + n + "\u2069");
    behind = "<br><span class=\"muted\">⚠ " +
             tmpl::HTMLEscapeString(l10n::TM(locale, "reports.eod.not_caught_up", {{"tills", names}})) + "</span>";
  }
  // Sends the status and headers, so the HX-Trigger header has to be set before this call.
  htmlFragment(w, 200, "<span>✓ " + escaped(locale, "reports.eod.done") + z + " — " +
                           escaped(locale, "reports.eod.net") + " " + tmpl::HTMLEscapeString(net) + "</span>" + behind);
}

void reprintReport(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!readEODForm(w, r)) return;
  std::string period(r.PathValue("period"));
  reports::ReportsRepo store;
  // Whether there is anything to reprint is no secret; asking for a PIN
  // first would only make the manager type it for nothing.
  auto has = store.HasArchivedReport(r.context(), *deps.Db, "eod", period);
  if (!has) return LogAndLocalizedError(w, r, 500, "eod.err.check_failed", "eod_print_check", has.error());
  if (!*has) return http::PlainError(w, "report not found", 404);
  std::string locale = l10n::RequestLocale(r);
  // The retry path is the request's own path, which carries the period, so no hidden fields are
  // needed to find the same report again.
  auto check =
      authoriseEOD(w, r, deps, r.raw_path(), "#eod-msg", l10n::Tf(locale, "elevation.summary.eod_reprint", period));
  if (!check) return;
  // The earlier check only established that a row exists. The row is read after authorisation, and
  // the second 404 covers one that has gone in the meantime.
  auto row = store.GetArchivedReport(r.context(), *deps.Db, "eod", period);
  if (!row) return LogAndLocalizedError(w, r, 500, "eod.err.list_failed", "eod_print_list", row.error());
  if (!*row) return http::PlainError(w, "report not found", 404);
  auto report = reports::DecodeEODReport((*row)->Content);
  // Stored content that cannot be decoded is answered like a missing report, because there is
  // nothing to print from it.
  if (!report) return http::PlainError(w, "report not found", 404);
  const std::string failed = "<span class=\"muted\">✗ " + escaped(locale, "settings.printer.test_failed") + "</span>";
  auto cfg = papers::printerConfigFor(r.context(), deps);
  // A printer that is not enabled and a configuration that cannot be read give the user the same
  // 502; only the second is logged as an error.
  if (cfg.err || !cfg.config.Enabled()) {
    if (cfg.err) logging::L().Errorf("[eod_print_config] {}", *cfg.err);
    return htmlFragment(w, 502, failed);
  }
  auto article = papers::resolveEODArticlePrintSettings(r.context(), deps);
  // The paper is rebuilt from the archived content with the current shop name, character set and
  // article settings, so a reprint can differ in layout from the first print. A Z number of zero
  // or less is passed as absent.
  auto doc = papers::buildEODDoc(papers::shopNameOrEmpty(r.context(), deps), cfg.config.Charset, article.Mode,
                                 article.Cap, *report,
                                 (*row)->ZNumber > 0 ? std::optional((*row)->ZNumber) : std::nullopt,
                                 papers::eodMarksFor(deps, FormatRFC3339UTC(clock::Now())));
  // The time limit is layered on the request's context, so printing stops at whichever ends first.
  // The context is cancelled as soon as printing returns, on success and failure alike.
  auto [pctx, cancel] = WithTimeout(r.context(), papers::kReportPrintTimeout);
  Status printed = print::PrintDocWithSlips(pctx, cfg.config, doc, {});
  cancel();
  if (!printed) {
    logging::L().Errorf("[eod_print] {}", printed.error());
    return htmlFragment(w, 502, failed);
  }
  // Written only once printing has succeeded, so a failed attempt leaves no reprint in the audit
  // trail.
  auditReport(deps, *check, period, "eod_reprinted", nullptr);
  htmlFragment(w, 200, "<span>✓ " + escaped(locale, "journal.reprinted") + "</span>");
}

void rangeReport(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!readEODForm(w, r)) return;
  std::string from = postFormValue(r, "from"), to = postFormValue(r, "to");
  // Runs before authorisation, so nobody is asked for a PIN for a request that would be refused
  // anyway. It also makes the dates fit for localNoon, the query and the file name.
  if (auto refusal = eodDateRangeRefusal(from, to, kRangeMaxDays)) return http::PlainError(w, *refusal, 400);
  std::string locale = l10n::RequestLocale(r);
  // Passed to the prompt so that the retry asks for the same range; the retry is validated again
  // like a first request.
  const elevationHiddenField hidden[] = {{"from", from}, {"to", to}};
  auto check = authoriseEOD(w, r, deps, "/api/reports/eod/range", "#eod-range-msg",
                            l10n::Tf(locale, "elevation.summary.eod_range_export", from, to), hidden);
  if (!check) return;
  auto report = reports::ReportsRepo().dateRangeSummary(r.context(), *deps.Db, from, to);
  if (!report) return LogAndLocalizedError(w, r, 500, "eod.err.range_failed", "eod_range_query", report.error());
  // The requested bounds are stamped on the summary before the later steps receive it and before
  // it is encoded.
  report->From = from;
  report->To = to;
  if (auto st = papers::attachEODBands(r.context(), *deps.Db, *report); !st) {
    return LogAndLocalizedError(w, r, 500, "eod.err.range_failed", "eod_range_bands", st.error());
  }
  // Dates become moments here because the fiscal device data is looked up by a time window. Noon
  // keeps each moment on its own local date.
  auto [window_from, window_to] = localDayWindow(localNoon(from), localNoon(to));
  attachEODFiscalDevice(r.context(), deps, *deps.Db, *report, window_from, window_to);
  // The whole body is encoded before the audit row and the headers, so a failure in the queries
  // above can still be answered with an error status.
  std::string body = reports::EncodeEODReport(*report);
  auditReport(deps, *check, from + "_to_" + to, "eod_range_exported", {{"from", from}, {"to", to}});
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Disposition", exportContentDisposition(fmt::format("z-report-{}-to-{}.json", from, to)));
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

void saveEODSettings(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!readEODForm(w, r)) return;
  std::string enabled_raw(r.post_form().Get("enabled"));
  // Browsers send "on" for a ticked checkbox without a value and omit an unticked one, so an
  // absent field means disabled.
  bool enabled = enabled_raw == "on" || enabled_raw == "1";
  std::string time = postFormValue(r, "time"), day_start = postFormValue(r, "business_day_start");
  std::string mode = postFormValue(r, "article_print_mode"), cap = postFormValue(r, "article_print_cap");
  auto is_clock = [](const std::string& s) { return std::regex_match(s, clockPattern()); };
  // The time is required only when the schedule is enabled. The other three settings may be empty,
  // and an empty value is stored as such.
  if (enabled && !is_clock(time)) return http::PlainError(w, "time must be HH:MM", 400);
  if (!day_start.empty() && !is_clock(day_start)) return http::PlainError(w, "business_day_start must be HH:MM", 400);
  if (!mode.empty() && mode != "all" && mode != "capped" && mode != "off") {
    return http::PlainError(w, "article_print_mode must be all, capped or off", 400);
  }
  if (!cap.empty()) {
    // The length is tested before std::stoi, so the conversion can neither throw nor overflow.
    // "007" gives 7 and passes; "000", "1000" and "5a" all end with n at 0 and are refused.
    bool digits = cap.size() <= 3 && std::all_of(cap.begin(), cap.end(), IsDigit);
    int n = digits ? std::stoi(cap) : 0;
    if (n < 1 || n > kArticleCapMax) {
      return http::PlainError(w, fmt::format("article_print_cap must be a whole number between 1 and {}", kArticleCapMax),
                              400);
    }
  }
  std::string locale = l10n::RequestLocale(r);
  // The raw checkbox text is carried, not the parsed flag, so the retry interprets it by the same
  // rule.
  const elevationHiddenField hidden[] = {{"enabled", enabled_raw},
                                         {"time", time},
                                         {"business_day_start", day_start},
                                         {"article_print_mode", mode},
                                         {"article_print_cap", cap}};
  std::string summary = enabled ? l10n::Tf(locale, "elevation.summary.eod_settings_enabled", time)
                                : l10n::T(locale, "elevation.summary.eod_settings_disabled").str();
  auto check = authoriseEOD(w, r, deps, "/api/settings/eod", "#eod-settings-msg", summary, hidden);
  if (!check) return;
  saveSettingsAndAnswer(w, r, deps, *check,
                        {{"reports.eod_enabled", enabled ? "true" : "false"},
                         {"reports.eod_time", time},
                         {"reports.business_day_start", day_start},
                         {"reports.eod_article_print_mode", mode},
                         {"reports.eod_article_print_cap", cap}},
                        {"settings.error.save_failed", "eod_settings_save", "eod_settings_changed"},
                        {{"enabled", enabled},
                         {"time", time},
                         {"business_day_start", day_start},
                         {"article_print_mode", mode},
                         {"article_print_cap", cap}});
}

void saveRetentionMode(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!readEODForm(w, r)) return;
  std::string mode = postFormValue(r, "mode");
  std::string locale = l10n::RequestLocale(r);
  // Must come before the summary below, which builds a translation key from mode; only the three
  // known values reach it.
  if (mode != "till" && mode != "cloud" && mode != "both") {
    return render::RefuseText(w, l10n::T(locale, "settings.retention.err_invalid_mode").str(), 400);
  }
  const elevationHiddenField hidden[] = {{"mode", mode}};
  auto check = authoriseEOD(w, r, deps, "/api/settings/report-retention", "#retention-msg",
                            l10n::Tf(locale, "elevation.summary.report_retention",
                                      l10n::T(locale, "settings.retention.mode_" + mode).str()),
                            hidden);
  if (!check) return;
  saveSettingsAndAnswer(w, r, deps, *check, {{"store.report_retention_mode", mode}},
                        {"eod.err.retention_save_failed", "eod_retention_save", "report_retention_mode_changed"},
                        {{"mode", mode}});
}

// The ordered JSON type keeps the fields in the order written here. The content goes in as a
// string, so a reader has to parse it a second time, and absent previous values become null
// instead of being dropped.
ojson archiveRowJSON(const reports::ArchivedReportRow& row) {
  return ojson{{"id", row.ID},
               {"kind", row.Kind},
               {"period", row.Period},
               {"content_json", row.Content},
               {"created_at", row.CreatedAt},
               {"z_number", row.ZNumber},
               {"prev_z_number", row.PrevZNumber ? ojson(*row.PrevZNumber) : ojson(nullptr)},
               {"prev_closed_at", row.PrevClosedAt ? ojson(*row.PrevClosedAt) : ojson(nullptr)},
               {"first_receipt", row.FirstReceipt},
               {"last_receipt", row.LastReceipt}};
}

void exportArchive(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!readEODForm(w, r)) return;
  std::string from = postFormValue(r, "from"), to = postFormValue(r, "to"), format = postFormValue(r, "format");
  // Passing the format turns on its check. From here on it is exactly csv or json, so whatever is
  // not json below is csv, and it can serve as the file extension.
  if (auto refusal = eodDateRangeRefusal(from, to, kArchiveExportMaxDays, format)) {
    return http::PlainError(w, *refusal, 400);
  }
  std::string locale = l10n::RequestLocale(r);
  const elevationHiddenField hidden[] = {{"from", from}, {"to", to}, {"format", format}};
  auto check = authoriseEOD(w, r, deps, "/api/reports/archive/export", "#retention-export-msg",
                            l10n::Tf(locale, "elevation.summary.archive_export", from, to, format), hidden);
  if (!check) return;
  auto rows = reports::ReportsRepo().ArchivedReportsInRange(r.context(), *deps.Db, from, to);
  if (!rows) return LogAndLocalizedError(w, r, 500, "eod.err.archive_export_failed", "eod_archive_export", rows.error());
  // Recorded once the rows are in hand but before anything is sent, so an export counts even if
  // the client hangs up halfway.
  auditReport(deps, *check, from + "_to_" + to, "report_archive_exported",
              {{"from", from}, {"to", to}, {"format", format}});
  std::string filename = fmt::format("report-archive-{}-to-{}.{}", from, to, format);
  w.header().Set("Content-Disposition", exportContentDisposition(filename));
  if (format == "json") {
    // The JSON array is built whole in memory and sent in one write, while CSV goes out row by
    // row.
    ojson out = ojson::array();
    for (const auto& row : *rows) out.push_back(archiveRowJSON(row));
    w.header().Set("Content-Type", "application/json");
    w.Write(out.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
    return;
  }
  w.header().Set("Content-Type", "text/csv");
  auto line = [](std::initializer_list<std::string_view> fields) {
    std::string out;
    for (auto f : fields) out += (out.empty() ? "" : ",") + csvField(f);
    return out + "\n";
  };
  // The CSV has five columns and leaves out the Z numbers and receipt bounds that the JSON
  // carries. Once output has begun an error page is no longer possible, so a failed write is
  // logged and the export ends.
  if (auto st = w.Write(line({"id", "kind", "period", "created_at", "content_json"})); !st) {
    logging::L().Errorf("report archive export: csv write: {}", st.error());
    return;
  }
  for (const auto& row : *rows) {
    if (auto st = w.Write(line({row.ID, row.Kind, row.Period, row.CreatedAt, row.Content})); !st) {
      logging::L().Errorf("report archive export: csv write: {}", st.error());
      return;
    }
  }
}

}  // namespace

// Returns the text of the first rule broken, or nothing when the range is good. Without a format,
// as in rangeReport, the format check is skipped.
std::optional<std::string> eodDateRangeRefusal(std::string_view from, std::string_view to, int max_days,
                                               const std::optional<std::string_view>& format) {
  auto matches = [](std::string_view s) { return std::regex_match(s.begin(), s.end(), eodDatePattern()); };
  if (!matches(from) || !matches(to)) return "from and to must be YYYY-MM-DD";
  // Comparing as text is correct because the pattern has fixed both to zero-padded year, month,
  // day: "2024-09-30" sorts before "2024-10-01". Equal dates are allowed and mean a single day.
  if (from > to) return "from must not be after to";
  if (format && *format != "csv" && *format != "json") return "format must be csv or json";
  auto a = calendarDate(from);
  if (!a) return "from must be YYYY-MM-DD";
  auto b = calendarDate(to);
  if (!b) return "to must be YYYY-MM-DD";
  // The difference leaves out one end: 2024-01-01 to 2025-01-01 counts 366 and passes a limit of
  // 366, while 2025-01-02 counts 367 and is refused.
  if ((*b - *a).count() > max_days) return fmt::format("date range exceeds the {}-day maximum", max_days);
  return std::nullopt;
}

// The routes keep a reference to deps, so it must outlive the router.
void registerEODAPI(auth::Router& router, const Deps& deps) {
  // The handler is captured by value because this parameter is gone by the time a request arrives.
  // The route itself asks only for a signed-in user; the handlers check the finer permission
  // themselves through authoriseEOD.
  auto route = [&](std::string_view pattern, void (*handler)(http::ResponseWriter&, http::Request&, const Deps&)) {
    router.Handle(
        pattern, [&deps, handler](http::ResponseWriter& w, http::Request& r) { handler(w, r, deps); },
        auth::kSignedInRoute);
  };
  registerEODDayX(router, deps);
  route("POST /api/reports/eod/run", runEOD);
  // The name in braces must match the one reprintReport passes to PathValue.
  route("POST /api/reports/eod/print/{period}", reprintReport);
  route("POST /api/reports/eod/range", rangeReport);
  route("POST /api/settings/eod", saveEODSettings);
}

// Registered apart from the day-end routes, so both functions have to be called to serve all the
// handlers here. The same lifetime rule holds for deps.
void registerReportArchiveAPI(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/settings/report-retention",
      [&deps](http::ResponseWriter& w, http::Request& r) { saveRetentionMode(w, r, deps); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/reports/archive/export",
      [&deps](http::ResponseWriter& w, http::Request& r) { exportArchive(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::reportscreens
