// Order display numbers: a block per till, restarted after each close.
#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/sales/number_series.h"
#include "internal/sales/open_orders.h"
#include "internal/sales/receipt_prefixes.h"
#include "internal/sales/sales_internal.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {

namespace {

// A sale belongs to the period when it was made at or after the close. The
// texts come in two forms (RFC 3339 from the sale writer, the database's
// "YYYY-MM-DD HH:MM:SS" from defaults), so both sides go through datetime();
// a close that does not read as a time starts no period.
constexpr std::string_view kSincePeriod =
    "(datetime(?2) IS NULL OR datetime(created_at) >= datetime(?2))";

struct Block {
  int64_t lo, hi, size;
};

Block blockOf(std::string_view prefix) {
  int n = tillNoOf(prefix);
  if (n >= 2) return {(n - 1) * 100LL, (n - 1) * 100LL + 99, 100};
  return {1, 99, 99};
}

// The newest end-of-day close as stored; "" when none or unreadable.
std::string lastClose(const Context& ctx, db::Querier& q) {
  std::string at;
  if (!q.QueryRow(ctx,
                  "SELECT created_at FROM report_archive WHERE kind = 'eod' "
                  "ORDER BY datetime(created_at) DESC, created_at DESC LIMIT 1")
           .Scan(at)) {
    return "";
  }
  return at;
}

bool lifetimeNumbering(const Context& ctx, db::Querier& q) {
  std::string scheme;
  if (!q.QueryRow(ctx, "SELECT value FROM settings WHERE key = 'sale.display_no_scheme'").Scan(scheme)) return false;
  return scheme == "lifetime_no_reset";
}

}  // namespace

namespace {

// The three times at which the number (SQL text of the expression d) was
// last taken by an order still open, each NULL when none: the newest sale
// carrying it while that sale is an open order (the open-order rule binds
// `since`), a parked basket carrying it until it is paid, and a held kiosk
// counter order "C-<number>". Only the newest sale can hold the number: an
// older one gave it up when the number was last drawn (it was no longer
// open, or every number was held and it was the oldest); one probe of
// idx_sales_display_no finds it, whatever end-of-day close came since.
std::string heldColumns(std::string_view d, std::string_view since) {
  return fmt::format(
      "(SELECT COALESCE(datetime(s.created_at), s.created_at) FROM sales s WHERE s.rowid = "
      "(SELECT rowid FROM sales WHERE display_no = {d} ORDER BY created_at DESC, rowid DESC LIMIT 1) AND {open}), "
      "(SELECT MAX(COALESCE(datetime(created_at), created_at)) FROM held_sales "
      "WHERE json_valid(payload) AND json_extract(payload, '$.display_no') = {d}), "
      "(SELECT MAX(COALESCE(datetime(created_at), created_at)) FROM kiosk_counter_orders "
      "WHERE status = 'held' AND display_no = 'C-' || {d})",
      fmt::arg("d", d), fmt::arg("open", openOrderCondition("s", since, false)));
}

std::string newestOf(const std::optional<std::string>& a, const std::optional<std::string>& b,
                     const std::optional<std::string>& c) {
  std::string newest;
  for (const auto* t : {&a, &b, &c}) {
    if (*t && **t > newest) newest = **t;
  }
  return newest;
}

}  // namespace

std::string displayNoHeldSince(const Context& ctx, db::Querier& q, std::string_view display_no, Time now) {
  std::optional<std::string> sale, parked, kiosk;
  if (!q.QueryRow(ctx, "SELECT " + heldColumns("?1", "?2"), display_no, OpenOrderSince(now)).Scan(sale, parked, kiosk)) {
    return "";
  }
  return newestOf(sale, parked, kiosk);
}

Result<std::string> legacyPrefixedDisplayNo(const Context& ctx, db::Querier& q, std::string_view prefix,
                                            std::string_view period_start) {
  // The prefix matches exactly, as the receipt scan does: "t2-" is not "T2-".
  auto top = q.QueryRow(ctx,
                        fmt::format("SELECT COALESCE(MAX(CAST(substr(display_no, length(?1) + 1) AS INTEGER)), 0) "
                                    "FROM sales WHERE substr(display_no, 1, length(?1)) = ?1 AND {}",
                                    kSincePeriod),
                        prefix, period_start)
                 .Get<int64_t>();
  if (!top) return Fail(Wrap(top.error(), "next display no"));
  return fmt::format("{}{}", prefix, *top + 1);
}

