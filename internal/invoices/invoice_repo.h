#pragma once
// Invoices and credit notes: numbered from the till's invoice series (its
// trimmed receipt prefix), so numbers continue across a clearing of the
// history and never repeat, stored once and read back. The invoice screens
// decide when a document is issued and compute its amounts; this store only
// numbers, stores and reads.
//
// InvoiceRepo holds nothing. Create numbers and inserts in one transaction
// per attempt (joining the caller's when given one); a number that clashed
// is drawn again from what is stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}

namespace cv::invoices {

inline constexpr std::string_view kKindInvoice = "invoice";
inline constexpr std::string_view kKindCreditNote = "credit_note";

struct InvoiceRow {
  std::string ID;
  std::string Series;
  int64_t InvoiceNo = 0;
  std::string DisplayNo;  // series, "INV-", the number in at least six digits
  std::string Kind;
  std::string SaleID;             // for a credit note, the return sale
  std::string OriginalInvoiceID;  // for a credit note; "" otherwise
  std::string CustomerName;
  std::string CustomerAddress;
  std::string CustomerVATNo;
  std::string SellerJSON;  // {"name", "address", "vat_no"}
  int64_t NetTotal = 0;    // minor units, as issued
  int64_t TaxTotal = 0;
  int64_t GrossTotal = 0;
  std::string VATBreakdownJSON;  // [{"rate_bp", "net", "tax", "gross"}, …]
  std::string IssuedAt;          // RFC 3339 UTC
  std::string IssuedBy;
  bool operator==(const InvoiceRow&) const = default;
};

struct InvoiceInput {
  std::string Series;
  std::string Kind = std::string(kKindInvoice);
  std::string SaleID;
  std::string OriginalInvoiceID;  // "" stores NULL
  std::string CustomerName;
  std::string CustomerAddress;
  std::string CustomerVATNo;
  std::string SellerJSON;
  int64_t NetTotal = 0;
  int64_t TaxTotal = 0;
  int64_t GrossTotal = 0;
  std::string VATBreakdownJSON;
  std::string IssuedAt;
  std::string IssuedBy;
};

struct InvoiceListItem {
  std::string DisplayNo;
  std::string Kind;
  std::string IssuedAt;
  std::string CustomerName;
  std::string CustomerVATNo;
  std::string ReceiptNo;
  int64_t NetTotal = 0;
  int64_t TaxTotal = 0;
  int64_t GrossTotal = 0;
  bool operator==(const InvoiceListItem&) const = default;
};

struct InvoiceTotals {
  int64_t Net = 0;
  int64_t Tax = 0;
  int64_t Gross = 0;
  bool operator==(const InvoiceTotals&) const = default;
};

// A look-up's answer: Found false (and an empty row) when there is none.
struct FoundInvoice {
  InvoiceRow Row;
  bool Found = false;
};

class InvoiceRepo {
 public:
  // Numbers and stores one document, at most three attempts; a second
  // document of one kind for one sale fails at once ("insert invoice: ...").
  Result<InvoiceRow> Create(const Context& ctx, db::Querier& q, const InvoiceInput& in) const;
  Result<FoundInvoice> BySale(const Context& ctx, db::Querier& q, std::string_view sale_id,
                              std::string_view kind) const;
  Result<FoundInvoice> ByDisplayNo(const Context& ctx, db::Querier& q, std::string_view display_no) const;
  Result<FoundInvoice> ByID(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Both kinds issued from `from` up to every time that begins with `to` (so a
  // date takes its whole day), with the sale's receipt number; newest first.
  Result<std::vector<InvoiceListItem>> List(const Context& ctx, db::Querier& q, std::string_view from,
                                            std::string_view to) const;
  // The sums over the same range, credit notes subtracted.
  Result<InvoiceTotals> Totals(const Context& ctx, db::Querier& q, std::string_view from, std::string_view to) const;

 private:
  Status insertNumbered(const Context& ctx, db::Querier& q, std::string_view id, bool reseed,
                        const InvoiceInput& in) const;
};

}  // namespace cv::invoices
