/*
 * Issues numbered invoices for completed sales and credit notes for their refunds, prints new
 * invoices, and lists, exports and shows what was issued. Both kinds go through issueInvoice,
 * which works out the totals, stores the row and audits it: handleIssue calls it for a sale,
 * maybeIssueCreditNote for a refund whose sale has an invoice. Seller details and VAT bands are
 * kept as JSON in the row, and the page and the printed document read them back from there, while
 * the item lines come from the sale. Days in a query are local and become UTC bounds before the
 * store is asked.
 */
#include "internal/pages/refunds/invoices.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/percent.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/csv_field.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/papers/receipt_view.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/papers/vat_breakdown.h"
#include "internal/print/print_job.h"
#include "internal/print/printer_config.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/settings/settings_repo.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::refunds {

namespace {

// Upper limit for the request body of both forms here, the issue form and the seller settings; set
// before the form is parsed, since parsing is what reads the body.
constexpr int64_t kInvoiceFormBytes = 16384;
// Covers the whole background job, reading the printer settings as well as printing.
constexpr auto kInvoicePrintLimit = std::chrono::seconds(15);

// Strips Unicode white space at both ends, so a form field holding nothing but blanks counts as
// empty in the checks that follow.
std::string trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// Invoices share the till's receipt prefix as their series. A prefix that is not set gives the
// empty series.
std::string invoiceSeries(const Context& ctx, const Deps& deps) {
  auto v = settings::SettingsRepo(*deps.Db).Get(ctx, *deps.Db, "sync.receipt_prefix");
  if (!v || !v->has_value()) return {};
  return trimmed(**v);
}

// Reads exactly "YYYY-MM-DD" and gives nullopt for anything else; invoiceUTCBounds then leaves the
// text as it was typed.
std::optional<std::tm> parseInvoiceDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Every position besides the two dashes must be a digit. This keeps std::stoi below from
  // throwing, and from accepting a sign or a leading blank such as "+1".
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: "2025-03-09" becomes year 125, month 2, day
  // 9.
  tm.tm_year = std::stoi(std::string(s.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(s.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(s.substr(8, 2)));
  // A day the calendar does not have (2024-02-30) is no day at all, not the
  // one mktime would roll it over to.
  std::tm check = tm;
  // mktime rewrites the struct it is given, so it works on a copy that can be compared with what
  // was typed. -1 lets it find out itself whether summer time applies on that day.
  check.tm_isdst = -1;
  std::time_t t = std::mktime(&check);
  if (t == static_cast<std::time_t>(-1) || check.tm_year != tm.tm_year || check.tm_mon != tm.tm_mon ||
      check.tm_mday != tm.tm_mday) {
    return std::nullopt;
  }
  return tm;
}

// Local midnight of the day plus days_after days, as an instant.
Time localMidnight(std::tm day, int days_after) {
  // The day may run past the end of the month; mktime carries it over, so 31 January plus 1
  // becomes day 32 and then 1 February.
  day.tm_mday += days_after;
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  // Summer time is looked up anew for the shifted day. With a fixed 0, a day in summer time would
  // start at 01:00 instead of midnight.
  day.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&day));
}

// The calendar day of a stored instant in this machine's time zone, written for the locale. Text
// that is not an RFC 3339 time gives "", which timeOfSupply and buildInvoiceDoc test for.
std::string localDate(std::string_view rfc3339, std::string_view locale) {
  auto t = ParseRFC3339(TrimUnicodeSpace(rfc3339));
  if (!t) return {};
  return l10n::FormatDate(l10n::ZonedTime::Local(t->time), locale);
}

