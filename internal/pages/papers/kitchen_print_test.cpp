// Kitchen tickets by station: which tickets a sale makes, what the route
// answers and records, and the tickets after a tender, sent to fake printers
// on loopback over a real, migrated database.

#include "internal/pages/papers/kitchen_print.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/kitchen/station_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/basket_line.h"
#include "internal/print/fake_printer_test.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/store.h"
#include "tests/support/eventually.h"

namespace cv::pages::papers {
namespace {

class KitchenPrintTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerKitchenPrintAPI(router_, deps_);
    Serve();
    Exec("INSERT INTO categories (id, name) VALUES ('c-grill', 'Grill food'), ('c-bar', 'Drinks')");
    Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('i-burger', 'Burger', 900, 'c-grill'), "
         "('i-steak', 'Steak', 1900, 'c-grill'), ('i-cola', 'Cola', 250, 'c-bar'), ('i-card', 'Card', 100, NULL), "
         "('i-soup', 'Soup', 500, NULL)");
  }
  void TearDown() override {
    EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    PagesTest::TearDown();
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  std::string Text(const std::string& sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("<none>");
  }
  std::string Station(std::string_view name, std::string_view type, std::string_view address,
                      std::string_view category) {
    ::cv::kitchen::StationRepo repo;
    auto id = repo.CreateKitchenStation(ctx_, fx_->db(), name, type, address);
    EXPECT_TRUE(id) << id.error();
    if (!category.empty()) {
      EXPECT_TRUE(repo.SetCategoryStationRoutes(ctx_, fx_->db(), category, std::vector<std::string>{*id}));
    }
    return *id;
  }
  void KitchenPrinter(std::string_view addr) { ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.kitchen_addr", addr)); }
  // A completed sale of one line per item, quantity 1 each unless given.
  void Sale(const std::string& receipt, const std::vector<std::pair<std::string, double>>& items) {
    auto p = sales::salestest::Sale("sale-" + receipt, receipt, 1000);
    sales::SalesRepo repo;
    ASSERT_TRUE(repo.InsertSale(ctx_, fx_->db(), p));
    std::vector<sales::SaleLineRow> lines;
    for (size_t i = 0; i < items.size(); ++i) {
      auto l = sales::salestest::Line(p.SaleID + "-l" + std::to_string(i), p.SaleID, static_cast<int64_t>(i + 1),
                                      items[i].first);
      l.Name = Text("SELECT name FROM items WHERE id = '" + items[i].first + "'");
      l.SKU = items[i].first;
      l.Qty = items[i].second;
      lines.push_back(l);
    }
    ASSERT_TRUE(repo.InsertSaleLinesBatch(ctx_, fx_->db(), lines));
  }
  // "station[*]: item item" per ticket, * marking the fallback ticket.
  std::vector<std::string> Targets(std::string_view receipt, std::string_view station = "",
                                   const kitchenLineFilter& filter = nullptr) {
    auto targets = buildKitchenTargets(ctx_, deps_, receipt, station, filter);
    EXPECT_TRUE(targets) << targets.error();
    std::vector<std::string> out;
    for (const auto& t : targets.value_or(std::vector<kitchenTarget>{})) {
      std::string s = t.station + (t.isDefault ? "*" : "") + ":";
      for (const auto& i : t.items) s += " " + i.Qty + "x" + i.Name;
      out.push_back(s);
      EXPECT_FALSE(t.rendered.empty());
    }
    return out;
  }
  std::optional<std::string> Stamp(std::string_view receipt) {
    std::optional<std::string> v;
    EXPECT_TRUE(fx_->db().QueryRow(ctx_, "SELECT kitchen_print_failed_at FROM sales WHERE receipt_no = ?", receipt)
                    .Scan(v));
    return v;
  }
  http::testing::CurlResult Print(std::string_view receipt, std::string_view station = "") {
    return PostForm("/api/print/kitchen", cashier_token_,
                    {{"receipt_no", std::string(receipt)}, {"station_id", std::string(station)}});
  }
};

TEST_F(KitchenPrintTest, ASaleMakesOneTicketPerPrintingStationAndOneForTheRest) {
  std::string grill = Station("Grill", "printer", "10.0.0.5:9100", "c-grill");
  Station("Bar", "both", "10.0.0.6:9100", "c-bar");
  Sale("R-1", {{"i-burger", 2}, {"i-cola", 1}, {"i-steak", 1}, {"i-soup", 1}});

  EXPECT_EQ(Targets("R-1"), (std::vector<std::string>{"Bar: 1xCola", "Grill: 2xBurger 1xSteak"}))
      << "without a kitchen printer the unrouted soup goes nowhere, quietly";

  KitchenPrinter("10.0.0.7:9100");
  EXPECT_EQ(Targets("R-1"), (std::vector<std::string>{"Bar: 1xCola", "Grill: 2xBurger 1xSteak", "KITCHEN*: 1xSoup"}));
  EXPECT_EQ(Targets("R-1", grill), (std::vector<std::string>{"Grill: 2xBurger 1xSteak"})) << "one station only";
  EXPECT_TRUE(Targets("R-1", "no-such-station").empty());

  // A line that a kitchen screen shows has reached the kitchen: no paper for it.
  Station("Soup pass", "display", "", "");
  Exec("INSERT INTO item_station_routes (item_id, station_id) SELECT 'i-soup', id FROM kitchen_stations WHERE name = 'Soup pass'");
  EXPECT_EQ(Targets("R-1"), (std::vector<std::string>{"Bar: 1xCola", "Grill: 2xBurger 1xSteak"}));

  // A disabled station is as if it were not there.
  Exec("UPDATE kitchen_stations SET enabled = 0 WHERE name = 'Bar'");
  EXPECT_EQ(Targets("R-1"), (std::vector<std::string>{"Grill: 2xBurger 1xSteak", "KITCHEN*: 1xCola"}));

  auto missing = buildKitchenTargets(ctx_, deps_, "R-404", "", nullptr);
  EXPECT_FALSE(missing);
}

TEST_F(KitchenPrintTest, OnlyWhatTheKitchenHasNotHadIsPrinted) {
  auto line = [](std::string sku, double qty, double sent) {
    pos::BasketLine l;
    l.SKU = std::move(sku);
    l.Qty = qty;
    l.KitchenSentQty = sent;
    return l;
  };
  EXPECT_EQ(kitchenDeltaFilter({line("i-burger", 2, 0), line("i-cola", 1, 0)}), nullptr) << "nothing sent yet: all";

  Station("Grill", "printer", "10.0.0.5:9100", "c-grill");
  Station("Bar", "printer", "10.0.0.6:9100", "c-bar");
  Sale("R-1", {{"i-burger", 3}, {"i-cola", 1}, {"i-steak", 1}});
  // Two burgers and the cola went out with the order; one more burger and a steak came later.
  auto filter = kitchenDeltaFilter({line("i-burger", 3, 2), line("i-cola", 1, 1), line("i-steak", 1, 0)});
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(Targets("R-1", "", filter), (std::vector<std::string>{"Grill: 1xBurger 1xSteak"}));
}

TEST_F(KitchenPrintTest, TheRouteSendsRecordsAndAnswers) {
  print::FakePrinter grill_printer, bar_printer;
  grill_printer.Listen();  // the bar's printer refuses: it never listens
  std::string grill = Station("Grill", "printer", grill_printer.addr(), "c-grill");
  std::string bar = Station("Bar", "printer", bar_printer.addr(), "c-bar");
  Sale("R-1", {{"i-burger", 1}, {"i-cola", 1}});
  Sale("R-2", {{"i-burger", 1}});
  auto says = [](const http::testing::CurlResult& res, std::string_view key) {
    return res.body.find(l10n::T("en", key).str()) != std::string::npos;
  };

  auto no_receipt = Print("  ");
  EXPECT_EQ(no_receipt.status, 400);
  EXPECT_TRUE(says(no_receipt, "kitchen.print.no_receipt")) << no_receipt.body;

  Exec("UPDATE kitchen_stations SET enabled = 0");
  auto off = Print("R-1");
  EXPECT_EQ(off.status, 400);
  EXPECT_TRUE(says(off, "kitchen.print.off")) << off.body;
  Exec("UPDATE kitchen_stations SET enabled = 1");

  auto partial = Print("R-1");
  EXPECT_EQ(partial.status, 502);
  EXPECT_TRUE(says(partial, "kitchen.print.partial")) << partial.body;
  EXPECT_TRUE(Stamp("R-1").has_value()) << "a failure stamps the sale";

  auto one = Print("R-1", grill);
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_TRUE(says(one, "kitchen.print.done")) << one.body;
  EXPECT_TRUE(Stamp("R-1").has_value()) << "one station's success leaves the sale's mark";

  auto bar_only = Print("R-1", bar);
  EXPECT_EQ(bar_only.status, 502);
  EXPECT_TRUE(says(bar_only, "kitchen.print.failed")) << bar_only.body;

  auto nothing = Print("R-2", bar);
  EXPECT_EQ(nothing.status, 400);
  EXPECT_TRUE(says(nothing, "kitchen.print.station_nothing_to_send")) << nothing.body;
  EXPECT_FALSE(Stamp("R-2").has_value()) << "nothing sent, nothing marked";

  Exec("UPDATE sales SET kitchen_print_failed_at = '2026-03-14T12:00:00Z' WHERE receipt_no = 'R-2'");
  auto whole = Print("R-2");
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_FALSE(Stamp("R-2").has_value()) << "a complete reprint clears the mark";

  ASSERT_TRUE(grill_printer.WaitFor(3, true));
  for (const auto& c : grill_printer.Conns()) EXPECT_NE(c.bytes.find("Burger"), std::string::npos);
  EXPECT_EQ(grill_printer.Conns().size(), 3u);

  // Every request that named a sale is on record with whether it all went out.
  std::vector<std::string> ok;
  for (const auto& row : AuditRows("kitchen_printed")) {
    auto j = nlohmann::json::parse(row.DataJSON, nullptr, false);
    ok.push_back(row.EntityID + (j.is_object() && j.value("ok", false) ? " ok" : " failed"));
  }
  std::sort(ok.begin(), ok.end());
  EXPECT_EQ(ok, (std::vector<std::string>{"R-1 failed", "R-1 failed", "R-1 ok", "R-2 failed", "R-2 ok"}));
  EXPECT_EQ(AuditRows("kitchen_print_failed").size(), 2u) << "one row per failed ticket";
}

TEST_F(KitchenPrintTest, AfterATenderTheTicketsGoOutInTheBackground) {
  print::FakePrinter kitchen_printer, grill_printer;
  kitchen_printer.Listen();
  grill_printer.Listen();
  Station("Grill", "printer", grill_printer.addr(), "c-grill");
  Sale("R-1", {{"i-burger", 1}, {"i-soup", 1}});
  printKitchenAsync(deps_, "R-1", cashier_, nullptr);
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  // The printer's acceptor may take the connection after the client has gone.
  ASSERT_TRUE(grill_printer.WaitFor(1, true));
  EXPECT_TRUE(grill_printer.Conns().size() == 1u) << "the kitchen printer is not set: the soup stays unprinted";
  EXPECT_TRUE(kitchen_printer.Conns().empty());

  KitchenPrinter(kitchen_printer.addr());
  Exec("UPDATE kitchen_stations SET printer_address = '127.0.0.1:9'");  // nothing listens there
  printKitchenAsync(deps_, "R-1", cashier_, nullptr);
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  ASSERT_TRUE(kitchen_printer.WaitFor(1, true));
  EXPECT_NE(kitchen_printer.Conns()[0].bytes.find("Soup"), std::string::npos);
  EXPECT_TRUE(Stamp("R-1").has_value());
  auto failed = AuditRows("kitchen_print_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].ActorID, cashier_);

  Exec("DELETE FROM kitchen_stations");
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.kitchen_addr", ""));
  printKitchenAsync(deps_, "R-1", cashier_, nullptr);
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  EXPECT_TRUE(Stamp("R-1").has_value()) << "kitchen printing off: nothing happens, the mark stays";
  EXPECT_EQ(AuditRows("kitchen_print_failed").size(), 1u);
}

TEST_F(KitchenPrintTest, PaperTextsFallBackToEnglishWhereTheCodePageCannotPrintThem) {
  struct Case {
    std::string locale, charset, want;
  } cases[] = {
      {"tr", "utf8", l10n::T("tr", "kitchen.ticket.station_default").str()},
      {"ar", "cp858", "Kitchen"},
      {"ar", "utf8", l10n::T("ar", "kitchen.ticket.station_default").str()},
      {"en", "cp858", "Kitchen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + " " + c.charset);
    EXPECT_EQ(kitchenTicketText(c.locale, c.charset, "kitchen.ticket.station_default"), c.want);
  }
}

}  // namespace
}  // namespace cv::pages::papers
