// The reports' view of the channel orders: a window's orders per currency
// and channel plug-in, and whether there are any at all.
#include "internal/channelorders/channel_order_summary.h"

#include "internal/channelorders/channel_orders_repo.h"
#include "internal/reports/windows.h"

namespace cv::channelorders {

namespace {

// Cancelled before any money was taken: left out of the rows, counted apart.
constexpr std::string_view kUnpaidCancelled =
    "status = 'cancelled' AND payment_state IN ('', 'pending', 'authorized', 'voided')";

// placed_at is the channel's text: read as a date-time by SQLite, in UTC; a
// text it cannot read gives NULL and is in no window.
constexpr std::string_view kInWindow = "datetime(placed_at) >= ? AND datetime(placed_at) < ?";

Error outOfRange() { return Error("amount out of range"); }

Status addTo(ChannelSummaryRow& total, const ChannelSummaryRow& r) {
  if (__builtin_add_overflow(total.Orders, r.Orders, &total.Orders) ||
      __builtin_add_overflow(total.Gross, r.Gross, &total.Gross) ||
      __builtin_add_overflow(total.Refunds, r.Refunds, &total.Refunds) ||
      __builtin_add_overflow(total.Net, r.Net, &total.Net)) {
    return Fail(outOfRange());
  }
  return Ok();
}

Result<ChannelSummary> summarize(const Context& ctx, db::Querier& q, Time from, Time to) {
  const auto [lo, hi] = reports::windowArgs(from, to);
  ChannelSummary out;
  {
    // SQLite's SUM fails on an integer overflow rather than wrap.
    auto rows = q.Query(ctx,
                        fmt::format("SELECT plugin_key, currency, COUNT(*), COALESCE(SUM(total_minor), 0), "
                                    "COALESCE(SUM(refund_total_minor), 0) FROM channel_orders "
                                    "WHERE {} AND NOT ({}) GROUP BY currency, plugin_key "
                                    "ORDER BY currency, plugin_key",
                                    kInWindow, kUnpaidCancelled),
                        lo, hi);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      ChannelSummaryRow r;
      if (auto st = rows->Scan(r.PluginKey, r.Currency, r.Orders, r.Gross, r.Refunds); !st) return Fail(st.error());
      if (__builtin_sub_overflow(r.Gross, r.Refunds, &r.Net)) return Fail(outOfRange());
      if (out.Groups.empty() || out.Groups.back().Currency != r.Currency) {
        out.Groups.push_back(ChannelCurrencyGroup{.Currency = r.Currency});
      }
      out.Groups.back().Rows.push_back(std::move(r));
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  for (ChannelCurrencyGroup& g : out.Groups) {
    if (g.Rows.size() < 2) continue;
    ChannelSummaryRow total{.Currency = g.Currency};
    for (const ChannelSummaryRow& r : g.Rows) {
      if (auto st = addTo(total, r); !st) return Fail(st.error());
    }
    g.Total = std::move(total);
  }
  auto n = q.QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM channel_orders WHERE {} AND {}", kInWindow, kUnpaidCancelled),
                      lo, hi)
               .Get<int64_t>();
  if (!n) return Fail(n.error());
  out.CancelledUnpaid = *n;
  return out;
}

}  // namespace

Result<ChannelSummary> ChannelOrdersRepo::SummaryByWindow(const Context& ctx, db::Querier& q, Time from,
                                                          Time to) const {
  auto s = summarize(ctx, q, from, to);
  if (!s) return Fail(Wrap(s.error(), "channel summary"));
  return s;
}

Result<bool> ChannelOrdersRepo::HasAny(const Context& ctx, db::Querier& q) const {
  auto r = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM channel_orders)").Get<bool>();
  if (!r) return Fail(Wrap(r.error(), "channel orders has any"));
  return r;
}

}  // namespace cv::channelorders
