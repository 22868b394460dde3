/*
 * Serves the printing endpoints: saving the printer settings, a test print, item labels, a receipt
 * reprint, and the wait for a receipt's automatic print. Each handler reads its fields, checks
 * them, does its work and answers with a small HTML fragment, a notice or a plain error. The print
 * jobs run under a time limit of their own, while audit rows and outcome marks use the request's
 * context, so a print that ran out of time can still be recorded. The one piece of state the
 * handlers here keep between requests is a semaphore that bounds how many outcome requests wait at
 * once.
 */
#include "internal/pages/printing/print_routes.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <semaphore>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/items.h"
#include "internal/catalog/variants.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/locale.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/papers/receipt_view.h"
#include "internal/pages/settings_common.h"
#include "internal/paths/paths.h"
#include "internal/print/label.h"
#include "internal/print/print_job.h"
#include "internal/print/printer_config.h"
#include "internal/print/receipt_policy.h"
#include "internal/print/transport.h"
#include "internal/sales/receipt_print_repo.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::printing {

namespace {

// Covers the whole of a test print, reading the configuration included, and the whole of a receipt
// reprint.
constexpr auto kPrinterWaitLimit = std::chrono::seconds(10);
// Covers only the sending of a label job; the lookups before it run under the request's own
// context.
constexpr auto kLabelLimit = std::chrono::seconds(15);
// Receipts on screen that may wait for their automatic print at once; one
// more asks again after a pause.
constexpr std::ptrdiff_t kOutcomeWaiters = 8;
// Beyond the print's own limit: the failure is recorded before it is told.
constexpr auto kOutcomeSlack = std::chrono::seconds(10);

// Returns the field without surrounding whitespace, and an empty string when it is absent. It also
// parses the form, so code that reads r.form() directly, as the PIN and no_slips reads do, must
// come after a call to this.
std::string printFormField(http::Request& r, std::string_view key) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  return std::string(TrimUnicodeSpace(r.form().Get(key)));
}