Result<std::string> SalesRepo::NextDisplayNo(const Context& ctx, db::Querier& q) const {
  auto d = DrawDisplayNo(ctx, q);
  if (!d) return Fail(d.error());
  return std::move(d->Number);
}

Result<DisplayNoDraw> SalesRepo::DrawDisplayNo(const Context& ctx, db::Querier& q) const {
  std::string prefix(TrimSpace(receiptPrefix(ctx, q)));
  bool lifetime = lifetimeNumbering(ctx, q);
  std::string period = lifetime ? "" : lastClose(ctx, q);
  if (!laneKnown(prefix)) {
    auto legacy = legacyPrefixedDisplayNo(ctx, q, prefix, period);
    if (!legacy) return Fail(legacy.error());
    return DisplayNoDraw{.Number = std::move(*legacy)};
  }
  Block b = blockOf(prefix);

  auto pointer = seriesLast(ctx, q, kOrderSeriesKind, "");
  if (!pointer) return Fail(Wrap(pointer.error(), "next display no"));
  int64_t start = b.lo - 1;
  if (pointer->Found) {
    start = pointer->Last;
    if ((!lifetime && pointer->Period != period) || start < b.lo - 1 || start > b.hi) start = b.lo - 1;
  } else {
    auto seed = q.QueryRow(ctx,
                           fmt::format("SELECT COALESCE(MAX(CAST(display_no AS INTEGER)), ?3 - 1) FROM sales "
                                       "WHERE display_no <> '' AND display_no NOT GLOB '*[^0-9]*' "
                                       "AND CAST(display_no AS INTEGER) BETWEEN ?3 AND ?4 AND {}",
                                       kSincePeriod),
                           "", period, b.lo, b.hi)
                    .Get<int64_t>();
    if (!seed) return Fail(Wrap(seed.error(), "next display no"));
    start = *seed;
  }

  DisplayNoDraw draw{.BlockSize = static_cast<int>(b.size)};
  int64_t chosen = 0;
  int64_t oldest = 0;
  std::string oldest_at;
  {
    // The candidates start + 1, + 2, ... wrapped into the block, in the order
    // tried, in one statement whose rows are worked out as they are read: the
    // walk stops at the first free number.
    auto rows = q.Query(
        ctx,
        fmt::format("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?3) "
                    "SELECT d, {} FROM (SELECT CAST(?4 + (((?5 - ?4 + i) % ?3) + ?3) % ?3 AS TEXT) AS d FROM c)",
                    heldColumns("d", "?2")),
        "", OpenOrderSince(clock::Now()), b.size, b.lo, start);
    // A failed look-up counts as not held: the next candidate is taken.
    if (!rows) chosen = b.lo + (((start - b.lo + 1) % b.size) + b.size) % b.size;
    while (rows && chosen == 0 && rows->Next()) {
      std::string d;
      std::optional<std::string> sale, parked, kiosk;
      if (!rows->Scan(d, sale, parked, kiosk)) break;
      int64_t c = std::stoll(d);
      std::string held = newestOf(sale, parked, kiosk);
      if (held.empty()) {
        chosen = c;
      } else if (oldest == 0 || held < oldest_at) {
        oldest = c;
        oldest_at = std::move(held);
      }
    }
    if (chosen == 0 && oldest == 0) chosen = b.lo + (((start - b.lo + 1) % b.size) + b.size) % b.size;
  }
  if (chosen == 0) {
    chosen = oldest;
    draw.ReusedHeld = true;
  }
  if (auto st = storeSeries(ctx, q, kOrderSeriesKind, "", chosen, period); !st) {
    return Fail(Wrap(st.error(), "next display no"));
  }
  draw.Number = std::to_string(chosen);
  return draw;
}

std::string SalesRepo::DisplayNoByReceipt(const Context& ctx, db::Querier& q, std::string_view receipt_no) const {
  std::optional<std::string> d;
  if (!q.QueryRow(ctx, "SELECT display_no FROM sales WHERE receipt_no = ?", receipt_no).Scan(d)) return "";
  return std::string(TrimSpace(d.value_or("")));
}

}  // namespace cv::sales
