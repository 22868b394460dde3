/*
 * Serves the receipt designer: its page, a text preview, the save, the logo's upload and removal,
 * and a test print. A posted form becomes a receiptDesign in designFromForm, and sampleReceiptDoc
 * lays it over a made-up sale, which is then rendered as text or sent to the printer; neither
 * needs the design to be saved. Saving writes the form to the receipt settings, from which the
 * page reads its design. The logo is kept apart from them, as a file in the data folder. Each
 * handler checks the permission before it reads a form.
 */
#include "internal/pages/printing/receipt_designer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/imaging/imaging.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/papers/voucher_slip_text.h"
#include "internal/pages/printing/print_routes.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/paths/paths.h"
#include "internal/print/paper.h"
#include "internal/print/print_job.h"
#include "internal/print/printer_config.h"
#include "internal/print/raster.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::printing {

namespace {

constexpr std::string_view kComponent = "designer";
// The routes themselves ask only for a signed-in user. This permission, checked at the top of
// every handler, is what keeps other staff out, so a new handler needs the same check.
constexpr std::string_view kPermission = "settings";
// As long as the printer settings' own test print may wait for the printer.
constexpr auto kTestPrintLimit = std::chrono::seconds(10);
// The logo with room for the multipart framing and the small fields beside it.
constexpr int64_t kLogoBodyLimit = kReceiptLogoMaxBytes + 64 * 1024;
// Used for both the receipt number line and the barcode, so that the two agree on the sample as
// they would on a sale.
constexpr std::string_view kSampleReceiptNo = "000000123";

// The version, the upload and the removal all take the path from here, so they cannot come to mean
// different files.
std::string logoFile() { return paths::DataDir() + "/" + std::string(papers::kReceiptLogoFile); }

// The logo's modification time in Unix seconds; none while there is no logo.
std::optional<int64_t> logoVersion() {
  struct stat st {};
  // Anything other than a regular file at that path, a folder for instance, counts as no logo.
  if (::stat(logoFile().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_mtime);
}

// A field holding nothing but spaces comes back empty, so callers need to test for emptiness only.
std::string trimmedField(http::Request& r, std::string_view key) {
  return std::string(TrimUnicodeSpace(r.form().Get(key)));
}

// A browser sends "on" for a ticked box that has no value of its own and leaves an unticked box
// out of the form. A missing field is therefore false, and so is any other value, such as "1" or
// "true".
bool ticked(http::Request& r, std::string_view key) { return r.form().Get(key) == "on"; }

void refuse(http::ResponseWriter& w, int status, std::string_view locale, std::string_view key) {
  printFragment(w, status, false, l10n::T(locale, key).str());
}

void succeed(http::ResponseWriter& w, std::string_view locale, std::string_view key) {
  printFragment(w, 200, true, l10n::T(locale, key).str());
}

void audit(http::Request& r, const Deps& deps, std::string_view action, const nlohmann::json& details) {
  // The handlers have already checked the permission and these routes have no PIN step, so the
  // check is filled in as allowed, with the signed-in user as the one who acted.
  const elevationCheck own{.Outcome = elevationOutcome::kAllowed, .ActorID = settingsActorID(r)};
  settingsAudit(r, deps, own, "settings", "receipt", action, details);
}

// The shop's prices have the tax added on top of them.
bool taxAddedOnTop(const Deps& deps) { return !deps.CurrentState().TaxInclusive; }

// Footer alone cannot tell a footer that was never set from one set to nothing, as both give an
// empty string. FooterSet carries the difference: nullopt gives false, an empty footer gives true.
tmpl::Value designValue(const papers::receiptDesign& d) {
  tmpl::List header;
  for (const auto& line : d.Header) header.push_back(tmpl::Value(line));
  return tmpl::Map{{"Header", tmpl::Value(std::move(header))},
                   {"Footer", tmpl::Value(d.Footer.value_or(""))},
                   {"FooterSet", tmpl::Value(d.Footer.has_value())},
                   {"VoucherSlipText", tmpl::Value(d.VoucherSlipText)},
                   {"ShowSKU", tmpl::Value(d.ShowSKU)},
                   {"ShowTax", tmpl::Value(d.ShowTax)},
                   {"ShowBarcode", tmpl::Value(d.ShowBarcode)},
                   {"ShowLogo", tmpl::Value(d.ShowLogo)},
                   {"ShowTrackingQR", tmpl::Value(d.ShowTrackingQR)}};
}

void designerPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // A page visit without the permission is sent back to the settings, while the posting handlers
  // answer 403.
  if (!canPerform(deps, r, kPermission)) return http::Redirect(w, r, "/settings", 303);
  const Context& ctx = r.context();
  const std::string locale = l10n::RequestLocale(r);
  const papers::receiptDesign design = papers::receiptDesignFromSettings(ctx, deps);
  const auto logo = logoVersion();
  // The page has three header inputs but the design may hold fewer lines. With one line "A", H1 is
  // "A" and the other two are empty, without reading past the end of the list.
  auto line = [&](size_t i) { return tmpl::Value(i < design.Header.size() ? design.Header[i] : std::string()); };
  // Two languages meet here: the page's own texts use the locale of the request, while the preview
  // uses the shop's, which is also the one the test print uses.
  tmpl::Map data{
      {"title", tmpl::Value(l10n::T(locale, "page.title.receipt_designer").str())},
      {"theme", tmpl::Value(deps.ResolvedTheme(r))},
      {"menuItems", menuItemsValue(deps)},
      {"D", designValue(design)},
      {"H1", line(0)},
      {"H2", line(1)},
      {"H3", line(2)},
      {"HasLogo", tmpl::Value(logo.has_value())},
      {"LogoV", tmpl::Value(logo.value_or(0))},
      {"TrackingAvailable", tmpl::Value(false)},
      {"Preview", tmpl::Value(designerPreview(papers::shopNameOrEmpty(ctx, deps), papers::shopLocale(), design,
                                              taxAddedOnTop(deps)))},
      {"TaxAddedOnTop", tmpl::Value(taxAddedOnTop(deps))},
      {"SlipTextHint", tmpl::Value(l10n::Tf(locale, "designer.receipt.voucher_slip_text_hint",
                                            papers::kVoucherSlipTextMaxLines, papers::kVoucherSlipTextMaxChars))},
      {"FooterDefault", tmpl::Value(l10n::T(locale, "receipt.footer_default").str())}};
  renderShellPage(w, r, "ui/pages/receipt_designer.html", tmpl::Value(std::move(data)));
}

void previewDesign(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, kPermission)) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  // Checked here because designFromForm ignores a body that does not parse. Without this line a
  // broken request would be answered with the preview of an empty design.
  if (!r.ParseForm()) return LocalizedError(w, r, 400, "designer.receipt.form_invalid");
  const std::string text =
      designerPreview(papers::shopNameOrEmpty(r.context(), deps), papers::shopLocale(), designFromForm(r),
                      taxAddedOnTop(deps));
  // Sent as plain text because the design's lines go into it unescaped; as HTML, a "<" in a header
  // line would be read as markup. The answer follows a form still being edited, so it must not be
  // cached.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(text).Ignore("the client hung up; there is no one left to answer");
}

