/*
 * Renders the on-screen receipt, its print copy in the customer's language, the automatic print's
 * line and the sale-recorded card as HTML. For a receipt, an entry point picks the template set,
 * receiptData turns lines, payments and receiptInputs into one receiptView, and receiptWith adds
 * the customer's copy before the set renders it. Amounts travel as integer minor units, while
 * texts and quantities formed here follow the locale handed to receiptData. A template set that
 * cannot be had fails the call; a failed print copy, balance read or QR encoding just leaves that
 * part out.
 */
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

// The list is a function-local static, built on the first call and kept until the program ends, so
// the returned reference stays valid.
const std::vector<std::string>& receiptFiles() {
  static const std::vector<std::string> files{"ui/partials/receipt.html", "ui/partials/receipt_auto_reset.html"};
  return files;
}
const std::vector<std::string>& saleRecordedFiles() {
  static const std::vector<std::string> files{"ui/partials/sale_recorded.html", "ui/partials/receipt_auto_reset.html"};
  return files;
}

constexpr int kScreenQRSide = 140;

// One line as the receipt shows it, read by the template field by field.
struct receiptLineRow {
  std::string Name;
  std::string SKU;  // empty unless the design shows it
  std::string Qty;  // in the locale's digits, a weighed line in kilograms
  // Minor units, after the line's discount: three pieces at 250 with 50 off give 700.
  int64_t ShelfTotal = 0;
  std::string OrderType;  // "takeaway" or empty
  bool Mixed = false;     // the sale has lines of both order types
};
// Ties the names the template uses to the members. A member added to the struct needs an entry
// here too before a template can read it by name.
void TemplateFields(tmpl::Fields<receiptLineRow>& f) {
  f("Name", &receiptLineRow::Name)("SKU", &receiptLineRow::SKU)("Qty", &receiptLineRow::Qty)(
      "ShelfTotal", &receiptLineRow::ShelfTotal)("OrderType", &receiptLineRow::OrderType)(
      "Mixed", &receiptLineRow::Mixed);
}

// One payment as the receipt shows it: what was handed over and the change.
struct receiptPaymentRow {
  std::string Method;
  // The amount before change is taken off: a 350 sale paid with 500 has 500 here and 150 in
  // Change.
  int64_t Tendered = 0;
  int64_t Change = 0;
  // Keeps a voucher that is used up, with a known balance of 0, apart from one whose balance could
  // not be read.
  bool HasBalance = false;  // a voucher whose balance after the sale is known
  int64_t Balance = 0;
  int64_t Tip = 0;
  std::string Reference;
  std::string VoucherID;
  std::string MaskedPAN;
  std::string AuthCode;
};
void TemplateFields(tmpl::Fields<receiptPaymentRow>& f) {
  f("Method", &receiptPaymentRow::Method)("Tendered", &receiptPaymentRow::Tendered)(
      "Change", &receiptPaymentRow::Change)("HasBalance", &receiptPaymentRow::HasBalance)(
      "Balance", &receiptPaymentRow::Balance)("Tip", &receiptPaymentRow::Tip)(
      "Reference", &receiptPaymentRow::Reference)("VoucherID", &receiptPaymentRow::VoucherID)(
      "MaskedPAN", &receiptPaymentRow::MaskedPAN)("AuthCode", &receiptPaymentRow::AuthCode);
}

