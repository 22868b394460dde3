// The end-of-day and report-archive routes on the real server: what each
// answers, what it stores and what it audits, for staff with and without
// "eod_report" and with a manager's PIN.
#include "internal/pages/csv_field.h"
#include "internal/pages/reportscreens/eod_routes.h"

#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/l10n/currency.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/reports/reports_repo.h"
#include "internal/settings/store.h"

namespace cv::pages::reportscreens {
namespace {

using nlohmann::json;
using testing::Fields;

// Checks the quoting by pairs of input and expected field. A comma, a double quote, a line feed or
// a carriage return is enough to put the whole field in quotes, and each inner quote is doubled; a
// plain or empty field comes back as it was. The JSON pair matters most, as the archive's CSV
// carries each stored report in one such field.
TEST(EODRouteHelpers, CSVFieldsQuoteOnlyWhatNeedsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"eod", "eod"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {R"({"net":1,"to":"x"})", R"("{""net"":1,""to"":""x""}")"},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(csvField(in), want) << in;
}

// Each test gets a served router with both route groups, a settings store on the test database and
// a fake network printer. The helpers post forms as a given user and read back what the server
// stored or audited, so a test compares the answer, the setting and the audit row of one request.
class EODRoutes : public testing::PagesTest {
 protected:
  // The settings store and the listening printer are in place before the routes are registered,
  // and the routes before Serve. The routes get deps_ by reference, which lets a test change the
  // printer or the country while the server runs. The euro is needed for the printed amount in the
  // reprint test.
  void SetUp() override {
    PagesTest::SetUp();
    l10n::InitCurrency("EUR");
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    printer_.Listen();
    SetPrinter("network");
    registerEODAPI(router_, deps_);
    registerReportArchiveAPI(router_, deps_);
    Serve();
  }
  // The currency is set through a free function and does not go away with the fixture, so it is
  // set to GBP again for whatever runs next in the same process.
  void TearDown() override {
    l10n::InitCurrency("GBP");
    PagesTest::TearDown();
  }
  // Hides the base class's version and fills in the fake printer's address, so tests name only the
  // mode. That address is passed with "off" too.
  void SetPrinter(std::string_view mode) { PagesTest::SetPrinter(mode, printer_.addr()); }
  // An archived close of that UTC time, as a close stores it.
  void Archive(std::string_view kind, std::string_view period, std::string_view closed_utc, int64_t net) {
    // Amounts are in cents: a net of 1250 is printed as €12.50. The period goes into the report as
    // its "to", and the closing time is given twice, as text inside the report and parsed for the
    // archive row.
    reports::EODReport r;
    r.To = std::string(period);
    r.Net = net;
    r.SalesCount = 1;
    r.Gross = net;
    r.GeneratedAt = std::string(closed_utc);
    auto closed = ParseRFC3339(closed_utc);
    ASSERT_TRUE(closed);
    auto ok = reports::ReportsRepo().ArchiveReport(ctx_, fx_->db(), kind, period, "R-1",
                                                   reports::EncodeEODReport(r), "R-9", closed->time);
    // The result can hold false without being an error, so both are checked. A failed ASSERT here
    // leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(ok && *ok) << period;
  }
  // Sends the server's own origin with the form, as a browser does when a page posts back to its
  // own site.
  http::testing::CurlResult Post(const std::string& path, const std::string& token, const Fields& fields) {
    return PostForm(path, token, fields, {"Origin: " + Origin()});
  }
  // The rows of the action written under a manager's PIN (rows of one
  // second have no order of their own).
  std::vector<audit::AuditEntry> Elevated(std::string_view action) {
    // A row written by approval names two people: the manager as ActorID and the blocked cashier
    // as BlockedActorID. The second is empty when someone acts in their own right, and that tells
    // the rows apart.
    std::vector<audit::AuditEntry> out;
    for (auto& row : AuditRows(action)) {
      if (!row.BlockedActorID.empty()) out.push_back(std::move(row));
    }
    return out;
  }
  // Compares the data as parsed JSON, so the order of keys in the stored text does not matter.
  // Passing nullptr for data makes a null json, and then the entity alone decides.
  static bool AnyRow(const std::vector<audit::AuditEntry>& rows, std::string_view entity, const json& data) {
    return std::any_of(rows.begin(), rows.end(), [&](const audit::AuditEntry& e) {
      return e.EntityID == entity && (data.is_null() || json::parse(e.DataJSON) == data);
    });
  }
  // Returns "<unset>" for a key that was never stored and for a failed read, but "" for a stored
  // empty value. The settings test relies on that difference: a field left out of the form must be
  // stored as empty, not skipped.
  std::string Setting(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "<unset>";
  }