void saveDesign(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, kPermission)) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  const std::string locale = l10n::ResolveLocale(w, r);
  if (!r.ParseForm()) return refuse(w, 400, locale, "designer.receipt.form_invalid");
  // The save is strict about the slip text and refuses one that is too long with 422. The preview
  // and the test print go through designFromForm, which takes a lenient reading instead.
  auto slip_text = papers::normalizeVoucherSlipText(r.form().Get("voucher_slip_text"));
  if (!slip_text) return printFragment(w, 422, false, papers::voucherSlipTextTooLongMsg(locale));
  auto flag = [&](std::string_view field) { return std::string(ticked(r, field) ? "true" : "false"); };
  // Every key is written on each save, blank ones too, so that clearing a line or unticking a box
  // replaces the old value. The header lines keep their own slots here; closing the gaps happens
  // in designFromForm.
  const std::map<std::string, std::string> values = {
      {"receipt.header1", trimmedField(r, "header1")},
      {"receipt.header2", trimmedField(r, "header2")},
      {"receipt.header3", trimmedField(r, "header3")},
      {"receipt.footer", trimmedField(r, "footer")},
      {"receipt.voucher_slip_text", *slip_text},
      {"receipt.show_sku", flag("show_sku")},
      {"receipt.show_tax", flag("show_tax")},
      {"receipt.show_barcode", flag("show_barcode")},
      {"receipt.show_logo", flag("show_logo")},
  };
  const elevationCheck own{.Outcome = elevationOutcome::kAllowed, .ActorID = settingsActorID(r)};
  if (auto st = saveShopSettings(r.context(), deps, values, own); !st) {
    // When this returns true it has already written an answer, so nothing more may be sent. Other
    // errors are logged and answered with 500. The audit row below is reached only after a
    // successful save.
    if (respondSettingsSyncError(w, r, st.error())) return;
    return LogAndLocalizedError(w, r, 500, "designer.receipt.save_failed", kComponent, st.error());
  }
  audit(r, deps, "receipt_design_saved", nlohmann::json::object());
  succeed(w, locale, "designer.receipt.saved");
}