// The whole receipt as its templates read it, field by field.
struct receiptView {
  std::string DisplayNo;
  std::string ReceiptNo;
  std::vector<receiptLineRow> Lines;
  // The same flag as Mixed on each row, here for the receipt as a whole.
  bool MixedOrder = false;
  std::vector<receiptPaymentRow> Payments;
  int64_t Subtotal = 0;
  int64_t TaxTotal = 0;
  int64_t SaleDiscount = 0;
  std::string SaleDiscountType;
  // The discount as entered, read by SaleDiscountType: for "percent" it is in basis points, so
  // 1000 means 10 percent; otherwise it is in minor units.
  int64_t SaleDiscountRaw = 0;
  int64_t ServiceCharge = 0;
  tmpl::List Charges;
  int64_t VoucherIssueTotal = 0;
  int64_t Total = 0;
  bool PrinterUnavailable = false;
  // Set only while the printer is available; without one there is no print outcome to wait for.
  bool AutoPrintWatch = false;
  // True when either the caller's inputs or the stored fiscal view report the override.
  bool UnsignedOverride = false;
  bool UnsignedFiscalSigning = false;
  bool UnsignedCannotSign = false;
  std::vector<std::string> TSESignature;
  tmpl::Value FiscalReceipt;  // its lines and QR code; none without a signer's receipt
  tmpl::Value Tracking;       // the tracking page's QR and address; none where not offered
  std::vector<std::string> DeviceReceipt;
  std::string StoreName;
  std::string TableLabel;
  std::string ReceiptPolicy;
  std::vector<std::string> DesignHeader;
  std::string DesignFooter;
  // Can be true against the design: with 1000 in lines and 190 tax added on top, the total is
  // 1190, and the 190 must be seen.
  bool ShowTax = false;
  std::string CustomerLocale;
  tmpl::List Vouchers;
  tmpl::List LegalBlocks;
  // Typed as HTML because it arrives as finished markup, not as text.
  tmpl::HTML VoucherSlips;
  // The body again in the customer's language, for paper; none when the
  // screen's language serves.
  tmpl::Value PrintCopy;
  std::string PrintCopyLocale;
  std::string PrintCopyDir;
  // The automatic print's place asks again at once: the receipt is its
  // first answer.
  bool Pause = false;
};
void TemplateFields(tmpl::Fields<receiptView>& f) {
  using V = receiptView;
  f("DisplayNo", &V::DisplayNo)("ReceiptNo", &V::ReceiptNo)("Lines", &V::Lines)("MixedOrder", &V::MixedOrder)(
      "Payments", &V::Payments)("Subtotal", &V::Subtotal)("TaxTotal", &V::TaxTotal)(
      "SaleDiscount", &V::SaleDiscount)("SaleDiscountType", &V::SaleDiscountType)(
      "SaleDiscountRaw", &V::SaleDiscountRaw)("ServiceCharge", &V::ServiceCharge)("Charges", &V::Charges)(
      "VoucherIssueTotal", &V::VoucherIssueTotal)("Total", &V::Total)("PrinterUnavailable", &V::PrinterUnavailable)(
      "AutoPrintWatch", &V::AutoPrintWatch)("UnsignedOverride", &V::UnsignedOverride)(
      "UnsignedFiscalSigning", &V::UnsignedFiscalSigning)("UnsignedCannotSign", &V::UnsignedCannotSign)(
      "TSESignature", &V::TSESignature)("FiscalReceipt", &V::FiscalReceipt)("Tracking", &V::Tracking)(
      "DeviceReceipt", &V::DeviceReceipt)("StoreName", &V::StoreName)("TableLabel", &V::TableLabel)(
      "ReceiptPolicy", &V::ReceiptPolicy)("DesignHeader", &V::DesignHeader)("DesignFooter", &V::DesignFooter)(
      "ShowTax", &V::ShowTax)("CustomerLocale", &V::CustomerLocale)("Vouchers", &V::Vouchers)(
      "LegalBlocks", &V::LegalBlocks)("VoucherSlips", &V::VoucherSlips)("PrintCopy", &V::PrintCopy)(
      "PrintCopyLocale", &V::PrintCopyLocale)("PrintCopyDir", &V::PrintCopyDir)("Pause", &V::Pause);
}

// Declared ahead of its definition because the render functions in between call it. The locale is
// a parameter of its own, apart from in.Locale, so that the same inputs can be laid out once for
// the screen and once for the customer.
receiptView receiptData(std::string_view receipt_no, const std::vector<pos::SaleLineInput>& lines,
                        const std::vector<pos::PaymentInput>& payments, const receiptInputs& in,
                        const std::string& locale);