// Accepts a path only if it exists, is a character device and lies outside the data directory. A
// regular file, a directory or a missing path gives false.
bool characterDeviceOutsideData(std::string_view path) {
  struct stat st {};
  const std::string p(path);
  // stat follows symbolic links, so a link to a printer device is judged by the device it points
  // to. The view is copied to a string first because stat needs a terminating null.
  if (::stat(p.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  std::error_code ec;
  const auto real = std::filesystem::weakly_canonical(p, ec);
  const auto data = std::filesystem::weakly_canonical(paths::DataDir(), ec);
  if (data.empty()) return true;
  // Both paths have their links resolved before the comparison. With data in /srv/data, /dev/lp0
  // becomes ../../dev/lp0 and counts as outside, while /srv/data/x becomes x and counts as inside.
  const auto rel = real.lexically_relative(data);
  return rel.empty() || rel.native().starts_with("..");
}

// Checks the shape of a network address without resolving it. "printer", "printer:9100" and
// "[::1]:9100" pass; an empty host, a colon with no port after it, or text after the closing
// bracket that is not a port is refused.
bool hostOrHostPort(std::string_view a) {
  if (a.empty()) return false;
  std::string_view host = a, port;
  // Brackets mark where the host ends, so the colons inside it are not taken for the port
  // separator: "[::1]:9100" gives host "::1" and port "9100".
  if (a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    if (a.find(':') != colon) return false;  // a bare IPv6 address needs brackets with a port
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '-' ||
                    c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  if (!port.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The number must use up the whole port text, so "91x" is refused although its first digits
    // parse, and so are 0 and 65536.
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) return false;
  }
  return true;
}

// Limits a print queue name to ASCII letters, digits and _ . @ -, so spaces, slashes and quotes
// are refused. An empty name is refused here too; the caller decides whether a missing name is
// acceptable.
bool queueName(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '.' ||
                    c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Normalises and checks the fields before asking for elevation, so nobody is prompted for a PIN on
// a request that would be refused anyway. Nothing is stored until both have passed, and the audit
// row is written only after the save succeeded.
void savePrinterSettings(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const std::string mode = printFormField(r, "mode");
  if (mode != "off" && mode != "network" && mode != "device" && mode != "system") {
    return http::PlainError(w, "mode must be off, network, device or system", 400);
  }
  std::string charset = printFormField(r, "charset");
  if (charset != "ascii" && charset != "cp858" && charset != "win1250" && charset != "win1253" &&
      charset != "win1254" && charset != "win1257") {
    // An unknown or missing charset falls back to utf8 instead of being refused, unlike an unknown
    // mode.
    charset = "utf8";
  }
  const std::string address = printFormField(r, "address");
  const std::string device = printFormField(r, "device");
  const std::string kitchen = printFormField(r, "kitchenAddr");
  std::string policy = ToLowerASCII(printFormField(r, "receiptPolicy"));
  if (policy != "ask" && policy != "never") policy = "always";
  // Runs after the fallback above, so a blank policy is tested as "always": if the plugin allows
  // only "ask" and "never", leaving the field out is answered with 400 and the text "ask, never".
  // With no policy source, or one that gave no answer, the choice is not restricted.
  if (auto cfg = papers::printerConfigDeps(deps); cfg.Policy) {
    const auto answer = cfg.Policy->AskReceiptPolicy(r.context());
    if (answer.answered && std::find(answer.allowed.begin(), answer.allowed.end(), policy) == answer.allowed.end()) {
      std::string allowed;
      for (const auto& a : answer.allowed) allowed += (allowed.empty() ? "" : ", ") + a;
      return http::PlainError(
          w, "receiptPolicy is not permitted by the installed country plugin (allowed: " + allowed + ")", 400);
    }
  }
  std::string pin = printFormField(r, "drawerPin");
  if (pin.empty()) pin = "2";
  if (pin != "2" && pin != "5") return http::PlainError(w, "drawerPin must be 2 or 5", 400);
  const std::string slips = printFormField(r, "voucherSlip") == "true" ? "true" : "false";
  if (auto refusal = printerDestinationRefusal(mode, address, device, kitchen); !refusal.empty()) {
    return http::PlainError(w, refusal, 400);
  }

  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    const std::string locale = l10n::RequestLocale(r);
    // The prompt posts to this same route, so it has to carry the complete form. The values are
    // the normalised ones, which pass the same checks again when they come back with the PIN.
    elevationHiddenField hidden[] = {{"mode", mode},           {"charset", charset},   {"address", address},
                                     {"device", device},       {"kitchenAddr", kitchen}, {"receiptPolicy", policy},
                                     {"drawerPin", pin},       {"voucherSlip", slips}};
    return renderElevationPrompt(w, r, "/api/settings/printer", "#printer-settings-msg",
                                 l10n::T(locale, "elevation.summary.printer_settings").str(), hidden, check);
  }
  // All eight keys are written on each save, so a field left blank in the form overwrites its
  // stored value with the blank or with its default.
  const std::map<std::string, std::string> values = {
      {"printer.mode", mode},         {"printer.address", address},           {"printer.device", device},
      {"printer.charset", charset},   {"printer.kitchen_addr", kitchen},      {"printer.receipt_policy", policy},
      {"printer.drawer_pin", pin},    {"printer.voucher_slip", slips}};
  if (auto st = saveShopSettings(r.context(), deps, values, check); !st) {
    // A sync error gets its own response from this helper, which returns true once it has
    // answered; writing the 500 after that would be a second response.
    if (respondSettingsSyncError(w, r, st.error())) return;
    return LogAndLocalizedError(w, r, 500, "settings.error.save_failed", "printer_settings", st.error());
  }
  settingsAudit(r, deps, check, "settings", "printer", "printer_settings_changed",
                {{"mode", mode},
                 {"charset", charset},
                 {"receipt_policy", policy},
                 {"drawer_pin", pin},
                 {"voucher_slip", slips == "true"}});
  settingsRespondSaved(w, r, check);
}

// Prints a short fixed document using the stored configuration, not values still unsaved in the
// form. A printer that is switched off is reported as a failed test with 502, before anything is
// sent.
void testPrint(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "settings")) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  auto [ctx, cancel] = WithTimeout(r.context(), kPrinterWaitLimit);
  const std::string locale = l10n::RequestLocale(r);
  const print::Config cfg = print::printerConfig(ctx, papers::printerConfigDeps(deps));
  if (!cfg.Enabled()) {
    cancel();
    return printFragment(w, 502, false, l10n::T(locale, "settings.printer.test_off").str());
  }
  Status st = Ok();
  {
    print::ReceiptDoc doc;
    doc.StoreName = papers::shopNameOrEmpty(ctx, deps);
    doc.Info = {"TEST PRINT", l10n::FormatDateTimeLatin(l10n::ZonedTime::Local(ToTime(std::chrono::system_clock::now())),
                                                         papers::shopLocale())};
    doc.Totals = {{"Printer", "OK", true}};
    doc.Footer = {"Corvane"};
    doc.Charset = cfg.Charset;
    st = print::PrintDocWithSlips(ctx, cfg, doc, {});
  }
  cancel();
  if (!st) {
    // The printer and what to check on it, in the manager's words; the
    // transport's own text goes to the log.
    logging::L().Warnf("test print: {}", st.error());
    return printFragment(w, 502, false,
                         l10n::Tf(locale, "receipt.printer.failed_because", papers::printerFailureText(locale, cfg)));
  }
  printFragment(w, 200, true, l10n::T(locale, "settings.printer.test_ok").str());
}

