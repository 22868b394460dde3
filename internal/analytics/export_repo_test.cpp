/*
 * Checks the export queries and their JSON against a real fixture database whose local time is
 * four hours ahead of UTC. The shared setup stores sales placed at the edges of May, in several
 * timestamp forms, plus a return and a voided sale that have to stay out. The tests then read date
 * ranges, archived day closes and stock levels through one ExportRepo, and compare both the
 * decoded values and the exact JSON text with its key order.
 */
#include "internal/analytics/export_repo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/reports/reports_fixture_test.h"

namespace cv::analytics {
namespace {

using reports::reportstest::At;
using sales::InsertSaleParams;

// Reduces the rows to their receipt numbers, so one comparison checks both which sales were chosen
// and their order.
std::vector<std::string> Receipts(const std::vector<ExportSaleRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ReceiptNo);
  return out;
}

// May 2024 in Dubai (UTC+4).
class Export : public reports::reportstest::ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    // The last second of 31 May in local time, with its offset.
    WriteSale(Sale("E1", "R-E1", "2024-05-31T23:59:59+04:00", 1000, 157),
              {Line("E1", 1, "coffee", "Flat White", 1, 2000, 100, 500, 600),
               Line("E1", 2, "cake", "Cake", 1, 700, 7, 100, 107),
               Line("E1", 3, "coffee", "Flat White", 1, 2000, 50, 250, 300)},
              {Pay("E1", 1, "cash", 5000, 500), Pay("E1", 2, "card", 1000)});
    // The first second of 1 June in local time, 31 May in UTC.
    WriteSale(Sale("E2", "R-E2", "2024-05-31T20:00:00Z", 200, 0), {}, {});
    // 1 May 04:00 local in SQLite's UTC form, and local midnight in UTC.
    WriteSale(Sale("E3", "R-E3", "2024-05-01 00:00:00", 300, 0), {}, {});
    // 20:00 UTC on 30 April is midnight on 1 May locally, so this sale belongs to May although its
    // stored text says April.
    WriteSale(Sale("E4", "R-E4", "2024-04-30T20:00:00Z", 400, 0), {}, {Pay("E4", 1, "cash", 400)});
    // The return and the voided sale both fall inside May, so they would show up in the May range
    // and in the open ones if the type or status condition were lost.
    InsertSaleParams ret = Sale("RT", "R-RT", "2024-05-10T10:00:00Z", 300, 0);
    ret.SaleType = "return";
    WriteSale(ret, {}, {});
    WriteSale(Sale("VD", "R-VD", "2024-05-10T10:00:00Z", 300, 0), {}, {});
    Void("VD", "2024-05-10T11:00:00Z");
  }
  ExportRepo repo_;
};

TEST_F(Export, SalesByLocalDayWithTaxLinesAndPayments) {
  // The order follows the stored text and not the instant. R-E1 happened at 19:59:59 UTC, one
  // second before R-E2, yet its text "2024-05-31T23:59:59+04:00" sorts after
  // "2024-05-31T20:00:00Z", so R-E2 comes first wherever both are in range.
  struct Case {
    std::string from, to;
    std::vector<std::string> receipts;  // by stored creation time as text
  } cases[] = {
      {"2024-05-01", "2024-05-31", {"R-E4", "R-E3", "R-E1"}},
      {"2024-06-01", "2024-06-01", {"R-E2"}},
      {"2024-05-01", "", {"R-E4", "R-E3", "R-E2", "R-E1"}},
      {"", "", {"R-E4", "R-E3", "R-E2", "R-E1"}},
      {"2024-05-02", "2024-05-30", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + ".." + c.to);
    auto rows = repo_.SalesForExport(ctx_, DB(), c.from, c.to);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(Receipts(*rows), c.receipts) << "returns and voided sales are never exported";
    // The count has to agree with the list for every range, the empty one included.
    EXPECT_EQ(repo_.CountSalesForExport(ctx_, DB(), c.from, c.to).value(), static_cast<int64_t>(c.receipts.size()));
  }

  auto rows = repo_.SalesForExport(ctx_, DB(), "2024-05-01", "2024-05-31");
  ASSERT_TRUE(rows) << rows.error();
  // R-E1 sorts last in May, so back() is the sale with three lines and two payments.
  const ExportSaleRow& e1 = rows->back();
  // The two lines at 2000 merge into 500 + 250 = 750 net and 100 + 50 = 150 tax, ahead of the
  // single line at 700.
  EXPECT_EQ(e1.TaxLines, (std::vector<ExportSaleTaxLine>{{2000, Money::FromMinor(750), Money::FromMinor(150)},
                                                         {700, Money::FromMinor(100), Money::FromMinor(7)}}));
  EXPECT_EQ(e1.Payments,
            (std::vector<ExportSalePayment>{{"card", Money::FromMinor(1000)}, {"cash", Money::FromMinor(4500)}}))
      << "cash net of its change, methods in id order";
  // Index 1 is R-E3, which has neither lines nor payments: both keys are still present, as empty
  // arrays, and created_at keeps its stored form.
  EXPECT_EQ(nlohmann::ordered_json((*rows)[1]).dump(),
            R"({"receipt_no":"R-E3","created_at":"2024-05-01 00:00:00","total":300,"tax_lines":[],"payments":[]})");
  EXPECT_EQ(nlohmann::ordered_json(e1.TaxLines[1]).dump(), R"({"rate_bp":700,"net":100,"tax":7})");
  EXPECT_EQ(nlohmann::ordered_json(e1.Payments[1]).dump(), R"({"method":"cash","amount":4500})");
}

