/*
 * Keeps one counter row per kind and series in number_series, and works out where a series stands
 * from the documents already stored. nextInSeries ties this together: it reads the row, calls the
 * caller's seed if there is none, raises the result to a floor and stores the new number. Reading
 * and storing are separate statements, so callers that can run at the same time need a transaction
 * around the call.
 */
#include "internal/sales/number_series.h"

#include <charconv>
#include <limits>
#include <optional>

#include "internal/base/text.h"
#include "internal/db/db.h"

namespace cv::sales {

namespace {

// A setting's value; nothing when it is missing or cannot be read.
std::optional<std::string> settingOrNothing(const Context& ctx, db::Querier& q, std::string_view key) {
  std::string v;
  if (!q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v)) return std::nullopt;
  return v;
}

// A decimal integer with an optional sign and nothing around it.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  // from_chars stops at the first character it cannot use: "12a" gives 12 with end short of the
  // text, so end must reach the last character. It takes no leading plus, hence the strip above.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives 0 when nothing matches. With prefix "2-", receipt "2-000017" is cut to "000017" and cast
// to 17. Numbers above kMaxReceiptSeq are left out, so one oversized receipt cannot lift the
// series. The table name goes straight into the SQL, so pass only fixed names.
Result<int64_t> maxSeqIn(const Context& ctx, db::Querier& q, std::string_view table, std::string_view prefix) {
  // The prefix is matched exactly: LIKE would take "_" and "%" in a prefix as
  // wildcards and ignore case, and seed one till's series from another's.
  std::string sql =
      prefix.empty()
          ? fmt::format(
                "SELECT COALESCE(MAX(seq), 0) FROM (SELECT CAST(receipt_no AS INTEGER) AS seq FROM {} "
                "WHERE instr(receipt_no, '-') = 0) WHERE seq <= ?",
                table)
          : fmt::format(
                "SELECT COALESCE(MAX(seq), 0) FROM (SELECT CAST(substr(receipt_no, length(?1) + 1) AS INTEGER) "
                "AS seq FROM {} WHERE substr(receipt_no, 1, length(?1)) = ?1) WHERE seq <= ?2",
                table);
  auto r = prefix.empty() ? q.QueryRow(ctx, sql, kMaxReceiptSeq).Get<int64_t>()
                          : q.QueryRow(ctx, sql, prefix, kMaxReceiptSeq).Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), fmt::format("max receipt in {}", table)));
  return *r;
}

}  // namespace

std::string receiptPrefix(const Context& ctx, db::Querier& q) {
  return settingOrNothing(ctx, q, "sync.receipt_prefix").value_or("");
}

// 0 means no floor. A floor counts only for the prefix stored with it, so after a change of prefix
// it does not lift the new series.
int64_t restoreFloor(const Context& ctx, db::Querier& q, std::string_view prefix) {
  auto for_prefix = settingOrNothing(ctx, q, "restore.receipt_floor_prefix");
  if (!for_prefix || *for_prefix != prefix) return 0;
  auto text = settingOrNothing(ctx, q, "restore.receipt_floor");
  if (!text) return 0;
  auto v = parseDecimal(*text);
  if (!v || *v < 0 || *v > kMaxReceiptSeq) return 0;
  return *v;
}

// Archived receipts still use up their numbers: 40 in sales and 57 in the archive gives 57.
Result<int64_t> maxReceiptSeq(const Context& ctx, db::Querier& q, std::string_view prefix) {
  int64_t best = 0;
  for (std::string_view table : {"sales", "sales_archive"}) {
    auto v = maxSeqIn(ctx, q, table, prefix);
    if (!v) return v;
    best = std::max(best, *v);
  }
  return best;
}

// A missing row is a success with Found false. Other failures stay errors, so that a broken read
// is not taken for a new series and seeded again.
Result<SeriesRow> seriesLast(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view series) {
  SeriesRow row;
  auto st = q.QueryRow(ctx, "SELECT last, period FROM number_series WHERE kind = ? AND series = ?", kind, series)
                .Scan(row.Last, row.Period);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return SeriesRow{};
    return Fail(Wrap(st.error(), fmt::format("read number series {}/{}", kind, Quote(series))));
  }
  row.Found = true;
  return row;
}

// Overwrites the stored number even with a lower one, which display numbers need when they wrap
// from 99 to 1.
Status storeSeries(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view series, int64_t last,
                   std::string_view period) {
  if (auto r = q.Exec(ctx,
                      "INSERT INTO number_series (kind, series, last, period) VALUES (?, ?, ?, ?) "
                      "ON CONFLICT (kind, series) DO UPDATE SET last = excluded.last, period = excluded.period",
                      kind, series, last, period);
      !r) {
    return Fail(Wrap(r.error(), fmt::format("store number series {}/{}", kind, Quote(series))));
  }
  return Ok();
}

Result<int64_t> maxInvoiceSeq(const Context& ctx, db::Querier& q, std::string_view series) {
  int64_t best = 0;
  for (std::string_view table : {"invoices", "invoices_archive"}) {
    auto v = q.QueryRow(ctx, fmt::format("SELECT COALESCE(MAX(invoice_no), 0) FROM {} WHERE series = ?", table), series)
                 .Get<int64_t>();
    if (!v) return Fail(Wrap(v.error(), fmt::format("max invoice in {}", table)));
    best = std::max(best, *v);
  }
  return best;
}

// With 12 stored and a floor of 20 the result is 21; with 25 stored it is 26. The number is
// returned only once it is stored.
Result<int64_t> nextInSeries(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view series,
                             int64_t floor, const std::function<Result<int64_t>()>& seed) {
  auto row = seriesLast(ctx, q, kind, series);
  if (!row) return Fail(row.error());
  int64_t base = row->Last;
  if (!row->Found) {
    auto seeded = seed();
    if (!seeded) return seeded;
    base = *seeded;
  }
  int64_t top = std::max(base, floor);
  // A counter at the top of the range starts again rather than overflow.
  int64_t next = top == std::numeric_limits<int64_t>::max() ? 1 : top + 1;
  if (next <= 0) next = 1;
  if (auto st = storeSeries(ctx, q, kind, series, next, ""); !st) return Fail(st.error());
  return next;
}

}  // namespace cv::sales