// The uploaded file's bytes, refused unread when it is over the limit.
enum class logoRead { kOk, kTooLarge, kUnreadable };
// Fills out only when it returns kOk; on the other results the caller's string stays as it was.
logoRead readLogo(const http::FileHeader& file, std::string& out) {
  if (file.size > kReceiptLogoMaxBytes) return logoRead::kTooLarge;
  auto reader = file.Open();
  if (!reader) return logoRead::kUnreadable;
  // Reads one byte more than is allowed. With a limit of exactly that many bytes, a longer file
  // would be cut to a size that passes; the extra byte lets the next check tell "too large" from
  // "just fits".
  auto bytes = http::ReadAll(**reader, kReceiptLogoMaxBytes + 1);
  if (!bytes) return logoRead::kUnreadable;
  if (static_cast<int64_t>(bytes->size()) > kReceiptLogoMaxBytes) return logoRead::kTooLarge;
  out = std::move(*bytes);
  return logoRead::kOk;
}

void removeLogo(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view locale) {
  const std::string file = logoFile();
  if (::unlink(file.c_str()) != 0) {
    // errno is copied at once, since later calls may overwrite it. ENOENT means there was no logo
    // to remove, which is the state asked for, so removing twice gives the same success.
    const int err = errno;
    if (err != ENOENT) {
      return LogAndLocalizedError(w, r, 500, "designer.receipt.save_failed", kComponent,
                                  OSError("remove", file, err));
    }
  }
  audit(r, deps, "receipt_logo_removed", nlohmann::json::object());
  succeed(w, locale, "designer.receipt.logo_removed");
}

// Takes a new logo or, with remove set to 1, deletes the present one. The body is bounded first,
// then parsed, and a picture has to pass decoding, encoding and a trial raster before the stored
// file is touched.
void uploadLogo(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, kPermission)) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  const std::string locale = l10n::ResolveLocale(w, r);
  // A logo over the limit is refused whole, never cut to fit.
  if (r.content_length() > kLogoBodyLimit) return refuse(w, 413, locale, "designer.receipt.logo_too_large");
  // The test above sees only a length declared up front. This limit also stops a body that
  // declares none, and the parser then reports one of the two size errors handled below.
  r.LimitBody(kLogoBodyLimit);
  if (auto st = r.ParseMultipartForm(kReceiptLogoMaxBytes); !st || !r.multipart_form()) {
    // Only a size error gets the 413 that names the limit. Other parse failures, and a body that
    // is not a multipart form, get the general 400.
    if (!st && (Is(st.error(), http::ErrBodyTooLarge) || Is(st.error(), http::ErrMessageTooLarge))) {
      return refuse(w, 413, locale, "designer.receipt.logo_too_large");
    }
    return LocalizedError(w, r, 400, "common.error.invalid_upload");
  }
  // Comes before the file is looked for, because a removal needs no picture. One sent along with
  // it is ignored.
  if (r.post_form().Get("remove") == "1") return removeLogo(w, r, deps, locale);
  auto file = r.FormFile("logo");
  if (!file || !*file) return LocalizedError(w, r, 400, "designer.receipt.logo_required");
  std::string bytes;
  switch (readLogo(**file, bytes)) {
    case logoRead::kTooLarge:
      return refuse(w, 413, locale, "designer.receipt.logo_too_large");
    case logoRead::kUnreadable:
      return refuse(w, 422, locale, "designer.receipt.logo_invalid");
    case logoRead::kOk:
      break;
  }
  // Stored as a PNG of the decoded picture, whatever came: the file always
  // holds what its name says, and a picture that only claims to be one never
  // reaches the folder the static files serve.
  auto decoded = imaging::DecodeBoundedFormats(bytes, imaging::MaxPixels, {{"png", true}, {"jpeg", true}, {"gif", true}});
  if (!decoded) return refuse(w, 422, locale, "designer.receipt.logo_invalid");
  auto png = imaging::EncodePNG(decoded->image);
  if (!png) return LogAndLocalizedError(w, r, 500, "designer.receipt.save_failed", kComponent, png.error());
  // What the printer cannot print (a picture so thin it scales to nothing) is no logo.
  if (print::RasterLogo(*png).empty()) return refuse(w, 422, locale, "designer.receipt.logo_invalid");
  // The file is written last, so each refusal above leaves the logo already in use where it was.
  if (auto st = imaging::WritePNGFile(*png, logoFile()); !st) {
    return LogAndLocalizedError(w, r, 500, "designer.receipt.save_failed", kComponent, st.error());
  }
  // The recorded size is that of the stored PNG, which usually differs from the size of the
  // uploaded file.
  audit(r, deps, "receipt_logo_uploaded", {{"bytes", png->size()}});
  succeed(w, locale, "designer.receipt.logo_saved");
}

