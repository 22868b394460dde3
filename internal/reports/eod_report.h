#pragma once
// The end-of-day summary, EODReport, and the records it carries. Its JSON
// (EncodeEODReport) is a stored and wire format: the archive keeps it, later
// closes, the other tills and the cloud read it back. Keys are written in the
// order of the fields below; the comments give each key and whether it is
// left out when empty. Money is signed minor units.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/money/money.h"
#include "internal/sales/cash_reconciliation.h"
#include "internal/sales/eod_tax_bands.h"
#include "internal/sales/restore_jump.h"

namespace cv::reports {

// Where the rows a join carried into a till's books end: the last number
// of the push outbox (every own sale, void, no-sale and cleared basket the
// till writes after the join takes a higher one, whatever its clock says)
// and the last row of the shifts and of the voucher ledger.
struct JoinRows {
  int64_t Outbox = 0;
  int64_t Shifts = 0;
  int64_t VoucherRows = 0;
  bool operator==(const JoinRows&) const = default;
};

// Whose records a window's figures count: every record the books hold (a
// main or stand-alone till, whose books take in the sales of the tills that
// follow it), or this till's own alone (a till that follows a main till:
// what a join copied into its books is the main till's trade, not its own).
// With Since (such a till that has closed no day since its join), only what
// it wrote after the join: the window is bounded by the join's rows, not by
// its time. EODWindowInstant then starts its reads at the earliest of those
// rows; the other reads take the start they are given as such a bound.
struct WindowBooks {
  bool OwnTill = false;
  std::optional<JoinRows> Since;
  static const WindowBooks kAll, kOwnTill;
  bool operator==(const WindowBooks&) const = default;
};
inline const WindowBooks WindowBooks::kAll{};
inline const WindowBooks WindowBooks::kOwnTill{.OwnTill = true};


using sales::CashReconciliation;
using sales::EODMethod;
using sales::EODTip;
using sales::TaxBand;

struct DeptSales {
  std::string Department;  // "department"
  double Qty = 0;          // "qty"
  int64_t Revenue = 0;     // "revenue"
  bool operator==(const DeptSales&) const = default;
};

struct ArticleGroupSales {
  std::string Group;  // "group"
  double Qty = 0;     // "qty"
  money::Money Net;   // "net"
  money::Money Gross; // "gross"
  bool operator==(const ArticleGroupSales&) const = default;
};

struct ArticleSales {
  std::string Name;  // "name"
  double Qty = 0;
  money::Money Net;
  money::Money Gross;
  bool operator==(const ArticleSales&) const = default;
};

struct OrderTypeSales {
  std::string OrderType;  // "order_type": "takeaway" or ""
  double Qty = 0;
  money::Money Net;
  money::Money Gross;
  bool operator==(const OrderTypeSales&) const = default;
};

struct OperatorSales {
  std::string CashierID;    // "cashier_id"
  std::string DisplayName;  // "display_name"
  int64_t Count = 0;        // "count": distinct sales
  money::Money Net;
  money::Money Gross;
  bool operator==(const OperatorSales&) const = default;
};

// The breakdowns of a window by department, article group, article, order
// type and operator, for completed sales of type "sale".
struct LineBreakdowns {
  std::vector<DeptSales> Departments;
  std::vector<ArticleGroupSales> ArticleGroups;
  std::vector<ArticleSales> Articles;
  std::vector<OrderTypeSales> OrderTypes;
  std::vector<OperatorSales> Operators;
};

struct TillSales {
  std::string TillID;  // "till_id": "" for this till's own sales
  std::string Name;    // "name"
  int64_t Count = 0;   // "count"
  int64_t Revenue = 0; // "revenue"
  bool operator==(const TillSales&) const = default;
};

struct NoSaleOperator {
  std::string CashierID;    // "cashier_id"
  std::string DisplayName;  // "display_name"
  int64_t Count = 0;        // "count"
  bool operator==(const NoSaleOperator&) const = default;
};

struct EODLateTill {
  std::string TillID;  // "till_id"
  std::string Name;    // "name"
  int64_t SalesCount = 0;
  int64_t Gross = 0;
  int64_t RefundCount = 0;
  int64_t RefundTotal = 0;
  int64_t NoSaleCount = 0;
  int64_t ClearedBasketCount = 0;
  std::optional<int64_t> ClearedBasketTotal;  // present whenever the till has late cleared baskets
  std::string EarliestOrigin;                 // local RFC 3339; left out when empty
  bool operator==(const EODLateTill&) const = default;
};

struct EODLateEntries {
  std::string EarliestOrigin;      // "earliest_origin"
  std::vector<EODLateTill> Tills;  // "tills", by till id
  bool operator==(const EODLateEntries&) const = default;
};

struct MethodTaxBand {
  std::string Method;
  int64_t RateBP = 0;
  int64_t Net = 0;
  int64_t Tax = 0;
  int64_t Gross = 0;
  bool operator==(const MethodTaxBand&) const = default;
};

struct FiscalDeviceWindow {
  std::string Serial;
  std::string Maker;
  std::vector<int64_t> ZNos;  // "z_nos"
  int64_t MaliFis = 0;
  int64_t IadeFisi = 0;
  int64_t BilgiFisi = 0;
  int64_t Other = 0;
  int64_t Total = 0;
  int64_t TillOKCTenders = 0;  // "till_okc_tenders"
  // Nothing printed by the device and nothing tendered through it.
  bool Empty() const { return Total == 0 && TillOKCTenders == 0 && ZNos.empty(); }
  bool operator==(const FiscalDeviceWindow&) const = default;
};

// The marker of the number jump after a restore, as the report carries it.
using RestoreMarker = sales::RestoreMarker;

// A till this till's books may lack records of when the day was closed: it
// was put back from a backup or promoted, and the till had not sent what it
// made since. The next close counts what arrives later among its late entries.
struct TillBehind {
  std::string TillID;     // "till_id"
  std::string Name;       // "name"
  std::string Cause;      // "cause": "restore" or "promotion"
  std::string Since;      // "since": RFC 3339 UTC
  std::string HeldUntil;  // "held_until": its newest record these books held then, "" for none
  bool operator==(const TillBehind&) const = default;
};

// A list that is absent is written as null; the lists marked "left out"
// are not written at all when empty.
struct EODReport {
  std::string Day;   // "day", left out when empty
  std::string From;  // "from", left out when empty
  std::string To;    // "to", left out when empty
  int64_t SalesCount = 0;
  // "voucher_only_sales_count", left out when 0: of SalesCount, the sales
  // that took money for vouchers alone (none of it revenue).
  int64_t VoucherOnlySalesCount = 0;
  int64_t Gross = 0;
  int64_t RefundCount = 0;
  int64_t RefundTotal = 0;
  int64_t CancelCount = 0;
  int64_t CancelTotal = 0;
  int64_t ClearedBasketCount = 0;
  int64_t ClearedBasketTotal = 0;
  int64_t NoSaleCount = 0;                       // left out when 0
  std::vector<NoSaleOperator> NoSaleOperators;   // left out when empty
  std::optional<EODLateEntries> LateEntries;     // left out when absent
  int64_t Net = 0;  // Gross - RefundTotal - VoidedEarlierTotal
  int64_t TaxNet = 0;
  std::vector<TaxBand> TaxBands;                 // null when empty
  std::vector<MethodTaxBand> MethodTaxBands;     // null when empty
  std::vector<EODMethod> Methods;                // null when empty
  std::vector<EODTip> Tips;                      // null when empty
  std::vector<DeptSales> Departments;            // null when empty
  std::vector<TillSales> Tills;                  // null when empty
  std::vector<ArticleGroupSales> ArticleGroups;  // left out when empty
  std::vector<ArticleSales> Articles;            // left out when empty
  std::vector<OperatorSales> Operators;          // left out when empty
  std::vector<OrderTypeSales> OrderTypes;        // left out when empty
  std::optional<FiscalDeviceWindow> FiscalDevice;
  int64_t VouchersIssuedCount = 0;
  int64_t VouchersIssued = 0;
  int64_t VouchersRedeemedCount = 0;
  int64_t VouchersRedeemed = 0;
  int64_t VouchersImportedCount = 0;
  int64_t VouchersImported = 0;
  int64_t VouchersAdjustedCount = 0;
  int64_t VouchersAdjusted = 0;
  std::string FirstReceipt;  // "" when none
  std::string LastReceipt;
  std::string GeneratedAt;  // UTC RFC 3339, whole seconds
  std::string GeneratedBy;  // left out when empty
  std::string Annotation;   // left out when empty
  std::optional<sales::CashReconciliation> CashReconciliation;
  std::optional<RestoreMarker> RestoredFromBackup;
  // "cash_outside_shifts", left out when 0 (and last, so older readers meet
  // every key where they were): the net cash this till took with no shift
  // open, which no drawer count holds. The drawer block's cash sales are the
  // counted shifts' own; this is the rest of the cash the period took here.
  int64_t CashOutsideShifts = 0;
  // "voided_earlier_count" and "voided_earlier_total", left out when none:
  // sales an earlier window counted (its close had them) voided in this one.
  // Their void gave the money back as a refund does: the total (their
  // takings, as the refunds' total is) comes off Net, their tax off TaxNet,
  // their bands off the tax bands and their payments off each method's
  // figures (as money out).
  int64_t VoidedEarlierCount = 0;
  int64_t VoidedEarlierTotal = 0;
  // "cash_given_back_outside_shifts", left out when 0: the net cash voids
  // made with no shift open handed back out of the drawer (of sales whose
  // cash a drawer held), which no drawer count holds, as cash taken with no
  // shift open is not.
  int64_t CashGivenBackOutsideShifts = 0;
  // "tills_not_caught_up", left out when empty (set by the close).
  std::vector<TillBehind> TillsNotCaughtUp;
};

// Compact JSON, keys in the report's order.
std::string EncodeEODReport(const EODReport& r);
// Reads a report written by EncodeEODReport (or an older one with fewer
// keys); "decode eod report: ..." for text that is not such an object.
Result<EODReport> DecodeEODReport(std::string_view json);

}  // namespace cv::reports
