// The day X report and the close run from the screen, on the real server
// with a pinned clock in a fixed time zone: what they read, print, store
// and audit, for staff with and without "eod_report".
#include "internal/pages/reportscreens/eod_day_x.h"

#include <regex>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/l10n/currency.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/pages/papers/eod_paper.h"
#include "internal/pages/reportscreens/eod_routes.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/recording_writer_test.h"
#include "internal/pages/papers/paper_fixture_test.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/reports/reports_fixture_test.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/store.h"
#include "platform/http/json.h"

namespace cv::pages::reportscreens {
namespace {

using nlohmann::json;
using reports::reportstest::At;
using testing::Fields;

class DayXPaper : public testing::PaperTest {};

// Builds the close's paper and the day X paper from one report, so the differences between them
// can only come from buildEODDayXDoc.
TEST_F(DayXPaper, HeadedAsNoCloseWithoutFiscalBlockOrNote) {
  reports::EODReport r;
  r.From = "2026-03-13T22:00:01+04:00";
  r.To = "2026-03-14T12:00:00+04:00";
  r.GeneratedAt = "2026-03-14T08:00:00Z";
  // The note and the fiscal device are filled in so that the close's paper has both; otherwise
  // their absence from the X paper would prove nothing.
  r.Annotation = "counted twice";
  r.FiscalDevice = reports::FiscalDeviceWindow{.Serial = "SN-1", .Total = 1};
  auto z = papers::buildEODDoc("Shop", "cp858", "capped", 30, r, std::nullopt, {});
  auto x = buildEODDayXDoc("Shop", "cp858", "capped", 30, r, {});
  ASSERT_EQ(x.Info.size(), z.Info.size() + 2);
  EXPECT_EQ(x.Info[0], "X REPORT - DAY SO FAR");
  EXPECT_EQ(x.Info[1], "Not a day close. Nothing is closed.");
  // Past the two added lines the heading must match the close's, line for line and in order.
  EXPECT_EQ(std::vector(x.Info.begin() + 2, x.Info.end()), z.Info);
  auto has = [](const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(has(z.Footer, "Note: ")) << "the close's own paper keeps them";
  EXPECT_TRUE(has(z.Footer, "Fiscal device"));
  EXPECT_FALSE(has(x.Footer, "Note: "));
  EXPECT_FALSE(has(x.Footer, "Fiscal device"));
  EXPECT_EQ(r.Annotation, "counted twice") << "the caller's report is left as it was";
}

TEST(DayXEmpty, AnyRecordMakesTheWindowNotEmpty) {
  EXPECT_TRUE(dayXEmpty({}));
  reports::EODReport r;
  // Sets one counter at a time to 1 through a member pointer. If dayXEmpty forgot one of the five,
  // that counter's round would fail, which a report with all of them set would not show.
  for (int64_t reports::EODReport::*field :
       {&reports::EODReport::SalesCount, &reports::EODReport::RefundCount, &reports::EODReport::CancelCount,
        &reports::EODReport::ClearedBasketCount, &reports::EODReport::NoSaleCount}) {
    reports::EODReport one;
    one.*field = 1;
    EXPECT_FALSE(dayXEmpty(one));
  }
}

// The report's JSON goes out as encoded, in pieces: the bytes of the whole
// answer parsed and encoded again, texts a script must not see raw included.
TEST(DayXJSON, SentAsEncodedIsTheAnswerEncodedWhole) {
  reports::EODReport r;
  r.From = "2026-03-13T22:00:01+04:00";
  // The awkward characters sit on both sides of the splice: To is written in the head and
  // GeneratedBy in the report's own text, so each piece has to be escaped like the whole. U+2028
  // and U+2029 are line separators that older script engines treat as line ends.
  r.To = "</script>&\u2028";
  r.GeneratedBy = "Ann <b> & Bo\u2029";
  r.SalesCount = 3;
  r.Gross = 1999;
  r.Departments = {{.Department = "Drinks & <more>", .Qty = 2.5, .Revenue = 1200}};
  const std::string encoded = reports::EncodeEODReport(r);
  nlohmann::ordered_json whole{{"kind", "day_x"}, {"from", r.From}, {"to", r.To},
                               {"report", nlohmann::ordered_json::parse(encoded)}};
  // Two recorders take the same answer, one encoded as a whole value and one sent in pieces, so
  // the bodies can be compared byte for byte.
  testing::RecordingWriter before, after;
  http::WriteData(before, 200, whole);
  std::string head = nlohmann::ordered_json{{"kind", "day_x"}, {"from", r.From}, {"to", r.To}}.dump();
  // The same splice as in showDayX: the head loses its closing brace and the last piece puts it
  // back.
  head.pop_back();
  http::WriteDataText(after, 200, head + ",\"report\":", encoded, "}");
  EXPECT_EQ(after.body(), before.body());
  EXPECT_EQ(after.header().Get("Content-Type"), "application/json");
  // Checked on the whole encoding; as the two bodies are equal, it holds for the pieces too.
  EXPECT_EQ(before.body().find('<'), std::string::npos);
}

// Runs the routes on a served router with a real database and a fake printer. Time stands still at
// the pin unless a test moves it or a close waits for its bound.
class EODScreenRoutes : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The currency is process-wide state, so TearDown sets it to GBP again for the tests that
    // follow.
    l10n::InitCurrency("EUR");
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    // The printer has to listen before SetPrinter, which stores its address.
    printer_.Listen();
    SetPrinter("network");
    // The close's wait for its bound moves the pinned clock there at once.
    eodClock().WaitUntil = [this](const Context&, Time t) -> Status {
      // Moves the pin forward only; a bound that has already passed leaves the time as it is.
      if (clock::Now() < t) pin_.Set(t);
      return Ok();
    };
    registerEODAPI(router_, deps_);
    registerReportArchiveAPI(router_, deps_);
    Serve();
  }
  void TearDown() override {
    // The replacement captures this fixture, so it has to be removed before the fixture goes away.
    eodClock().WaitUntil = waitUntilWall;
    l10n::InitCurrency("GBP");
    PagesTest::TearDown();
  }
  void SetPrinter(std::string_view mode) { PagesTest::SetPrinter(mode, printer_.addr()); }
  // Created and completed get the same instant, so the sale falls in one window whichever of the
  // two a query reads. The ASSERT ends only this helper: a failed insert marks the test as failed,
  // but the test runs on.
  void Sale(const std::string& id, std::string_view at, int64_t total) {
    auto p = sales::salestest::Sale(id, "R-" + id, total);
    p.CreatedAt = std::string(at);
    p.CompletedAt = std::string(at);
    ASSERT_TRUE(sales::SalesRepo().InsertSale(ctx_, fx_->db(), p)) << id;
  }
  // The Accept header alone picks the answer: with it the handlers send JSON, without it HTML.
  http::testing::CurlResult Post(const std::string& path, const std::string& token, const Fields& fields,
                                 bool json_answer = false) {
    std::vector<std::string> headers{"Origin: " + Origin()};
    if (json_answer) headers.push_back("Accept: application/json");
    return PostForm(path, token, fields, headers);
  }
  // A query that fails gives -1, which can't be mistaken for a count, so a check for 0 rows
  // doesn't pass on a broken statement.
  int64_t Rows(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // Decodes only the latest connection, so a test should wait for the printer first. No connection
  // at all gives an empty list.
  std::vector<std::string> Printed() {
    auto conns = printer_.Conns();
    if (conns.empty()) return {};
    auto paper = print::paper::DecodeDoc(conns.back().bytes, "cp858");
    EXPECT_TRUE(paper) << paper.error();
    std::vector<std::string> out;
    for (const auto& l : paper ? paper->lines : std::vector<print::paper::PaperLine>{}) out.push_back(l.text);
    return out;
  }

  reports::reportstest::ScopedTZ tz_{"Asia/Dubai"};  // UTC+4 all year
  // 08:00 UTC is noon in the zone set above, which is why the expected texts read 12:00:00+04:00.
  clock::ScopedPin pin_{At("2026-03-14T08:00:00Z")};
  print::FakePrinter printer_;
};

// Walnuts weighed out in three bags of 0.2, 0.7 and 0.216 kg: the close's
// archived report, the archive's CSV and JSON exports and the range's
// download write the 1.116 kg sold in thousandths, as every screen and paper
// shows it, never the binary sum 1.1159999999999999.
TEST_F(EODScreenRoutes, WeighedQuantitiesAreWrittenInThousandths) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, base_price, is_weighed) VALUES ('nuts', 'Walnuts', 2000, 1)"));
  int n = 0;
  for (double kg : {0.2, 0.7, 0.216}) {
    const std::string id = "W" + std::to_string(++n);
    // Adding 0.5 before the cast rounds to the nearest cent, as the cast alone cuts off: 0.7 ×
    // 2000 must give 1400 even if the product falls just below it. The three bags cost 400, 1400
    // and 432.
    const int64_t total = static_cast<int64_t>(kg * 2000 + 0.5);
    Sale(id, "2026-03-14T06:00:0" + std::to_string(n) + "Z", total);
    auto line = sales::salestest::Line("l-" + id, id, 1, "nuts");
    line.Name = "Walnuts";
    line.Qty = kg;
    line.UnitPrice = 2000;
    // With no tax the totals before and after tax are the same, so the line agrees with its sale.
    line.TaxRateBP = 0;
    line.TaxAmount = 0;
    line.TotalBeforeTax = total;
    line.TotalAfterTax = total;
    ASSERT_TRUE(sales::SalesRepo().InsertSaleLine(ctx_, fx_->db(), line));
  }
  // Guards the premise: if the doubles added up to exactly 1.116, the test would pass without any
  // rounding in the code.
  ASSERT_EQ(0.2 + 0.7 + 0.216, 1.1159999999999999) << "the sum a double makes of them";
  // The close comes first, because the archive checks below read the row that it stores.
  ASSERT_EQ(Post("/api/reports/eod/run", manager_token_, {}).status, 200);

