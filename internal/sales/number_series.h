#pragma once
// Numbers that are never issued twice: the last number of each series lives
// in table number_series, which outlives the clearing of sales history. The
// receipt series of a till is kind "receipt" under its receipt prefix.
//
// Every function works through the executor it is given (the handle or a
// transaction), so a draw inside the sale's transaction rolls back with it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}

namespace cv::sales {

inline constexpr std::string_view kReceiptSeriesKind = "receipt";
// Order display numbers: one series per till, named "".
inline constexpr std::string_view kOrderSeriesKind = "order";
inline constexpr std::string_view kCounterOrderSeriesKind = "counter_order";
// Invoices and credit notes: one series per till, named by its trimmed prefix.
inline constexpr std::string_view kInvoiceSeriesKind = "invoice";
// Sequence numbers above this are nobody's receipt and never seed a series.
inline constexpr int64_t kMaxReceiptSeq = 1000000000000000;

// One stored series: its last number and, for order numbers, the close it
// was restarted for.
struct SeriesRow {
  int64_t Last = 0;
  std::string Period;
  bool Found = false;
};

// The stored row of (kind, series); Found false when there is none.
Result<SeriesRow> seriesLast(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view series);
// Stores (or replaces) the row of (kind, series).
Status storeSeries(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view series, int64_t last,
                   std::string_view period);

// The largest invoice_no of the series in invoices and invoices_archive; 0
// when none.
Result<int64_t> maxInvoiceSeq(const Context& ctx, db::Querier& q, std::string_view series);

// "sync.receipt_prefix"; "" when missing or unreadable.
std::string receiptPrefix(const Context& ctx, db::Querier& q);

// The floor recorded when numbers were moved on after a restore
// ("restore.receipt_floor"), only for the prefix it was recorded for
// ("restore.receipt_floor_prefix") and only from 0 to kMaxReceiptSeq; else 0.
int64_t restoreFloor(const Context& ctx, db::Querier& q, std::string_view prefix);

// The largest sequence number issued under the prefix in sales and
// sales_archive: with a prefix, receipts that begin with exactly it; without
// one, receipts holding no hyphen. 0 when none.
Result<int64_t> maxReceiptSeq(const Context& ctx, db::Querier& q, std::string_view prefix);

// Draws the next number of (kind, series): one above the larger of the
// stored last number (seed's answer for a new series) and floor, stored
// before it is answered.
Result<int64_t> nextInSeries(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view series,
                             int64_t floor, const std::function<Result<int64_t>()>& seed);

}  // namespace cv::sales