// The answer of the issue route: "✓ message number" or "✗ message".
void issueAnswer(http::ResponseWriter& w, http::Request& r, int status, std::string_view key,
                 std::string_view display_no = {}) {
  // The translated text is escaped here because the answer is put together as raw HTML; the
  // document number gets the same treatment further down.
  const std::string msg = tmpl::HTMLEscapeString(l10n::T(l10n::RequestLocale(r), key).str());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // The number decides between the two forms, not the status: without one the answer is the "✗"
  // alert. A caller reporting success must therefore pass a number, as handleIssue also does for
  // an invoice that already existed.
  if (display_no.empty()) {
    w.Write(fmt::format("<span class=\"muted\" role=\"alert\">✗ {}</span>", msg))
        .Ignore("the client hung up; there is no one left to answer");
    return;
  }
  const std::string no = tmpl::HTMLEscapeString(display_no);
  w.Write(fmt::format("<span role=\"status\" data-testid=\"invoice-issued\">✓ {} <a href=\"/invoice/{}\"><strong "
                      "dir=\"ltr\">{}</strong></a></span>",
                      msg, tmpl::HTMLEscapeString(http::PathEscape(display_no)), no))
      .Ignore("the client hung up; there is no one left to answer");
}

// Takes the invoice and the sale by value and moves them into the job, because the request that
// issued them may be over before the printer is done. deps is captured by reference and must
// outlive the job.
void printInvoiceAsync(const Deps& deps, invoices::InvoiceRow inv, sales::SaleDetail sale) {
  deps.AsyncWork.Go("pages.invoiceAsync", [&deps, inv = std::move(inv), sale = std::move(sale)] {
    // Starts from a background context: the request's own context ends with the request and would
    // cut the print short.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kInvoicePrintLimit);
    // Calls the cancel function on every way out of the job, the early returns included, so the
    // timeout's resources are released without waiting for it to run out.
    struct Cancel {
      CancelFunc& f;
      ~Cancel() { f(); }
    } cancel_on_exit{cancel};
    const print::Config cfg = print::printerConfig(ctx, papers::printerConfigDeps(deps));
    if (!cfg.Enabled()) return;
    // Asked again inside the job, so an invoice is not printed if customer documents came to be
    // withheld after it was issued.
    if (papers::customerDocumentsWithheld(ctx, deps)) return;
    // A failed print is only logged. The invoice is already stored and numbered by then and stays
    // valid.
    if (auto st = print::PrintDocWithSlips(ctx, cfg, buildInvoiceDoc(ctx, deps, inv, sale), {}); !st) {
      logging::L().Warnf("[invoice] print {}: {}", inv.DisplayNo, st.error());
    }
  });
}

// Checks from the cheapest to the dearest: documents withheld, missing fields (400), a sale that
// cannot be invoiced (422), an invoice that exists already. Only then is a number used up.
void handleIssue(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  if (papers::customerDocumentsWithheld(ctx, deps)) return papers::writeCustomerDocumentsRefused(w, r);
  r.LimitBody(kInvoiceFormBytes);
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  const std::string receipt = trimmed(r.PostFormValue("receipt_no"));
  const std::string name = trimmed(r.PostFormValue("customer_name"));
  if (receipt.empty() || name.empty()) return issueAnswer(w, r, 400, "invoice.customer_required");
  auto sale = sales::SaleDetailRepo().GetSaleDetail(ctx, *deps.Db, receipt);
  // A failed lookup, an unknown receipt, a refund and a sale that is not completed all get the
  // same 422 answer.
  if (!sale || !*sale || (*sale)->SaleType != "sale" || (*sale)->Status != "completed") {
    return issueAnswer(w, r, 422, "invoice.not_invoiceable");
  }
  const sales::SaleDetail& s = **sale;
  // Issuing twice is not an error: the second request gets status 200 with the number of the first
  // invoice, and nothing is stored or printed again.
  if (auto existing = invoices::InvoiceRepo().BySale(ctx, *deps.Db, s.ID, invoices::kKindInvoice);
      existing && existing->Found) {
    return issueAnswer(w, r, 200, "invoice.already_issued", existing->Row.DisplayNo);
  }
  auto inv = issueInvoice(ctx, deps, invoices::kKindInvoice, "", name,
                          {.Sale = s,
                           .CustomerAddress = trimmed(r.PostFormValue("customer_address")),
                           .CustomerVATNo = trimmed(r.PostFormValue("customer_vat_no")),
                           .UserID = auth::UserID(r)});
  if (!inv) {
    logging::L().Errorf("[invoice] issue: {}", inv.error());
    // A full disk is told apart with 507 and its own message, since the user can do something
    // about it. Other failures, such as seller details that are not configured, come back as 409.
    if (db::IsNoSpace(inv.error())) return issueAnswer(w, r, 507, kStorageErrorKey);
    return issueAnswer(w, r, 409, "invoice.error.issue_failed");
  }
  // s refers into the local sale, so the call copies it along with the row. The job is only queued
  // here; the answer does not wait for the printer.
  printInvoiceAsync(deps, *inv, s);
  issueAnswer(w, r, 200, "invoice.issued", inv->DisplayNo);
}

