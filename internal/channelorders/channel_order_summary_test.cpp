// The channel summary of a window on a real migrated database: which orders
// a window holds, how they are grouped and totalled, and what is left out.

#include "internal/channelorders/channel_order_summary.h"

#include <gtest/gtest.h>

#include "internal/channelorders/channel_orders_repo.h"
#include "internal/dbtest/store_test.h"

namespace cv::channelorders {
namespace {

// Inserts channel orders by plain SQL and checks the summary computed from them for a time window.
// Order writes one row per call, Summary runs the query and fails the test on an error, and Row
// builds the expected figures. The overflow test calls the repository directly, because there the
// error is the expected result.
Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339)->time; }

class ChannelSummaryWindow : public dbtest::StoreTest {
 protected:
  void Order(std::string_view plugin, std::string_view currency, int64_t total, int64_t refunds,
             std::string_view placed_at, std::string_view status = "shipped", std::string_view payment = "paid") {
    // Numbers the orders from 1 within a test: the first is "o-1", the second "o-2". The overflow
    // test changes rows by these ids.
    ++n_;
    Exec("INSERT INTO channel_orders (id, connection_id, plugin_key, external_order_id, revision, placed_at, "
         "currency, status, payment_state, total_minor, refund_total_minor, created_at, updated_at) "
         "VALUES (?, 'conn', ?, ?, 1, ?, ?, ?, ?, ?, ?, '', '')",
         "o-" + std::to_string(n_), plugin, "e-" + std::to_string(n_), placed_at, currency, status, payment, total,
         refunds);
  }
  ChannelSummary Summary(std::string_view from, std::string_view to) {
    auto s = repo_.SummaryByWindow(ctx_, DB(), At(from), At(to));
    EXPECT_TRUE(s) << s.error();
    return s.value_or(ChannelSummary{});
  }
  int n_ = 0;
  ChannelOrdersRepo repo_;
};

ChannelSummaryRow Row(std::string plugin, std::string currency, int64_t orders, int64_t gross, int64_t refunds) {
  // Net is derived here, so an expected row cannot contradict its own gross and refunds.
  return ChannelSummaryRow{std::move(plugin), std::move(currency), orders, gross, refunds, gross - refunds};
}