  // Every list of the report that counts the walnuts, read from its JSON
  // text, as a spreadsheet or the cloud reads it.
  auto quantities = [](const json& report) {
    std::vector<std::string> out;
    for (const char* list : {"departments", "article_groups", "articles", "order_types"}) {
      if (!report.contains(list) || !report[list].is_array()) continue;
      for (const auto& row : report[list]) out.push_back(std::string(list) + " " + row["qty"].dump());
    }
    return out;
  };
  const std::vector<std::string> want{"departments 1.116", "article_groups 1.116", "articles 1.116",
                                      "order_types 1.116"};
  const std::string stored =
      fx_->db().QueryRow(ctx_, "SELECT content_json FROM report_archive").Get<std::string>().value_or("");
  // Parsing without exceptions turns bad JSON into a discarded value, so the comparison fails and
  // prints the stored text instead of the test throwing.
  EXPECT_EQ(quantities(json::parse(stored, nullptr, false)), want) << stored;

  auto csv = Post("/api/reports/archive/export", manager_token_, {{"from", "2026-03-14"}, {"to", "2026-03-14"}, {"format", "csv"}});
  ASSERT_EQ(csv.status, 200) << csv.body;
  // The report is JSON inside a quoted CSV cell, where each quote is doubled.
  EXPECT_NE(csv.body.find(R"(""articles"":[{""name"":""Walnuts"",""qty"":1.116,)"), std::string::npos) << csv.body;
  EXPECT_EQ(csv.body.find("1.1159"), std::string::npos) << csv.body;