std::pair<std::string, std::string> queryRange(http::Request& r) {
  return {trimmed(r.query().Get("from")), trimmed(r.query().Get("to"))};
}

void handleInvoiceList(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  auto redirect = [&](std::string_view to) {
    w.header().Set("Location", std::string(to));
    w.WriteHeader(303);
  };
  // A user without the reports permission is sent to the journal instead of getting an error page;
  // a shop without seller details is sent to the settings, where they are entered.
  if (!canPerform(deps, r, "reports")) return redirect("/journal");
  const Context& ctx = r.context();
  if (!papers::sellerConfig(ctx, deps).Configured) return redirect("/settings");
  const std::string locale = l10n::ResolveLocale(w, r);
  auto [from, to] = queryRange(r);
  // Without a range the list starts at the first of the current local month and stays open at the
  // end: on 17 March 2025 from becomes "2025-03-01" and to stays empty. If either end is given,
  // the other is left as it came.
  if (from.empty() && to.empty()) {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock::Now());
    std::tm tm{};
    localtime_r(&now, &tm);
    from = fmt::format("{:04d}-{:02d}-01", tm.tm_year + 1900, tm.tm_mon + 1);
  }
  auto [lo, hi] = invoiceUTCBounds(from, to);
  invoices::InvoiceRepo repo;
  auto items = repo.List(ctx, *deps.Db, lo, hi);
  if (!items) return render::RenderError(w, r, 500, "invoice.error.server", items.error());
  // Totals must be asked with the same bounds as the list, or the sums would not belong to the
  // rows shown above them.
  auto totals = repo.Totals(ctx, *deps.Db, lo, hi);
  if (!totals) return render::RenderError(w, r, 500, "invoice.error.server", totals.error());
  tmpl::List rows;
  for (const auto& it : *items) {
    rows.push_back(tmpl::Map{{"DisplayNo", it.DisplayNo},
                             {"Href", "/invoice/" + http::PathEscape(it.DisplayNo)},
                             {"IsCreditNote", it.Kind == invoices::kKindCreditNote},
                             {"IssuedAt", it.IssuedAt},
                             {"CustomerName", it.CustomerName},
                             {"CustomerVATNo", it.CustomerVATNo},
                             {"ReceiptNo", it.ReceiptNo},
                             {"ReceiptHref", "/journal/" + http::PathEscape(it.ReceiptNo)},
                             {"Net", it.NetTotal},
                             {"Tax", it.TaxTotal},
                             {"Gross", it.GrossTotal}});
  }
  // The export link carries the range as shown, with the default start filled in.
  // handleInvoiceExport has no default of its own, so without this the file would cover another
  // range than the page.
  http::Values q;
  if (!from.empty()) q.Add("from", from);
  if (!to.empty()) q.Add("to", to);
  const std::string enc = q.Encode();
  tmpl::Map data{{"title", l10n::T(locale, "page.title.invoices").str()},
                 {"theme", deps.ResolvedTheme(r)},
                 {"menuItems", menuItemsValue(deps)},
                 {"Items", std::move(rows)},
                 {"From", from},
                 {"To", to},
                 {"ExportHref", "/api/invoices/export" + (enc.empty() ? enc : "?" + enc)},
                 {"NetSum", totals->Net},
                 {"TaxSum", totals->Tax},
                 {"GrossSum", totals->Gross}};
  renderShellPage(w, r, "ui/pages/invoices.html", tmpl::Value(std::move(data)));
}

