#pragma once
// The payloads of the till's own business events: the contract with plug-in
// authors, so keys and their meaning are fixed. Money is in minor units
// ("_cents"); a list nothing was added to is written as null; card fields
// are left out when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace cv::eventbus {

struct SalePayment {
  std::string Method;
  int64_t AmountCents = 0;
  std::string Reference;
  std::string MaskedPAN, AuthCode, TerminalID, TraceID;  // emptied for plug-ins without reconciliation
};

struct SaleLineItem {
  std::string ItemID, VariantID, SKU, Name;
  double Quantity = 0;
  int64_t UnitPriceCents = 0, DiscountCents = 0;
  int64_t TaxRateBP = 0;
  int64_t TaxCents = 0, TotalCents = 0;
  std::string OrderType;
};

struct SaleCompletedEvent {
  std::string SaleID, ReceiptNo, SaleType, OrderType, Currency;
  int64_t SubtotalCents = 0, DiscountCents = 0, TaxCents = 0, TotalCents = 0;
  std::string CustomerID, RegisterID, CashierID, PaymentMethod;
  std::optional<std::vector<SalePayment>> Payments;   // nullopt: null
  std::optional<std::vector<SaleLineItem>> LineItems;  // nullopt: null
  Time CompletedAt{};
};

struct StockAdjustedEvent {
  std::string ItemID, VariantID, SKU;
  double DeltaQty = 0;
  double NewQty = 0;  // left out when 0 (not known)
  std::string Reason, Location;
  Time AdjustedAt{};
};

// Amounts in minor units of the shop currency.
struct ShiftOpenedPayload {
  std::string ShiftID, RegisterID, CashierID, Currency;
  int64_t OpeningCash = 0;
  std::string OpenedAt;
};

struct ShiftClosedPayload {
  std::string ShiftID, RegisterID, CashierID, Currency, OpenedAt, ClosedAt;
  int64_t OpeningCash = 0, ClosingCash = 0, ExpectedCash = 0, Variance = 0, Skim = 0, NewFloat = 0;
};

struct TillDrawerNoSalePayload {
  std::string NoSaleID, RegisterID;
  std::string TillID;  // "" for an opening recorded on this till
  std::string ActorID;
  std::string ApproverID;  // "" when the user's own role sufficed
  std::string CreatedAt;
};

// RFC 3339 in UTC with up to nine fractional digits, none when the fraction is 0.
std::string PayloadTime(Time t);

std::string EncodeSaleCompleted(const SaleCompletedEvent& e);
std::string EncodeStockAdjusted(const StockAdjustedEvent& e);
std::string EncodeTillDrawerNoSale(const TillDrawerNoSalePayload& p);
std::string EncodeShiftOpened(const ShiftOpenedPayload& p);
std::string EncodeShiftClosed(const ShiftClosedPayload& p);
std::string EncodeCustomerErased(const std::string& customer_id);

// The "sale.completed" payload without the card fields of its payments, for
// plug-ins that may not reconcile payments; nullopt when the payload is not
// a sale-completed record (it then goes to everyone unchanged).
std::optional<std::string> RedactSaleCompleted(const std::string& payload_json);

}  // namespace cv::eventbus