  auto archive = Post("/api/reports/archive/export", manager_token_, {{"from", "2026-03-14"}, {"to", "2026-03-14"}, {"format", "json"}});
  ASSERT_EQ(archive.status, 200) << archive.body;
  auto rows = json::parse(archive.body, nullptr, false);
  ASSERT_TRUE(rows.is_array() && rows.size() == 1) << archive.body;
  // The export holds the report as a string inside its own JSON, so it takes a second parse to
  // reach the quantities.
  EXPECT_EQ(quantities(json::parse(rows[0]["content_json"].get<std::string>(), nullptr, false)), want);

  auto range = Post("/api/reports/eod/range", manager_token_, {{"from", "2026-03-14"}, {"to", "2026-03-14"}});
  ASSERT_EQ(range.status, 200) << range.body;
  EXPECT_EQ(quantities(json::parse(range.body, nullptr, false)), want) << range.body;
  EXPECT_EQ(range.body.find("1.1159"), std::string::npos) << range.body;
}

TEST_F(EODScreenRoutes, DayXReadsSinceTheLastCloseAndStoresNothing) {
  Sale("S1", "2026-03-14T06:00:00Z", 1000);

  // Never closed: everything so far.
  auto first = Post("/reports/eod/x-report", manager_token_, {}, true);
  ASSERT_EQ(first.status, 200) << first.body;
  auto data = json::parse(first.body)["data"];
  EXPECT_EQ(data["kind"], "day_x");
  // With no close and no floor the window has no start, which is sent as an empty text and not as
  // null.
  EXPECT_EQ(data["from"], "");
  EXPECT_EQ(data["to"], "2026-03-14T12:00:00+04:00");
  EXPECT_EQ(data["report"]["sales_count"], 1);
  EXPECT_EQ(data["report"]["generated_by"], "max");
  // The clock is pinned, so a second read gives the same times and figures, and the HTTP answer
  // can be compared with it byte for byte.
  auto read = readEODDayX(ctx_, deps_, "max");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(first.body, http::MarshalJSON(nlohmann::ordered_json{
                            {"data",
                             {{"kind", "day_x"},
                              {"from", read->From},
                              {"to", read->To},
                              {"report", nlohmann::ordered_json::parse(reports::EncodeEODReport(*read))}}},
                            {"error", nullptr}}) +
                            "\n")
      << "the answer as its whole value encoded";
  // The same route without the Accept header, now answered with the partial.
  auto html = Post("/reports/eod/x-report", manager_token_, {});
  ASSERT_EQ(html.status, 200) << html.body;
  for (std::string want : {"Since the start: this till has no day close yet", "X REPORT - DAY SO FAR",
                           "Not a day close. Nothing is closed.", "hx-post=\"/api/reports/eod/x-report/print\""}) {
    EXPECT_NE(html.body.find(want), std::string::npos) << want << "\n" << html.body;
  }
  EXPECT_EQ(html.body.find("Nothing sold since the last day close."), std::string::npos);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive"), 0);
  EXPECT_TRUE(AuditRows("x_day_report_printed").empty()) << "a preview is not audited";

  // After a close the window starts at it; an empty one still has its paper.
  auto run = Post("/api/reports/eod/run", manager_token_, {});
  ASSERT_EQ(run.status, 200) << run.body;
  // An hour later nothing has been sold, so the window has a start but no records.
  pin_.Set(At("2026-03-14T09:00:00Z"));
  auto empty = Post("/reports/eod/x-report", manager_token_, {});
  EXPECT_NE(empty.body.find("Nothing sold since the last day close."), std::string::npos) << empty.body;
  EXPECT_NE(empty.body.find("Since the last day close at"), std::string::npos) << empty.body;
  EXPECT_NE(empty.body.find("X REPORT - DAY SO FAR"), std::string::npos);

  // A sale between two reads is in the second.
  Sale("S2", "2026-03-14T09:30:00Z", 250);
  pin_.Set(At("2026-03-14T10:00:00Z"));
  auto after = json::parse(Post("/reports/eod/x-report", manager_token_, {}, true).body)["data"];
  // The close at 12:00:00 took in that whole second, so the next window begins at 12:00:01 and no
  // sale is counted twice.
  EXPECT_EQ(after["from"], "2026-03-14T12:00:01+04:00");
  EXPECT_EQ(after["to"], "2026-03-14T14:00:00+04:00");
  EXPECT_EQ(after["report"]["sales_count"], 1);
  // Only S2 is counted; with S1 of the closed window the gross would be 1250.
  EXPECT_EQ(after["report"]["gross"], 250);
  // The one row is the close's own, after three day X reads as JSON or HTML since it or before it.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive"), 1) << "the day X report archives nothing";
}