void handleInvoiceExport(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!canPerform(deps, r, "reports")) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  const Context& ctx = r.context();
  auto [from, to] = queryRange(r);
  auto [lo, hi] = invoiceUTCBounds(from, to);
  auto items = invoices::InvoiceRepo().List(ctx, *deps.Db, lo, hi);
  // The list is read before any header is written, so a failure can still be answered with a 500.
  // After WriteHeader(200) a problem can only be logged.
  if (!items) return LogAndLocalizedError(w, r, 500, "invoice.error.server", "invoice", items.error());
  const int decimals = l10n::ActiveCurrency().Decimals;
  const std::string today = FormatRFC3339UTC(clock::Now()).substr(0, 10);
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  w.header().Set("Content-Disposition", "attachment; filename=\"invoices-" + today + ".csv\"");
  w.WriteHeader(200);
  std::string buf = "Invoice,Kind,Issued,Customer,Customer VAT no,Receipt,Net,VAT,Gross\n";
  for (const auto& it : *items) {
    // Credit notes go out negative so that adding up a column gives the net result: a stored gross
    // of 1200 is written from -1200, and cancels an invoice of 1200.
    const int64_t sign = it.Kind == invoices::kKindCreditNote ? -1 : 1;
    buf += csvField(csvSafe(it.DisplayNo)) + "," + csvField(it.Kind) + "," + csvField(it.IssuedAt) + "," +
           csvField(csvSafe(it.CustomerName)) + "," + csvField(csvSafe(it.CustomerVATNo)) + "," +
           csvField(csvSafe(it.ReceiptNo)) + "," + l10n::FormatMajorPlain(sign * it.NetTotal, decimals) + "," +
           l10n::FormatMajorPlain(sign * it.TaxTotal, decimals) + "," +
           l10n::FormatMajorPlain(sign * it.GrossTotal, decimals) + "\n";
  }
  if (auto st = w.Write(buf); !st) logging::L().Warnf("[invoice] export write: {}", st.error());
  // Written with a background context, so a client that hangs up during the download does not
  // cancel the audit entry. It records the range as it was requested, not the UTC bounds.
  if (auto st = writeAudit(Context::Background(), *deps.Db, auth::UserID(r), "", "invoice", "-", "invoices_exported",
                           {{"rows", items->size()}, {"from", r.query().Get("from")}, {"to", r.query().Get("to")}});
      !st)
    logging::L().Warnf("audit invoices_exported: {}", st.error());
}

