// Order display numbers: a block per till, restarted after each close.
#include <string>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/sales/number_series.h"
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

std::string displayNoHeldSince(const Context& ctx, db::Querier& q, std::string_view display_no,
                               std::string_view period_start) {
  std::string newest;
  auto keep = [&](std::string_view sql, const auto&... args) {
    std::string at;
    if (q.QueryRow(ctx, sql, args...).Scan(at) && at > newest) newest = std::move(at);
  };
  // A paid sale keeps its number only while the kitchen works on it: one
  // the order board never started is finished at the till, and counting it
  // would fill the block with finished sales. Walks idx_sales_display_no
  // newest first and stops at the first such order; "+" keeps the planner
  // off the status indexes, which would visit every completed sale. The day
  // before the close bounds the walk in either time form and whatever offset
  // a text carries.
  keep(fmt::format("SELECT COALESCE(datetime(created_at), created_at) FROM sales "
                   "WHERE display_no = ?1 AND created_at >= COALESCE(date(?2, '-1 day'), '') "
                   "AND +sale_type = 'sale' AND +status = 'completed' "
                   "AND order_status IN ('new', 'preparing', 'ready') AND {} "
                   "ORDER BY created_at DESC LIMIT 1",
                   kSincePeriod),
       display_no, period_start);
  // A parked order keeps the number its basket carries until it is paid.
  keep("SELECT COALESCE(datetime(created_at), created_at) FROM held_sales "
       "WHERE json_valid(payload) AND json_extract(payload, '$.display_no') = ? ORDER BY 1 DESC LIMIT 1",
       display_no);
  keep("SELECT COALESCE(datetime(created_at), created_at) FROM kiosk_counter_orders "
       "WHERE status = 'held' AND display_no = 'C-' || ? ORDER BY 1 DESC LIMIT 1",
       display_no);
  return newest;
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
  for (int64_t i = 1; i <= b.size; ++i) {
    int64_t c = b.lo + (((start - b.lo + i) % b.size) + b.size) % b.size;
    std::string held = displayNoHeldSince(ctx, q, std::to_string(c), period);
    if (held.empty()) {
      chosen = c;
      break;
    }
    if (oldest == 0 || held < oldest_at) {
      oldest = c;
      oldest_at = held;
    }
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