// Reads the number of copies and keeps it within 1 to 50. "12" gives 12, "500" gives 50, and "",
// "3x" and "-4" all give 1, because text that is not wholly a number is read as 0 and then raised
// to the minimum.
int copiesOf(std::string_view text) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) n = 0;
  return static_cast<int>(std::clamp<long long>(n, 1, 50));
}

// Prints labels for an item or one of its variants. Whatever can be refused is refused before a
// transport is opened, and the audit row is written only after the job was sent; a failed audit is
// logged and the user still sees success, since the labels are already out.
void printLabels(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const std::string locale = l10n::RequestLocale(r);
  auto notice = [&](int status, std::string_view kind, std::string_view key, std::span<const tmpl::HTML> extras = {}) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    render::RenderNotice(w, locale, kind, key, extras);
  };
  if (!canPerform(deps, r, "catalog_management")) {
    return notice(403, "error", "common.error.manager_or_admin_required");
  }
  const std::string item_id = printFormField(r, "item_id");
  const std::string variant_id = printFormField(r, "variant_id");
  const int copies = copiesOf(printFormField(r, "copies"));
  catalog::CatalogRepo repo;
  catalog::ItemLabel label;
  bool found = false;
  // A variant id takes precedence when both ids are posted; the item id is then used only for the
  // audit row.
  if (!variant_id.empty()) {
    auto v = repo.GetVariantLabel(r.context(), *deps.Db, variant_id);
    if (v && *v) {
      label = {.Name = (*v)->Name, .PriceMinor = (*v)->PriceMinor, .Code = (*v)->Code, .IsWeighed = (*v)->IsWeighed};
      found = true;
    }
  } else {
    auto i = repo.GetItemLabel(r.context(), *deps.Db, item_id);
    if (i && *i) {
      label = **i;
      found = true;
    }
  }
  if (!found) return notice(404, "error", "catalog.labels.no_item");
  // A code of nothing but whitespace counts as missing.
  if (TrimUnicodeSpace(label.Code).empty()) return notice(400, "error", "catalog.labels.no_code");
  const print::Config cfg = print::printerConfig(r.context(), papers::printerConfigDeps(deps));
  if (cfg.Mode == "system") return notice(400, "error", "catalog.labels.system_unsupported");
  auto transport = print::NewTransport(cfg);
  // Two things can be absent here, the result and the transport inside it, and both must be tested
  // before the pointer is used.
  if (!transport || !*transport) return notice(502, "error", "settings.printer.test_failed");
  const std::string shop = papers::shopLocale();
  // The shop's locale formats what goes on the label, while the notices on screen use the locale
  // of the request.
  std::string price = l10n::FormatMoneyPrint(label.PriceMinor, shop, cfg.Charset);
  if (label.IsWeighed) price = l10n::Tf(shop, "catalog.labels.price_per_unit", price, "kg");
  // Only an item's own label gets a unit price text; for a variant it stays empty.
  const std::string unit = variant_id.empty() ? papers::prePackUnitPriceText(r.context(), deps, cfg.Charset, label) : "";
  const std::string one = print::RenderLabelWithUnitPrice(label.Name, price, unit, label.Code, cfg.Charset);
  std::string job;
  // The copies are joined into one job and sent in a single call, so three copies are the same
  // label bytes three times over under one time limit.
  for (int i = 0; i < copies; ++i) job += one;
  auto [ctx, cancel] = WithTimeout(r.context(), kLabelLimit);
  const Status st = (*transport)->Print(ctx, job);
  cancel();
  if (!st) return notice(502, "error", "settings.printer.test_failed");
  if (auto st = writeAudit(r.context(), *deps.Db, settingsActorID(r), "", "item", item_id, "labels_printed",
                           {{"copies", copies}, {"code", label.Code}});
      !st)
    logging::L().Warnf("audit labels_printed: {}", st.error());
  const tmpl::HTML extras[] = {tmpl::HTML("(" + std::to_string(copies) + ")")};
  notice(200, "success", "catalog.labels.done", extras);
}

