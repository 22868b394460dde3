#include "internal/pages/papers/receipt_view.h"

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/render/funcs.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/numbers.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/l10n/weight.h"
#include "internal/logging/logger.h"
#include "internal/pos/sales.h"
#include "internal/pos/tax.h"
#include "internal/qrpng/qrpng.h"
#include "internal/vouchers/voucher_repo.h"
#include "platform/http/http.h"

namespace cv::pages::papers {

namespace {

const std::vector<std::string>& receiptFiles() {
  static const std::vector<std::string> files{"ui/partials/receipt.html", "ui/partials/receipt_auto_reset.html"};
  return files;
}
const std::vector<std::string>& saleRecordedFiles() {
  static const std::vector<std::string> files{"ui/partials/sale_recorded.html", "ui/partials/receipt_auto_reset.html"};
  return files;
}

constexpr int kScreenQRSide = 140;

tmpl::Map receiptData(std::string_view receipt_no, const std::vector<pos::SaleLineInput>& lines,
                      const std::vector<pos::PaymentInput>& payments, const receiptInputs& in,
                      const std::string& locale);

// Each charge for the receipt: the service charge by the shop's word, a
// plug-in's charge by its own label.
tmpl::List chargeRows(const std::vector<pos::ChargeInput>& charges) {
  tmpl::List out;
  for (const auto& c : charges) {
    if (c.Amount.Minor() == 0) continue;
    out.push_back(tmpl::Map{{"Key", c.Key},
                            {"Label", c.Label.empty() ? c.Key : c.Label},
                            {"IsServiceCharge", c.Key == pos::kServiceChargeKey},
                            {"Amount", c.Amount.Minor()}});
  }
  return out;
}

tmpl::List strings(const std::vector<std::string>& v) {
  tmpl::List out;
  for (const auto& s : v) out.push_back(s);
  return out;
}

// A caller that knows nothing of the request shows no print dialog and
// offers no action that needs a permission.
tmpl::FuncMap withSafeDefaults(tmpl::FuncMap funcs) {
  if (!funcs.contains("browserprintoff")) funcs.insert_or_assign("browserprintoff", tmpl::Func([] { return false; }));
  if (!funcs.contains("allowed")) {
    funcs.insert_or_assign("allowed", tmpl::Func([](std::string_view) { return false; }));
  }
  return funcs;
}

}  // namespace

namespace {

Result<std::string> receiptWith(tmpl::Set& set, std::string_view receipt_no,
                                const std::vector<pos::SaleLineInput>& lines,
                                const std::vector<pos::PaymentInput>& payments, const receiptInputs& in) {
  tmpl::Map data = receiptData(receipt_no, lines, payments, in, in.Locale);

  // The customer's own language on paper: the receipt body again in that
  // locale, hidden on screen and printed in place of the cashier's.
  const std::string& customer = in.CustomerLocale;
  if (!customer.empty() && customer != in.Locale && l10n::InstalledLocale(customer)) {
    auto copy = renderReceiptPrintCopy(receipt_no, lines, payments, in);
    if (copy) {
      data.insert_or_assign("PrintCopy", tmpl::Value(tmpl::HTML{std::move(*copy)}));
      data.insert_or_assign("PrintCopyLocale", tmpl::Value(customer));
      data.insert_or_assign("PrintCopyDir", tmpl::Value(std::string(l10n::IsRTL(customer) ? "rtl" : "ltr")));
    } else {
      logging::L().Warnf("receipt print copy ({}) skipped: {}", customer, copy.error());
    }
  }
  return set.ExecuteToString("receipt", tmpl::Value(std::move(data)));
}

}  // namespace

Result<std::string> renderReceipt(tmpl::FuncMap funcs, std::string_view receipt_no,
                                  const std::vector<pos::SaleLineInput>& lines,
                                  const std::vector<pos::PaymentInput>& payments, const receiptInputs& in) {
  auto set = render::ClonedTemplate("pages.renderReceipt", "receipt.html", withSafeDefaults(std::move(funcs)),
                                   receiptFiles());
  if (!set) return Fail(set.error());
  return receiptWith(*set, receipt_no, lines, payments, in);
}

Result<std::string> renderReceiptIn(std::string_view locale, tmpl::FuncMap over, std::string_view receipt_no,
                                    const std::vector<pos::SaleLineInput>& lines,
                                    const std::vector<pos::PaymentInput>& payments, const receiptInputs& in) {
  auto set = render::LocaleTemplate("pages.renderReceiptIn", "receipt.html", locale, std::move(over), receiptFiles());
  if (!set) return Fail(set.error());
  return receiptWith(*set, receipt_no, lines, payments, in);
}

Result<std::string> renderReceiptPrintCopy(std::string_view receipt_no, const std::vector<pos::SaleLineInput>& lines,
                                           const std::vector<pos::PaymentInput>& payments, const receiptInputs& in) {
  auto set = render::ClonedTemplate("pages.renderReceipt", "receipt.html",
                                   withSafeDefaults(render::FuncsFor(in.CustomerLocale)), receiptFiles());
  if (!set) return Fail(set.error());
  tmpl::Map data = receiptData(receipt_no, lines, payments, in, in.CustomerLocale);
  data.insert_or_assign("VoucherSlips", tmpl::Value(tmpl::HTML{}));  // printed once, behind the receipt
  return set->ExecuteToString("receipt_body", tmpl::Value(std::move(data)));
}

namespace {

tmpl::Map receiptData(std::string_view receipt_no, const std::vector<pos::SaleLineInput>& lines,
                      const std::vector<pos::PaymentInput>& payments, const receiptInputs& in,
                      const std::string& locale) {
  bool takeaway = false, eat_in = false;
  for (const auto& l : lines) (l.OrderType == pos::kTakeaway ? takeaway : eat_in) = true;
  const bool mixed = takeaway && eat_in;

  tmpl::List rows;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    money::Money net = l.UnitPrice.MulQty(l.Qty).Sub(l.LineDiscount);
    auto tax = pos::ComputeTaxBasisPoints(net, l.TaxRateBasisPoints, in.TaxInclusive);
    bool weighed = i < in.Weighed.size() && in.Weighed[i];
    std::string qty = weighed ? l10n::FormatKg(locale, l.Qty) : l10n::FormatQty(locale, l.Qty);
    rows.push_back(tmpl::Map{{"Name", l.Name},
                             {"SKU", in.Design.ShowSKU ? l.SKU : std::string()},
                             {"Qty", qty},
                             {"TotalAfterTax", in.TaxInclusive ? net.Minor() : net.Add(tax.Tax).Minor()},
                             {"OrderType", l.OrderType == pos::kTakeaway ? std::string(pos::kTakeaway) : std::string()},
                             {"Mixed", mixed}});
  }
  // As the paper and the journal show them: what was handed over, then the
  // change given back.
  tmpl::List pays;
  for (const auto& p : payments) {
    auto balance = p.VoucherID.empty() ? in.VoucherBalances.end() : in.VoucherBalances.find(p.VoucherID);
    pays.push_back(tmpl::Map{{"Method", p.MethodID},
                             {"Tendered", p.Amount.Minor()},
                             {"Change", p.ChangeGiven.Minor()},
                             {"HasBalance", balance != in.VoucherBalances.end()},
                             {"Balance", balance != in.VoucherBalances.end() ? balance->second : int64_t{0}},
                             {"Tip", p.TipAmount.Minor()},
                             {"Reference", p.Reference},
                             {"VoucherID", p.VoucherID},
                             {"MaskedPAN", p.MaskedPAN},
                             {"AuthCode", p.AuthCode}});
  }
  tmpl::List header;
  for (const auto& h : in.Design.Header) header.push_back(h);
  tmpl::List vouchers;
  for (const auto& v : in.Vouchers) {
    vouchers.push_back(tmpl::Map{{"Code", v.Code}, {"Amount", v.Amount}, {"TopUp", v.TopUp},
                                 {"Holder", v.Holder.empty() ? std::string()
                                                             : l10n::Tf(locale, "basket.gift_voucher.for", v.Holder)}});
  }