// A till whose window starts where its books began, not at a day close of
// its own, says so: at its join when it follows a main till, else as the time
// since which it has closed no day; once it closes a day, since that close.
TEST_F(EODScreenRoutes, DayXSaysWhatStartsAWindowWithoutADayClose) {
  // Fetches a fresh preview and returns the text of the element with this test id. A missing
  // element gives "(none)", which no expected sentence equals.
  auto shown = [&](std::string_view testid) {
    auto html = Post("/reports/eod/x-report", manager_token_, {});
    EXPECT_EQ(html.status, 200) << html.body;
    std::smatch m;
    std::regex re("data-testid=\"" + std::string(testid) + "\">([^<]*)<");
    return std::regex_search(html.body, m, re) ? m[1].str() : std::string("(none)");
  };
  // Joined at 10:30 Dubai time; the main till's closes came with the copy.
  ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(ctx_, fx_->db(), "reports.eod_window_floor", "2026-03-14 06:30:00"));
  ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(ctx_, fx_->db(), "sync.primary_url", "https://main.local:8080"));
  const std::string since_join = shown("eod-day-x-since");
  EXPECT_EQ(since_join.rfind("Since this till joined the shop at ", 0), 0u) << since_join;
  EXPECT_NE(since_join.find("10:30"), std::string::npos) << since_join;
  EXPECT_EQ(shown("eod-day-x-empty"), "Nothing sold since then.");

  // Only the URL is cleared and the floor stays, so the changed sentence comes from whether the
  // till follows another.
  ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(ctx_, fx_->db(), "sync.primary_url", ""));
  const std::string since_floor = shown("eod-day-x-since");
  EXPECT_EQ(since_floor.rfind("Since ", 0), 0u) << since_floor;
  EXPECT_NE(since_floor.find("10:30: no day close on this till since then"), std::string::npos) << since_floor;

  // The floor setting is still there, but the close at noon is later than 10:30, so the window now
  // starts at the close and the wording follows.
  ASSERT_EQ(Post("/api/reports/eod/run", manager_token_, {}).status, 200);
  pin_.Set(At("2026-03-14T09:00:00Z"));
  const std::string since_close = shown("eod-day-x-since");
  EXPECT_EQ(since_close.rfind("Since the last day close at ", 0), 0u) << since_close;
  EXPECT_EQ(shown("eod-day-x-empty"), "Nothing sold since the last day close.");
}