// Prints first and records afterwards: an audit row, then the receipt's failure mark, then the
// answer. A failure to record is logged and does not change what the user is told about the print.
void reprint(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto [ctx, cancel] = WithTimeout(r.context(), kPrinterWaitLimit);
  const std::string receipt_no(r.PathValue("receiptNo"));
  std::string customer_locale = printFormField(r, "customer_locale");
  // A locale that is not installed is dropped, not refused, so the receipt still prints and the
  // audit row leaves the locale out.
  if (!customer_locale.empty() && !l10n::InstalledLocale(customer_locale)) customer_locale.clear();
  const bool skip_slips = r.form().Get("no_slips") == "1";
  const auto outcome = papers::printReceiptWith(ctx, deps, receipt_no, customer_locale, skip_slips);
  cancel();
  const std::string actor = settingsActorID(r);
  const std::string now = auditTimeNow();
  // A refusal to issue customer documents is not a printer failure: it is audited as refused and
  // returns before the failure mark below is touched.
  if (!outcome.status && Is(outcome.status.error(), papers::ErrCustomerDocumentsWithheld)) {
    if (auto st = writeAudit(r.context(), *deps.Db, actor, "", "sale", receipt_no, "receipt_reprint",
                             {{"ok", false}, {"refused", "shadow_customer_documents"}});
        !st)
      logging::L().Warnf("audit receipt_reprint: {}", st.error());
    return writeCustomerDocumentsRefused(w);
  }
  nlohmann::json details = {{"ok", static_cast<bool>(outcome.status)}};
  if (!customer_locale.empty()) details["customer_locale"] = customer_locale;
  if (skip_slips) details["slips_skipped"] = true;
  if (outcome.slips > 0) details["voucher_slips"] = outcome.slips;
  if (auto st = writeAudit(r.context(), *deps.Db, actor, "", "sale", receipt_no, "receipt_reprint", details); !st)
    logging::L().Warnf("audit receipt_reprint: {}", st.error());
  // An empty time clears the mark after a good print, and a failed one sets it to the time taken
  // just after the attempt.
  if (auto st =
          sales::ReceiptPrintRepo().SetReceiptPrintFailed(r.context(), *deps.Db, receipt_no, outcome.status ? "" : now);
      !st)
    logging::L().Warnf("receipt reprint {}: note the outcome: {}", receipt_no, st.error());
  const std::string locale = l10n::ResolveLocale(w, r);
  if (!outcome.status) {
    // Without a printer in the outcome there is no device to name, so the general failure text is
    // used.
    if (!outcome.printer) return printFragment(w, 502, false, l10n::T(locale, "settings.printer.test_failed").str());
    return printFragment(w, 502, false,
                         l10n::Tf(locale, "receipt.printer.failed_because",
                                  papers::printerFailureText(locale, *outcome.printer)));
  }
  printFragment(w, 200, true, l10n::T(locale, "journal.reprinted").str());
}

