// The X report and close slip papers, and the routes that print them.
#include <openssl/sha.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/eod_paper.h"
#include "internal/pages/shifts/shift_x_report.h"
#include "internal/pages/shifts/shifts_api.h"
#include "internal/print/print_job.h"
#include "internal/print/printer_config.h"
#include "internal/reports/reports_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/page_response.h"
#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/template/template.h"

namespace cv::pages::shifts {

namespace {

// Limit in bytes for the whole form. The print routes read only a PIN and a reprint flag from it,
// so this is ample.
constexpr int64_t kPrintBodyLimit = 4096;

// Any type other than skim or payout gets the general adjustment label. A reason follows after a
// colon: a payout with the reason "milk" reads as the payout label and then ": milk".
std::string adjustmentLabel(const papers::paperFormat& p, const reports::XAdjustment& a) {
  std::string label = p.T(a.Type == "skim" ? "shifts.skim" : a.Type == "payout" ? "shifts.payout" : "shifts.adjust");
  if (!a.Reason.empty()) label += ": " + a.Reason;
  return label;
}

// What one print route says in its answers and audit row.
struct printRoute {
  std::string_view prefix;     // message keys: "<prefix>.invalid_request", ...
  std::string_view not_found;  // the code of an unknown shift
  std::string_view not_found_key;
  std::string_view failed_code;
  std::string_view audit_action;
  std::string_view audit_log;  // the log line's label when the audit fails
  std::string_view summary_key;
};

// The views point at string literals, so both records stay valid for the whole run. authorisePrint
// recognises the close slip by the address of kSlipPrint, so handlers must pass these objects
// themselves and not copies.
constexpr printRoute kXPrint{"shifts.x_report",  "no_open_shift",   "shifts.x_report.no_open_shift",
                             "x_report_failed",  "x_report_printed", "x report print",
                             "elevation.summary.x_report_print"};
constexpr printRoute kSlipPrint{"shifts.close_slip", "shift_not_closed",   "shifts.close_slip.not_closed",
                                "close_slip_failed", "shift_slip_printed", "shift slip print",
                                "elevation.summary.shift_slip_print"};

// Builds a message key from the route's prefix: "print_ok" on the X report route gives
// "shifts.x_report.print_ok".
std::string key(const printRoute& route, std::string_view what) { return fmt::format("{}.{}", route.prefix, what); }

// The path, the id and the PIN of a print request; false when answered.
struct printRequest {
  std::string id;
  std::string pin;
  bool reprint = false;
};
// An empty result means the answer is already written, and the caller must return without writing
// more. An id that is too long is a bad request (400), while one that is blank after trimming is
// answered 404 with the route's own code, like a shift that does not exist.
std::optional<printRequest> readPrintRequest(http::ResponseWriter& w, http::Request& r, const printRoute& route) {
  // The limit has to be set before ParseForm, which reads the body.
  r.LimitBody(kPrintBodyLimit);
  if (!r.ParseForm()) {
    writeXReportError(w, r, 400, "invalid_request", key(route, "invalid_request"), std::nullopt);
    return std::nullopt;
  }
  printRequest out;
  out.id = std::string(TrimSpace(r.PathValue("id")));
  if (out.id.size() > kShiftIDMax) {
    writeXReportError(w, r, 400, "invalid_request", key(route, "invalid_request"), std::nullopt);
    return std::nullopt;
  }
  if (out.id.empty()) {
    writeXReportError(w, r, 404, route.not_found, route.not_found_key, std::nullopt);
    return std::nullopt;
  }
  out.pin = std::string(TrimSpace(r.post_form().Get(kOverridePINField)));
  // Only the exact value "1" marks a reprint; "true" or a missing field counts as a first print.
  out.reprint = r.post_form().Get("reprint") == "1";
  return out;
}

// The right to print reports, or the refusal answered.
std::optional<elevationCheck> authorisePrint(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                             const printRoute& route, const printRequest& req,
                                             std::string_view register_name) {
  // Every outcome but a refusal goes back to the caller, because the audit row later depends on
  // whether the print was approved by someone else.
  auto check = checkOrElevate(deps, r, "reports", req.pin);
  if (check.Outcome != elevationOutcome::kRefused) return check;
  if (wantsJSON(r)) {
    // A lockout after too many attempts is answered 429 and any other refusal 403. The code in the
    // answer is the same for both, so a JSON client has to tell them apart by the status.
    bool locked = check.Err && Is(*check.Err, auth::ErrTooManyAttempts);
    writeXReportError(w, r, locked ? 429 : 403, "manager_pin_required", "common.error.manager_or_admin_required",
                      std::nullopt);
    return std::nullopt;
  }
  std::string locale = l10n::RequestLocale(r);
  std::vector<elevationHiddenField> hidden;
  std::string target = "#x-report-print-msg";
  // The comparison is by address. A first slip print and the X report each have one fixed message
  // element, but a reprint has one per shift: id "ab-12" gives "#shift-slip-print-msg-ab-12". The
  // hidden field carries the reprint flag through the PIN form; without it the repeated request
  // would count as a first print.
  if (&route == &kSlipPrint) {
    target = req.reprint ? "#shift-slip-print-msg-" + shiftSlipRowSuffix(req.id) : "#shift-slip-print-msg";
    if (req.reprint) hidden.push_back({"reprint", "1"});
  }
  renderElevationPrompt(w, r, r.raw_path(), target, l10n::Tf(locale, route.summary_key, std::string(register_name)),
                        hidden, check);
  return std::nullopt;
}

// Prints the document within 15 s and audits the print; false when answered
// with a failure.
void printAndAnswer(http::ResponseWriter& w, http::Request& r, const Deps& deps, const printRoute& route,
                    const printRequest& req, const elevationCheck& check, const std::string& register_id,
                    const std::function<print::ReceiptDoc(const std::string& shop, const std::string& charset)>& build) {
  // Unreadable printer settings, a printer that is not enabled and a failed print all end as 502
  // with print_failed; the second has no underlying error to pass on. Each returns before the
  // audit, so a row there means that PrintDoc reported success.
  auto cfg = papers::printerConfigFor(r.context(), deps);
  if (cfg.err) return writeXReportError(w, r, 502, "print_failed", key(route, "print_failed"), cfg.err);
  if (!cfg.config.Enabled()) return writeXReportError(w, r, 502, "print_failed", key(route, "print_failed"), std::nullopt);
  // The document is built through a callback because the shop name and the printer's charset are
  // known only at this point, and no work is spent on it when the printer is not enabled.
  auto doc = build(papers::shopNameOrEmpty(r.context(), deps), cfg.config.Charset);
  // The time limit covers the printing alone. cancel is called on both paths below, so the timeout
  // is released whether or not the print worked.
  auto [pctx, cancel] = WithTimeout(r.context(), papers::kReportPrintTimeout);
  if (auto st = print::PrintDoc(pctx, cfg.config, doc); !st) {
    cancel();
    return writeXReportError(w, r, 502, "print_failed", key(route, "print_failed"), st.error());
  }
  cancel();
  // The paper is out: its record must not depend on the client still waiting.
  Context detached;
  nlohmann::json details{{"register_id", register_id}};
  // The flag is stored as the text "true" and left out on a first print, so readers of the audit
  // should test whether the key is there.
  if (req.reprint) details["reprint"] = "true";
  std::string now = FormatRFC3339UTC(clock::Now());
  audit::AuditRepo audits;
  // For an approved print the approver is entered as the actor, and check.ActorID goes along as a
  // separate argument. Otherwise check.ActorID is itself the actor. Swapping the two would credit
  // the print to the wrong person.
  Status st = check.Outcome == elevationOutcome::kApproved
                  ? audits.InsertAuditElevated(detached, *deps.Db,
                                               {.ActorID = check.ApproverID,
                                                .EntityType = "shift",
                                                .EntityID = req.id,
                                                .Action = route.audit_action,
                                                .CreatedAt = now},
                                               check.ActorID, details)
                  : audits.InsertAudit(detached, *deps.Db,
                                       {.ActorID = check.ActorID,
                                        .EntityType = "shift",
                                        .EntityID = req.id,
                                        .Action = route.audit_action,
                                        .CreatedAt = now},
                                       details);
  // The paper cannot be taken back, so a failed audit is logged and the client still hears that
  // the print succeeded.
  if (!st) logging::L().Errorf("{}: audit: {}", route.audit_log, st.error());
  if (wantsJSON(r)) return http::WriteData(w, 200, nlohmann::ordered_json{{"printed", true}, {"shift_id", req.id}});
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The translated text is escaped by hand because this markup goes straight to the response and
  // not through a template.
  w.Write("<span class='x-report-print-ok' role='status'>✓ " +
          tmpl::HTMLEscapeString(l10n::T(l10n::RequestLocale(r), key(route, "print_ok")).str()) + "</span>")
      .Ignore("the client hung up; there is no one left to answer");
}

// Finds the shift in the list of open ones before asking for any right, since the PIN prompt names
// its register. The figures are read only after the right is settled, so they are as fresh as
// possible when printed.
void printXReport(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto req = readPrintRequest(w, r, kXPrint);
  if (!req) return;
  tills::ShiftsRepo shifts;
  auto open = shifts.ListOpenShifts(r.context(), *deps.Db);
  if (!open) return writeXReportError(w, r, 500, "x_report_failed", "shifts.x_report.failed", open.error());
  auto it = std::find_if(open->begin(), open->end(), [&](const tills::OpenShift& s) { return s.ShiftID == req->id; });
  if (it == open->end()) return writeXReportError(w, r, 404, "no_open_shift", "shifts.x_report.no_open_shift", std::nullopt);
  auto check = authorisePrint(w, r, deps, kXPrint, *req, it->RegisterName);
  if (!check) return;
  auto x = reports::ReportsRepo().ShiftXReport(r.context(), *deps.Db, req->id, clock::Now());
  if (!x) {
    if (Is(x.error(), db::ErrNoRows)) {
      return writeXReportError(w, r, 404, "no_open_shift", "shifts.x_report.no_open_shift", std::nullopt);
    }
    return writeXReportError(w, r, 500, "x_report_failed", "shifts.x_report.failed", x.error());
  }
  // The shift may have closed since it was listed, for instance while the PIN was checked. An X
  // report is for open shifts only, so this ends like an unknown one.
  if (!x->Shift.Open) return writeXReportError(w, r, 404, "no_open_shift", "shifts.x_report.no_open_shift", std::nullopt);
  // The lambda refers to the local report, which works because printAndAnswer calls it before
  // returning and does not keep it.
  printAndAnswer(w, r, deps, kXPrint, *req, *check, x->Shift.RegisterID,
                 [&](const std::string& shop, const std::string& charset) { return buildXReportDoc(shop, charset, *x); });
}

// Unlike the X report, this reads the whole slip before checking the right, because the register
// name for the PIN prompt comes from the slip itself.
void printCloseSlip(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto req = readPrintRequest(w, r, kSlipPrint);
  if (!req) return;
  auto slip = reports::ReportsRepo().ShiftCloseSlip(r.context(), *deps.Db, req->id, clock::Now());
  if (!slip) {
    // An unknown shift and one that is still open get the same 404, so the client cannot tell
    // which it was.
    if (Is(slip.error(), db::ErrNoRows) || Is(slip.error(), tills::ErrShiftNotClosed)) {
      return writeXReportError(w, r, 404, "shift_not_closed", "shifts.close_slip.not_closed", std::nullopt);
    }
    return writeXReportError(w, r, 500, "close_slip_failed", "shifts.close_slip.failed", slip.error());
  }
  auto check = authorisePrint(w, r, deps, kSlipPrint, *req, slip->X.RegisterName);
  if (!check) return;
  printAndAnswer(w, r, deps, kSlipPrint, *req, *check, slip->X.Shift.RegisterID,
                 [&](const std::string& shop, const std::string& charset) {
                   return buildShiftSlipDoc(shop, charset, req->reprint, *slip);
                 });
}

}  // namespace

// The id is compared trimmed and in lower case, so " Card " counts as card. The four ids named
// here have fixed message keys; for any other method its own name is handed to the translator as
// the key.
std::string xMethodLabel(std::string_view locale, const reports::XMethodLine& m) {
  std::string id = ToLowerASCII(TrimSpace(m.MethodID));
  if (id == "card") return l10n::T(locale, "tender.card").str();
  if (id == "cash") return l10n::T(locale, "tender.cash").str();
  if (id == "gift") return l10n::T(locale, "tender.gift_card").str();
  if (id == "voucher") return l10n::T(locale, "tender.voucher").str();
  return l10n::T(locale, m.Name).str();
}

// Fills in the figures that the X report and the close slip share. Totals are replaced, but
// payments and footer rows are appended, so call this once per document, and before adding footer
// rows that belong below the figures.
void appendXFigures(print::ReceiptDoc& doc, std::string_view charset, const reports::XReport& x) {
  papers::paperFormat p = papers::xDocHelpers(charset);
  // The minus sign for refunds is put in front of the formatted amount, which relies on
  // ReturnsTotal being held as a positive figure.
  doc.Totals = {
      {papers::salesCountLabel(p, x.SalesCount, x.SalesVoucherOnly), p.Money(x.SalesGross), false},
      {p.Tf("reports.zpaper.refunds", x.ReturnsCount), "-" + p.Money(x.ReturnsTotal), false},
      {p.T("reports.zpaper.tax_net"), p.Money(x.Tax), false},
      {p.T("reports.zpaper.net"), p.Money(x.Net), true},
  };
  for (const auto& m : x.Methods) doc.Payments.push_back({xMethodLabel(p.locale, m), p.Money(m.Net), false});
  auto& f = doc.Footer;
  f.emplace_back();
  f.push_back(papers::footerRow(p.Tf("reports.zpaper.voided", x.VoidsCount), p.Money(x.VoidsTotal)));
  f.push_back(papers::footerRow(p.Tf("reports.zpaper.cleared_baskets", x.ClearedBasketsCount), p.Money(x.ClearedBasketsTotal)));
  // Voided sales and cleared baskets are printed even when there are none, while this row appears
  // only if a voucher was issued.
  if (x.VouchersIssuedCount > 0) {
    f.push_back(papers::footerRow(p.Tf("reports.zpaper.vouchers_issued", x.VouchersIssuedCount), p.Money(x.VouchersIssued)));
  }
  f.emplace_back();
  f.push_back(p.T("shifts.x_report.section_cash"));
  f.push_back(papers::footerRow(p.T("reports.zpaper.cash.opening_float"), p.Money(x.Cash.Opening)));
  f.push_back(papers::footerRow(p.T("reports.zpaper.cash.cash_sales"), p.Money(x.Cash.CashSales)));
  f.push_back(papers::footerRow(p.T("reports.zpaper.cash.tips_held_out"), p.Money(x.Cash.TipsHeldOut)));
  // The sign is turned for the paper, as this is cash that left the drawer: a stored 300 prints as
  // the money text of -300. Zero leaves the row out.
  if (x.Cash.VoidsHandedBack != 0) {
    papers::appendFooterRows(f, p.T("shifts.x_report.voids_handed_back"), p.Money(-x.Cash.VoidsHandedBack));
  }
  // Adjustments print with their stored sign, in the report's order. The total below is taken from
  // the report and not summed here.
  for (const auto& a : x.Cash.Adjustments) f.push_back(papers::footerRow(adjustmentLabel(p, a), p.Money(a.Amount)));
  f.push_back(papers::footerRow(p.T("shifts.x_report.adjustments_total"), p.Money(x.Cash.AdjustmentsTotal)));
  f.push_back(papers::footerRow(p.T("shifts.expected"), p.Money(x.Cash.Expected)));
  f.emplace_back();
  f.push_back(papers::footerRow(p.T("reports.zpaper.no_sale_total"), std::to_string(x.NoSale)));
  // An empty first receipt number means there is no range to show; the last one is not tested on
  // its own.
  if (!x.FirstReceipt.empty()) {
    f.emplace_back();
    f.push_back(p.Tf("reports.zpaper.receipts_range", x.FirstReceipt, x.LastReceipt));
  }
}

// The heading shows no closing time and no counted cash, as the shift is still running; the line
// under the title is there to say that this is not a close.
print::ReceiptDoc buildXReportDoc(std::string_view shop_name, std::string_view charset, const reports::XReport& x) {
  papers::paperFormat p = papers::xDocHelpers(charset);
  print::ReceiptDoc doc;
  doc.StoreName = std::string(shop_name);
  doc.Charset = std::string(charset);
  doc.Info = {
      p.T("shifts.x_report.paper.title"),
      p.T("shifts.x_report.paper.not_a_close"),
      papers::footerRow(p.T("shifts.register"), x.RegisterName),
      papers::footerRow(p.T("shifts.cashier"), x.CashierName),
      papers::footerRow(p.T("shifts.opened_at"), p.DateTime(x.Shift.OpenedAt)),
      p.Tf("reports.zpaper.generated", p.DateTime(x.GeneratedAt)),
  };
  appendXFigures(doc, charset, x);
  return doc;
}

// The shared figures go in first and the closing block after them, so expected, counted and
// variance stand together at the end of the slip.
print::ReceiptDoc buildShiftSlipDoc(std::string_view shop_name, std::string_view charset, bool reprint,
                                    const reports::ShiftCloseSlip& slip) {
  papers::paperFormat p = papers::xDocHelpers(charset);
  const auto& x = slip.X;
  print::ReceiptDoc doc;
  doc.StoreName = std::string(shop_name);
  doc.Charset = std::string(charset);
  doc.Info = {
      p.T("shifts.close_slip.paper.title"),
      papers::footerRow(p.T("shifts.register"), x.RegisterName),
      papers::footerRow(p.T("shifts.cashier"), x.CashierName),
      papers::footerRow(p.T("shifts.opened_at"), p.DateTime(x.Shift.OpenedAt)),
      papers::footerRow(p.T("shifts.closed_at"), p.DateTime(x.Shift.ClosedAt)),
      p.Tf("reports.zpaper.generated", p.DateTime(x.GeneratedAt)),
  };
  // The time is the same GeneratedAt as in the row above, so it tells when this copy was made, not
  // when the slip was first printed.
  if (reprint) doc.Info.push_back(p.Tf("shifts.close_slip.paper.reprinted", p.DateTime(x.GeneratedAt)));
  appendXFigures(doc, charset, x);
  auto& f = doc.Footer;
  f.emplace_back();
  f.push_back(p.T("shifts.close_slip.paper.section_close"));
  f.push_back(papers::footerRow(p.T("shifts.expected"), p.Money(slip.Expected)));
  f.push_back(papers::footerRow(p.T("shifts.counted"), p.Money(slip.Counted)));
  // A surplus gets an explicit plus: a variance of 250 prints as "+" and the money text of 250.
  // Zero has no sign, and a shortage relies on Money to show its minus.
  f.push_back(papers::footerRow(p.T("shifts.variance"), (slip.Variance > 0 ? "+" : "") + p.Money(slip.Variance)));
  // The skim is held as a positive amount and shown as cash taken out. The row is dropped when
  // nothing was skimmed, but the new float is always printed.
  if (slip.Skim > 0) f.push_back(papers::footerRow(p.T("shifts.skim"), "-" + p.Money(slip.Skim)));
  f.push_back(papers::footerRow(p.T("reports.zpaper.cash.new_float"), p.Money(slip.NewFloat)));
  return doc;
}

// Makes a shift id usable in an element id and its "#" selector. One to 64 ASCII letters, digits,
// underscores or hyphens pass unchanged; anything else, the empty id included, becomes "h" and the
// first 16 hex digits of its SHA-256, 17 characters in all. Markup that names a reprint's message
// element must use the same suffix, or the prompt misses its target.
std::string shiftSlipRowSuffix(std::string_view id) {
  bool plain = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '-';
  });
  if (plain) return std::string(id);
  return "h" + SHA256Hex(id).substr(0, 16);
}

// These stay outside the unnamed namespace so that registerShiftXReport, in another source file,
// can link to them.
void registerShiftXReportPrint(auth::Router& router, const Deps& deps);
void registerShiftCloseSlipPrint(auth::Router& router, const Deps& deps);

// The handler keeps a reference to deps, which must therefore outlive the router. The route itself
// asks only for a signed-in user; the reports right is checked in authorisePrint, which can offer
// the PIN prompt.
void registerShiftXReportPrint(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/shifts/{id}/x-report/print",
      [&deps](http::ResponseWriter& w, http::Request& r) { printXReport(w, r, deps); }, auth::kSignedInRoute);
}

// Serves first prints and reprints alike; the form's reprint field tells them apart.
void registerShiftCloseSlipPrint(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/shifts/{id}/close-slip/print",
      [&deps](http::ResponseWriter& w, http::Request& r) { printCloseSlip(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::shifts
