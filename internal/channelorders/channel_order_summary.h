#pragma once
// What the reports show of the channel orders of a window, apart from the
// till's own figures: per currency, one row per channel plug-in, and the
// orders cancelled before they were paid. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::channelorders {

struct ChannelSummaryRow {
  std::string PluginKey;  // empty in a group's total
  std::string Currency;
  int64_t Orders = 0;
  int64_t Gross = 0;    // minor units of Currency
  int64_t Refunds = 0;  // minor units of Currency
  int64_t Net = 0;      // Gross - Refunds
  bool operator==(const ChannelSummaryRow&) const = default;
};

struct ChannelCurrencyGroup {
  std::string Currency;
  std::vector<ChannelSummaryRow> Rows;  // by plug-in key
  // The sums of the rows; present only when there are two or more.
  std::optional<ChannelSummaryRow> Total;
};

struct ChannelSummary {
  std::vector<ChannelCurrencyGroup> Groups;  // by currency
  // Orders of the window cancelled with a payment state empty, "pending",
  // "authorized" or "voided"; they are in no row.
  int64_t CancelledUnpaid = 0;
};

}  // namespace cv::channelorders