// Prints the design as the form stands, without saving it. In a country that withholds customer
// documents it answers 451 before the form or the printer settings are read, since the sample
// looks like a customer's receipt.
void testPrintDesign(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, kPermission)) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  if (papers::customerDocumentsWithheld(r.context(), deps)) return writeCustomerDocumentsRefused(w);
  const std::string locale = l10n::ResolveLocale(w, r);
  if (!r.ParseForm()) return refuse(w, 400, locale, "designer.receipt.form_invalid");
  const papers::receiptDesign design = designFromForm(r);
  const print::Config cfg = print::printerConfig(r.context(), papers::printerConfigDeps(deps));
  // With no usable printer type there is nothing to try, so the answer is the same message a
  // failed print gives, without a wait.
  if (cfg.Mode != "network" && cfg.Mode != "device" && cfg.Mode != "system") {
    return refuse(w, 502, locale, "settings.printer.test_failed");
  }
  print::ReceiptDoc doc = sampleReceiptDoc(papers::shopNameOrEmpty(r.context(), deps), papers::shopLocale(), design,
                                           taxAddedOnTop(deps));
  // sampleReceiptDoc leaves the character set and the logo unset, as the text preview uses it too.
  // Paper needs both, so they are filled in here.
  doc.Charset = cfg.Charset;
  doc.Logo = papers::receiptLogoRaster(design);
  // The time limit hangs on the request's context, so the print also ends when the request is
  // cancelled. The empty list after the document means that no voucher slip is printed with the
  // sample.
  auto [ctx, cancel] = WithTimeout(r.context(), kTestPrintLimit);
  const Status st = print::PrintDocWithSlips(ctx, cfg, doc, {});
  cancel();
  if (!st) return refuse(w, 502, locale, "settings.printer.test_failed");
  succeed(w, locale, "settings.printer.test_ok");
}

}  // namespace

// Reads the posted form into a design and refuses nothing: missing fields are empty and missing
// boxes are unticked. A caller that wants to refuse a broken body has to parse it first, as the
// preview and the test print do.
papers::receiptDesign designFromForm(http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  papers::receiptDesign d;
  for (std::string_view field : {"header1", "header2", "header3"}) {
    // Blank lines are dropped and the later ones move up: "A", "" and "C" give a header of two
    // lines, "A" and "C".
    if (std::string line = trimmedField(r, field); !line.empty()) d.Header.push_back(std::move(line));
  }
  // The footer is given a value even when the field is empty, so a design made from a form counts
  // as having its footer set.
  d.Footer = trimmedField(r, "footer");
  d.VoucherSlipText = papers::lenientVoucherSlipText(r.form().Get("voucher_slip_text"));
  d.ShowSKU = ticked(r, "show_sku");
  d.ShowTax = ticked(r, "show_tax");
  d.ShowBarcode = ticked(r, "show_barcode");
  d.ShowLogo = ticked(r, "show_logo");
  d.ShowTrackingQR = ticked(r, "show_tracking_qr");
  return d;
}