  tmpl::List legal;
  for (const auto& b : in.LegalBlocks) {
    legal.push_back(tmpl::Map{{"Name", b.PluginName.empty() ? b.PluginID : b.PluginName},
                              {"Version", b.PluginVersion},
                              {"Lines", strings(b.Lines)}});
  }

  // The signer's QR code is shown as it will print: its payload unchanged.
  tmpl::Value fiscal_receipt;
  if (in.Fiscal.Receipt) {
    tmpl::Map view{{"Lines", strings(in.Fiscal.Receipt->Lines)}};
    if (!in.Fiscal.Receipt->QRPayload.empty()) {
      if (auto png = qrpng::EncodePNG(in.Fiscal.Receipt->QRPayload, kScreenQRSide)) {
        view.emplace("QR", tmpl::Value(tmpl::URL{"data:image/png;base64," + Base64Encode(*png)}));
      }
    }
    fiscal_receipt = tmpl::Value(std::move(view));
  }

  return tmpl::Map{{"DisplayNo", in.DisplayNo},
                 {"ReceiptNo", std::string(receipt_no)},
                 {"Lines", std::move(rows)},
                 {"MixedOrder", mixed},
                 {"Payments", std::move(pays)},
                 {"Subtotal", in.Subtotal},
                 {"TaxTotal", in.TaxTotal},
                 {"SaleDiscount", in.SaleDiscount},
                 {"SaleDiscountType", in.SaleDiscountType},
                 {"SaleDiscountRaw", in.SaleDiscountRaw},
                 {"ServiceCharge", in.ServiceCharge},
                 {"Charges", chargeRows(in.Charges)},
                 {"VoucherIssueTotal", in.VoucherIssueTotal},
                 {"Total", in.Total},
                 {"PrinterUnavailable", in.PrinterUnavailable},
                 {"AutoPrintWatch", in.AutoPrintWatch && !in.PrinterUnavailable},
                 {"UnsignedOverride", in.UnsignedOverride || in.Fiscal.UnsignedOverride},
                 {"UnsignedFiscalSigning", in.Fiscal.UnsignedSigning},
                 {"UnsignedCannotSign", in.Fiscal.UnsignedCannotSign},
                 {"TSESignature", in.Fiscal.TSE ? strings(signing::fiscalTSELines(locale, *in.Fiscal.TSE, true)) : tmpl::List{}},
                 {"FiscalReceipt", std::move(fiscal_receipt)},
                 {"Tracking", in.Tracking ? tmpl::Value(tmpl::Map{{"QR", tmpl::Value(tmpl::URL{in.Tracking->QRDataURI})},
                                                                  {"URL", tmpl::Value(in.Tracking->URL)}})
                                          : tmpl::Value()},
                 {"DeviceReceipt",
                  in.Fiscal.Device ? strings(signing::fiscalDeviceLines(locale, *in.Fiscal.Device, true)) : tmpl::List{}},
                 {"StoreName", in.StoreName},
                 {"TableLabel", in.TableLabel},
                 {"ReceiptPolicy", in.ReceiptPolicy},
                 {"DesignHeader", std::move(header)},
                 {"DesignFooter", receiptFooterIn(in.Design, locale)},
                 {"ShowTax", in.Design.ShowTax},
                 {"CustomerLocale", in.CustomerLocale},
                 {"Vouchers", std::move(vouchers)},
                 {"LegalBlocks", std::move(legal)},
                 {"VoucherSlips", tmpl::HTML{in.VoucherSlipsHTML}}};
}

}  // namespace

