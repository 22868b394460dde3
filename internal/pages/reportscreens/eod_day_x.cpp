/*
 * Serves the report of the day so far, as a screen preview and as a printed paper, without closing
 * the day. Both handlers first go through authoriseAndRead: bounded form, permission or PIN, then
 * figures. A step that fails there has already written the answer, so the handler only returns.
 * The two share one document builder, so the preview shows the text that the printer gets. Only a
 * print that succeeded goes on to write an audit record; the preview writes none.
 */
#include "internal/pages/reportscreens/eod_day_x.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/pages/papers/eod_paper.h"
#include "internal/pages/ordered_json.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/print/paper.h"
#include "internal/print/print_job.h"
#include "internal/reports/reports_repo.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/page_response.h"
#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/template/template.h"

namespace cv::pages::reportscreens {

namespace {

constexpr int64_t kDayXFormLimit = 4096;

// One of the two routes: where its prompt retries and answers, and what it says.
struct dayXRoute {
  std::string_view path;
  std::string_view target;
  std::string_view summary_key;
};
// The print prompt goes to its own message element, not over the report body that the preview's
// prompt targets.
constexpr dayXRoute kPreview{"/reports/eod/x-report", "#eod-day-x-body", "elevation.summary.eod_day_x"};
constexpr dayXRoute kPrint{"/api/reports/eod/x-report/print", "#eod-day-x-print-msg",
                           "elevation.summary.eod_day_x_print"};

// The cause is left out when no underlying error exists, as for a refused PIN or a printer that is
// turned off.
void writeDayXError(http::ResponseWriter& w, http::Request& r, int status, std::string_view code, std::string_view key,
                    const std::optional<Error>& cause = std::nullopt) {
  writeReportError(w, r, status, code, key, cause, "day x report");
}

// The trimmed "override_pin" of the body; nothing when the body was refused.
std::optional<std::string> dayXParse(http::ResponseWriter& w, http::Request& r) {
  // The limit has to be set before ParseForm reads the body; a form padded with 5000 characters
  // then fails to parse and gets a 400.
  r.LimitBody(kDayXFormLimit);
  if (!r.ParseForm()) {
    writeDayXError(w, r, 400, "invalid_request", "reports.eod.day_x.invalid_request");
    return std::nullopt;
  }
  // A form without a PIN still gives a value, the empty string, and goes on to the permission
  // check. Only nullopt tells the caller to stop.
  return std::string(TrimSpace(r.post_form().Get(kOverridePINField)));
}

// Answers a refused check: a script gets a status and a code, a browser gets the PIN prompt, which
// posts back to the same route.
void dayXElevate(http::ResponseWriter& w, http::Request& r, const dayXRoute& route, const elevationCheck& check) {
  if (wantsJSON(r)) {
    // Too many wrong PINs differ from a plain refusal by status alone, 429 against 403; the code
    // and the message are the same for both.
    bool locked = check.Err && Is(*check.Err, auth::ErrTooManyAttempts);
    return writeDayXError(w, r, locked ? 429 : 403, "manager_pin_required", "common.error.manager_or_admin_required");
  }
  renderElevationPrompt(w, r, route.path, route.target, l10n::T(l10n::RequestLocale(r), route.summary_key).str(), {},
                        check);
}

// The check and the report of one request; nothing when it was answered.
struct dayXRead {
  elevationCheck check;
  dayXFigures figures;
};
// The order matters: no figures are read until the check has passed, and each nullopt means that
// the response is already written.
std::optional<dayXRead> authoriseAndRead(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                         const dayXRoute& route) {
  auto pin = dayXParse(w, r);
  if (!pin) return std::nullopt;
  auto check = checkOrElevate(deps, r, "eod_report", *pin);
  if (check.Outcome == elevationOutcome::kRefused) {
    dayXElevate(w, r, route, check);
    return std::nullopt;
  }
  // The report names whoever's permission was used: when a cashier enters a manager's PIN, it is
  // prepared by the manager. The reference may point into check, so its last use comes before
  // check is moved out below.
  const std::string& actor = check.Outcome == elevationOutcome::kApproved ? check.ApproverID : check.ActorID;
  auto figures = readDayXFigures(r.context(), deps, eodActorName(r.context(), deps, actor));
  if (!figures) {
    writeDayXError(w, r, 500, "x_report_failed", "reports.eod.day_x.failed", figures.error());
    return std::nullopt;
  }
  return dayXRead{std::move(check), std::move(*figures)};
}

// A stored time in the reader's language; "" for none.
std::string screenTime(std::string_view locale, std::string_view stored) {
  // A text that can't be parsed gives "" too, so the sentence around it still renders. The instant
  // is shown in the till's zone: 06:30 UTC reads 10:30 at UTC+4.
  auto t = l10n::ParseStoredTime(stored);
  return t ? l10n::FormatDateTime(l10n::ZonedTime::Local(t->time), locale) : std::string();
}

void showDayX(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto read = authoriseAndRead(w, r, deps, kPreview);
  if (!read) return;
  const auto& report = read->figures.Report;
  if (wantsJSON(r)) {
    // The report's own text goes out as encoded: a busy day's is a megabyte.
    std::string head = ojson{{"kind", "day_x"}, {"from", report.From}, {"to", report.To}}.dump(
        -1, ' ', false, nlohmann::detail::error_handler_t::replace);
    // Reopens the object so the encoded report can be spliced in as its last member:
    // {"kind":…,"to":"…"} loses its brace, gains ,"report": and is closed again by the "}" passed
    // last.
    head.pop_back();
    head += ",\"report\":";
    return http::WriteDataText(w, 200, head, reports::EncodeEODReport(report), "}");
  }
  // Only the charset is wanted here, so neither cfg.err nor Enabled() is checked: a preview
  // doesn't need a printer that is switched on.
  auto cfg = papers::printerConfigFor(r.context(), deps);
  auto article = papers::resolveEODArticlePrintSettings(r.context(), deps);
  auto doc = buildEODDayXDoc(papers::shopNameOrEmpty(r.context(), deps), cfg.config.Charset, article.Mode, article.Cap, report,
                             papers::eodMarksFor(deps));
  std::string locale = l10n::RequestLocale(r);
  // A till with a primary URL follows a main till, which only changes how a window that starts at
  // the floor is worded.
  const bool follows = !deps.SyncPrimaryURL(r.context()).empty();
  tmpl::Map data{{"Preview", tmpl::Value(print::RenderText(doc))},
                 {"From", tmpl::Value(report.From)},
                 {"To", tmpl::Value(report.To)},
                 {"AsOf", tmpl::Value(screenTime(locale, report.To))},
                 {"Since", tmpl::Value(dayXSinceLine(locale, read->figures, follows))},
                 {"Empty", tmpl::Value(dayXEmpty(report))},
                 {"EmptyLine", tmpl::Value(dayXEmptyLine(locale, read->figures))}};
  auto html = renderPartialText(w, r, "ui/partials/reports_eod_day_x.html", "reports_eod_day_x.html",
                                tmpl::Value(std::move(data)));
  // The partial is rendered to text before anything is sent, so a template failure can still be
  // answered with a 500.
  if (!html) return writeDayXError(w, r, 500, "x_report_failed", "reports.eod.day_x.failed", html.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

void printDayX(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto read = authoriseAndRead(w, r, deps, kPrint);
  if (!read) return;
  const auto& report = read->figures.Report;
  auto cfg = papers::printerConfigFor(r.context(), deps);
  // Both printer checks come before the document is built; an unreadable configuration and a
  // disabled printer give the client the same 502.
  if (cfg.err) return writeDayXError(w, r, 502, "print_failed", "reports.eod.day_x.print_failed", cfg.err);
  if (!cfg.config.Enabled()) return writeDayXError(w, r, 502, "print_failed", "reports.eod.day_x.print_failed");
  auto article = papers::resolveEODArticlePrintSettings(r.context(), deps);
  auto doc = buildEODDayXDoc(papers::shopNameOrEmpty(r.context(), deps), cfg.config.Charset, article.Mode, article.Cap, report,
                             papers::eodMarksFor(deps));
  // The print keeps the request's context and adds a time limit, so a printer that doesn't respond
  // can't hold the request open indefinitely.
  auto [pctx, cancel] = WithTimeout(r.context(), papers::kReportPrintTimeout);
  Status printed = print::PrintDocWithSlips(pctx, cfg.config, doc, {});
  cancel();
  // Returning here keeps the audit trail to papers that were printed.
  if (!printed) return writeDayXError(w, r, 502, "print_failed", "reports.eod.day_x.print_failed", printed.error());
  // The paper is out: its record must not depend on the client still waiting.
  Context detached;
  const auto& check = read->check;
  bool elevated = check.Outcome == elevationOutcome::kApproved;
  std::string now = FormatRFC3339UTC(clock::Now());
  // After an approval the approver is the actor, and the signed-in user is passed separately to
  // InsertAuditElevated, so both are on record. The report has no stored row, so its end time
  // serves as the entity ID.
  audit::AuditRecord rec{.ActorID = elevated ? check.ApproverID : check.ActorID,
                         .EntityType = "report",
                         .EntityID = report.To,
                         .Action = "x_day_report_printed",
                         .CreatedAt = now};
  nlohmann::json details{{"from", report.From}, {"to", report.To}, {"sales", report.SalesCount}, {"net", report.Net}};
  audit::AuditRepo audits;
  Status st = elevated ? audits.InsertAuditElevated(detached, *deps.Db, rec, check.ActorID, details)
                       : audits.InsertAudit(detached, *deps.Db, rec, details);
  // A failed audit is logged and the answer stays a success, because the paper can't be taken
  // back.
  if (!st) logging::L().Errorf("day x print: audit: {}", st.error());
  if (wantsJSON(r)) return http::WriteData(w, 200, ojson{{"printed", true}, {"to", report.To}});
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The translated text goes into hand-built markup, so it is escaped here.
  w.Write("<span class='x-report-print-ok' role='status'>✓ " +
          tmpl::HTMLEscapeString(l10n::T(l10n::RequestLocale(r), "reports.eod.day_x.print_ok").str()) + "</span>")
      .Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

Result<dayXFigures> readDayXFigures(const Context& ctx, const Deps& deps, std::string_view actor_name) {
  reports::ReportsRepo repo;
  auto start = eodWindowStartOf(ctx, deps, repo);
  if (!start) return Fail(start.error());
  // Read up to the next whole second, as a close takes it: the window's
  // bound is to the second, and a sale of this very second is one of the
  // day so far. The figures are as of now.
  const Time now = eodClock().Now();
  auto report =
      readEODWindow(ctx, *deps.Db, repo, start->From, zCloseBound(now), eodWindowBooks(ctx, deps, *start));
  if (!report) return Fail(report.error());
  // Replaces the bound with the real time: a read at 12:00:00 runs to the bound 12:00:01 but shows
  // 12:00:00.
  report->To = FormatRFC3339Local(now);
  report->GeneratedBy = std::string(actor_name);
  return dayXFigures{.Report = std::move(*report), .Start = *start};
}

// The same figures without the window's start, for a caller that needs only the report. It does no
// permission check of its own.
Result<reports::EODReport> readEODDayX(const Context& ctx, const Deps& deps, std::string_view actor_name) {
  auto figures = readDayXFigures(ctx, deps, actor_name);
  if (!figures) return Fail(figures.error());
  return std::move(figures->Report);
}

std::string dayXSinceLine(std::string_view locale, const dayXFigures& f, bool follows_main_till) {
  const std::string& from = f.Report.From;
  // Tested first, because a window without a start has no time to put into the other sentences.
  if (from.empty()) return l10n::T(locale, "reports.eod.day_x.since_first").str();
  // The floor is where this till's books began, at its join (a till that
  // follows a main till) or when it took over as main till; this till has
  // closed no day since.
  if (f.Start.ByFloor) {
    return l10n::Tf(locale, follows_main_till ? "reports.eod.day_x.since_joined" : "reports.eod.day_x.since_floor",
                    screenTime(locale, from));
  }
  return l10n::Tf(locale, "reports.eod.day_x.since", screenTime(locale, from));
}

std::string dayXEmptyLine(std::string_view locale, const dayXFigures& f) {
  // Only a window that began at this till's own close may speak of the last day close; one with no
  // start, or one that starts at the floor, gets the neutral line.
  const bool after_close = !f.Report.From.empty() && !f.Start.ByFloor;
  return l10n::T(locale, after_close ? "reports.eod.day_x.empty" : "reports.eod.day_x.empty_since").str();
}

print::ReceiptDoc buildEODDayXDoc(std::string_view shop_name, std::string_view charset,
                                  std::string_view article_mode, int article_cap, const reports::EODReport& r,
                                  const papers::eodPaperMarks& marks) {
  // Works on a copy, as the fiscal block and the note belong to a close's paper and the caller's
  // report must keep them.
  reports::EODReport copy = r;
  copy.FiscalDevice.reset();
  copy.Annotation.clear();
  auto doc = papers::buildEODDoc(shop_name, charset, article_mode, article_cap, copy, std::nullopt, marks);
  papers::paperFormat p = papers::xDocHelpers(charset);
  // Inserted ahead of the lines of the close's layout, so the paper says it is not a close before
  // it gives other details.
  doc.Info.insert(doc.Info.begin(),
                  {p.T("reports.eod.day_x.paper.title"), p.T("shifts.x_report.paper.not_a_close")});
  return doc;
}

// Goes by counts, not money: a single cancelled sale, cleared basket or no-sale makes the window
// non-empty even when nothing was taken.
bool dayXEmpty(const reports::EODReport& r) {
  return r.SalesCount == 0 && r.RefundCount == 0 && r.CancelCount == 0 && r.ClearedBasketCount == 0 &&
         r.NoSaleCount == 0;
}

// The routes ask only for a signed-in user, so staff without "eod_report" can reach the PIN
// prompt; the permission is checked in the handlers. The handlers hold deps by reference, so it
// must outlive the router.
void registerEODDayX(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /reports/eod/x-report", [&deps](http::ResponseWriter& w, http::Request& r) { showDayX(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/reports/eod/x-report/print",
      [&deps](http::ResponseWriter& w, http::Request& r) { printDayX(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::reportscreens
