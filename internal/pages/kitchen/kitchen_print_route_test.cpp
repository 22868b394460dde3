// "POST /api/print/kitchen" on the real server over a real, migrated
// database: the reprint of a stored sale's kitchen tickets to fake printers
// on loopback, its answers, its audit rows and the sale's mark.

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/pages/kitchen/kitchen_screens.h"
#include "internal/pages/papers/kitchen_print_fixture_test.h"
#include "internal/print/fake_printer_test.h"

namespace cv::pages::kitchen {
namespace {

class KitchenPrintRouteTest : public testing::KitchenPrintFixture {
 protected:
  // The route is registered before Serve, so the server has it from its first request.
  void SetUp() override {
    KitchenPrintFixture::SetUp();
    registerKitchenPrintAPI(router_, deps_);
    Serve();
  }
  // Posts as the cashier; an empty station asks for every station.
  http::testing::CurlResult Print(std::string_view receipt, std::string_view station = "") {
    return PostForm("/api/print/kitchen", cashier_token_,
                    {{"receipt_no", std::string(receipt)}, {"station_id", std::string(station)}});
  }
};

// The steps build on each other: marks, audit rows and printer connections add up, and the totals
// are checked at the end, so a request added or moved changes those counts.
TEST_F(KitchenPrintRouteTest, TheRouteSendsRecordsAndAnswers) {
  print::FakePrinter grill_printer, bar_printer;
  grill_printer.Listen();  // the bar's printer refuses: it never listens
  std::string grill = Station("Grill", "printer", grill_printer.addr(), "c-grill");
  std::string bar = Station("Bar", "printer", bar_printer.addr(), "c-bar");
  // R-1 has a ticket for both stations, R-2 for the grill alone.
  Sale("R-1", {{"i-burger", 1}, {"i-cola", 1}});
  Sale("R-2", {{"i-burger", 1}});
  auto says = [](const http::testing::CurlResult& res, std::string_view key) {
    return res.body.find(l10n::T("en", key).str()) != std::string::npos;
  };

  // Blanks are trimmed, so this counts as no receipt number.
  auto no_receipt = Print("  ");
  EXPECT_EQ(no_receipt.status, 400);
  EXPECT_TRUE(says(no_receipt, "kitchen.print.no_receipt")) << no_receipt.body;

  // With every station disabled, kitchen printing counts as off.
  Exec("UPDATE kitchen_stations SET enabled = 0");
  auto off = Print("R-1");
  EXPECT_EQ(off.status, 400);
  EXPECT_TRUE(says(off, "kitchen.print.off")) << off.body;
  Exec("UPDATE kitchen_stations SET enabled = 1");

  // The grill prints and the bar refuses: one failure of two targets.
  auto partial = Print("R-1");
  EXPECT_EQ(partial.status, 502);
  EXPECT_TRUE(says(partial, "kitchen.print.partial")) << partial.body;
  EXPECT_TRUE(Stamp("R-1").has_value()) << "a failure stamps the sale";

  auto one = Print("R-1", grill);
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_TRUE(says(one, "kitchen.print.done")) << one.body;
  EXPECT_TRUE(Stamp("R-1").has_value()) << "one station's success leaves the sale's mark";

  // One failure of one target is a full failure, not a partial one.
  auto bar_only = Print("R-1", bar);
  EXPECT_EQ(bar_only.status, 502);
  EXPECT_TRUE(says(bar_only, "kitchen.print.failed")) << bar_only.body;

  auto unknown = Print("R-404");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_TRUE(says(unknown, "kitchen.print.failed")) << unknown.body;

  // R-2 has nothing for the bar, so there are zero targets and the sale stays unmarked.
  auto nothing = Print("R-2", bar);
  EXPECT_EQ(nothing.status, 400);
  EXPECT_TRUE(says(nothing, "kitchen.print.station_nothing_to_send")) << nothing.body;
  EXPECT_FALSE(Stamp("R-2").has_value()) << "nothing sent, nothing marked";

  // R-2 has not failed so far, so the mark is set by hand to give the reprint something to clear.
  Exec("UPDATE sales SET kitchen_print_failed_at = '2026-03-14T12:00:00Z' WHERE receipt_no = 'R-2'");
  auto whole = Print("R-2");
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_FALSE(Stamp("R-2").has_value()) << "a complete reprint clears the mark";

  // The grill was reached three times: by R-1 for all stations, by R-1 for the grill and by the
  // whole R-2.
  ASSERT_TRUE(grill_printer.WaitFor(3, true));
  for (const auto& c : grill_printer.Conns()) EXPECT_NE(c.bytes.find("Burger"), std::string::npos);
  EXPECT_EQ(grill_printer.Conns().size(), 3u);

  // Every request that named a sale is on record with whether it all went out.
  std::vector<std::string> ok;
  for (const auto& row : AuditRows("kitchen_printed")) {
    // Parsing without exceptions turns bad JSON into a value that is no object, which then reads
    // as failed.
    auto j = nlohmann::json::parse(row.DataJSON, nullptr, false);
    ok.push_back(row.EntityID + (j.is_object() && j.value("ok", false) ? " ok" : " failed"));
  }
  std::sort(ok.begin(), ok.end());
  // The R-1 failures are the partial and the bar-only print, and "R-2 failed" is the request with
  // nothing to send. The blank receipt and the switched-off kitchen were refused before the audit,
  // so they left no row.
  EXPECT_EQ(ok, (std::vector<std::string>{"R-1 failed", "R-1 failed", "R-1 ok", "R-2 failed", "R-2 ok",
                                          "R-404 failed"}));
  // Both come from the bar's ticket for R-1, once in the partial print and once alone.
  EXPECT_EQ(AuditRows("kitchen_print_failed").size(), 2u) << "one row per failed ticket";

  for (const auto& row : AuditRows("kitchen_printed")) EXPECT_EQ(row.ActorID, cashier_) << "whoever asked";

  // Settings that cannot be read: kitchen printing counts as off.
  Exec("ALTER TABLE settings RENAME TO settings_away");
  // R-2 printed in full just before, so the unreadable settings are what turns this request away.
  auto unreadable = Print("R-2");
  Exec("ALTER TABLE settings_away RENAME TO settings");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_TRUE(says(unreadable, "kitchen.print.off")) << unreadable.body;
}

}  // namespace
}  // namespace cv::pages::kitchen