// Each charge for the receipt: the service charge by the shop's word, a
// plug-in's charge by its own label.
tmpl::List chargeRows(const std::vector<pos::ChargeInput>& charges) {
  tmpl::List out;
  for (const auto& c : charges) {
    // Charges of zero get no row; negative ones are kept.
    if (c.Amount.Minor() == 0) continue;
    // The label falls back to the key, so no row is nameless. IsServiceCharge is decided by the
    // key, not by the label, which lets the template choose its own word for that one.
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
  // Added only where missing, so an answer the caller brought along is kept.
  if (!funcs.contains("browserprintoff")) funcs.insert_or_assign("browserprintoff", tmpl::Func([] { return false; }));
  if (!funcs.contains("allowed")) {
    funcs.insert_or_assign("allowed", tmpl::Func([](std::string_view) { return false; }));
  }
  return funcs;
}

}  // namespace

namespace {

// The part renderReceipt and renderReceiptIn share; they differ in how they come by the template
// set.
Result<std::string> receiptWith(tmpl::Set& set, std::string_view receipt_no,
                                const std::vector<pos::SaleLineInput>& lines,
                                const std::vector<pos::PaymentInput>& payments, const receiptInputs& in) {
  receiptView data = receiptData(receipt_no, lines, payments, in, in.Locale);

  // The customer's own language on paper: the receipt body again in that
  // locale, hidden on screen and printed in place of the cashier's.
  const std::string& customer = in.CustomerLocale;
  // With the screen in "en", a customer locale "de" gets a copy if it is installed; "en" or an
  // empty one gets none, as the body already on the page serves for paper too.
  if (!customer.empty() && customer != in.Locale && l10n::InstalledLocale(customer)) {
    auto copy = renderReceiptPrintCopy(receipt_no, lines, payments, in);
    if (copy) {
      // The copy is already rendered, so it is wrapped as HTML to go in as markup and not be
      // escaped as text.
      data.PrintCopy = tmpl::Value(tmpl::HTML{std::move(*copy)});
      data.PrintCopyLocale = customer;
      // The copy carries its own writing direction, since it can differ from that of the page
      // around it.
      data.PrintCopyDir = l10n::IsRTL(customer) ? "rtl" : "ltr";
    } else {
      // A copy that fails is no reason to withhold the receipt: PrintCopy stays empty and the
      // cashier's language remains for the paper.
      logging::L().Warnf("receipt print copy ({}) skipped: {}", customer, copy.error());
    }
  }
  return set.ExecuteToString("receipt", tmpl::Value(std::move(data)));
}

}  // namespace

Result<std::string> renderReceipt(tmpl::FuncMap funcs, std::string_view receipt_no,
                                  const std::vector<pos::SaleLineInput>& lines,
                                  const std::vector<pos::PaymentInput>& payments, const receiptInputs& in) {
  // The defaults are filled in before the set is made, as the set is bound to the function table
  // it is given here.
  auto set = render::ClonedTemplate("pages.renderReceipt", "receipt.html", withSafeDefaults(std::move(funcs)),
                                   receiptFiles());
  if (!set) return Fail(set.error());
  return receiptWith(*set, receipt_no, lines, payments, in);
}

// Only the way to the template set differs from renderReceipt; the data and the customer's print
// copy come from the same receiptWith.
Result<std::string> renderReceiptIn(std::string_view locale, tmpl::FuncMap over, std::string_view receipt_no,
                                    const std::vector<pos::SaleLineInput>& lines,
                                    const std::vector<pos::PaymentInput>& payments, const receiptInputs& in) {
  auto set = render::LocaleTemplate("pages.renderReceiptIn", "receipt.html", locale, std::move(over), receiptFiles());
  if (!set) return Fail(set.error());
  return receiptWith(*set, receipt_no, lines, payments, in);
}