void handleInvoicePage(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requirePage(deps, w, r, "reports")) return;
  const Context& ctx = r.context();
  invoices::InvoiceRepo repo;
  auto found = repo.ByDisplayNo(ctx, *deps.Db, r.PathValue("display_no"));
  // A failed lookup and an unknown number both end as "not found".
  if (!found || !found->Found) return http::NotFound(w, r);
  const invoices::InvoiceRow& inv = found->Row;
  auto sale = sales::SaleDetailRepo().GetSaleDetailByID(ctx, *deps.Db, inv.SaleID);
  if (!sale) return render::RenderError(w, r, 500, "invoice.error.server", sale.error());
  // A sale that is no longer found leaves an empty detail and the page still opens: customer,
  // seller, bands and totals come from the invoice row. Lines, receipt link and time of supply are
  // then missing, which is why the fields below test for empty text.
  const sales::SaleDetail s = sale->value_or(sales::SaleDetail{});
  const std::string locale = l10n::RequestLocale(r);
  // Taken from the row, not from the current settings, so a later change of the shop's address or
  // VAT number does not alter an invoice already issued.
  const papers::invoiceSeller seller = papers::sellerFromJSON(inv.SellerJSON);
  tmpl::List bands;
  for (const auto& b : papers::vatBandsFromJSON(inv.VATBreakdownJSON)) {
    bands.push_back(tmpl::Map{
        {"Rate", l10n::FormatPercentBPDisplay(b.RateBP, locale)}, {"Net", b.Net}, {"Tax", b.Tax}, {"Gross", b.Gross}});
  }
  tmpl::List lines;
  for (const auto& l : s.Lines) {
    lines.push_back(tmpl::Map{{"Name", l.Name},
                              {"Qty", l.Qty},
                              {"LineTotal", l.LineTotal},
                              {"Sub", invoiceLineSub(locale, " · ", true, l)}});
  }
  // Filled for a document that refers to an original invoice. If that one cannot be read, the
  // reference is left out and the page is shown all the same.
  std::string orig;
  if (!inv.OriginalInvoiceID.empty()) {
    if (auto o = repo.ByID(ctx, *deps.Db, inv.OriginalInvoiceID); o && o->Found) orig = o->Row.DisplayNo;
  }
  tmpl::Map data{{"title", inv.DisplayNo},
                 {"theme", deps.ResolvedTheme(r)},
                 {"menuItems", menuItemsValue(deps)},
                 {"Inv", tmpl::Map{{"DisplayNo", inv.DisplayNo},
                                   {"IssuedDate", localDate(inv.IssuedAt, locale)},
                                   {"CustomerName", inv.CustomerName},
                                   {"CustomerAddress", inv.CustomerAddress},
                                   {"CustomerVATNo", inv.CustomerVATNo},
                                   {"NetTotal", inv.NetTotal},
                                   {"TaxTotal", inv.TaxTotal},
                                   {"GrossTotal", inv.GrossTotal}}},
                 {"Sale", tmpl::Map{{"ReceiptNo", s.ReceiptNo},
                                    {"Href", s.ReceiptNo.empty() ? std::string()
                                                                 : "/journal/" + http::PathEscape(s.ReceiptNo)}}},
                 {"Seller", tmpl::Map{{"Name", seller.Name}, {"Address", seller.Address}, {"VATNo", seller.VATNo}}},
                 {"Bands", std::move(bands)},
                 {"Lines", std::move(lines)},
                 {"TimeOfSupply", s.CreatedAt.empty() ? std::string() : timeOfSupply(s.CreatedAt, inv.IssuedAt, locale)},
                 {"OrigDisplay", orig},
                 {"OrigHref", orig.empty() ? std::string() : "/invoice/" + http::PathEscape(orig)},
                 {"IsCreditNote", inv.Kind == invoices::kKindCreditNote}};
  renderShellPage(w, r, "ui/pages/invoice.html", tmpl::Value(std::move(data)));
}

void handleSellerSettings(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  r.LimitBody(kInvoiceFormBytes);
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  // Collected before the permission check, because the elevation prompt needs the values too.
  const std::map<std::string, std::string> values = {
      {"invoice.seller_name", trimmed(r.PostFormValue("seller_name"))},
      {"invoice.seller_address", trimmed(r.PostFormValue("seller_address"))},
      {"invoice.seller_vat_no", trimmed(r.PostFormValue("seller_vat_no"))}};
  elevationCheck check = checkOrElevate(deps, r, "settings", r.PostFormValue(kOverridePINField));
  // The prompt carries the typed values as hidden fields and posts to this same route again with
  // the PIN. Their names must match the ones read by PostFormValue above, or the second round
  // would save empty details.
  if (check.Outcome == elevationOutcome::kRefused) {
    const std::vector<elevationHiddenField> hidden = {{"seller_name", values.at("invoice.seller_name")},
                                                      {"seller_address", values.at("invoice.seller_address")},
                                                      {"seller_vat_no", values.at("invoice.seller_vat_no")}};
    return renderElevationPrompt(w, r, "/api/settings/invoice", "#invoice-settings-msg",
                                 l10n::T(l10n::RequestLocale(r), "elevation.summary.invoice_seller").str(), hidden,
                                 check);
  }
  if (auto st = saveShopSettings(r.context(), deps, values, check); !st) {
    // Returns true once it has answered the request itself; a second answer must not follow.
    if (respondSettingsSyncError(w, r, st.error())) return;
    return LogAndLocalizedError(w, r, 500, "settings.error.save_failed", "invoice_settings", st.error());
  }
  settingsAudit(r, deps, check, "settings", "invoice", "invoice_seller_updated", nlohmann::json::object());
  settingsRespondSaved(w, r, check);
}

}  // namespace