  // Its list of connections grows through a test, so expected print counts are running totals.
  print::FakePrinter printer_;
};

// Every refusal that comes before the permission check, for a user who
// holds it: the plain text of the 400 and nothing audited.
TEST_F(EODRoutes, ValidationTexts) {
  // The two span cases are one day over their limits. From 2024-01-01 to 2025-01-02 is 367 days,
  // as 2024 is a leap year. From 2014-01-01 to 2024-01-01 is 3652 days, and nine more to
  // 2024-01-10 make 3661. Several rows are wrong in two ways at once, and the expected text shows
  // which check comes first.
  struct Case {
    std::string path;
    Fields form;
    std::string want;
  } cases[] = {
      {"/api/reports/eod/range", {{"from", "2024-1-01"}, {"to", "2024-01-31"}}, "from and to must be YYYY-MM-DD"},
      {"/api/reports/eod/range", {{"from", "２０２４-01-01"}, {"to", "2024-01-31"}}, "from and to must be YYYY-MM-DD"},
      {"/api/reports/eod/range", {{"from", "2024-01-01"}}, "from and to must be YYYY-MM-DD"},
      // The order is looked at before the calendar.
      {"/api/reports/eod/range", {{"from", "2024-02-30"}, {"to", "2024-01-01"}}, "from must not be after to"},
      {"/api/reports/eod/range", {{"from", "2024-02-30"}, {"to", "2024-03-01"}}, "from must be YYYY-MM-DD"},
      {"/api/reports/eod/range", {{"from", "2024-02-01"}, {"to", "2023-13-01"}}, "from must not be after to"},
      {"/api/reports/eod/range", {{"from", "2023-02-01"}, {"to", "2023-02-29"}}, "to must be YYYY-MM-DD"},
      {"/api/reports/eod/range", {{"from", "2024-01-01"}, {"to", "2025-01-02"}}, "date range exceeds the 366-day maximum"},
      {"/api/reports/archive/export", {{"from", "2024-01-01"}, {"to", "x"}, {"format", "csv"}},
       "from and to must be YYYY-MM-DD"},
      {"/api/reports/archive/export", {{"from", "2024-02-01"}, {"to", "2024-01-01"}, {"format", "xml"}},
       "from must not be after to"},
      // The format is looked at before the calendar.
      {"/api/reports/archive/export", {{"from", "2024-02-30"}, {"to", "2024-03-01"}, {"format", "CSV"}},
       "format must be csv or json"},
      {"/api/reports/archive/export", {{"from", "2024-02-30"}, {"to", "2024-03-01"}, {"format", "json"}},
       "from must be YYYY-MM-DD"},
      {"/api/reports/archive/export", {{"from", "2014-01-01"}, {"to", "2024-01-10"}, {"format", "json"}},
       "date range exceeds the 3660-day maximum"},
      {"/api/settings/eod", {{"enabled", "on"}, {"time", "24:00"}}, "time must be HH:MM"},
      {"/api/settings/eod", {{"enabled", "1"}, {"time", "7:30"}}, "time must be HH:MM"},
      {"/api/settings/eod", {{"enabled", "on"}, {"time", ""}}, "time must be HH:MM"},
      {"/api/settings/eod", {{"business_day_start", "04:60"}}, "business_day_start must be HH:MM"},
      {"/api/settings/eod", {{"article_print_mode", "All"}}, "article_print_mode must be all, capped or off"},
      {"/api/settings/eod", {{"article_print_cap", "0"}}, "article_print_cap must be a whole number between 1 and 999"},
      {"/api/settings/eod", {{"article_print_cap", "1000"}}, "article_print_cap must be a whole number between 1 and 999"},
      {"/api/settings/eod", {{"article_print_cap", "1.5"}}, "article_print_cap must be a whole number between 1 and 999"},
      {"/api/settings/eod", {{"article_print_cap", "-1"}}, "article_print_cap must be a whole number between 1 and 999"},
  };
  // The manager holds the permission, so a 400 here can only come from the form. The body is
  // trimmed before the comparison, which leaves a closing line feed out of the check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.want);
    auto res = Post(c.path, manager_token_, c.form);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(TrimSpace(res.body), c.want);
  }
  // A refused form must leave no trace: no audit row for the three actions, and no stored time
  // even though some of the settings forms carried one.
  for (auto action : {"eod_range_exported", "report_archive_exported", "eod_settings_changed"}) {
    EXPECT_TRUE(AuditRows(action).empty()) << action;
  }
  EXPECT_EQ(Setting("reports.eod_time"), "<unset>");
}

TEST_F(EODRoutes, RangeDownloadsTheReportAndArchivesNothing) {
  // The middle case is the longest span allowed: 2024-01-01 to 2025-01-01 is exactly 366 days,
  // because the end date's own day is not counted on top. The last case shows that a single day,
  // with both dates equal, is a good range.
  struct Case {
    std::string from, to;
  } cases[] = {{"2024-01-01", "2024-12-31"}, {"2024-01-01", "2025-01-01"}, {"2024-03-14", "2024-03-14"}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.to);
    // The blank before the first date is on purpose. The file name, the body and the audit row
    // below are all expected with the trimmed date.
    auto res = Post("/api/reports/eod/range", manager_token_, {{"from", " " + c.from}, {"to", c.to}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(res.Header("Content-Disposition"),
              "attachment; filename=\"z-report-" + c.from + "-to-" + c.to + ".json\"");
    auto body = json::parse(res.body);
    EXPECT_EQ(body["from"], c.from);
    EXPECT_EQ(body["to"], c.to);
    auto rows = AuditRows("eod_range_exported");
    // Rows add up over the loop, one for each download, so n goes up with every case and still
    // holds the total for the check after the approved download.
    ASSERT_EQ(rows.size(), ++n);
    EXPECT_TRUE(AnyRow(rows, c.from + "_to_" + c.to, {{"from", c.from}, {"to", c.to}}));
  }
  // A range report is a download only. If it were archived as a close, it would show up in this
  // list.
  auto archived = reports::ReportsRepo().ListArchivedReports(ctx_, fx_->db(), 10);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->empty());

  // The prompt sends the dates back with the PIN.
  auto prompt = Post("/api/reports/eod/range", cashier_token_, {{"from", "2024-01-01"}, {"to", "2024-01-31"}});
  // The prompt answers 200 just like a finished download, so the X-CV-Response header is what
  // tells them apart.
  EXPECT_EQ(prompt.status, 200);
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("value=\"2024-01-31\""), std::string::npos) << prompt.body;
  EXPECT_NE(prompt.body.find("#eod-range-msg"), std::string::npos);
  auto approved = Post("/api/reports/eod/range", cashier_token_,
                       {{"from", "2024-01-01"}, {"to", "2024-01-31"}, {"override_pin", "2222"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  // Only one row more than the manager's own downloads: the prompt itself was not audited, the
  // approved request was.
  EXPECT_EQ(AuditRows("eod_range_exported").size(), n + 1);
  auto rows = Elevated("eod_range_exported");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
}

TEST_F(EODRoutes, SettingsSaveAsEnteredAndAnswerByApproval) {
  // Each form replaces all five settings, and a field that is missing is stored as empty. The
  // third case shows it: it sends neither a day start nor a print mode nor a cap, so the "04:00",
  // "capped" and "999" of the second case are gone afterwards. The time is checked only when the
  // close is switched on, which is why "not a time" is accepted there.
  struct Case {
    std::string name;
    std::string token;
    Fields form;
    int status;
    std::string enabled, time, day_start, mode, cap;
  } cases[] = {
      {"switched off with an empty time", manager_token_, {{"time", " "}}, 204, "false", "", "", "", ""},
      {"on, trimmed", manager_token_,
       {{"enabled", "on"}, {"time", " 22:30 "}, {"business_day_start", "04:00"}, {"article_print_mode", "capped"},
        {"article_print_cap", "999"}},
       204, "true", "22:30", "04:00", "capped", "999"},
      {"off keeps the time as typed", manager_token_, {{"enabled", "off"}, {"time", "not a time"}}, 204, "false",
       "not a time", "", "", ""},
      {"a cashier with a manager's PIN", cashier_token_,
       {{"enabled", "1"}, {"time", "23:00"}, {"article_print_mode", "all"}, {"override_pin", "2222"}}, 200, "true",
       "23:00", "", "all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/settings/eod", c.token, c.form);
    ASSERT_EQ(res.status, c.status) << res.body;
    // A direct save answers 204 with no body. An approved one answers 200 with a short text, which
    // takes the place of the prompt.
    EXPECT_EQ(res.body, c.status == 204 ? "" : "<span>✓ Approved and saved.</span>");
    EXPECT_EQ(Setting("reports.eod_enabled"), c.enabled);
    EXPECT_EQ(Setting("reports.eod_time"), c.time);
    EXPECT_EQ(Setting("reports.business_day_start"), c.day_start);
    EXPECT_EQ(Setting("reports.eod_article_print_mode"), c.mode);
    EXPECT_EQ(Setting("reports.eod_article_print_cap"), c.cap);
    // The setting is stored as the text "true" or "false", while the audit row carries a JSON
    // boolean; the comparison turns one into the other.
    json data{{"enabled", c.enabled == "true"}, {"time", c.time}, {"business_day_start", c.day_start},
              {"article_print_mode", c.mode}, {"article_print_cap", c.cap}};
    // Rows of earlier cases are still there, and rows of one second have no fixed order, so the
    // expected data may be in any of them.
    EXPECT_TRUE(AnyRow(AuditRows("eod_settings_changed"), "-", data));
  }
  auto rows = Elevated("eod_settings_changed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);

  // Without a PIN the cashier is asked for one, with every field to send again.
  auto prompt = Post("/api/settings/eod", cashier_token_, {{"enabled", "on"}, {"time", "21:15"}, {"article_print_cap", "7"}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  for (std::string want : {"Switch on the automatic end of day at 21:15.", "name=\"enabled\" value=\"on\"",
                           "name=\"article_print_cap\" value=\"7\"", "#eod-settings-msg"}) {
    EXPECT_NE(prompt.body.find(want), std::string::npos) << want << "\n" << prompt.body;
  }
  // The stored time is still the one from the last case, not the 21:15 of the prompt, and the four
  // audit rows are those of the four saved cases. Asking for a PIN changes nothing.
  EXPECT_EQ(Setting("reports.eod_time"), "23:00");
  EXPECT_EQ(AuditRows("eod_settings_changed").size(), 4u);
}

TEST_F(EODRoutes, RetentionModeTakesOnlyTheThreeModes) {
  // The cases run in order on one store, so each expected value builds on the one before. The mode
  // is trimmed but compared with its letter case: " both " is stored as "both", while "Till" is
  // refused and leaves the setting unset.
  struct Case {
    std::string name, token;
    Fields form;
    int status;
    std::string stored;
  } cases[] = {
      {"capital letter", manager_token_, {{"mode", "Till"}}, 400, "<unset>"},
      {"missing", manager_token_, {}, 400, "<unset>"},
      {"blanks around", manager_token_, {{"mode", " both "}}, 204, "both"},
      {"the mode already set", manager_token_, {{"mode", "both"}}, 204, "both"},
      {"a cashier with a manager's PIN", cashier_token_, {{"mode", "till"}, {"override_pin", "2222"}}, 200, "till"},
  };
  // Goes up with each accepted form, also when the mode does not change: after "both" has been
  // sent twice, two rows are expected. Refusals leave it as it is.
  size_t audited = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/settings/report-retention", c.token, c.form);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 400) {
      // Unlike the plain texts of the date and settings checks, this refusal is marked by a header
      // and carries a message for the page.
      EXPECT_EQ(res.Header("X-CV-Response"), "refused");
      EXPECT_NE(res.body.find("Choose where to keep reports"), std::string::npos) << res.body;
    } else {
      ++audited;
    }
    EXPECT_EQ(Setting("store.report_retention_mode"), c.stored);
    EXPECT_EQ(AuditRows("report_retention_mode_changed").size(), audited);
  }
  auto rows = Elevated("report_retention_mode_changed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
  EXPECT_EQ(json::parse(rows[0].DataJSON), json({{"mode", "till"}}));

  // The prompt names the mode in the words staff see, "Cloud only", but sends back the stored
  // value "cloud". The setting remains "till" until a PIN arrives.
  auto prompt = Post("/api/settings/report-retention", cashier_token_, {{"mode", "cloud"}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("Change the report retention mode to Cloud only."), std::string::npos) << prompt.body;
  EXPECT_NE(prompt.body.find("name=\"mode\" value=\"cloud\""), std::string::npos) << prompt.body;
  EXPECT_EQ(Setting("store.report_retention_mode"), "till");
}

TEST_F(EODRoutes, RangeCarriesTheFiscalDeviceBlockOnlyInTheTurkishMarket) {
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
                             "api_version, published_at) VALUES ('com.corvane.tax-tr', '1.0.0', 'Tax TR', 'wasm', "
                             "'tax.wasm', '', '', '', '1.0.0', '')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO plugins (id, name, version, entrypoint, is_active) "
                             "VALUES ('com.corvane.tax-tr', 'Tax TR', '1.0.0', 'tax.wasm', 1)"));
  // Three receipts of one device, two on 14 March and one on 20 March. The range asked for below
  // is 13 to 15 March, so the third must be left out: total 2 and Z numbers 7 and 8. With a spare
  // day on both sides, the machine's time zone cannot push the first two out of the range.
  for (auto [sale, z, at] : {std::tuple{"s1", 7, "2024-03-14 12:00:00"}, std::tuple{"s2", 8, "2024-03-14 13:00:00"},
                             std::tuple{"s3", 9, "2024-03-20 12:00:00"}}) {
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO fiscal_device_receipts (sale_id, maker, serial, receipt_no, z_no, created_at) "
                               "VALUES (?, 'Maker', 'OKC-9', ?, ?, ?)",
                               sale, std::string("F-") + sale, z, at));
  }
  struct Case {
    std::string country;
    bool block;
  };
  // The plugin and the receipts are the same in both rounds, so the country alone decides whether
  // the block appears. " tr " shows that blanks and letter case in the country are ignored.
  for (const Case& c : {Case{" tr ", true}, Case{"DE", false}}) {
    SCOPED_TRACE(c.country);
    // Changes the country on the running server; the next request already has to see it.
    deps_.UpdateState([&](RuntimeState& s) { s.Country = c.country; });
    auto res = Post("/api/reports/eod/range", manager_token_, {{"from", "2024-03-13"}, {"to", "2024-03-15"}});
    ASSERT_EQ(res.status, 200) << res.body;
    auto body = json::parse(res.body);
    ASSERT_EQ(body.contains("fiscal_device"), c.block) << res.body;
    if (!c.block) continue;
    EXPECT_EQ(body["fiscal_device"]["serial"], "OKC-9");
    EXPECT_EQ(body["fiscal_device"]["total"], 2);
    EXPECT_EQ(body["fiscal_device"]["mali_fis"], 2);
    EXPECT_EQ(body["fiscal_device"]["z_nos"], json::array({7, 8}));
  }
}

TEST_F(EODRoutes, ArchiveExportAsCSVAndJSON) {
  // Closes in UTC; the range is read in the local zone of the test machine,
  // so the rows stand well inside their days.
  Archive("eod", "2024-03-14T22:00:01+00:00", "2024-03-14T12:00:01Z", 1250);
  Archive("eod", "2024-03-15T22:00:01+00:00", "2024-03-15T12:00:01Z", 990);
  Archive("eod", "2024-04-01T22:00:01+00:00", "2024-04-01T12:00:01Z", 10);

  // The range ends on 31 March, so the close of 1 April is left out here and the file has two
  // rows. The JSON download below goes one day further and has all three.
  auto csv = Post("/api/reports/archive/export", manager_token_, {{"from", "2024-03-14"}, {"to", "2024-03-31"}, {"format", "csv"}});
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"report-archive-2024-03-14-to-2024-03-31.csv\"");
  auto lines = Split(csv.body, '\n');
  ASSERT_EQ(lines.size(), 4u) << csv.body;  // header, two rows, the final line feed
  EXPECT_EQ(lines[0], "id,kind,period,created_at,content_json");
  EXPECT_EQ(lines[3], "");
  // The stored report is one quoted field with its quotes doubled.
  EXPECT_NE(lines[1].find(",eod,2024-03-14T22:00:01+00:00,2024-03-14T12:00:01Z,\"{\"\"to\"\":"), std::string::npos)
      << lines[1];
  // The report is the last column, so its closing quote must be the last character. That also
  // proves that lines end in a bare line feed, without a carriage return.
  EXPECT_TRUE(lines[1].ends_with("\"")) << lines[1];

  auto j = Post("/api/reports/archive/export", manager_token_, {{"from", "2024-03-14"}, {"to", "2024-04-01"}, {"format", "json"}});
  ASSERT_EQ(j.status, 200) << j.body;
  EXPECT_EQ(j.Header("Content-Type"), "application/json");
  EXPECT_EQ(j.Header("Content-Disposition"), "attachment; filename=\"report-archive-2024-03-14-to-2024-04-01.json\"");
  EXPECT_TRUE(j.body.ends_with("]\n"));
  auto rows = json::parse(j.body);
  ASSERT_EQ(rows.size(), 3u);
  // Each row points back to the close before it. The first has nothing to point to and carries
  // null in both fields, so the keys are present in every case.
  EXPECT_EQ(rows[0]["z_number"], 1);
  EXPECT_EQ(rows[0]["prev_z_number"], nullptr);
  EXPECT_EQ(rows[0]["prev_closed_at"], nullptr);
  EXPECT_EQ(rows[1]["prev_z_number"], 1);
  EXPECT_EQ(rows[1]["prev_closed_at"], "2024-03-14T12:00:01Z");
  EXPECT_EQ(rows[2]["first_receipt"], "R-1");
  // The stored report is a string inside the row, not a nested object, so it has to be parsed a
  // second time.
  EXPECT_EQ(json::parse(rows[0]["content_json"].get<std::string>())["net"], 1250);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 10u);