TEST_F(ChannelSummaryWindow, GroupsByCurrencyThenChannelWithATotalOnlyForTwoOrMoreRows) {
  auto has = repo_.HasAny(ctx_, DB());
  ASSERT_TRUE(has) << has.error();
  EXPECT_FALSE(*has);
  Order("webshop", "EUR", 1000, 0, "2026-05-04T10:00:00Z");
  Order("webshop", "EUR", 2000, 500, "2026-05-04T11:00:00Z", "partially_refunded");
  // 12:00 at +02:00 is 10:00 UTC, inside the window.
  Order("market", "EUR", 700, 700, "2026-05-04T12:00:00+02:00", "refunded", "refunded");
  Order("webshop", "GBP", 300, 0, "2026-05-04T09:00:00Z");
  // Cancelled before payment: counted apart, in no row.
  Order("webshop", "EUR", 999, 0, "2026-05-04T10:30:00Z", "cancelled", "voided");
  Order("market", "GBP", 999, 0, "2026-05-04T10:30:00Z", "cancelled", "");
  Order("webshop", "GBP", 999, 0, "2026-05-04T10:31:00Z", "cancelled", "pending");
  // Cancelled after payment: counts in its row.
  Order("webshop", "GBP", 50, 50, "2026-05-04T10:40:00Z", "cancelled", "refunded");
  // Outside the window, or no time SQLite can read.
  Order("webshop", "EUR", 5, 0, "2026-05-05T00:00:00Z");
  // One second before the window starts; the order above it lies exactly on the excluded end.
  Order("webshop", "EUR", 5, 0, "2026-05-03T23:59:59Z");
  Order("webshop", "EUR", 5, 0, "yesterday");

  const ChannelSummary s = Summary("2026-05-04T00:00:00Z", "2026-05-05T00:00:00Z");
  ASSERT_EQ(s.Groups.size(), 2u);
  EXPECT_EQ(s.Groups[0].Currency, "EUR");
  EXPECT_EQ(s.Groups[0].Rows, (std::vector<ChannelSummaryRow>{Row("market", "EUR", 1, 700, 700),
                                                               Row("webshop", "EUR", 2, 3000, 500)}));
  ASSERT_TRUE(s.Groups[0].Total);
  // 700 + 3000 is 3700 gross and 700 + 500 is 1200 refunds, over 1 + 2 orders. A total carries no
  // plug-in key.
  EXPECT_EQ(*s.Groups[0].Total, Row("", "EUR", 3, 3700, 1200));
  EXPECT_EQ(s.Groups[1].Currency, "GBP");
  EXPECT_EQ(s.Groups[1].Rows, (std::vector<ChannelSummaryRow>{Row("webshop", "GBP", 2, 350, 50)}));
  EXPECT_FALSE(s.Groups[1].Total);
  // The "voided", empty and "pending" ones; the cancelled order with payment state "refunded" is
  // in the GBP row instead.
  EXPECT_EQ(s.CancelledUnpaid, 3);
  has = repo_.HasAny(ctx_, DB());
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

TEST_F(ChannelSummaryWindow, TheWindowIncludesItsStartAndExcludesItsEnd) {
  Order("webshop", "EUR", 100, 0, "2026-05-04T10:00:00Z");
  Order("webshop", "EUR", 200, 0, "2026-05-04T11:00:00Z");
  Order("webshop", "EUR", 400, 0, "2026-05-04T13:00:00+02:00");  // 11:00 UTC
  // Of the two instants, 10:00 is in and 11:00 is out, for both ways of writing 11:00 UTC.
  ChannelSummary s = Summary("2026-05-04T10:00:00Z", "2026-05-04T11:00:00Z");
  ASSERT_EQ(s.Groups.size(), 1u);
  EXPECT_EQ(s.Groups[0].Rows, (std::vector<ChannelSummaryRow>{Row("webshop", "EUR", 1, 100, 0)}));
  s = Summary("2026-05-04T12:00:00Z", "2026-05-04T13:00:00Z");
  EXPECT_TRUE(s.Groups.empty());
  EXPECT_EQ(s.CancelledUnpaid, 0);
}

TEST_F(ChannelSummaryWindow, SumsThatDoNotFitFailInsteadOfWrapping) {
  Order("webshop", "EUR", INT64_MAX, 0, "2026-05-04T10:00:00Z");
  // Same plug-in and currency as the first order, so the sum already overflows inside SQLite.
  Order("webshop", "EUR", 1, 0, "2026-05-04T10:00:00Z");
  auto s = repo_.SummaryByWindow(ctx_, DB(), At("2026-05-04T00:00:00Z"), At("2026-05-05T00:00:00Z"));
  ASSERT_FALSE(s);
  // Only the prefix is compared, since the rest of the text comes from the database.
  EXPECT_EQ(s.error().message().rfind("channel summary: ", 0), 0u) << s.error();

  // Each row fits, their total does not.
  Exec("UPDATE channel_orders SET plugin_key = 'market' WHERE id = 'o-2'");
  // The orders are now in two groups of one, each sum fits, and the overflow happens when the
  // total is added up: INT64_MAX + 1.
  s = repo_.SummaryByWindow(ctx_, DB(), At("2026-05-04T00:00:00Z"), At("2026-05-05T00:00:00Z"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "channel summary: amount out of range");
  // Net below the range.
  Exec("UPDATE channel_orders SET total_minor = -2, refund_total_minor = ? WHERE id = 'o-2'", INT64_MAX);
  // With one row left no total is built, so the error can only come from the net: -2 - INT64_MAX
  // is one below INT64_MIN, while -1 would still have fitted.
  Exec("DELETE FROM channel_orders WHERE id = 'o-1'");
  s = repo_.SummaryByWindow(ctx_, DB(), At("2026-05-04T00:00:00Z"), At("2026-05-05T00:00:00Z"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "channel summary: amount out of range");
}

}  // namespace
}  // namespace cv::channelorders