Result<invoices::InvoiceRow> issueInvoice(const Context& ctx, const Deps& deps, std::string_view kind,
                                          std::string_view original_invoice_id, std::string_view customer_name,
                                          const invoiceInput& in) {
  const papers::sellerSettings seller = papers::sellerConfig(ctx, deps);
  // Checked before anything is stored, so no number is used for a document without a seller.
  if (!seller.Configured) return Fail(Error("seller details not configured"));
  const auto bands = papers::vatBreakdown(in.Sale);
  // The totals are sums of the bands, so the printed bands always add up to them. Bands of net
  // 1000 with tax 200 and net 500 with tax 25 give net 1500, tax 225 and gross 1725.
  int64_t net = 0, tax = 0;
  for (const auto& b : bands) {
    net += b.Net;
    tax += b.Tax;
  }
  invoices::InvoiceInput row{.Series = invoiceSeries(ctx, deps),
                             .Kind = std::string(kind),
                             .SaleID = in.Sale.ID,
                             .OriginalInvoiceID = std::string(original_invoice_id),
                             .CustomerName = std::string(customer_name),
                             .CustomerAddress = in.CustomerAddress,
                             .CustomerVATNo = in.CustomerVATNo,
                             .SellerJSON = papers::sellerJSON(seller.Seller),
                             .NetTotal = net,
                             .TaxTotal = tax,
                             .GrossTotal = net + tax,
                             .VATBreakdownJSON = papers::vatBandsJSON(bands),
                             .IssuedAt = auditTimeNow(),
                             .IssuedBy = in.UserID};
  auto stored = invoices::InvoiceRepo().Create(ctx, *deps.Db, row);
  if (!stored) return Fail(stored.error());
  // Comes after Create because the entry needs the number given there. If the audit fails, the
  // document stands and is still returned; the failure is logged.
  if (auto st = writeAudit(ctx, *deps.Db, in.UserID, "", "invoice", stored->DisplayNo,
                           kind == invoices::kKindCreditNote ? "credit_note_issued" : "invoice_issued",
                           {{"sale", in.Sale.ReceiptNo}, {"gross", stored->GrossTotal}});
      !st)
    logging::L().Warnf("audit {}: {}", kind == invoices::kKindCreditNote ? "credit_note_issued" : "invoice_issued",
                       st.error());
  return stored;
}

void maybeIssueCreditNote(const Context& ctx, const Deps& deps, std::string_view refund_receipt_no,
                          std::string_view original_sale_id, std::string_view user_id) {
  // A refund without an original sale has no invoice to credit.
  if (original_sale_id.empty() || !deps.Db || papers::customerDocumentsWithheld(ctx, deps)) return;
  invoices::InvoiceRepo repo;
  auto original = repo.BySale(ctx, *deps.Db, original_sale_id, invoices::kKindInvoice);
  if (!original || !original->Found) return;
  auto refund = sales::SaleDetailRepo().GetSaleDetail(ctx, *deps.Db, refund_receipt_no);
  if (!refund || !*refund) return;
  // A credit note is stored under the refund's own sale ID, not the original's. Several partial
  // refunds of one sale can thus each have a note, while a repeated call for the same refund stops
  // here.
  if (auto note = repo.BySale(ctx, *deps.Db, (*refund)->ID, invoices::kKindCreditNote); note && note->Found) return;
  const invoices::InvoiceRow& inv = original->Row;
  // The customer's details are copied from the invoice, so the note names the same party, and
  // inv.ID ties it to that invoice. The amounts come from the refund.
  auto issued = issueInvoice(ctx, deps, invoices::kKindCreditNote, inv.ID, inv.CustomerName,
                             {.Sale = **refund,
                              .CustomerAddress = inv.CustomerAddress,
                              .CustomerVATNo = inv.CustomerVATNo,
                              .UserID = std::string(user_id)});
  if (!issued) logging::L().Errorf("credit note for {}: {}", refund_receipt_no, issued.error());
}