// The automatic print's outcome for the receipt on screen: answered once the
// print has ended. A failure is the note with a retry; a print that is still
// running (or no place to wait in) answers the place again, which asks anew;
// a print that went out, or none, answers nothing.
void printOutcome(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                  std::counting_semaphore<kOutcomeWaiters>& places) {
  const std::string receipt_no(r.PathValue("receiptNo"));
  std::string customer_locale(TrimUnicodeSpace(r.query().Get("customer_locale")));
  if (!customer_locale.empty() && !l10n::InstalledLocale(customer_locale)) customer_locale.clear();
  papers::automaticPrint state = papers::automaticPrint::kRunning;
  // Taking a place never blocks. With eight requests already waiting, the ninth keeps the running
  // state and is answered at once, and the renderer is told that it did not wait.
  const bool waited = places.try_acquire();
  if (waited) {
    // The wait is the print's own limit plus ten seconds, so a print that fails right at its limit
    // still has time to be recorded as failed.
    state = papers::awaitAutomaticPrint(r.context(), receipt_no, papers::receiptPrintTask().limit + kOutcomeSlack);
    places.release();
  }
  // The browser may have left during the wait; there is then no need to read the printer
  // configuration or render anything.
  if (r.context().Err()) return;
  const std::string locale = l10n::ResolveLocale(w, r);
  // A failure names the printer set up now: the one to look at.
  std::string cause;
  if (state == papers::automaticPrint::kFailed) {
    const print::ConfigRead read = papers::printerConfigFor(r.context(), deps);
    if (!read.err) cause = papers::printerFailureText(locale, read.config);
  }
  auto html =
      papers::renderAutomaticPrintLine(render::FuncsFor(locale), receipt_no, customer_locale, state, !waited, cause);
  if (!html) {
    logging::L().Errorf("receipt {}: render the automatic print's outcome: {}", receipt_no, html.error());
    return http::PlainError(w, l10n::T(locale, "common.error.server").str(), 500);
  }
  // Nothing to show, as after a good print, is sent as 204 without a body.
  if (html->empty()) return w.WriteHeader(204);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The same address is asked again while the print runs, so a stored answer would hide the later
  // outcome.
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

// Returns the reason a destination cannot be accepted, or an empty string when it can. The first
// failing check decides the message.
std::string printerDestinationRefusal(std::string_view mode, std::string_view address, std::string_view device,
                                      std::string_view kitchen_addr) {
  // A device path is checked in every mode, even "off", because it is saved whatever the mode is.
  if (!device.empty() && !characterDeviceOutsideData(device)) return "device must be a character device";
  // The kitchen printer shares one field for both kinds of destination; a leading slash is what
  // makes it a device path.
  if (kitchen_addr.starts_with("/") && !characterDeviceOutsideData(kitchen_addr)) {
    return "device must be a character device";
  }
  if (mode == "network" && !hostOrHostPort(address)) return "address must be host or host:port";
  // An empty queue name is accepted in system mode, whereas network mode refuses an empty address.
  if (mode == "system" && !address.empty() && !queueName(address)) return "address must be a print queue name";
  return {};
}

// Writes the one-line result of a print action. The text is escaped here, so callers pass it
// plain; escaping it beforehand would show "&amp;" on screen. The content type is set before the
// status, since headers have to be in place when the status goes out.
void printFragment(http::ResponseWriter& w, int status, bool ok, std::string_view text) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(ok ? "<span>✓ " + tmpl::HTMLEscapeString(text) + "</span>"
             : "<span class=\"muted\">✗ " + tmpl::HTMLEscapeString(text) + "</span>")
      .Ignore("the client hung up; there is no one left to answer");
}

// Status 451 means unavailable for legal reasons, which sets this refusal apart from the 502 used
// for a printer that failed.
void writeCustomerDocumentsRefused(http::ResponseWriter& w) {
  http::PlainError(w, "customer documents are withheld in this country's shadow mode", 451);
}

// The handlers hold deps by reference, so it must outlive the router.
void registerPrintAPI(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/settings/printer", [&deps](http::ResponseWriter& w, http::Request& r) { savePrinterSettings(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/print/test", [&deps](http::ResponseWriter& w, http::Request& r) { testPrint(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/print/labels", [&deps](http::ResponseWriter& w, http::Request& r) { printLabels(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/print/receipt/{receiptNo}",
      [&deps](http::ResponseWriter& w, http::Request& r) { reprint(w, r, deps); }, auth::kSignedInRoute);
  // A semaphore cannot be copied, so the handler holds it through a shared pointer: copies of the
  // handler count against the same eight places, and the semaphore lives as long as any of them.
  auto places = std::make_shared<std::counting_semaphore<kOutcomeWaiters>>(kOutcomeWaiters);
  router.Handle(
      "GET /ui/receipt/{receiptNo}/print-outcome",
      [&deps, places](http::ResponseWriter& w, http::Request& r) { printOutcome(w, r, deps, *places); },
      {.background = true});
}

}  // namespace cv::pages::printing