TEST_F(EODScreenRoutes, DayXPrintNamesTheApprover) {
  Sale("S1", "2026-03-14T06:00:00Z", 1000);
  // Each case is sent with the cashier's session, and none of them may reach the printer.
  struct Refusal {
    std::string name;
    Fields form;
    bool json_answer;
    int status;
    std::string code;
  } refusals[] = {
      {"JSON without the permission", {}, true, 403, "manager_pin_required"},
      {"JSON with a wrong PIN", {{"override_pin", "9999"}}, true, 403, "manager_pin_required"},
      {"a body over 4096 bytes", {{"pad", std::string(5000, 'x')}}, true, 400, "invalid_request"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/reports/eod/x-report/print", cashier_token_, c.form, c.json_answer);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json::parse(res.body)["error"]["code"], c.code);
  }
  // Without the JSON header the same refusal becomes a PIN prompt, aimed at the print message
  // element.
  auto prompt = Post("/api/reports/eod/x-report/print", cashier_token_, {});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("Print the day-so-far X report"), std::string::npos) << prompt.body;
  EXPECT_NE(prompt.body.find("#eod-day-x-print-msg"), std::string::npos);
  // Checked after all four refused requests, so none of them printed before it was turned down.
  EXPECT_TRUE(printer_.Conns().empty());

  // The blanks around the PIN show that it is trimmed before the check.
  auto printed = Post("/api/reports/eod/x-report/print", cashier_token_, {{"override_pin", " 2222 "}});
  ASSERT_EQ(printed.status, 200) << printed.body;
  EXPECT_EQ(printed.body, "<span class='x-report-print-ok' role='status'>✓ Day-so-far report sent to the printer</span>");
  ASSERT_TRUE(printer_.WaitFor(1, true));
  auto lines = Printed();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "X REPORT - DAY SO FAR"), lines.end());
  // The cashier sent the request, yet the paper names the manager whose PIN approved it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Prepared by: max"), lines.end());
  auto rows = AuditRows("x_day_report_printed");
  ASSERT_EQ(rows.size(), 1u);
  // The approver is the actor and the cashier is kept as the one who was blocked, so the record
  // shows both.
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
  EXPECT_EQ(rows[0].EntityType, "report");
  EXPECT_EQ(rows[0].EntityID, "2026-03-14T12:00:00+04:00");
  EXPECT_EQ(json::parse(rows[0].DataJSON),
            json({{"from", ""}, {"to", "2026-03-14T12:00:00+04:00"}, {"sales", 1}, {"net", 1000}}));

  // The manager has the permission and needs no PIN. This print adds the second audit row counted
  // below.
  auto ok = Post("/api/reports/eod/x-report/print", manager_token_, {}, true);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["data"], json({{"printed", true}, {"to", "2026-03-14T12:00:00+04:00"}}));

  SetPrinter("off");
  auto off = Post("/api/reports/eod/x-report/print", manager_token_, {}, true);
  EXPECT_EQ(off.status, 502);
  EXPECT_EQ(json::parse(off.body)["error"]["code"], "print_failed");
  // Still the two successful prints: the attempt with the printer off left no record.
  EXPECT_EQ(AuditRows("x_day_report_printed").size(), 2u);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive"), 0);
}