print::ReceiptDoc buildInvoiceDoc(const Context& ctx, const Deps& deps, const invoices::InvoiceRow& inv,
                                  const sales::SaleDetail& sale) {
  // There is no request to take a language from when this runs in the print job, hence the shop's
  // locale.
  const std::string locale = papers::shopLocale();
  const print::Config cfg = print::printerConfig(ctx, papers::printerConfigDeps(deps));
  auto text = [&](std::string_view key) { return l10n::T(locale, key).str(); };
  auto money = [&](int64_t v) { return l10n::FormatMoneyPrint(v, locale, cfg.Charset); };
  const papers::invoiceSeller seller = papers::sellerFromJSON(inv.SellerJSON);

  print::ReceiptDoc doc;
  doc.Charset = cfg.Charset;
  // The title takes the store name's place at the top. A seller with a VAT number gets the tax
  // invoice title, one without it the plain title.
  doc.StoreName = text(seller.VATNo.empty() ? "invoice.doc_title" : "invoice.doc_tax_title");
  doc.Header.push_back(seller.Name);
  if (!seller.Address.empty()) doc.Header.push_back(seller.Address);
  if (!seller.VATNo.empty()) doc.Header.push_back(text("invoice.vat_no") + ": " + seller.VATNo);
  doc.Header.push_back("");
  doc.Header.push_back(text("invoice.bill_to") + ": " + inv.CustomerName);
  if (!inv.CustomerAddress.empty()) doc.Header.push_back(inv.CustomerAddress);
  if (!inv.CustomerVATNo.empty()) doc.Header.push_back(text("invoice.vat_no") + ": " + inv.CustomerVATNo);

  doc.Info.push_back(inv.DisplayNo);
  doc.Info.push_back(text("invoice.for_sale") + " " + sale.ReceiptNo);
  const std::string issued = localDate(inv.IssuedAt, locale);
  // If the issue time cannot be read as a date, its stored text is printed instead, so the line is
  // never lost.
  doc.Info.push_back(issued.empty() ? inv.IssuedAt : issued);
  if (auto supply = timeOfSupply(sale.CreatedAt, inv.IssuedAt, locale); !supply.empty()) {
    doc.Info.push_back(text("invoice.time_of_supply") + ": " + supply);
  }
  for (const auto& l : sale.Lines) {
    doc.Lines.push_back({.Name = l.Name,
                         .Qty = formatQty(l.Qty),
                         .Amount = money(l.LineTotal),
                         .Sub = invoiceLineSub(locale, " - ", false, l)});
  }
  // One line for each VAT rate with net and tax on the left and gross on the right, followed by
  // the three totals stored in the row.
  for (const auto& b : papers::vatBandsFromJSON(inv.VATBreakdownJSON)) {
    doc.Totals.push_back({fmt::format("{} {}: {} + {}", text("invoice.vat"), l10n::FormatPercentBP(b.RateBP, locale),
                                      money(b.Net), money(b.Tax)),
                          money(b.Gross)});
  }
  doc.Totals.push_back({text("invoice.net"), money(inv.NetTotal)});
  doc.Totals.push_back({text("invoice.tax"), money(inv.TaxTotal)});
  doc.Totals.push_back({text("invoice.total"), money(inv.GrossTotal)});
  doc.Barcode = inv.DisplayNo;
  return doc;
}

