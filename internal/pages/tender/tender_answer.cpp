// What the sale screen or an API caller gets back from a tender: the
// receipt (or the JSON envelope) once the sale is stored, else an answer
// chosen by the kind of the error.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/render/funcs.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/checkout/card_reader_legs.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_view.h"
#include "internal/pages/sale_support.h"
#include "internal/pages/checkout/tap_gate.h"
#include "internal/pages/tender/tap_pay.h"
#include "internal/pages/checkout/stopped_payments.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/pages/tender/tender_internal.h"
#include "internal/pluginreg/releases_repo.h"
#include "internal/pos/basket_line.h"
#include "internal/pos/service.h"
#include "internal/sales/sales_repo.h"
#include "internal/pages/journal_view_data.h"

#include "internal/print/printer_config.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/pages/journal_panel.h"
#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/template/template.h"

namespace cv::pages::tender {

namespace {

nlohmann::json legJSON(const pos::PaymentInput& p) {
  nlohmann::json j = {{"method_id", p.MethodID},
                      {"amount", p.Amount.Minor()},
                      {"change_given", p.ChangeGiven.Minor()},
                      {"tip_amount", p.TipAmount.Minor()}};
  auto opt = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("currency", p.Currency);
  opt("reference", p.Reference);
  opt("tip_recipient", p.TipRecipient);
  opt("masked_pan", p.MaskedPAN);
  opt("auth_code", p.AuthCode);
  opt("terminal_id", p.TerminalID);
  opt("trace_id", p.TraceID);
  opt("voucher_id", p.VoucherID);
  return j;
}

// Nothing prints unless a printer is set up or a plug-in prints.
bool printerUnavailable(const Context& ctx, const Deps& deps, const print::Config& cfg) {
  if (cfg.Enabled()) return false;
  auto plugin = pluginreg::PluginReleasesRepo().HasActivePrinterCapability(ctx, *deps.Db);
  return !(plugin && *plugin);
}

std::string shopName(const Context& ctx, const Deps& deps) {
  auto name = signing::fiscalSettingsReader(deps)(ctx, "store.name");
  if (!name || !name->has_value()) return {};
  return **name;
}

}  // namespace

namespace {

// The card that stands in for the receipt where the country withholds
// customer documents: the sale is recorded, nothing more.
std::string recordedSalePart(const tmpl::FuncMap& funcs, std::string_view locale, const std::string& receipt_no) {
  auto card = papers::renderSaleRecorded(funcs, receipt_no);
  if (card) return std::move(*card);
  logging::L().Warnf("tender: render sale_recorded: {}", card.error());
  return fmt::format("<p class=\"sale-recorded-reason\">{} {}</p>",
                     tmpl::HTMLEscapeString(l10n::T(locale, "shadow_documents.sale_recorded").str()),
                     tmpl::HTMLEscapeString(receipt_no));
}

// The receipt's figures and the sale's own parts as they were stored, and
// what the till around it says the receipt shows (the printer, the fiscal
// gate and evidence, the shop's name and design, tracking).
papers::receiptInputs receiptInputsOf(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                      const checkout::TenderedSale& o, const std::string& receipt_no,
                                      const sales::SaleHeadline& head, const std::string& locale,
                                      const print::Config& printer, const papers::receiptDesign& design) {
  papers::receiptInputs in;
  in.Subtotal = head.Subtotal;
  in.TaxTotal = head.TaxTotal;
  in.Total = head.Total;
  in.TaxInclusive = o.In.TaxInclusive;
  in.SaleDiscount = o.In.Discount.Minor();
  if (o.DiscountAsked != 0) {
    in.SaleDiscountType = "amount";
    in.SaleDiscountRaw = o.DiscountAsked;
  } else {
    in.SaleDiscountType = o.DiscountType;
    in.SaleDiscountRaw = o.DiscountRaw;
  }
  in.PrinterUnavailable = printerUnavailable(ctx, deps, printer);
  auto gate = signing::evaluateFiscalGate(ctx, deps, sale);
  in.UnsignedOverride = gate && gate->Decision == signing::GateDecision::kOverride;
  in.Fiscal = signing::loadSaleFiscalView(ctx, *deps.Db, o.In.SaleID);
  in.StoreName = shopName(ctx, deps);
  in.Design = design;
  in.TableLabel = o.TableLabel;
  in.ReceiptPolicy = printer.ReceiptPolicy;
  in.AutoPrintWatch = printer.Enabled() && printer.AutoPrint;
  in.CustomerLocale = o.CustomerLocale;
  in.Locale = locale;
  for (const auto& c : o.In.Charges) in.ServiceCharge += c.Amount.Minor();
  in.Charges = o.In.Charges;
  // A single-purpose voucher is sold as a taxed line; the others are money
  // taken that the total adds on its own row.
  for (const auto& v : o.In.VoucherIssues) {
    if (v.Purpose != pos::kSinglePurpose) in.VoucherIssueTotal += v.Amount.Minor();
  }
  in.VoucherBalances = papers::voucherBalancesOf(ctx, *deps.Db, o.Legs);
  in.DisplayNo = o.In.DisplayNo;
  in.Tracking = papers::receiptTrackingScreenView(ctx, deps, receipt_no, "sale", locale, in.Design);
  in.Weighed = o.Weighed;
  const std::string now = FormatRFC3339UTC(clock::Now());
  for (const auto& v : o.In.VoucherIssues) {
    in.Vouchers.push_back({.Code = v.VoucherID, .Amount = v.Amount.Minor(), .Holder = v.HolderLabel,
                           .TopUp = v.TopUp, .At = now});
  }
  return in;
}

// With no printer the customer's voucher slips come out of the browser's
// print dialog behind the receipt, when the shop wants slips at all; empty
// otherwise (or when they do not render, which is logged).
std::string browserVoucherSlips(const papers::receiptInputs& in, const print::Config& printer,
                                const std::string& locale, const std::string& receipt_no) {
  if (!in.PrinterUnavailable || in.Vouchers.empty() || !printer.VoucherSlip) return {};
  std::vector<std::string> text;
  if (!in.Design.VoucherSlipText.empty()) {
    for (auto piece : Split(in.Design.VoucherSlipText, '\n')) text.emplace_back(piece);
  }
  papers::browserSlipSet set{.Lang = locale, .Dir = l10n::IsRTL(locale) ? "rtl" : "ltr",
                             .Slips = papers::receiptBrowserSlips(locale, in.StoreName, in.Design.Header, text, in.Vouchers)};
  auto slips = papers::renderBrowserSlips("voucher_slips_receipt", locale, tmpl::Value(std::move(set)));
  if (slips) return std::move(*slips);
  logging::L().Errorf("tender: render voucher slips {}: {}", receipt_no, slips.error());
  return {};
}

// The on-screen receipt of the stored sale; a receipt that does not render
// says the printer's word instead.
std::string receiptPart(const Context& ctx, const Deps& deps, const SaleServices& sale, const http::Request& r,
                        const checkout::TenderedSale& o, const std::string& receipt_no, const sales::SaleHeadline& head,
                        const std::string& locale, const print::Config& printer, const papers::receiptDesign& design) {
  papers::receiptInputs in = receiptInputsOf(ctx, deps, sale, o, receipt_no, head, locale, printer, design);
  in.VoucherSlipsHTML = browserVoucherSlips(in, printer, locale, receipt_no);
  // A notice that cannot be read leaves the receipt without notices, never without the receipt.
  if (auto legal = papers::loadReceiptLegalBlocks(ctx, *deps.Db, clock::Now())) {
    in.LegalBlocks = std::move(*legal);
  } else {
    logging::L().Errorf("tender: legal notices of receipt {}: {}", receipt_no, legal.error());
  }
  auto html = papers::renderReceiptIn(locale, render::BrowserPrintFuncs(r), receipt_no, o.In.Lines, o.Legs, in);
  if (html) return std::move(*html);
  logging::L().Errorf("tender: render receipt {}: {}", receipt_no, html.error());
  return fmt::format("<p class=\"receipt-printer\">{}</p>",
                     tmpl::HTMLEscapeString(l10n::T(locale, "receipt.printer.unavailable").str()));
}

void writeReceipt(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r,
                  const checkout::TenderedSale& o, const std::string& receipt_no, const sales::SaleHeadline& head,
                  const tenderReads& reads) {
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  std::string part;
  if (signing::customerDocumentsForbidden(ctx, deps)) {
    part = recordedSalePart(render::WithBrowserPrint(render::FuncsFor(locale), r), locale, receipt_no);
  } else {
    // The policy the receipt prints by, as the plug-ins narrow it: a shop's
    // "always" that its fiscal plug-in permits only as "ask" asks here.
    const print::Config printer_read =
        reads.Printer ? print::Config{} : print::printerConfig(ctx, papers::printerConfigDeps(deps));
    const papers::receiptDesign design_read =
        reads.Design ? papers::receiptDesign{} : papers::receiptDesignFromSettings(ctx, deps);
    part = receiptPart(ctx, deps, sale, r, o, receipt_no, head, locale, reads.Printer ? *reads.Printer : printer_read,
                       reads.Design ? *reads.Design : design_read);
  }
  // The journal asks nothing of the request: the locale's shared table serves it.
  std::string journal = journalFragment(ctx, deps, locale, true);
  const std::string answer = fmt::format("<div class=\"basket receipt-view\" id=\"basket\">{}</div>{}", part, journal);
  w.header().Set("Content-Type", "text/html");
  // With its length the answer leaves in one write, not as a chunked stream.
  w.header().Set("Content-Length", std::to_string(answer.size()));
  w.WriteHeader(200);
  w.Write(answer).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

bool wantsJSON(http::Request& r) { return r.header().Get("Accept") == "application/json"; }

void writeTenderJSONError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                          const nlohmann::json* extra) {
  nlohmann::json error = {{"code", code}, {"message", message}};
  if (extra && extra->is_object()) error.update(*extra);
  http::WriteJSON(w, status, nlohmann::json{{"data", nullptr}, {"error", std::move(error)}});
}

namespace {

// Card legs nothing answers for: the screen asks the cashier whether the
// customer paid on the terminal and, on yes, sends the same tender again.
void writeCardUnconfirmed(http::ResponseWriter& w, std::string_view locale, const checkout::cardUnconfirmedError& e) {
  w.header().Set("HX-Reswap", "none");
  w.header().Set("HX-Trigger",
                 nlohmann::json{{"card-confirm-needed", {{"method", e.Method}, {"amount", e.Amount}}}}.dump());
  nlohmann::json extra = {{"method", e.Method}, {"amount", e.Amount}};
  writeTenderJSONError(w, 409, "card_unconfirmed", l10n::T(locale, "tender.card_confirm.question").str(), &extra);
}

}  // namespace

void writeTenderSuccess(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r,
                        const checkout::TenderedSale& o, const tenderReads& reads) {
  const Context& ctx = r.context();
  const std::string& sale_id = o.SaleID;
  if (o.DiscountAsked > o.DiscountBefore) {
    auditValueGate(ctx, deps, r, "pos_sale", sale_id, {{"from", o.DiscountBefore}, {"to", o.DiscountAsked}}, nullptr,
                   "sale_discount");
  }
  sales::SaleHeadline head;
  if (auto totals = sales::SaleDetailRepo().SaleTotals(ctx, *deps.Db, sale_id)) {
    head = *totals;
  } else {
    logging::L().Warnf("tender: totals of stored sale {}: {}", sale_id, totals.error());
  }
  std::string receipt_no = head.ReceiptNo.empty() ? sale_id : head.ReceiptNo;

  if (wantsJSON(r)) {
    nlohmann::json payments = nlohmann::json::array();
    for (const auto& p : o.Legs) payments.push_back(legJSON(p));
    return http::WriteData(w, 200,
                           nlohmann::json{{"saleId", sale_id},
                                          {"receiptNo", receipt_no},
                                          {"total", head.Total},
                                          {"payments", std::move(payments)},
                                          {"note", o.In.Note}});
  }
  writeReceipt(deps, sale, w, r, o, receipt_no, head, reads);
}

void writeTenderFailure(const Deps& deps, http::ResponseWriter& w, http::Request& r, const Error& err) {
  std::string locale = l10n::ResolveLocale(w, r);
  pos::Service& basket = *deps.Engine;
  const bool json = wantsJSON(r);
  auto toast = [&](std::string key, int status, std::string_view code) {
    if (json) return writeTenderJSONError(w, status, code, l10n::T(locale, key).str());
    w.header().Set("Content-Type", "text/html");
    writeBasketToast(w, r, basket.Basket(), l10n::T(locale, key).str(), "error");
  };
  auto plain = [&](std::string key, int status, std::string_view code) {
    if (json) return writeTenderJSONError(w, status, code, l10n::T(locale, key).str());
    http::PlainError(w, l10n::T(locale, key).str(), status);
  };
  if (const auto* e = As<checkout::cardReaderError>(err)) {
    logging::L().Infof("tender needs a reader choice: {}", err);
    return checkout::writeCardReaderError(w, r, *e);
  }
  if (const auto* e = As<checkout::cardUnconfirmedError>(err)) {
    logging::L().Infof("tender asks the cashier: {}", err);
    return writeCardUnconfirmed(w, locale, *e);
  }
  if (const auto* e = As<checkout::tapStartFailedError>(err)) {
    logging::L().Warnf("tender: {}", err);
    if (json) return writeTenderJSONError(w, 409, "tap_start_failed", l10n::T(locale, "tap.start_failed").str());
    return renderTapBasket(w, r, deps,
                           pos::TapPanel{.State = "start_failed",
                                         .Method = e->Method,
                                         .Amount = basket.Basket().Total,
                                         .Reason = e->NeedsAttention ? "needs_attention"
                                                   : e->ReaderBusy   ? "reader_busy"
                                                                     : ""},
                           200);
  }
  if (const auto* e = As<checkout::paymentPluginStoppedError>(err)) {
    logging::L().Warnf("tender rejected: {}", err);
    const std::string text = checkout::paymentPluginStoppedText(r.context(), deps, locale, *e);
    if (json) return writeTenderJSONError(w, 409, "payment_plugin_stopped", text);
    return http::PlainError(w, text, 409);
  }
  if (As<checkout::paymentDeclinedError>(err)) {
    logging::L().Warnf("tender rejected: {}", err);
    return plain("pos.toast.payment_declined", 402, "payment_declined");
  }
  if (const auto* e = As<checkout::paymentOutcomeUnknownError>(err)) {
    logging::L().Warnf("tender held: {}", err);
    std::string text = checkout::paymentOutcomeUnknownText(r.context(), deps, locale, *e);
    if (json) return writeTenderJSONError(w, 409, "payment_outcome_unknown", text);
    pos::Basket b = basket.Basket();
    w.header().Set("Content-Type", "text/html");
    if (b.TapPanel) return writeBasket(w, r, b);
    return writeBasketToast(w, r, std::move(b), std::move(text), "error");
  }
  if (As<checkout::fiscalDeviceNoReceiptError>(err) || As<checkout::fiscalDeviceRequiredError>(err)) {
    logging::L().Warnf("tender rejected: {}", err);
    return plain("pos.toast.fiscal_device_no_receipt", 402, "fiscal_device_no_receipt");
  }
  if (As<checkout::fiscalCannotSignError>(err)) {
    logging::L().Warnf("tender rejected: {} (the fiscal signer answered cannot-sign)", err);
    return toast("pos.toast.fiscal_cannot_sign", 409, "fiscal_cannot_sign");
  }
  if (Is(err, signing::fiscalTSEFailingError)) {
    logging::L().Warnf("tender rejected: {} (fiscal hard gate)", err);
    return toast("pos.toast.fiscal_tse_failing", 409, "fiscal_tse_failing");
  }
  if (Is(err, signing::fiscalNeverConfiguredError)) {
    logging::L().Warnf("tender rejected: {} (fiscal hard gate)", err);
    return toast("pos.toast.fiscal_never_configured", 409, "fiscal_never_configured");
  }
  logging::L().Warnf("tender rejected: {}", err);
  checkout::tenderFailureClass cls = checkout::classifyTenderFailure(err);
  // A full disk is said as what it is, to the screen in its pay dialog as
  // the other refusals are (the basket behind stays as it was), to a caller
  // in the envelope.
  if (cls.Status == 507) return plain(std::string(kStorageErrorKey), 507, cls.Code);
  toast(cls.Key, cls.Status, cls.Code);
}

}  // namespace cv::pages::tender
