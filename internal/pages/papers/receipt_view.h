#pragma once
// The on-screen receipt that replaces the basket once a sale is stored, and
// the small sale-recorded card that stands in for it where the shop's
// country forbids handing customers documents. Both reset themselves to a
// new basket a minute after they are shown.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_legal.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/papers/receipt_tracking.h"
#include "internal/pages/papers/voucher_slips.h"
#include "platform/template/template.h"

namespace cv {
class Context;
}
namespace cv::db {
class Querier;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
#include "internal/pos/charges.h"

namespace cv::pos {
struct PaymentInput;
struct SaleLineInput;
}  // namespace cv::pos

namespace cv::pages::papers {

// Everything the receipt shows besides its lines and payments.
struct receiptInputs {
  int64_t Subtotal = 0;
  int64_t TaxTotal = 0;
  int64_t Total = 0;
  bool TaxInclusive = false;
  int64_t SaleDiscount = 0;
  std::string SaleDiscountType;  // "amount", "percent" or empty
  int64_t SaleDiscountRaw = 0;   // minor units, or basis points for "percent"
  bool PrinterUnavailable = false;
  // The receipt prints by itself: the view waits for that print's outcome.
  bool AutoPrintWatch = false;
  bool UnsignedOverride = false;  // sold under a manager's fiscal override
  // The stored sale's signing notices and fiscal records.
  signing::saleFiscalView Fiscal;
  std::string StoreName;
  receiptDesign Design;
  // The tracking page's QR and address; none where the receipt offers none.
  std::optional<receiptTrackingView> Tracking;
  std::string TableLabel;
  std::string ReceiptPolicy;  // "ask" shows the question
  std::string CustomerLocale;
  std::string Locale;  // the screen's
  int64_t ServiceCharge = 0;  // the sum of Charges
  // Each charge by its own key, label and amount.
  std::vector<pos::ChargeInput> Charges;
  // Multi-purpose vouchers sold or topped up: money taken that is no sale.
  int64_t VoucherIssueTotal = 0;
  // What each voucher paid with holds after the sale, by voucher id.
  std::map<std::string, int64_t> VoucherBalances;
  std::string DisplayNo;
  // Weighed lines by index, shown as a weight in kilograms to the gram.
  std::vector<bool> Weighed;
  // The vouchers the sale sold or topped up, each with its code as a barcode.
  std::vector<receiptVoucherIssue> Vouchers;
  // The browser voucher slips printed behind the receipt, as HTML.
  std::string VoucherSlipsHTML;
  // The receipt-template plug-ins' notices, in their order.
  std::vector<receiptLegalBlock> LegalBlocks;
};

// The balances of the vouchers that paid, as the ledger holds them now; a
// voucher that cannot be read is left out.
std::map<std::string, int64_t> voucherBalancesOf(const Context& ctx, db::Querier& q,
                                                 const std::vector<pos::PaymentInput>& payments);

// The receipt's line about its automatic print, by the print's state: while
// it runs, the place that asks again (after a pause when pause); once it
// failed, the note with its cause (already translated; "" for none); nothing
// otherwise.
Result<std::string> renderAutomaticPrintLine(tmpl::FuncMap funcs, std::string_view receipt_no,
                                             std::string_view customer_locale, automaticPrint state, bool pause,
                                             std::string_view cause = {});

// The receipt's HTML. funcs lacking "browserprintoff" or "allowed" get
// answers that allow nothing.
Result<std::string> renderReceipt(tmpl::FuncMap funcs, std::string_view receipt_no,
                                  const std::vector<pos::SaleLineInput>& lines,
                                  const std::vector<pos::PaymentInput>& payments, const receiptInputs& in);

// The same with locale's shared table and over written on it (as
// renderReceipt(writtenOver(FuncsFor(locale), over), ...)), the table not copied.
Result<std::string> renderReceiptIn(std::string_view locale, tmpl::FuncMap over, std::string_view receipt_no,
                                    const std::vector<pos::SaleLineInput>& lines,
                                    const std::vector<pos::PaymentInput>& payments, const receiptInputs& in);

// The receipt body alone in the customer's locale, for paper.
Result<std::string> renderReceiptPrintCopy(std::string_view receipt_no, const std::vector<pos::SaleLineInput>& lines,
                                           const std::vector<pos::PaymentInput>& payments, const receiptInputs& in);

// The sale-recorded card of the receipt number.
Result<std::string> renderSaleRecorded(tmpl::FuncMap funcs, std::string_view receipt_no);

// The refusal of a customer document in shadow mode: 451 and one muted span.
void writeCustomerDocumentsRefused(http::ResponseWriter& w, http::Request& r);

}  // namespace cv::pages::papers
