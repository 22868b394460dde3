#pragma once
// Customer invoices of completed sales and credit notes of the refunds of
// invoiced sales: issued with the seller details and VAT bands of the moment
// frozen into each, numbered from the till's invoice series, printed in the
// background, listed with their range totals (credit notes subtracted),
// exported as CSV and shown one by one as a printable page. Also the route
// that saves the seller details.

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/invoices/invoice_repo.h"
#include "internal/print/receipt_doc.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::sales {
struct SaleDetail;
struct SaleDetailLine;
}  // namespace cv::sales

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::refunds {


void registerInvoices(auth::Router& router, const Deps& deps);

// What a document is issued for: the sale (for a credit note the refund) and
// the customer details besides the name.
struct invoiceInput {
  const sales::SaleDetail& Sale;
  std::string CustomerAddress;
  std::string CustomerVATNo;
  std::string UserID;
};

// Numbers and stores one document of kind ("invoice" or "credit_note") and
// audits it; fails with "seller details not configured" while no seller is
// named, and with the store's error otherwise.
Result<invoices::InvoiceRow> issueInvoice(const Context& ctx, const Deps& deps, std::string_view kind,
                                          std::string_view original_invoice_id, std::string_view customer_name,
                                          const invoiceInput& in);

// After a refund of an invoiced sale has been committed: a credit note for the
// refund against the sale's invoice. Does nothing for a sale without one, for
// a refund that already has its note and while customer documents are
// withheld; a failure is logged, never the refund's concern. Give it a
// context that outlives the request.
void maybeIssueCreditNote(const Context& ctx, const Deps& deps, std::string_view refund_receipt_no,
                          std::string_view original_sale_id, std::string_view user_id);

// The receipt-printer document of an invoice, in the shop's language.
print::ReceiptDoc buildInvoiceDoc(const Context& ctx, const Deps& deps, const invoices::InvoiceRow& inv,
                                  const sales::SaleDetail& sale);

// "Unit price: … (after discount) · VAT 20 %": the unit price without tax
// after discounts; none for a quantity of 0. display_digits writes the rate
// in the locale's digits (the page), else in ASCII (paper).
std::string invoiceLineSub(std::string_view locale, std::string_view separator, bool display_digits,
                           const sales::SaleDetailLine& line);

// The sale's local date when it differs from the issue's; "" otherwise or
// when either time does not read.
std::string timeOfSupply(std::string_view sale_time, std::string_view issued_at, std::string_view locale);

// A whole quantity as an integer, any other with three significant digits.
std::string formatQty(double qty);

// A "YYYY-MM-DD" from and to as the UTC instants of the local day's first and
// last second; other texts (an empty one too) are passed on unchanged.
std::pair<std::string, std::string> invoiceUTCBounds(std::string_view from, std::string_view to);

}  // namespace cv::pages::refunds
