#pragma once
// The rows of one recorded sale as the sale engine hands them to SalesRepo's
// writers: ids, numbers, amounts and times arrive ready; the writers only map
// them to columns. Text fields are exact; amounts are signed minor units of
// the sale's currency, rates basis points.

#include <cstdint>
#include <string>
#include <vector>

namespace cv::sales {

// The header row of table sales. Required (non-empty): SaleID, ReceiptNo,
// SaleType, Currency, CreatedAt, SyncStatus, TenderType. Empty optional ids
// and texts are stored as NULL.
struct InsertSaleParams {
  std::string SaleID;
  std::string ReceiptNo;
  std::string SaleType;  // "sale" or "return"
  std::string RegisterID;
  std::string CashierID;
  std::string CustomerID;
  std::string Currency;
  int64_t Subtotal = 0;
  int64_t DiscountTotal = 0;
  int64_t TaxTotal = 0;
  int64_t Total = 0;
  int64_t ServiceCharge = 0;
  int64_t ServiceChargeTaxBasisBP = 0;
  int64_t VoucherIssueTotal = 0;
  std::string Note;
  std::string CreatedAt;    // RFC 3339; the local date is derived from it
  std::string CompletedAt;  // RFC 3339; blank means CreatedAt
  std::string TillID;       // empty for this till's own sales
  std::string TenderType;
  std::string OrderType;
  std::string TableID;
  bool Offline = false;
  std::string SyncStatus;
  int64_t SyncAttempts = 0;
  std::string SyncNextAttemptAt;
  std::string SyncLastError;
  std::string DisplayNo;
};

// One line. Exactly one of ItemID and VariantID is set (the table refuses
// anything else); an empty SKU or barcode is stored as the empty text.
struct SaleLineRow {
  std::string ID;
  std::string SaleID;
  int64_t LineNo = 0;
  std::string ItemID;
  std::string VariantID;
  std::string Name;
  std::string SKU;
  std::string Barcode;
  double Qty = 0;
  int64_t UnitPrice = 0;
  int64_t LineDiscount = 0;
  int64_t TaxRateBP = 0;
  int64_t TaxAmount = 0;
  int64_t TotalBeforeTax = 0;
  int64_t TotalAfterTax = 0;
  std::string OrderType;
  std::string RefundOfLineID;
};

// One modifier option chosen on a line; empty group and option ids are NULL.
struct SaleLineModifierRow {
  std::string ID;
  std::string SaleLineID;
  std::string GroupID;
  std::string OptionID;
  std::string GroupName;
  std::string OptionName;
  int64_t PriceDeltaMinor = 0;
};

// One modifier option chosen on a sale line, as the sale engine carries it
// from the basket to the stored line. It has no JSON names of its own: where
// it is written as JSON its keys are these five field names.
struct SelectedModifier {
  std::string GroupID;
  std::string OptionID;
  std::string GroupName;        // the group's name when chosen
  std::string OptionName;       // the option's name when chosen
  int64_t PriceDeltaMinor = 0;  // added to the line's unit price
  bool operator==(const SelectedModifier&) const = default;
};

// One discount; an empty LineID is a discount of the whole sale.
struct SaleDiscountRow {
  std::string ID;
  std::string SaleID;
  std::string LineID;
  std::string Type;
  int64_t Value = 0;
  int64_t Amount = 0;
  std::string Reason;
};

// One charge of a sale (a service charge, a plug-in's charge). The same
// record travels in the sale detail as JSON: "key", "label" (left out when
// empty), "amount", "tax_basis_bp" (left out when zero), "base" (left out
// when empty).
struct SaleCharge {
  std::string Key;
  std::string Label;
  int64_t Amount = 0;
  int64_t TaxBasisBP = 0;
  std::string Base;  // empty is stored as "net_lines"
  bool operator==(const SaleCharge&) const = default;
};

// One tax rate of a sale as it was priced, or of a day or a range: "rate_bp",
// "net", "tax", "gross".
struct TaxBand {
  int64_t RateBP = 0;
  int64_t Net = 0;
  int64_t Tax = 0;
  int64_t Gross = 0;
  bool operator==(const TaxBand&) const = default;
};

// One payment leg. Reference, VoucherID and the card fields are NULL when
// empty; TipRecipient, MethodID and Currency are stored as given.
struct InsertPaymentParams {
  std::string ID;
  std::string SaleID;
  std::string MethodID;
  int64_t Amount = 0;
  std::string Currency;
  std::string Reference;
  int64_t ChangeGiven = 0;
  int64_t TipAmount = 0;
  std::string TipRecipient;
  std::string VoucherID;
  std::string PaidAt;  // RFC 3339; the local date is derived from it
  std::string MaskedPAN;
  std::string AuthCode;
  std::string TerminalID;
  std::string TraceID;
};

// A stored line as a later return reads it.
struct SaleLineSnapshot {
  std::string ID;
  std::string ItemID;
  std::string VariantID;
  std::string Name;
  std::string SKU;
  std::string Barcode;
  double Qty = 0;
  int64_t UnitPrice = 0;
  int64_t TaxRateBP = 0;
  std::string LocationID;  // "" when the line moved no stock
  std::string OrderType;
  bool operator==(const SaleLineSnapshot&) const = default;
};

// One row of the sales journal. TillID and TillName are empty for this
// till's own sales; TillName is also empty for a till no longer paired.
struct SaleJournalEntry {
  std::string ReceiptNo;
  std::string DisplayNo;
  int64_t Total = 0;
  std::string TenderType;
  std::string SyncStatus;
  std::string CreatedAt;
  std::string TillID;
  std::string TillName;
  std::string SaleType;  // "sale" or "return"
  bool operator==(const SaleJournalEntry&) const = default;
};

struct SaleJournalPage {
  std::vector<SaleJournalEntry> Entries;
  bool More = false;  // further rows match beyond the limit
};

// A sale waiting in the retry queue to be sent to the main till.
struct QueuedSale {
  std::string ID;
  std::string ReceiptNo;
  int64_t SyncAttempts = 0;
  std::string SyncNextAttemptAt;  // "" when not set
  std::string SyncLastError;      // "" when none
  int64_t Total = 0;
  std::string TenderType;
  bool operator==(const QueuedSale&) const = default;
};

// What one refund sent back to one payment leg of the refunded sale.
struct RefundLegRefund {
  std::string OriginalPaymentID;
  int64_t Amount = 0;
};

}  // namespace cv::sales
