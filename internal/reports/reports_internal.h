#pragma once
// The report store's own pieces, shared by its files and its tests only: the
// three period forms as a condition with its arguments, and the loop that
// reads a query's rows into records.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/db/sql_reads.h"
#include "internal/reports/eod_report.h"
#include "internal/reports/sales_aggregates.h"
#include "internal/reports/takings.h"
#include "internal/sales/eod_tax_bands.h"

namespace cv::reports {

// A condition of a query with the values it binds, in placeholder order.
struct Where {
  std::string condition;
  std::vector<db::Value> args;
};

// s.local_date = date(?)
Where dayWhere(std::string_view day, std::string_view alias = "s");
// Instant mode on a sale's arrival time.
Where saleInstantWhere(Time from, Time to, std::string_view alias = "s");
// Instant mode on any expression.
Where instantWhere(std::string_view expr, Time from, Time to);
// The rows a window's condition is over: the table and its alias in the
// query ("" for none).
enum class BookRows { kSales, kNoSales, kClearedBaskets };
// w, and with OwnTill only the rows whose till column is empty (this till's
// own); with Since only those written after the join.
Where inBooks(Where w, const WindowBooks& books, BookRows rows, std::string_view alias);
// The earliest time any row written after the join carries, by the time
// each read of the window goes by (a clock stepped back puts it before the
// join): with it as the window's start the reads keep to their indexes,
// while the join's rows decide what counts. to when nothing was written.
Result<Time> earliestWrittenSince(const Context& ctx, db::Querier& q, const JoinRows& since, Time to);
// The creation window on datetime(<alias>.created_at); both bounds bound.
Where creationWhere(Time from, Time to, std::string_view alias = "s");

// The sales a window counts and the voids it takes off, over alias s (the
// bare columns for ""). A void's money goes back when the void is made, as
// a refund's does: a sale voided in the window it was made in counts in
// none, one voided after its window ended stays that window's (its close
// counted it) and is taken off in the window that holds its void. So a
// closed window never changes, and the windows together count the sale
// nowhere. Only a sale that was completed counts; its void time is
// COALESCE(voided_at, created_at).
struct SaleWindow {
  // Completed sales of the window, and sales completed in it and voided
  // after it. Completed and voided ones are walked apart (status first), so
  // a query ordered by status, then the window's time, reads its index in
  // order.
  Where counted;
  // Sales completed before the window and voided in it; none when the
  // window has no start.
  std::optional<Where> voided_earlier;
  // The pieces both are made of, whatever a sale's status: it was made in
  // the window, voided after it, voided in it, made before it (never, for a
  // window without a start). Instant and day windows only.
  Where made, voided_after, voided, made_before;
};
// Instant mode on a sale's arrival time; with since (a window the join's
// rows bound), made in it means written after the join and voided in it
// voided after the join, and made before it carried by the join.
SaleWindow instantSales(Time from, Time to, std::string_view alias = "s", const std::optional<JoinRows>& since = {});
// Day mode on the stored local dates (the void's, voided_local_date), both
// dates included.
SaleWindow daySales(std::string_view from, std::string_view to, std::string_view alias = "s");
// Every day from..to as a window of its own, for a read grouped by day: a
// counted sale belongs to its local_date, an earlier one voided to the day
// of its void, voided_local_date (the pieces are not for use).
SaleWindow ownDaySales(std::string_view from, std::string_view to, std::string_view alias = "s");
// The creation window on created_at.
SaleWindow createdSales(Time from, Time to, std::string_view alias = "s");
// Both conditions and more.
SaleWindow alsoWhere(SaleWindow w, const Where& more);
// Both conditions with the till filter of inBooks (their join bound is
// instantSales's).
SaleWindow inBooks(SaleWindow w, const WindowBooks& books, std::string_view alias);
// The walk of a window's sales in the order its index holds them: status,
// then the instant of the window, then the row.
std::string instantSaleOrder(std::string_view alias = "s");

using db::collectRows;

// Counts and takings of sales and returns, the tax after returns and the
// receipt range (compared as text), for a condition over sales s that
// follows: sales count, gross, returns count, returns total, tax, first and
// last receipt, and of the sales those that took money for vouchers alone.
inline const std::string kSaleTotalsOf =
    std::string("SELECT COALESCE(SUM(s.sale_type = 'sale'), 0), COALESCE(SUM(CASE WHEN s.sale_type = 'sale' THEN ") +
    std::string(kSaleTakings) +
    " END), 0), "
    "COALESCE(SUM(s.sale_type = 'return'), 0), "
    "COALESCE(SUM(CASE WHEN s.sale_type = 'return' THEN " +
    std::string(kSaleTakings) +
    " END), 0), "
    "COALESCE(SUM(CASE WHEN s.sale_type = 'sale' THEN s.tax_total ELSE -s.tax_total END), 0), "
    "COALESCE(MIN(s.receipt_no), ''), COALESCE(MAX(s.receipt_no), ''), "
    "COALESCE(SUM(" + std::string(kVoucherOnlySale) + "), 0) "
    "FROM sales s WHERE ";

// An empty text is stored as NULL.
// The till a cloud rollup files the row of alias under (OwnTill): the
// cloud id its till id is paired with, else its till id, else the filed id,
// else its register, else self; bound as OwnTillArgs gives them.
std::string OwnTillSQL(std::string_view alias, const OwnTill& own);
std::vector<db::Value> OwnTillArgs(const OwnTill& own);

inline db::Value nullIfEmpty(std::string_view s) { return s.empty() ? db::Value() : db::Value(s); }

// Values appended in order.
inline std::vector<db::Value> concatArgs(std::vector<db::Value> a, const std::vector<db::Value>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace cv::reports

namespace cv::reports {
// Completed sales of type "sale" per till under w, highest revenue first.
Result<std::vector<TillSales>> tillSales(const Context& ctx, db::Querier& q, const Where& w,
                                         std::string_view query_ctx, std::string_view scan_ctx);
// SQLite's UTC datetime text as local RFC 3339; "" when it does not read.
std::string lateLocalRFC3339(std::string_view sqlite_utc);

// SQLite's UTC datetime text ("2024-05-01 22:00:00") as an instant.
std::optional<Time> parseSQLiteUTC(std::string_view s);
// An archive time as RFC 3339 UTC, or the stored text when it does not read.
std::string formatArchiveTimestamp(std::string_view stored);

// The figures of the completed sales under a window that the tax bands'
// read has in hand, so that the summary of the same window reads them no
// second time.
struct SaleTotals {
  int64_t sales = 0, voucher_only = 0, gross = 0, refunds = 0, refund_total = 0, tax = 0;
  std::string first_receipt, last_receipt;
};
// What the summary hands on to the tax bands' read of the same window:
// every line that carries a value (grouped by sale, in sale_order and then
// line number), and every payment of the window's completed sales.
struct BandFeed {
  std::string_view sale_order;
  std::function<Status(std::string_view sale_id, const sales::EODTaxBandLine& line)> add_line;
  std::function<void(std::string_view sale_id, std::string_view method, int64_t amount)> add_payment;
  const SaleTotals* totals = nullptr;
};
Result<LineBreakdowns> lineBreakdowns(const Context& ctx, db::Querier& q, const Where& w,
                                      const BandFeed* bands = nullptr);

// The tax-band sales of a window over alias s: its counted sales, then the
// earlier ones it voided, turned (a sale as a return, a return as a sale),
// as a close takes them off.
Result<std::vector<sales::EODTaxBandSale>> taxBandSalesOf(const Context& ctx, db::Querier& q, const SaleWindow& w);

// The tax-band sales of an instant window (as SalesForTaxBandsInstant reads
// them) in three steps, so that their lines can come from the breakdowns'
// pass over the same window: the sales, then their lines and payments
// through Feed(), then Finish for the rest. Feed() holds on to this object.
class TaxBandSalesRead {
 public:
  struct IDHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, size_t, IDHash, std::equal_to<>>;

  static Result<TaxBandSalesRead> Instant(const Context& ctx, db::Querier& q, Time from, Time to,
                                          const WindowBooks& books = WindowBooks::kAll);
  BandFeed Feed();
  Result<std::vector<sales::EODTaxBandSale>> Finish(const Context& ctx, db::Querier& q) &&;

 private:
  TaxBandSalesRead() = default;
  SaleWindow window_, bare_;
  std::string order_;
  std::vector<sales::EODTaxBandSale> sales_;
  SaleTotals totals_;
  Index index_;
  std::string last_id_;
  size_t last_ = 0;
};

}  // namespace cv::reports