std::map<std::string, int64_t> voucherBalancesOf(const Context& ctx, db::Querier& q,
                                                 const std::vector<pos::PaymentInput>& payments) {
  std::map<std::string, int64_t> out;
  for (const auto& p : payments) {
    if (p.VoucherID.empty() || out.contains(p.VoucherID)) continue;
    if (auto v = vouchers::VoucherRepo().GetVoucherBalance(ctx, q, p.VoucherID)) {
      out.emplace(p.VoucherID, v->BalanceMinor);
    } else {
      logging::L().Warnf("receipt: balance of voucher {}: {}", p.VoucherID, v.error());
    }
  }
  return out;
}

Result<std::string> renderAutomaticPrintLine(tmpl::FuncMap funcs, std::string_view receipt_no,
                                             std::string_view customer_locale, automaticPrint state, bool pause,
                                             std::string_view cause) {
  if (state != automaticPrint::kRunning && state != automaticPrint::kFailed) return std::string();
  auto set = render::ClonedTemplate("pages.renderReceipt", "receipt.html", withSafeDefaults(std::move(funcs)),
                                   receiptFiles());
  if (!set) return Fail(set.error());
  tmpl::Map data{{"ReceiptNo", std::string(receipt_no)},
                 {"CustomerLocale", std::string(customer_locale)},
                 {"Pause", pause},
                 {"Cause", std::string(cause)}};
  return set->ExecuteToString(state == automaticPrint::kFailed ? "receipt_auto_print_failed" : "receipt_auto_print",
                              tmpl::Value(std::move(data)));
}

Result<std::string> renderSaleRecorded(tmpl::FuncMap funcs, std::string_view receipt_no) {
  auto set = render::ClonedTemplate("pages.renderSaleRecorded", "sale_recorded.html",
                                   withSafeDefaults(std::move(funcs)), saleRecordedFiles());
  if (!set) return Fail(set.error());
  return set->ExecuteToString("sale_recorded", tmpl::Value(tmpl::Map{{"ReceiptNo", std::string(receipt_no)}}));
}

void writeCustomerDocumentsRefused(http::ResponseWriter& w, http::Request& r) {
  std::string locale = l10n::ResolveLocale(w, r);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(451);
  w.Write(fmt::format("<span class=\"muted shadow-documents-refused\">✕ {}</span>",
                      tmpl::HTMLEscapeString(l10n::T(locale, "shadow_documents.refused").str())))
      .Ignore("the client hung up; there is no one left to answer");
}

}  // namespace cv::pages::papers
