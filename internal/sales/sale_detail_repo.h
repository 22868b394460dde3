#pragma once
// The read model of one stored sale (SaleDetailRepo::GetSaleDetail): its
// header, lines with their modifiers' names, payments, charges and the
// vouchers it issued or topped up. It travels between tills and to the cloud
// as JSON, so its keys and its rules for leaving values out are a wire
// format: "lines" and "payments" (and a line's "modifiers") are null, not [],
// when empty; keys marked "omitted when empty" below are left out for "", 0,
// false or an empty list; the row ids of lines and payments are never written.
// Amounts are signed minor units, rates basis points, times the stored text.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"

#include "internal/sales/sale_rows.h"

namespace cv::sales {

struct SaleDetailLine {
  std::string ID;  // not written
  std::string Name;
  std::string SKU;
  std::string ItemID;
  std::string VariantID;
  int64_t TaxRateBP = 0;
  double Qty = 0;
  int64_t UnitPrice = 0;
  int64_t LineDiscount = 0;
  int64_t TaxAmount = 0;
  int64_t LineTotal = 0;
  // The chosen options' names in the order they were recorded.
  std::vector<std::string> Modifiers;
  std::string OrderType;  // omitted when empty
  bool operator==(const SaleDetailLine&) const = default;
};

struct SaleDetailPayment {
  std::string ID;  // not written
  std::string Method;
  int64_t Amount = 0;
  int64_t ChangeGiven = 0;
  int64_t TipAmount = 0;
  std::string TipRecipient;  // omitted when empty
  std::string Reference;
  std::string MaskedPAN;  // omitted when empty, as are the three below
  std::string AuthCode;
  std::string TerminalID;
  std::string TraceID;
  std::string VoucherID;  // the voucher a voucher payment redeemed; omitted when empty
  std::string PaidAt;
  bool operator==(const SaleDetailPayment&) const = default;
};

// A voucher sold, or topped up, in the sale.
struct SaleDetailVoucherIssue {
  std::string VoucherID;
  std::string HolderLabel;  // omitted when empty
  int64_t Amount = 0;
  // "single_purpose" only for the issue of a single-purpose voucher; omitted
  // when empty.
  std::string Purpose;
  // Only beside "single_purpose" and a stored rate; a present 0 is written.
  std::optional<int64_t> VATRateBP;
  bool TopUp = false;  // omitted when false
  bool operator==(const SaleDetailVoucherIssue&) const = default;
};

struct SaleDetail {
  std::string ID;
  std::string ReceiptNo;
  // The display number, else the receipt number; omitted when empty.
  std::string DisplayNo;
  std::string Status;
  std::string SaleType;
  std::string TenderType;
  std::string OrderType;
  std::string TableID;     // omitted when empty
  std::string TableLabel;  // omitted when empty (also when the table is gone)
  bool Offline = false;
  std::string SyncStatus;
  std::string Currency;
  int64_t Subtotal = 0;
  int64_t DiscountTotal = 0;
  int64_t TaxTotal = 0;
  int64_t Total = 0;
  int64_t ServiceCharge = 0;
  int64_t ServiceChargeTaxBasisBP = 0;  // omitted when 0
  int64_t VoucherIssueTotal = 0;        // omitted when 0
  std::string CreatedAt;
  std::string CashierID;
  std::string RegisterID;  // omitted when empty
  std::vector<SaleDetailLine> Lines;
  std::vector<SaleDetailPayment> Payments;
  std::vector<SaleCharge> Charges;                    // omitted when empty
  std::vector<SaleDetailVoucherIssue> VoucherIssues;  // omitted when empty
  // The bands the sale was priced with, rates ascending; none for a sale
  // stored before sales kept them. Not written: every till prices a sale it
  // takes in again.
  std::vector<TaxBand> TaxBands;
  bool operator==(const SaleDetail&) const = default;
};

// The wire form, keys in the order of the fields above.
void to_json(nlohmann::ordered_json& j, const SaleDetail& d);
// {"key", "label" (omitted when empty), "amount", "tax_basis_bp" (omitted
// when 0), "base" (omitted when empty)}.
void to_json(nlohmann::ordered_json& j, const SaleCharge& c);

// Where a sale came from, as display names; "" where the sale names nothing
// or the row is gone. Not serialised.
struct SaleProvenance {
  std::string TillID;  // "" for this till's own sales
  std::string RegisterName;
  std::string CashierName;
  bool operator==(const SaleProvenance&) const = default;
};

// The receipt number and the headline amounts of a sale.
struct SaleHeadline {
  std::string ReceiptNo;
  int64_t Subtotal = 0;
  int64_t TaxTotal = 0;
  int64_t Total = 0;
  bool operator==(const SaleHeadline&) const = default;
};

class SaleDetailRepo {
 public:
  // Reads only, each statement on the querier given. Nothing (no error) for a
  // sale that does not exist.

  Result<std::optional<SaleDetail>> GetSaleDetail(const Context& ctx, db::Querier& q,
                                                  std::string_view receipt_no) const;
  Result<std::optional<SaleDetail>> GetSaleDetailByID(const Context& ctx, db::Querier& q,
                                                      std::string_view sale_id) const;
  Result<std::optional<sales::SaleProvenance>> SaleProvenance(const Context& ctx, db::Querier& q,
                                                              std::string_view sale_id) const;
  // Nothing for a missing sale or a null or blank time; the offset is the
  // stored one.
  Result<std::optional<ParsedTime>> SaleCompletedAt(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // A missing sale is db::ErrNoRows.
  Result<SaleHeadline> SaleTotals(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // The sale's stored lines in line order (none for an unknown sale), each
  // with the location its first stock movement drew on.
  Result<std::vector<SaleLineSnapshot>> ListSaleLineSnapshots(const Context& ctx, db::Querier& q,
                                                              std::string_view sale_id) const;
  // The ids of the sale's lines whose item (a variant's own item) the
  // catalogue sells by weight; none for an unknown sale.
  Result<std::set<std::string>> WeighedLineIDs(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
};

}  // namespace cv::sales