// Calls receiptData directly and not receiptWith, so a copy never tries to hold a copy of its own.
// CustomerLocale must name a usable locale: receiptWith checks that before it calls, and any other
// caller has to do the same.
Result<std::string> renderReceiptPrintCopy(std::string_view receipt_no, const std::vector<pos::SaleLineInput>& lines,
                                           const std::vector<pos::PaymentInput>& payments, const receiptInputs& in) {
  // The function table is that of the customer's locale, so the template's own texts change
  // language along with the data. It knows nothing of the request, hence the defaults.
  auto set = render::ClonedTemplate("pages.renderReceipt", "receipt.html",
                                   withSafeDefaults(render::FuncsFor(in.CustomerLocale)), receiptFiles());
  if (!set) return Fail(set.error());
  receiptView data = receiptData(receipt_no, lines, payments, in, in.CustomerLocale);
  data.VoucherSlips = tmpl::HTML{};  // printed once, behind the receipt
  // Renders the inner "receipt_body" block, not "receipt", because the result is placed inside a
  // receipt that is already there.
  return set->ExecuteToString("receipt_body", tmpl::Value(std::move(data)));
}

namespace {

// Builds the view without touching the database and without a way to fail; what cannot be shown is
// left empty. PrintCopy and its locale and direction are not set here but by receiptWith.
receiptView receiptData(std::string_view receipt_no, const std::vector<pos::SaleLineInput>& lines,
                        const std::vector<pos::PaymentInput>& payments, const receiptInputs& in,
                        const std::string& locale) {
  bool takeaway = false, eat_in = false;
  // The conditional picks which flag to set. Whatever is not takeaway counts as eaten in, an empty
  // order type included, so one takeaway line and one without a type make the sale mixed. With no
  // lines both flags stay false.
  for (const auto& l : lines) (l.OrderType == pos::kTakeaway ? takeaway : eat_in) = true;
  const bool mixed = takeaway && eat_in;

  std::vector<receiptLineRow> rows;
  rows.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    // At the shelf price, as the basket showed it and the subtotal adds it
    // up: with the tax inside where prices hold it, before the tax added on
    // top where they do not.
    money::Money shelf = l.UnitPrice.MulQty(l.Qty).Sub(l.LineDiscount);
    // Weighed may be shorter than the lines: with one entry for three lines, the second and third
    // count as not weighed. The index check has to come before the access.
    bool weighed = i < in.Weighed.size() && in.Weighed[i];
    rows.push_back(receiptLineRow{
        .Name = l.Name,
        .SKU = in.Design.ShowSKU ? l.SKU : std::string(),
        .Qty = weighed ? l10n::FormatKg(locale, l.Qty) : l10n::FormatQty(locale, l.Qty),
        .ShelfTotal = shelf.Minor(),
        .OrderType = l.OrderType == pos::kTakeaway ? std::string(pos::kTakeaway) : std::string(),
        .Mixed = mixed});
  }
  // As the paper and the journal show them: what was handed over, then the
  // change given back.
  std::vector<receiptPaymentRow> pays;
  pays.reserve(payments.size());
  for (const auto& p : payments) {
    // A payment without a voucher goes straight to end(), so it can never pick up a balance from
    // the map.
    auto balance = p.VoucherID.empty() ? in.VoucherBalances.end() : in.VoucherBalances.find(p.VoucherID);
    // Also guards the read of balance->second below, which is valid only when the lookup found an
    // entry.
    const bool has_balance = balance != in.VoucherBalances.end();
    pays.push_back(receiptPaymentRow{.Method = p.MethodID,
                                     .Tendered = p.Amount.Minor(),
                                     .Change = p.ChangeGiven.Minor(),
                                     .HasBalance = has_balance,
                                     .Balance = has_balance ? balance->second : int64_t{0},
                                     .Tip = p.TipAmount.Minor(),
                                     .Reference = p.Reference,
                                     .VoucherID = p.VoucherID,
                                     .MaskedPAN = p.MaskedPAN,
                                     .AuthCode = p.AuthCode});
  }
  tmpl::List vouchers;
  for (const auto& v : in.Vouchers) {
    // The holder is put into a whole translated phrase here; an empty name gives an empty string,
    // not a phrase with a gap in it.
    vouchers.push_back(tmpl::Map{{"Code", v.Code}, {"Amount", v.Amount}, {"TopUp", v.TopUp},
                                 {"Holder", v.Holder.empty() ? std::string()
                                                             : l10n::Tf(locale, "basket.gift_voucher.for", v.Holder)}});
  }