print::ReceiptDoc sampleReceiptDoc(std::string_view shop_name, std::string_view locale,
                                   const papers::receiptDesign& design, bool tax_added_on_top) {
  print::ReceiptDoc doc;
  doc.StoreName = std::string(shop_name);
  doc.Header = design.Header;
  doc.Info = {l10n::Tf(locale, "receipt.paper.receipt_no", kSampleReceiptNo),
              l10n::FormatDateTimeLatin(l10n::ZonedTime::Local(clock::Now()), locale)};
  auto item = [&](std::string name, std::string_view code, std::string qty, std::string amount) {
    // The code goes into the name itself, as in "Apples [SKU-001]", and so takes up room in the
    // name's column.
    if (design.ShowSKU) name += " [" + std::string(code) + "]";
    return print::Line{.Name = std::move(name), .Qty = std::move(qty), .Amount = std::move(amount)};
  };
  // 3.60 and 2.20 before the tax of 20 %, 4.32 and 2.64 with it.
  doc.Lines = {item("Apples", "SKU-001", "2", tax_added_on_top ? "£3.60" : "£4.32"),
               item("Orange Juice 1L", "SKU-002", "1", tax_added_on_top ? "£2.20" : "£2.64")};
  // With tax on top the lines add up to £5.80 and the total is £6.96, so the tax rows are shown
  // even when the design hides tax; otherwise the sum would not work out. With tax included the
  // lines already make £6.96, and the £1.16 is the part of it that is tax.
  if (design.ShowTax || tax_added_on_top) {
    doc.Totals.push_back({l10n::T(locale, "basket.subtotal").str(), tax_added_on_top ? "£5.80" : "£6.96"});
    doc.Totals.push_back({l10n::T(locale, "basket.tax").str(), "£1.16"});
  }
  doc.Totals.push_back({l10n::T(locale, "receipt.paper.total").str(), "£6.96", true});
  // £10.00 less the total of £6.96 leaves £3.04. These amounts are fixed texts and nothing
  // computes them, so a change to a price has to be carried through the totals and the change by
  // hand.
  doc.Payments = {{papers::receiptMethodLabel(locale, "cash"), "£10.00"},
                  {l10n::T(locale, "receipt.change").str(), "£3.04"}};
  // A footer never set prints the thanks in the receipt's language, as every
  // real receipt does.
  if (std::string footer = papers::receiptFooterIn(design, locale); !footer.empty()) doc.Footer = {std::move(footer)};
  if (design.ShowBarcode) doc.Barcode = std::string(kSampleReceiptNo);
  return doc;
}

// A made-up voucher of £25.00 with the shop's name and header lines, in the shape of the slip that
// accompanies a sold voucher. The date is today's, so the rendered text changes from day to day.
print::VoucherSlip sampleVoucherSlip(std::string_view shop_name, std::string_view locale,
                                     const papers::receiptDesign& design) {
  print::VoucherSlip slip;
  slip.StoreName = std::string(shop_name);
  slip.Header = design.Header;
  slip.Voucher = {.Label = l10n::T(locale, "catalog.item_type.gift_voucher").str(),
                  .Amount = "£25.00",
                  .Code = "GV-SAMPLE",
                  .Slip = true};
  slip.Date = l10n::Tf(locale, "receipt.vouchers.issued_on",
                       l10n::FormatDateLatin(l10n::ZonedTime::Local(clock::Now()), locale));
  if (!design.VoucherSlipText.empty()) {
    // Each line of the stored text becomes its own entry on the slip. Without any text the list
    // stays empty.
    for (std::string_view line : Split(design.VoucherSlipText, '\n')) slip.Text.emplace_back(line);
  }
  return slip;
}

// Joins the receipt and, when the design has a slip text, a voucher slip below it after a line
// break. Without that text the preview is the receipt alone.
std::string designerPreview(std::string_view shop_name, std::string_view locale, const papers::receiptDesign& design,
                            bool tax_added_on_top) {
  std::string out = print::RenderText(sampleReceiptDoc(shop_name, locale, design, tax_added_on_top));
  if (!design.VoucherSlipText.empty()) {
    out += "\n" + print::RenderVoucherSlipText(sampleVoucherSlip(shop_name, locale, design));
  }
  return out;
}

// The handlers keep a reference to deps and not a copy, so deps must live as long as the router
// does.
void registerReceiptDesigner(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /receipt-designer", [&deps](http::ResponseWriter& w, http::Request& r) { designerPage(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/receipt-designer/preview",
      [&deps](http::ResponseWriter& w, http::Request& r) { previewDesign(w, r, deps); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/receipt-designer/save", [&deps](http::ResponseWriter& w, http::Request& r) { saveDesign(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/receipt-designer/logo", [&deps](http::ResponseWriter& w, http::Request& r) { uploadLogo(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/receipt-designer/test",
      [&deps](http::ResponseWriter& w, http::Request& r) { testPrintDesign(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::printing