TEST_F(Export, DayClosesSkipDamagedReportsAndOtherKinds) {
  reports::EODReport report;
  report.Day = "2024-05-10";
  report.SalesCount = 3;
  report.Gross = 1234;
  reports::ReportsRepo archive;
  ASSERT_TRUE(archive.ArchiveReport(ctx_, DB(), "eod", "2024-05-10", "R-1", reports::EncodeEODReport(report), "R-3",
                                    At("2024-05-10T16:00:00Z")));
  ASSERT_TRUE(archive.ArchiveReport(ctx_, DB(), "eod", "2024-05-11", "", "{not json", "", At("2024-05-11T16:00:00Z")));
  ASSERT_TRUE(archive.ArchiveReport(ctx_, DB(), "shift", "2024-05-11-a", "", "{}", "", At("2024-05-11T17:00:00Z")));
  // This close decodes well but lies past the range, so only the date bounds can keep it out.
  ASSERT_TRUE(archive.ArchiveReport(ctx_, DB(), "eod", "2024-06-01", "", reports::EncodeEODReport(report), "",
                                    At("2024-06-01T10:00:00Z")));

  auto got = repo_.EODClosesForExport(ctx_, DB(), "2024-05-01", "2024-05-31");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->Closes.size(), 1u);
  EXPECT_EQ(got->Closes[0].ZNumber, 1);
  EXPECT_EQ(reports::EncodeEODReport(got->Closes[0].Report), reports::EncodeEODReport(report));
  ASSERT_EQ(got->Warnings.size(), 1u) << "one warning, for the damaged close only";
  // The archive makes the row's id itself, so it is read back to build the expected warning.
  const std::string id = Text("SELECT id FROM report_archive WHERE period = '2024-05-11'");
  EXPECT_TRUE(got->Warnings[0].starts_with("pos: eod closes for export: skipping archived report " + id +
                                           " (period 2024-05-11): content_json unparseable: "))
      << got->Warnings[0];
  auto j = nlohmann::ordered_json(got->Closes[0]);
  EXPECT_EQ(j.begin().key(), "z_number");
  EXPECT_EQ(j["report"]["gross"], 1234);
}

TEST_F(Export, StockRowsThenVariantRows) {
  // The stored name carries the location's id after a tilde; the export is expected to show only
  // "Old WH".
  Exec("UPDATE stock_locations SET name = 'Old WH~loc_wh' WHERE id = 'loc_wh'");
  Exec("UPDATE items SET sku = 'FW-1', reorder_level = 4 WHERE id = 'coffee'");
  Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('cl', 'coffee', 'Large', 350)");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'coffee', 'loc_wh', 2.5)");
  // This balance names only the variant, so the exported item id, name and reorder level have to
  // come from the variant's item. The variant has no sku of its own, and the expected row shows an
  // empty one, not the item's FW-1.
  Exec("INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('i2', 'cl', 'loc_main', 1)");
  auto got = repo_.StockForExport(ctx_, DB());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(nlohmann::ordered_json((*got)[0]).dump(),
            R"({"item_id":"coffee","name":"Flat White","sku":"FW-1","location_id":"loc_wh",)"
            R"("location_name":"Old WH","current_qty":2.5,"reorder_level":4})");
  EXPECT_EQ(nlohmann::ordered_json((*got)[1]).dump(),
            R"({"item_id":"coffee","name":"Flat White","sku":"","variant_id":"cl","variant_name":"Large",)"
            R"("location_id":"loc_main","location_name":"Main Store","current_qty":1.0,"reorder_level":4})");
}

}  // namespace
}  // namespace cv::analytics