  tmpl::List legal;
  for (const auto& b : in.LegalBlocks) {
    // A plug-in without a name is shown by its id, so that each notice still says where it comes
    // from.
    legal.push_back(tmpl::Map{{"Name", b.PluginName.empty() ? b.PluginID : b.PluginName},
                              {"Version", b.PluginVersion},
                              {"Lines", strings(b.Lines)}});
  }

  // The signer's QR code is shown as it will print: its payload unchanged.
  tmpl::Value fiscal_receipt;
  // Without a signer's receipt the value stays empty, which the template can tell from a receipt
  // that has no lines.
  if (in.Fiscal.Receipt) {
    tmpl::Map view{{"Lines", strings(in.Fiscal.Receipt->Lines)}};
    if (!in.Fiscal.Receipt->QRPayload.empty()) {
      // The "QR" entry exists only when there was a payload and it could be encoded; otherwise the
      // signer's lines stand alone.
      if (auto png = qrpng::EncodePNG(in.Fiscal.Receipt->QRPayload, kScreenQRSide)) {
        view.emplace("QR", tmpl::Value(tmpl::URL{"data:image/png;base64," + Base64Encode(*png)}));
      }
    }
    fiscal_receipt = tmpl::Value(std::move(view));
  }

  // Designated initializers must follow the order in which receiptView declares its members, so a
  // new member has to take the same place in both. The local lists are moved out and must not be
  // read after this.
  return receiptView{
      .DisplayNo = in.DisplayNo,
      .ReceiptNo = std::string(receipt_no),
      .Lines = std::move(rows),
      .MixedOrder = mixed,
      .Payments = std::move(pays),
      .Subtotal = in.Subtotal,
      .TaxTotal = in.TaxTotal,
      .SaleDiscount = in.SaleDiscount,
      .SaleDiscountType = in.SaleDiscountType,
      .SaleDiscountRaw = in.SaleDiscountRaw,
      .ServiceCharge = in.ServiceCharge,
      .Charges = chargeRows(in.Charges),
      .VoucherIssueTotal = in.VoucherIssueTotal,
      .Total = in.Total,
      .PrinterUnavailable = in.PrinterUnavailable,
      .AutoPrintWatch = in.AutoPrintWatch && !in.PrinterUnavailable,
      .UnsignedOverride = in.UnsignedOverride || in.Fiscal.UnsignedOverride,
      .UnsignedFiscalSigning = in.Fiscal.UnsignedSigning,
      .UnsignedCannotSign = in.Fiscal.UnsignedCannotSign,
      .TSESignature = in.Fiscal.TSE ? signing::fiscalTSELines(locale, *in.Fiscal.TSE, true) : std::vector<std::string>{},
      .FiscalReceipt = std::move(fiscal_receipt),
      .Tracking = in.Tracking ? tmpl::Value(tmpl::Map{{"QR", tmpl::Value(tmpl::URL{in.Tracking->QRDataURI})},
                                                     {"URL", tmpl::Value(in.Tracking->URL)}})
                              : tmpl::Value(),
      .DeviceReceipt =
          in.Fiscal.Device ? signing::fiscalDeviceLines(locale, *in.Fiscal.Device, true) : std::vector<std::string>{},
      .StoreName = in.StoreName,
      .TableLabel = in.TableLabel,
      .ReceiptPolicy = in.ReceiptPolicy,
      .DesignHeader = in.Design.Header,
      .DesignFooter = receiptFooterIn(in.Design, locale),
      // Tax added on top stands under the lines whatever the design says, or
      // the receipt would not add up to its total.
      .ShowTax = in.Design.ShowTax || (!in.TaxInclusive && in.TaxTotal != 0),
      .CustomerLocale = in.CustomerLocale,
      .Vouchers = std::move(vouchers),
      .LegalBlocks = std::move(legal),
      .VoucherSlips = tmpl::HTML{in.VoucherSlipsHTML}};
}

}  // namespace

