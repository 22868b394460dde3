#pragma once
// The report store: read-only figures over a window of the till's books, and
// the few tables the reports own (the archive of closes, no-sale events,
// cleared baskets, shrinkage events).
//
// ReportsRepo holds nothing: every operation runs on the querier it is given,
// one statement after another; the figures of one call see one state only
// when the querier is a transaction (the close reads from a snapshot,
// db::TxScope::BeginSnapshot).
// Failures come back wrapped with the operation ("departments for day: ...");
// nothing is logged here. Windows follow windows.h: a "day" is "YYYY-MM-DD"
// in local time, instants are [from, to) and from may be Time{} (no start).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/money/money.h"
#include "internal/reports/eod_report.h"
#include "internal/reports/sales_aggregates.h"
#include "internal/reports/x_report.h"
#include "internal/sales/eod_tax_bands.h"

namespace cv::reports {

using money::Money;

// --- Sales figures -----------------------------------------------------------

struct MethodTotal {
  std::string Method;  // "method": payments.method_id
  int64_t Count = 0;   // "count"
  int64_t Amount = 0;  // "amount": amount less change
  bool operator==(const MethodTotal&) const = default;
};

struct CashAdjustmentReasonTotal {
  std::string Reason;  // "reason"
  int64_t Count = 0;   // "count"
  int64_t Amount = 0;  // "amount": net of the signed amounts
  bool operator==(const CashAdjustmentReasonTotal&) const = default;
};

// The summary of a close's window and the sales its tax bands are summed from.
struct EODWindowFigures {
  EODReport Report;
  std::vector<sales::EODTaxBandSale> BandSales;
};

// --- Archive -----------------------------------------------------------------

struct ArchivedReportRow {
  std::string ID;
  std::string Kind;
  std::string Period;
  std::string Content;    // "content_json"
  std::string CreatedAt;  // RFC 3339 UTC, or as stored when it does not parse
  int64_t ZNumber = 0;    // 0 for a row without one
  std::optional<int64_t> PrevZNumber;
  std::optional<std::string> PrevClosedAt;
  std::string FirstReceipt;
  std::string LastReceipt;
  bool operator==(const ArchivedReportRow&) const = default;
};

// An archived report the cloud has not acknowledged yet.
struct PendingReportArchive {
  std::string ID;
  std::string Kind;
  std::string Period;
  std::string Content;  // content_json unchanged
  bool operator==(const PendingReportArchive&) const = default;
};

struct ReportArchiveCoverage {
  std::string Earliest;  // smallest period, "" for an empty archive
  std::string Latest;
  int64_t Count = 0;
  bool operator==(const ReportArchiveCoverage&) const = default;
};

// --- Journaled events ----------------------------------------------------------

// An empty text is NULL in both directions.
struct NoSaleEvent {
  std::string ID;
  std::string CreatedAt;  // RFC 3339 UTC
  std::string RegisterID;
  std::string TillID;  // "" for this till's own events
  std::string ActorID;
  std::string ApproverID;
  std::string Reason;
  std::string ReceivedAt;  // set on the main till for another till's event
  bool operator==(const NoSaleEvent&) const = default;
};

struct ClearedBasket {
  std::string ID;
  std::string CreatedAt;
  std::string RegisterID;
  std::string TillID;
  std::string ActorID;
  int64_t LineCount = 0;
  Money Total;
  std::string ReceivedAt;
  bool operator==(const ClearedBasket&) const = default;
};

// What a window held besides its sales: sales voided after completion, baskets
// cleared before payment and drawer opens without a sale.
struct TillEventFigures {
  int64_t CancelCount = 0, CancelTotal = 0;
  int64_t ClearedBasketCount = 0, ClearedBasketTotal = 0;
  int64_t NoSaleCount = 0;
  bool operator==(const TillEventFigures&) const = default;
};

struct NoSaleOpens {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByActor;  // "" for events without an actor
};

struct NoSaleForShiftResult {
  int64_t Total = 0;
  std::vector<NoSaleOperator> Operators;
};

// --- Shrinkage -----------------------------------------------------------------

// One removed or reduced basket line. Empty ItemID, SKU, ActorID, ApproverID,
// Note and RegisterID are stored as NULL; an empty ID draws a new one.
struct ShrinkageEvent {
  std::string ReasonCategory;  // "void", "comp" or "waste"
  std::string ItemID;
  std::string ItemName;
  std::string SKU;
  double Quantity = 0;
  int64_t UnitPriceMinor = 0;
  int64_t ExtendedValueMinor = 0;  // computed by the caller
  std::string ActorID;
  std::string ApproverID;
  std::string Note;
  std::string OrderType;
  std::string RegisterID;
  std::string CreatedAt;  // RFC 3339 UTC
  std::string ID;
};

struct ShrinkageReasonTotal {
  std::string ReasonCategory;  // "reason_category"
  int64_t Count = 0;           // "count"
  int64_t Total = 0;           // "total"
  bool operator==(const ShrinkageReasonTotal&) const = default;
};

// What one name's lines of a window cost: the sum of quantity times cost
// price over the lines with a cost price, and how many lines had none.
struct ArticleCost {
  double Sum = 0;
  int64_t Unknown = 0;
};
// Sales by article and, for every name whose lines all carry a cost price,
// what they cost in minor units (truncated toward zero), from one pass; with
// the returns of the same window by article: what each gave back, shared
// out over the lines of the sale it refunded with the sale's other returns,
// so that an article given back in full gives back what it took, to the
// minor unit (a return whose lines do not name the sale's lines: over its
// own lines, as a sale's takings are).
struct ArticleSalesAndCosts {
  std::vector<ArticleSales> Articles;
  std::map<std::string, int64_t, std::less<>> KnownCosts;
  std::vector<ArticleSales> Returned;
};

struct TopItem {
  std::string Name;
  double Qty = 0;
  int64_t Revenue = 0;
  bool operator==(const TopItem&) const = default;
};

// --- Vouchers (seam) -------------------------------------------------------------

struct VoucherRangeSummary {
  int64_t IssuedCount = 0, Issued = 0;
  int64_t RedeemedCount = 0, Redeemed = 0;
  int64_t ImportedCount = 0, Imported = 0;
  int64_t AdjustedCount = 0, Adjusted = 0;
};

class ReportsRepo {
 public:
  // --- Sales by dimension: completed sales of type "sale" only ---------------
  // Departments, article groups, articles and order types count each line's
  // share of what its sale took (the basket's discounts and charges split
  // over its lines by largest remainder), so each list adds up to the sales
  // figure of its window to the minor unit.
  // Creation window on s.created_at.
  Result<std::vector<DeptSales>> SalesByDepartment(const Context& ctx, db::Querier& q, Time from, Time to) const;
  Result<std::vector<DeptSales>> DepartmentsForDay(const Context& ctx, db::Querier& q, std::string_view day) const;
  Result<std::vector<DeptSales>> DepartmentsForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                             Time to) const;
  Result<std::vector<ArticleGroupSales>> ArticleGroupsForDay(const Context& ctx, db::Querier& q,
                                                             std::string_view day) const;
  Result<std::vector<ArticleGroupSales>> ArticleGroupsForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                                       Time to) const;
  Result<std::vector<ArticleSales>> ArticleSalesForDay(const Context& ctx, db::Querier& q,
                                                       std::string_view day) const;
  Result<std::vector<ArticleSales>> ArticleSalesForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                                 Time to) const;
  Result<std::vector<OrderTypeSales>> OrderTypeSalesForDay(const Context& ctx, db::Querier& q,
                                                           std::string_view day) const;
  Result<std::vector<OrderTypeSales>> OrderTypeSalesForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                                     Time to) const;
  Result<std::vector<OperatorSales>> OperatorSalesForDay(const Context& ctx, db::Querier& q,
                                                         std::string_view day) const;
  Result<std::vector<OperatorSales>> OperatorSalesForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                                   Time to) const;
  // Creation window on s.created_at. Tills and operators count what their
  // sales took, so these lists too add up to the window's revenue.
  Result<std::vector<TillSales>> SalesByTill(const Context& ctx, db::Querier& q, Time from, Time to) const;
  Result<std::vector<OperatorSales>> SalesByOperator(const Context& ctx, db::Querier& q, Time from, Time to) const;
  Result<std::vector<ArticleGroupSales>> SalesByArticleGroup(const Context& ctx, db::Querier& q, Time from,
                                                             Time to) const;
  Result<std::vector<OrderTypeSales>> SalesByOrderType(const Context& ctx, db::Querier& q, Time from, Time to) const;
  Result<std::vector<ArticleSales>> SalesByArticle(const Context& ctx, db::Querier& q, Time from, Time to) const;
  Result<ArticleSalesAndCosts> SalesAndCostsByArticle(const Context& ctx, db::Querier& q, Time from, Time to) const;
  // The four line dimensions and the operators above in one pass over the
  // window's lines, for a screen that shows them side by side.
  Result<LineBreakdowns> BreakdownsByWindow(const Context& ctx, db::Querier& q, Time from, Time to) const;

  // --- Payments and cash --------------------------------------------------------
  // Creation window; highest applied amount first.
  Result<std::vector<MethodTotal>> PaymentBreakdown(const Context& ctx, db::Querier& q, Time from, Time to) const;
  // Adjustments by their own time; largest absolute net first.
  Result<std::vector<CashAdjustmentReasonTotal>> CashAdjustmentsByReason(const Context& ctx, db::Querier& q,
                                                                         Time from, Time to) const;
  // The shifts closed in the period; nothing when none closed. CashSales and
  // TipsHeldOut stay 0 (the summary fills them).
  Result<std::optional<CashReconciliation>> CashReconciliationForLocalDay(const Context& ctx, db::Querier& q,
                                                                          std::string_view day) const;
  // With books.Since, only the shifts opened after the join (the shifts a
  // join copied in are the main till's drawers).
  Result<std::optional<CashReconciliation>> CashReconciliationForInstantWindow(
      const Context& ctx, db::Querier& q, Time from, Time to, const WindowBooks& books = WindowBooks::kAll) const;

  // --- Tax-band sales: completed sales with their lines, single-purpose
  // voucher issues, charges and payments, in five set queries ---------------
  Result<std::vector<sales::EODTaxBandSale>> SalesForTaxBands(const Context& ctx, db::Querier& q,
                                                              std::string_view from_day,
                                                              std::string_view to_day) const;
  Result<std::vector<sales::EODTaxBandSale>> SalesForTaxBandsInstant(const Context& ctx, db::Querier& q, Time from,
                                                                     Time to) const;
  // By creation time, without payments.
  Result<std::vector<sales::EODTaxBandSale>> SalesForTaxWindow(const Context& ctx, db::Querier& q, Time from,
                                                               Time to) const;
  // The same sales one at a time, each with its lines, single-purpose voucher
  // issues and charges, in one pass over the window's lines: in the order the
  // window's index walks them (creation time, then row), not the list's. The
  // record each sees is reused for the next sale.
  Status EachSaleForTaxWindow(const Context& ctx, db::Querier& q, Time from, Time to,
                              const std::function<void(const sales::EODTaxBandSale&)>& each) const;
  // The caller's condition over sales s (bound values only in args).
  Result<std::vector<sales::EODTaxBandSale>> salesForTaxBandsWhere(const Context& ctx, db::Querier& q,
                                                                   std::string_view condition,
                                                                   const std::vector<db::Value>& args) const;

  // --- Fiscal device ---------------------------------------------------------------
  // The device receipts stored in [from, to) by their own storing time, and
  // the payments of method_id on the window's completed sales (by arrival).
  // Over a till's own books (books.OwnTill) only its own sales' tenders;
  // after a join (books.Since) the receipts and tenders of the sales it wrote
  // since, whatever its clock said. An error gives no figures: callers leave
  // the block out.
  Result<reports::FiscalDeviceWindow> FiscalDeviceWindow(const Context& ctx, db::Querier& q,
                                                         std::string_view method_id, Time from, Time to,
                                                         const WindowBooks& books = WindowBooks::kAll) const;

  // --- End-of-day summary ----------------------------------------------------------
  Result<EODReport> EndOfDay(const Context& ctx, db::Querier& q, std::string_view day) const;
  Result<EODReport> EndOfDayRange(const Context& ctx, db::Querier& q, std::string_view from,
                                  std::string_view to) const;
  Result<EODReport> EndOfDayInstant(const Context& ctx, db::Querier& q, Time from, Time to) const;
  // The window's cancellations, cleared baskets and no-sales as the instant
  // summary counts them: voids by their own time, events by arrival.
  Result<TillEventFigures> TillEventsForInstantWindow(const Context& ctx, db::Querier& q, Time from, Time to) const;
  Result<EODReport> dateRangeSummary(const Context& ctx, db::Querier& q, std::string_view from,
                                     std::string_view to) const;
  Result<EODReport> dateRangeSummaryInstant(const Context& ctx, db::Querier& q, Time from, Time to) const;
  // What a close reads of its window: dateRangeSummaryInstant and
  // SalesForTaxBandsInstant as one read, which walks the window's lines once
  // for both. The same figures as the two apart.
  Result<EODWindowFigures> EODWindowInstant(const Context& ctx, db::Querier& q, Time from, Time to,
                                            const WindowBooks& books = WindowBooks::kAll) const;

  // Voucher figures of a window, from the voucher ledger.
  Result<VoucherRangeSummary> VouchersIssuedRedeemedForRange(const Context& ctx, db::Querier& q,
                                                             std::string_view from, std::string_view to) const;
  Result<VoucherRangeSummary> VouchersIssuedRedeemedForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                                     Time to,
                                                                     const WindowBooks& books = WindowBooks::kAll) const;

  // --- Late entries -------------------------------------------------------------------
  // What arrived in the window but was made before it began, per till;
  // nothing for a window without a start or when nothing is late.
  Result<std::optional<EODLateEntries>> LateEntriesForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                                    Time to,
                                                                    const WindowBooks& books = WindowBooks::kAll) const;

  // --- Report archive and Z numbers --------------------------------------------------
  // One INSERT ... SELECT that numbers the row: Z = max(highest Z of the kind,
  // "restore.z_floor.<kind>") + 1. false (no error) when the kind and period
  // are archived already or, for "eod", a close of that business day exists
  // (the local date moved back by "reports.business_day_start").
  // A close time of Time{} takes the database's current time.
  Result<bool> ArchiveReport(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view period,
                             std::string_view first_receipt, std::string_view content, std::string_view last_receipt,
                             Time closed_at) const;
  Result<std::optional<ArchivedReportRow>> GetArchivedReport(const Context& ctx, db::Querier& q,
                                                             std::string_view kind, std::string_view period) const;
  // Newest period first.
  Result<std::vector<ArchivedReportRow>> ListArchivedReports(const Context& ctx, db::Querier& q, int limit) const;
  Result<std::optional<Time>> LatestArchivedAt(const Context& ctx, db::Querier& q, std::string_view kind) const;
  Result<bool> HasArchivedReport(const Context& ctx, db::Querier& q, std::string_view kind,
                                 std::string_view period) const;
  // Deletes rows whose period sorts before bound, keeping each kind's newest
  // row and its highest-Z row.
  Result<int64_t> PruneReportArchiveOlderThan(const Context& ctx, db::Querier& q, std::string_view bound) const;
  // --- The cloud's acknowledgement of archived reports ----------------------------
  // At most limit rows not yet acknowledged, oldest first (created_at, then
  // insertion order), so an interrupted send resumes with the oldest; with
  // since (SQLite UTC "YYYY-MM-DD HH:MM:SS"), only rows archived then or later.
  Result<std::vector<PendingReportArchive>> ListUnackedReportArchives(const Context& ctx, db::Querier& q,
                                                                      int limit, std::string_view since = {}) const;
  Result<int64_t> CountUnackedReportArchives(const Context& ctx, db::Querier& q) const;
  // Stamps the first acknowledgement only: false (no error) for an unknown id
  // or a row acknowledged already, whose time stays.
  Result<bool> MarkReportArchiveAcked(const Context& ctx, db::Querier& q, std::string_view id, Time at) const;
  // Delete acknowledged rows (all, or those whose period sorts before cutoff)
  // with the same keeps as PruneReportArchiveOlderThan; rows the cloud has not
  // acknowledged are never deleted.
  Result<int64_t> PruneReportArchiveAcked(const Context& ctx, db::Querier& q) const;
  Result<int64_t> PruneReportArchiveAckedOlderThan(const Context& ctx, db::Querier& q, std::string_view cutoff) const;
  Result<reports::ReportArchiveCoverage> ReportArchiveCoverage(const Context& ctx, db::Querier& q) const;
  // Rows created from local midnight of from up to local midnight after to.
  Result<std::vector<ArchivedReportRow>> ArchivedReportsInRange(const Context& ctx, db::Querier& q,
                                                                std::string_view from, std::string_view to) const;

  // --- No-sale events --------------------------------------------------------------
  // This till's own event; joins q's transaction when it has one.
  Result<std::string> InsertNoSaleEvent(const Context& ctx, db::Querier& q, const NoSaleEvent& e) const;
  // Another till's event; false when it is stored already.
  Result<bool> ApplyJournaledNoSaleEvent(const Context& ctx, db::Querier& q, const NoSaleEvent& e) const;
  // Own events after the cursor (created_at, id), oldest first.
  Result<std::vector<NoSaleEvent>> LocalNoSaleEventsSince(const Context& ctx, db::Querier& q,
                                                          std::string_view cursor_at, std::string_view cursor_id,
                                                          int limit) const;
  // The newest created_at of own no-sale events and cleared baskets; "" for none.
  Result<std::string> NewestLocalJournalEntryAt(const Context& ctx, db::Querier& q) const;
  Result<int64_t> NoSaleCountForDateRange(const Context& ctx, db::Querier& q, std::string_view first,
                                          std::string_view last) const;
  Result<int64_t> NoSaleCountForInstantWindow(const Context& ctx, db::Querier& q, Time from, Time to,
                                              const WindowBooks& books = WindowBooks::kAll) const;
  Result<NoSaleOpens> NoSaleOpensForTill(const Context& ctx, db::Querier& q, std::string_view business_date,
                                         std::string_view till_key, const OwnTill& own) const;
  Result<std::vector<NoSaleOperator>> NoSaleOperatorsForDay(const Context& ctx, db::Querier& q,
                                                            std::string_view day) const;
  Result<std::vector<NoSaleOperator>> NoSaleOperatorsForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                                      Time to,
                                                                      const WindowBooks& books = WindowBooks::kAll) const;
  // Events of the shift's register from its opening to its close (open-ended
  // while it is open), by creation time.
  Result<NoSaleForShiftResult> NoSaleForShift(const Context& ctx, db::Querier& q, std::string_view shift_id) const;
  Result<std::vector<NoSaleOperator>> noSaleOperators(const Context& ctx, db::Querier& q,
                                                      std::string_view condition,
                                                      const std::vector<db::Value>& args) const;

  // --- Cleared baskets ---------------------------------------------------------------
  // Never refuses an empty id or time: a clear is never lost for want of one.
  Result<std::string> InsertClearedBasket(const Context& ctx, db::Querier& q, const ClearedBasket& b) const;
  Result<bool> ApplyJournaledClearedBasket(const Context& ctx, db::Querier& q, const ClearedBasket& b) const;
  Result<std::vector<ClearedBasket>> LocalClearedBasketsSince(const Context& ctx, db::Querier& q,
                                                              std::string_view cursor_at, std::string_view cursor_id,
                                                              int limit) const;
  struct ClearedBasketsTotal {
    int64_t Count = 0;
    int64_t Total = 0;
  };
  Result<ClearedBasketsTotal> ClearedBasketsForTill(const Context& ctx, db::Querier& q,
                                                    std::string_view business_date, std::string_view till_key,
                                                    const OwnTill& own) const;

  // --- Shift X report and close slip ---------------------------------------------
  // The shift's register over its window (opened_at to closed_at, both
  // inclusive; open-ended while open). at is only the report's time.
  Result<XReport> ShiftXReport(const Context& ctx, db::Querier& q, std::string_view shift_id, Time at) const;
  // tills::ErrShiftNotClosed for an open shift.
  Result<reports::ShiftCloseSlip> ShiftCloseSlip(const Context& ctx, db::Querier& q, std::string_view shift_id,
                                                 Time at) const;

  // --- Sales aggregates for the cloud ---------------------------------------------
  // Dates are local "YYYY-MM-DD", both ends included; own says under which
  // till the rows that name no till are filed.
  // The keys with sales the day counts, voids, no-sale events or cleared
  // baskets; a day's sales and voids as its Z counts them (daySales).
  Result<std::vector<SalesAggregateKey>> SalesAggregateKeys(const Context& ctx, db::Querier& q, std::string_view from,
                                                            std::string_view to, const OwnTill& own) const;
  // One read over the window, each range along its index, summed by date
  // then till.
  Result<std::vector<SalesAggregateFingerprint>> SalesAggregateFingerprints(const Context& ctx, db::Querier& q,
                                                                            std::string_view from, std::string_view to,
                                                                            const OwnTill& own) const;
  // About ten reads; per-staff figures only when staff is set.
  Result<SalesAggregate> SalesAggregateForTill(const Context& ctx, db::Querier& q, std::string_view date,
                                               std::string_view till, const OwnTill& own, bool staff) const;
  Result<std::vector<sales::EODTaxBandSale>> SalesForTaxBandsForTill(const Context& ctx, db::Querier& q,
                                                                     std::string_view date, std::string_view till,
                                                                     const OwnTill& own) const;
  Result<std::map<SalesAggregateKey, SalesAggregateLedgerRow>> SalesAggregateUploads(const Context& ctx,
                                                                                     db::Querier& q,
                                                                                     std::string_view from,
                                                                                     std::string_view to) const;
  Result<std::optional<std::string>> SalesAggregateUploadHash(const Context& ctx, db::Querier& q,
                                                              std::string_view date, std::string_view till) const;
  // Inserts the row or replaces its hash, fingerprint and time (UTC).
  Status RecordSalesAggregateUpload(const Context& ctx, db::Querier& q, std::string_view date, std::string_view till,
                                    std::string_view hash, std::string_view fingerprint, Time at) const;
  // Only an existing row changes.
  Status SetSalesAggregateFingerprint(const Context& ctx, db::Querier& q, std::string_view date,
                                      std::string_view till, std::string_view fingerprint) const;
  // Rows of days before first_kept; answers how many.
  Result<int64_t> PruneSalesAggregateUploads(const Context& ctx, db::Querier& q, std::string_view first_kept) const;
  // Every day is sent again (after a move into another shop).
  Status ResetSalesAggregateUploads(const Context& ctx, db::Querier& q) const;
  // Any sale, archived sale or archived report.
  Result<bool> HasTradingHistory(const Context& ctx, db::Querier& q) const;

  // --- Shrinkage ------------------------------------------------------------------------
  Status InsertShrinkageEvent(const Context& ctx, db::Querier& q, const ShrinkageEvent& e) const;
  // By creation time in [from, to); reasons in name order.
  Result<std::vector<ShrinkageReasonTotal>> ShrinkageByReason(const Context& ctx, db::Querier& q, Time from,
                                                              Time to) const;
  Result<std::vector<TopItem>> ShrinkageTopItems(const Context& ctx, db::Querier& q, Time from, Time to,
                                                 int limit) const;
};

}  // namespace cv::reports