TEST_F(EODScreenRoutes, RunTheCloseFromTheScreen) {
  Sale("S1", "2026-03-14T06:00:00Z", 1000);
  std::string arabic;
  // Each of these letters takes two bytes in UTF-8, so 200 of them are 400 bytes: the note passes
  // only if the limit counts characters.
  for (int i = 0; i < 200; ++i) arabic += "ع";
  struct Case {
    std::string name, token;
    Fields form;
    int status;
    std::string body;
    // The number of archived closes after the case has run. The cases share one database, so their
    // order matters: the last one needs the close made just before it.
    int64_t archived;
  } cases[] = {
      {"201 characters", manager_token_, {{"annotation", arabic + "ع"}}, 400,
       "annotation must be at most 200 characters", 0},
      {"a line feed", manager_token_, {{"annotation", "two\nlines"}}, 400, "annotation contains control characters", 0},
      {"a delete character", manager_token_, {{"annotation", "x\x7f"}}, 400, "annotation contains control characters", 0},
      {"not UTF-8", manager_token_, {{"annotation", "\xff"}}, 400, "annotation must be UTF-8 text", 0},
      {"200 characters of another script", manager_token_, {{"annotation", arabic}}, 200,
       "<span>✓ End of day done — Z 1 — Net €10.00</span>", 1},
      {"the same day again", manager_token_, {}, 200,
       "<span class=\"muted\">Today&#39;s end-of-day report already exists.</span>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/reports/eod/run", c.token, c.form);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(TrimSpace(res.body), c.body);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive WHERE kind = 'eod'"), c.archived);
  }
  // The repeated run was answered with 200 as well, but it closed nothing and so added no audit
  // row.
  EXPECT_EQ(AuditRows("eod_generated").size(), 1u);
  // Its paper is headed by the same number.
  ASSERT_TRUE(printer_.WaitFor(1, true));
  auto paper = Printed();
  EXPECT_NE(std::find(paper.begin(), paper.end(), "Z 1"), paper.end()) << ::testing::PrintToString(paper);

  // The next day: a cashier is asked for a PIN, then the manager is the one who closed.
  pin_.Set(At("2026-03-15T08:00:00Z"));
  cashier_token_ = SignIn("1111");  // yesterday's session has lapsed
  auto prompt = Post("/api/reports/eod/run", cashier_token_, {{"annotation", "late"}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("#eod-msg"), std::string::npos) << prompt.body;
  // Only the first day's close is there: asking for the PIN stored nothing.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive"), 1);

  FillTheDiskFor("report_archive");
  // The PIN is right this time, so the request gets past the check and fails at the write.
  auto failed = Post("/api/reports/eod/run", cashier_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(failed.status, 507) << "the full disk is named";
  EXPECT_EQ(failed.body, "The till couldn't save this because its storage isn't working right now. Nothing was "
                         "changed. Try again; if it keeps happening, check that this device has free space.\n");
  // The simulated full disk is made of triggers on the table, one for inserts and one for updates;
  // both must go before a close can be stored.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TRIGGER test_full_report_archive_INSERT"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TRIGGER test_full_report_archive_UPDATE"));

  auto approved = Post("/api/reports/eod/run", cashier_token_, {{"override_pin", "2222"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  // The number is 2, so the failed attempt used none up. Net is zero because the only sale went
  // into the first close.
  EXPECT_EQ(approved.body, "<span>✓ End of day done — Z 2 — Net €0.00</span>");
  EXPECT_EQ(approved.Header("HX-Trigger"), "eod-archived") << "the day-end tab lists the close at once";
  auto rows = AuditRows("eod_generated");
  ASSERT_EQ(rows.size(), 2u);
  // Counts the matching rows instead of relying on their order: one of the two closes was approved
  // by PIN, the other was the manager's own.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [&](const audit::AuditEntry& e) { return e.ActorID == manager_ && e.BlockedActorID == cashier_; }),
            1);
}

}  // namespace
}  // namespace cv::pages::reportscreens
