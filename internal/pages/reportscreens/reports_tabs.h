#pragma once
// The report tabs this package draws for the tab route of the reports page,
// and the seam of the online channel orders they read. Each tab answers the
// request itself; a failing query shows the tab's empty state.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "platform/template/value.h"

namespace cv::db {
class Querier;
}
namespace cv::sales {
struct TaxBand;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages {
struct reportWindow;
}  // namespace cv::pages

namespace cv::pages::reportscreens {


// One bar of the busiest-days or busiest-hours chart.
struct busyBar {
  std::string Label;
  int64_t Count = 0;
  int64_t Total = 0;
  int64_t Pct = 0;  // of the busiest slot, truncated
};

// The orders of one channel plug-in in one currency, or a currency's total.
struct ChannelSummaryRow {
  std::string Channel;
  std::string Currency;
  int64_t Orders = 0;
  int64_t Gross = 0;
  int64_t Refunds = 0;
  int64_t Net = 0;
  bool Total = false;  // the total row of a currency with two or more channels
};
struct ChannelSummary {
  std::vector<ChannelSummaryRow> Rows;  // by currency, each total row after its channels
  int64_t CancelledUnpaid = 0;
};
// Where the web shop and marketplace orders come from. Until a channel
// plug-in provides them there are none.
struct ChannelOrdersSource {
  std::function<Result<bool>(const Context&, const Deps&)> HasAny;
  std::function<Result<ChannelSummary>(const Context&, const Deps&, Time, Time)> SummaryByWindow;
};
void setChannelOrdersSource(ChannelOrdersSource source);

// The tax figures of a window: its completed sales folded into VAT bands by
// rate as the end-of-day report folds them, returns deducted, by rate.
Result<std::vector<sales::TaxBand>> computeTaxSummary(const Context& ctx, db::Querier& q, Time start, Time end);
ChannelOrdersSource channelOrdersSource();

// Bars of slots (0 to 6 for weekdays, 0 to 23 for hours) in slot order, each
// in per cent of the busiest; label names a slot.
struct BusySlotCount {
  int64_t Slot = 0;
  int64_t Count = 0;
  int64_t Total = 0;
};
std::vector<busyBar> busyBars(const std::vector<BusySlotCount>& slots, int64_t max_slot,
                              const std::function<std::string(int64_t)>& label);

// One template row per element, for the tabs' lists.
template <class T, class F>
tmpl::Value templateList(const std::vector<T>& rows, F&& row) {
  tmpl::List out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(row(r));
  return tmpl::Value(std::move(out));
}

void renderFigureTab(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view name,
                     const reportWindow& win);
void renderEODTab(const Deps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace cv::pages::reportscreens