// Reads the balances as they are at the moment of the call. For receiptInputs::VoucherBalances,
// which means the balance after the sale, it therefore has to run once the sale's payments are
// booked.
std::map<std::string, int64_t> voucherBalancesOf(const Context& ctx, db::Querier& q,
                                                 const std::vector<pos::PaymentInput>& payments) {
  std::map<std::string, int64_t> out;
  for (const auto& p : payments) {
    // A voucher used in two payments of one sale is read once, and both rows then show the same
    // balance. A voucher whose read failed is not in the map, so a second payment with it tries
    // again.
    if (p.VoucherID.empty() || out.contains(p.VoucherID)) continue;
    if (auto v = vouchers::VoucherRepo().GetVoucherBalance(ctx, q, p.VoucherID)) {
      out.emplace(p.VoucherID, v->BalanceMinor);
    } else {
      // The payment's row then shows no balance at all, which is not the same as a balance of 0.
      logging::L().Warnf("receipt: balance of voucher {}: {}", p.VoucherID, v.error());
    }
  }
  return out;
}

Result<std::string> renderAutomaticPrintLine(tmpl::FuncMap funcs, std::string_view receipt_no,
                                             std::string_view customer_locale, automaticPrint state, bool pause,
                                             std::string_view cause) {
  // For other states the empty string is a success, not an error, and returns before a template
  // set is made.
  if (state != automaticPrint::kRunning && state != automaticPrint::kFailed) return std::string();
  // Takes the same files as renderReceipt, since the blocks for the automatic print belong to the
  // receipt's templates.
  auto set = render::ClonedTemplate("pages.renderReceipt", "receipt.html", withSafeDefaults(std::move(funcs)),
                                   receiptFiles());
  if (!set) return Fail(set.error());
  tmpl::Map data{{"ReceiptNo", std::string(receipt_no)},
                 {"CustomerLocale", std::string(customer_locale)},
                 {"Pause", pause},
                 {"Cause", std::string(cause)}};
  // The running and the failed state have a block each but share one map, so both are given the
  // cause.
  return set->ExecuteToString(state == automaticPrint::kFailed ? "receipt_auto_print_failed" : "receipt_auto_print",
                              tmpl::Value(std::move(data)));
}

// The card is given the receipt number and nothing else of the sale, so no line, amount or payment
// can show up on it.
Result<std::string> renderSaleRecorded(tmpl::FuncMap funcs, std::string_view receipt_no) {
  auto set = render::ClonedTemplate("pages.renderSaleRecorded", "sale_recorded.html",
                                   withSafeDefaults(std::move(funcs)), saleRecordedFiles());
  if (!set) return Fail(set.error());
  return set->ExecuteToString("sale_recorded", tmpl::Value(tmpl::Map{{"ReceiptNo", std::string(receipt_no)}}));
}

void writeCustomerDocumentsRefused(http::ResponseWriter& w, http::Request& r) {
  // The locale is resolved before the status goes out: the call is handed the response too, and
  // headers set after WriteHeader would come too late.
  std::string locale = l10n::ResolveLocale(w, r);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // HTTP status 451 is "Unavailable For Legal Reasons".
  w.WriteHeader(451);
  // This markup is put together without a template, so the translated text has to be escaped by
  // hand.
  w.Write(fmt::format("<span class=\"muted shadow-documents-refused\">✕ {}</span>",
                      tmpl::HTMLEscapeString(l10n::T(locale, "shadow_documents.refused").str())))
      .Ignore("the client hung up; there is no one left to answer");
}

}  // namespace cv::pages::papers