  // A range without closes is still a good download: an empty array, or the header line alone.
  struct Empty {
    std::string format, body;
  } empties[] = {{"json", "[]\n"}, {"csv", "id,kind,period,created_at,content_json\n"}};
  for (const auto& e : empties) {
    auto res = Post("/api/reports/archive/export", manager_token_, {{"from", "2023-01-01"}, {"to", "2023-12-31"}, {"format", e.format}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, e.body) << e.format;
  }
  auto audits = AuditRows("report_archive_exported");
  // Two exports with rows and two empty ones: an export that found nothing is audited as well. The
  // prompt that follows adds no fifth row.
  ASSERT_EQ(audits.size(), 4u);
  EXPECT_TRUE(AnyRow(audits, "2023-01-01_to_2023-12-31", {{"from", "2023-01-01"}, {"to", "2023-12-31"}, {"format", "csv"}}));

  auto prompt = Post("/api/reports/archive/export", cashier_token_, {{"from", "2024-03-14"}, {"to", "2024-03-31"}, {"format", "json"}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("name=\"format\" value=\"json\""), std::string::npos) << prompt.body;
  EXPECT_EQ(AuditRows("report_archive_exported").size(), 4u);
}

TEST_F(EODRoutes, ReprintOfAnArchivedClose) {
  const std::string period = "2024-03-14T22:00:01+00:00";
  Archive("eod", period, "2024-03-14T21:00:01Z", 1250);
  // The period goes into the path as it is, with its colons and plus sign, and has to reach the
  // lookup unchanged.
  const std::string path = "/api/reports/eod/print/" + period;
  // The counts of prints and audits are totals up to and including that case. A cashier without a
  // PIN gets 404 and no prompt for an unknown period, so the lookup comes before the permission
  // check. A failed print answers 502 and writes no audit row.
  struct Case {
    std::string name, path, token, printer;
    Fields form;
    int status;
    std::string body;
    size_t prints, audits;
  } cases[] = {
      {"not archived, even for a cashier", "/api/reports/eod/print/2024-03-15T22:00:01+00:00", cashier_token_,
       "network", {}, 404, "report not found", 0, 0},
      {"another kind's period is no close", "/api/reports/eod/print/2024-03", manager_token_, "network", {}, 404,
       "report not found", 0, 0},
      {"printer off", path, manager_token_, "off", {}, 502, "<span class=\"muted\">✗ Printing failed</span>", 0, 0},
      {"printed", path, manager_token_, "network", {}, 200, "<span>✓ Receipt printed again</span>", 1, 1},
      {"a cashier with a manager's PIN", path, cashier_token_, "network", {{"override_pin", "2222"}}, 200,
       "<span>✓ Receipt printed again</span>", 2, 2},
  };
  // Makes the "2024-03" case mean something: that period is in the archive, but as a month, so the
  // 404 comes from the kind and not from a missing row.
  Archive("month", "2024-03", "2024-03-31T21:00:00Z", 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetPrinter(c.printer);
    auto res = Post(c.path, c.token, c.form);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(TrimSpace(res.body), c.body);
    // Waits for the print to arrive before counting. With none expected there is nothing to wait
    // for.
    if (c.prints > 0) {
      ASSERT_TRUE(printer_.WaitFor(c.prints, true));
    }
    EXPECT_EQ(printer_.Conns().size(), c.prints);
    EXPECT_EQ(AuditRows("eod_reprinted").size(), c.audits);
  }
  // Reads the last print back as text. The code page has to match the one printed with, as the
  // euro sign is looked for below; cp858 has one.
  auto paper = print::paper::DecodeDoc(printer_.Conns().back().bytes, "cp858");
  ASSERT_TRUE(paper) << paper.error();
  bool net = false;
  for (const auto& l : paper->lines) net = net || (l.text.starts_with("NET") && l.text.ends_with("€12.50"));
  EXPECT_TRUE(net) << "the stored figures are printed";
  EXPECT_TRUE(std::any_of(paper->lines.begin(), paper->lines.end(), [](const auto& l) { return l.text == "Z 1"; }))
      << "under the number the close was archived with";
  EXPECT_TRUE(std::any_of(paper->lines.begin(), paper->lines.end(),
                          [](const auto& l) { return l.text.starts_with("COPY - reprinted "); }))
      << "a reprint says it is a copy";
  // Only the period is compared here; the row's data is left open.
  EXPECT_TRUE(AnyRow(AuditRows("eod_reprinted"), period, nullptr));
  auto rows = Elevated("eod_reprinted");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);

  auto prompt = Post(path, cashier_token_, {});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("#eod-msg"), std::string::npos) << prompt.body;
}

}  // namespace
}  // namespace cv::pages::reportscreens