std::string invoiceLineSub(std::string_view locale, std::string_view separator, bool display_digits,
                           const sales::SaleDetailLine& line) {
  // Guards the division below.
  if (line.Qty == 0) return {};
  // Works back from the line's total, so discounts are already in it. A total of 1200 with tax 200
  // for a quantity of 3 gives 333.33, rounded to 333; the unit price times the quantity can
  // therefore differ slightly from the line.
  const long double unit = static_cast<long double>(line.LineTotal - line.TaxAmount) / line.Qty;
  const int64_t rounded = static_cast<int64_t>(std::llroundl(unit));
  std::string out = l10n::T(locale, "invoice.unit_price").str() + ": " +
                    (display_digits ? l10n::FormatMoneyDisplay(rounded, locale)
                                    : l10n::formatMoney(rounded, locale, false));
  if (line.LineDiscount != 0) out += " (" + l10n::T(locale, "invoice.after_discount").str() + ")";
  out += separator;
  out += l10n::T(locale, "invoice.vat").str() + " " +
         (display_digits ? l10n::FormatPercentBPDisplay(line.TaxRateBP, locale)
                         : l10n::FormatPercentBP(line.TaxRateBP, locale));
  return out;
}

std::string timeOfSupply(std::string_view sale_time, std::string_view issued_at, std::string_view locale) {
  const std::string sold = localDate(sale_time, locale);
  const std::string issued = localDate(issued_at, locale);
  // Compares the written local dates, not the instants. In a zone one hour ahead of UTC, a sale at
  // 22:30Z and an issue at 23:30Z fall on different days, so the sale's date is returned; two
  // times on one local day give "".
  if (sold.empty() || issued.empty() || sold == issued) return {};
  return sold;
}

std::string formatQty(double qty) {
  // The cast to int64_t is undefined for NaN, infinity and values out of range, so these are ruled
  // out first. Below 9e15 a double still holds every whole number exactly. 2.0 becomes "2", 0.3333
  // becomes "0.333".
  if (std::isfinite(qty) && qty == std::trunc(qty) && std::fabs(qty) < 9e15) {
    return fmt::format("{}", static_cast<int64_t>(qty));
  }
  return fmt::format("{:.3g}", qty);
}

std::pair<std::string, std::string> invoiceUTCBounds(std::string_view from, std::string_view to) {
  std::string lo(from), hi(to);
  if (auto d = parseInvoiceDay(from)) lo = FormatRFC3339UTC(localMidnight(*d, 0));
  // Takes the next local midnight less one second instead of adding 24 hours, so days of 23 or 25
  // hours at a clock change come out right. Two hours ahead of UTC, 2025-06-01 to 2025-06-30
  // becomes 2025-05-31T22:00:00Z to 2025-06-30T21:59:59Z.
  if (auto d = parseInvoiceDay(to)) hi = FormatRFC3339UTC(localMidnight(*d, 1) - std::chrono::seconds(1));
  return {lo, hi};
}

void registerInvoices(auth::Router& router, const Deps& deps) {
  auto route = [&](std::string_view pattern, void (*fn)(const Deps&, http::ResponseWriter&, http::Request&)) {
    // deps is held by reference for as long as the router serves requests, so it must outlive the
    // router; fn is copied because it is a parameter of this helper. The route itself asks for a
    // sign-in, and finer permissions are checked inside the handlers.
    router.Handle(pattern, [&deps, fn](http::ResponseWriter& w, http::Request& r) { fn(deps, w, r); },
                  auth::kSignedInRoute);
  };
  route("POST /api/settings/invoice", handleSellerSettings);
  route("POST /api/invoices/issue", handleIssue);
  route("GET /invoices", handleInvoiceList);
  route("GET /api/invoices/export", handleInvoiceExport);
  route("GET /invoice/{display_no}", handleInvoicePage);
}

}  // namespace cv::pages::refunds
