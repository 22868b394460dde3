// The audit trail screen and its export on the real server over a real,
// migrated database.
#include "internal/pages/reportscreens/audit_page.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/dbtest/scoped_tz.h"
#include "internal/pages/pages_fixture_test.h"

namespace cv::pages::reportscreens {
namespace {

// Runs the audit routes on the fixture's server. Tests put rows into audit_log with Many or Row,
// fetch the page or the file over HTTP, and read the outcome back with Shown or Lines.
class AuditPageTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    // The base comes first because the registration uses its router_ and deps_, and the routes are
    // in place before Serve.
    PagesTest::SetUp();
    registerAuditPage(router_, deps_);
    Serve();
  }
  void Exec(std::string_view sql) {
    // A failed ASSERT in a helper leaves the helper, not the test, so the SQL is printed to
    // explain the failures that follow.
    auto r = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // Rows "s0" … "s<n-1>" of entity type "sale" and action "complete", one
  // second apart from at, no actor.
  void Many(int n, std::string_view at) {
    // One statement counts i from 0 to n - 1 and inserts a row for each, which keeps 10000 rows
    // quick. Row i is dated i seconds after at, so the highest number is the newest: Many(160, …)
    // puts "s159" on top of the page. n must be at least 1, as the first row of the recursion is
    // there in any case.
    Exec(fmt::format("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {}) "
                     "INSERT INTO audit_log (id, entity_type, entity_id, action, created_at) "
                     "SELECT 'row' || i, 'sale', 's' || i, 'complete', "
                     "strftime('%Y-%m-%dT%H:%M:%SZ', '{}', '+' || i || ' seconds') FROM k",
                     n, at));
  }
  void Row(std::string_view actor, std::string_view entity_type, std::string_view entity_id, std::string_view action,
           std::string_view at) {
    auto st = audit::AuditRepo().InsertAudit(
        ctx_, fx_->db(),
        {.ActorID = actor, .EntityType = entity_type, .EntityID = entity_id, .Action = action, .CreatedAt = at},
        nlohmann::json{{"k", "v"}});
    ASSERT_TRUE(st) << st.error();
  }
  // The entity ids the page shows, top to bottom.
  static std::vector<std::string> Shown(const std::string& html) {
    // Finds each cell by its class name and takes the text of the <bdi> after it; 5 is the length
    // of that tag. Each marker needs a <bdi> behind it. Rows that show a label use other markup
    // and are not in the result.
    std::vector<std::string> out;
    const std::string open = "audit-entity-id\"";
    for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
      size_t from = html.find("<bdi>", at) + 5;
      out.push_back(html.substr(from, html.find('<', from) - from));
    }
    return out;
  }
  static std::vector<std::string> Lines(const std::string& body) {
    // Text after the last newline is dropped, so a record counts only if it is ended by one. A
    // line break inside a quoted cell would split its record; the rows used here have none.
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl = body.find('\n'); nl != std::string::npos; nl = body.find('\n', from)) {
      out.push_back(body.substr(from, nl - from));
      from = nl + 1;
    }
    return out;
  }
};

TEST_F(AuditPageTest, OnlyHoldersOfAuditSeeTheTrailOrItsFile) {
  Row(manager_, "user", manager_, "login", "2024-05-10T08:00:00Z");
  auto refused = Get("/audit", cashier_token_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find(l10n::T("en", "common.error.manager_or_admin_required").str()), std::string::npos);
  auto file = Get("/api/audit/export", cashier_token_);
  EXPECT_EQ(file.status, 403);
  EXPECT_EQ(file.body, l10n::T("en", "common.error.manager_or_admin_required").str() + "\n");
  EXPECT_TRUE(AuditRows("audit_exported").empty()) << "a refused export records nothing";

  for (const auto* token : {&manager_token_, &admin_token_}) {
    auto page = Get("/audit", *token);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(Shown(page.body), (std::vector<std::string>{manager_}));
  }
  // The exports come after both page checks, because a successful one adds its own row to the log
  // and the page would then show more than the single login.
  for (const auto* token : {&manager_token_, &admin_token_}) EXPECT_EQ(Get("/api/audit/export", *token).status, 200);
  EXPECT_EQ(AuditRows("audit_exported").size(), 2u);
}

TEST_F(AuditPageTest, PagesHoldFiftyRowsNewestFirst) {
  // Page 3 skips 100 of the 160 rows and runs from s59 to s10; page 4 holds the ten left. The
  // 20-digit page number overflows and is capped, so it shows an empty page with a way back,
  // whereas 0, -2 and abc show the first page.
  Many(160, "2024-05-01T00:00:00Z");
  struct Case {
    std::string query;
    std::string first, last;  // entity ids at the top and the bottom
    size_t rows;
    bool prev, next;
    std::string prev_href;
  } cases[] = {
      {"", "s159", "s110", 50, false, true, ""},
      {"?page=0", "s159", "s110", 50, false, true, ""},
      {"?page=-2", "s159", "s110", 50, false, true, ""},
      {"?page=abc", "s159", "s110", 50, false, true, ""},
      {"?page=3", "s59", "s10", 50, true, true, "/audit?page=2"},
      {"?page=4", "s9", "s0", 10, true, false, "/audit?page=3"},
      {"?page=99999999999999999999", "", "", 0, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get("/audit" + c.query, manager_token_);
    ASSERT_EQ(res.status, 200);
    auto shown = Shown(res.body);
    ASSERT_EQ(shown.size(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(shown.front(), c.first);
      EXPECT_EQ(shown.back(), c.last);
    } else {
      EXPECT_NE(res.body.find("No matching audit entries."), std::string::npos);
    }
    EXPECT_EQ(res.body.find("data-testid=\"audit-prev\"") != std::string::npos, c.prev);
    EXPECT_EQ(res.body.find("data-testid=\"audit-next\"") != std::string::npos, c.next);
    if (!c.prev_href.empty()) {
      EXPECT_NE(res.body.find("href=\"" + c.prev_href + "\""), std::string::npos);
    }
  }

  // Exactly fifty matching rows offer a next page, which is then empty.
  auto full = Get("/audit?since=2024-05-01T00:01:50Z", manager_token_);
  // The bound is 110 seconds after the first row and includes its own second, so s110 to s159
  // remain.
  ASSERT_EQ(Shown(full.body).size(), 50u);
  // The link is matched as it stands in the HTML: keys in alphabetical order, colons as %3A and
  // the ampersand as an entity.
  EXPECT_NE(full.body.find("href=\"/audit?page=2&amp;since=2024-05-01T00%3A01%3A50Z\""), std::string::npos)
      << "the next page keeps the filters";
  auto after = Get("/audit?since=2024-05-01T00:01:50Z&page=2", manager_token_);
  EXPECT_TRUE(Shown(after.body).empty());
  EXPECT_NE(after.body.find("No matching audit entries."), std::string::npos);
  EXPECT_NE(after.body.find("data-testid=\"audit-prev\""), std::string::npos);
}

TEST_F(AuditPageTest, RowsShowTheReceiptAndTheItemWithTheIdOnHover) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('01a2c8ad-27', 'Cola 330ml', 120)");
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('f6f12964-f58', 'R-0042', 120, 120)");
  Exec("INSERT INTO stock_movements (id, item_id, location_id, type, quantity) VALUES "
       "('mv-1', '01a2c8ad-27', 'loc_main', 'receive', 12)");
  // The three rows take different ways to a label: a sale gives its receipt number, a stock
  // movement the name of the item it moved, and "gone-sale" has no row in sales, so its id stays
  // visible.
  Row("", "sale", "f6f12964-f58", "complete", "2024-05-10T08:00:00Z");
  Row("", "inventory", "mv-1", "receive", "2024-05-10T08:01:00Z");
  Row("", "sale", "gone-sale", "complete", "2024-05-10T08:02:00Z");
  auto page = Get("/audit", manager_token_);
  ASSERT_EQ(page.status, 200);
  for (const auto& [id, label] : std::vector<std::pair<std::string, std::string>>{{"f6f12964-f58", "R-0042"},
                                                                                   {"mv-1", "Cola 330ml"}}) {
    EXPECT_NE(page.body.find("title=\"" + id + "\" data-testid=\"audit-entity-label\"><bdi>" + label + "</bdi>"),
              std::string::npos)
        << label << " with " << id << " on hover";
  }
  EXPECT_EQ(Shown(page.body), (std::vector<std::string>{"gone-sale"})) << "a sale no longer here keeps its id";
}

TEST_F(AuditPageTest, FiltersComeFromTheQueryAndTravelWithTheExport) {
  Row(manager_, "report", "z1", "eod_generated", "2024-05-10T18:00:00Z");
  Row(manager_, "report", "z1", "eod_reprinted", "2024-05-09T09:00:00Z");
  Row(cashier_, "sale", "s1", "complete", "2024-05-10T11:00:00Z");
  Row("", "settings", "-", "store_name_changed", "2024-05-11T07:00:00Z");
  // The whole log reads "-", z1, s1, z1 from 11 May back to 9 May. A bare date in until covers
  // that entire day, so the 18:00 row of 10 May stays, while 12:00:00Z cuts it off. Action matches
  // part of a name in either case. The plus sign decodes to a space, and " sale" is not trimmed,
  // so it finds nothing. A since that is no date also matches nothing; it is not ignored.
  struct Case {
    std::string query;
    std::vector<std::string> shown;
  } cases[] = {
      {"", {"-", "z1", "s1", "z1"}},
      {"?action=eod", {"z1", "z1"}},
      {"?action=EOD", {"z1", "z1"}},
      {"?until=2024-05-10", {"z1", "s1", "z1"}},
      {"?until=2024-05-10T12:00:00Z", {"s1", "z1"}},
      {"?since=2024-05-10&until=2024-05-10", {"z1", "s1"}},
      {"?entity_type=sale", {"s1"}},
      {"?actor_id=" + cashier_, {"s1"}},
      {"?entity_type=+sale", {}},
      {"?since=not-a-date", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get("/audit" + c.query, manager_token_);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(Shown(res.body), c.shown);
    EXPECT_EQ(res.body.find("data-testid=\"audit-clear\"") != std::string::npos, !c.query.empty());
  }

  auto page = Get("/audit?action=eod&until=2024-05-10&entity_type=report", manager_token_);
  EXPECT_NE(page.body.find("href=\"/api/audit/export?action=eod&amp;entity_type=report&amp;until=2024-05-10\""),
            std::string::npos);
  EXPECT_NE(page.body.find("name=\"action\" value=\"eod\""), std::string::npos) << "the filters are kept";
  EXPECT_NE(page.body.find("<option value=\"report\" selected>"), std::string::npos);
  EXPECT_NE(Get("/audit", manager_token_).body.find("<span class=\"muted\">System</span>"), std::string::npos)
      << "a row without an actor";

  auto file = Get("/api/audit/export?action=eod&until=2024-05-10", manager_token_);
  ASSERT_EQ(file.status, 200);
  // The header and the two eod rows; the sale and the settings change are filtered out.
  EXPECT_EQ(Lines(file.body).size(), 3u);
  EXPECT_NE(file.body.find(",eod_generated,"), std::string::npos);
  EXPECT_NE(file.body.find(",eod_reprinted,"), std::string::npos);
}

TEST_F(AuditPageTest, TheExportWritesEveryRowUpToTheCeilingAndMarksTheCut) {
  // Exactly as many rows as the export may hold, which must not count as cut. The one older row
  // added further down tips it over.
  Many(audit::kAuditExportCeiling, "2024-01-01T00:00:00Z");
  const std::string today = [] {
    CivilTime c = Civil(clock::Now(), 0);
    return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
  }();

  auto whole = Get("/api/audit/export?entity_type=sale", manager_token_);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(whole.Header("Content-Disposition"), "attachment; filename=\"audit-log-" + today + ".csv\"");
  EXPECT_EQ(whole.Header("X-Export-Truncated"), "");
  auto lines = Lines(whole.body);
  ASSERT_EQ(lines.size(), 1u + audit::kAuditExportCeiling);
  EXPECT_EQ(lines.front(), "When,Actor,Entity Type,Entity ID,Action,Details");
  // The newest row lies 9999 seconds after midnight, which is 02:46:39. Many stores no details, so
  // the last cell is empty.
  EXPECT_EQ(lines[1], "2024-01-01T02:46:39Z,system,sale,s9999,complete,");
  EXPECT_EQ(lines.back(), "2024-01-01T00:00:00Z,system,sale,s0,complete,");
  auto first = AuditRows("audit_exported");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(first[0].DataJSON),
            (nlohmann::json{{"rows", 10000}, {"truncated", false}, {"entity_type", "sale"}, {"actor_id", ""},
                            {"action", ""}, {"since", ""}, {"until", ""}}));
  EXPECT_EQ(first[0].ActorID, manager_);
  EXPECT_EQ(first[0].EntityID, "-");

  // Removes the record of the first export, so that the lookup after the second finds just one.
  Exec("DELETE FROM audit_log WHERE action = 'audit_exported'");
  // One second older than s0, so it is the 10001st row in newest-first order and the one that is
  // dropped.
  Exec("INSERT INTO audit_log (id, entity_type, entity_id, action, created_at) "
       "VALUES ('older', 'sale', 'old', 'complete', '2023-12-31T23:59:59Z')");
  auto cut = Get("/api/audit/export?entity_type=sale", manager_token_);
  ASSERT_EQ(cut.status, 200);
  EXPECT_EQ(cut.Header("X-Export-Truncated"), "true");
  EXPECT_EQ(cut.Header("Content-Disposition"),
            "attachment; filename=\"audit-log-" + today + "-TRUNCATED-first-10000.csv\"");
  lines = Lines(cut.body);
  // The header, the 10000 rows and the closing notice.
  ASSERT_EQ(lines.size(), 2u + audit::kAuditExportCeiling);
  EXPECT_EQ(lines[lines.size() - 2], "2024-01-01T00:00:00Z,system,sale,s0,complete,") << "the oldest row is left out";
  EXPECT_EQ(lines.back(),
            ",,,,TRUNCATED,Only the newest 10000 matching entries are included — narrow the date range to see older "
            "entries.");
  auto second = AuditRows("audit_exported");
  ASSERT_EQ(second.size(), 1u);
  auto details = nlohmann::json::parse(second[0].DataJSON);
  EXPECT_EQ(details["rows"], 10000);
  EXPECT_EQ(details["truncated"], true);
}

TEST_F(AuditPageTest, CellsASpreadsheetWouldRunAreKeptAsText) {
  std::string boss = AddUser("@boss", "manager", "4444");
  Row(boss, "sale", "-", "=HYPERLINK(\"x\")", "2024-05-10T08:00:00Z");
  Row("", "item", "-5", "price_changed", "2024-05-10T09:00:00Z");
  auto file = Get("/api/audit/export", manager_token_);
  ASSERT_EQ(file.status, 200);
  auto lines = Lines(file.body);
  // The header and two rows: the export does not contain its own record, which is written after
  // the file.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "2024-05-10T09:00:00Z,system,item,'-5,price_changed,\"{\"\"k\"\":\"\"v\"\"}\"");
  // The apostrophe is put in before the CSV quoting, so it stands inside the quotes, and quotes in
  // the cell are doubled. A lone "-" is left as it is, while "-5" in the line above gets the
  // apostrophe.
  EXPECT_EQ(lines[2], "2024-05-10T08:00:00Z,'@boss,sale,-,\"'=HYPERLINK(\"\"x\"\")\",\"{\"\"k\"\":\"\"v\"\"}\"");
}

TEST(AuditExportFilename, CarriesTheUTCDateAndTheCut) {
  // In a POSIX zone string the sign counts west of Greenwich, so -3 means three hours ahead of
  // UTC. 01:30 there is 22:30 UTC on the day before, and a name built from local time would carry
  // the 10th.
  dbtest::ScopedTZ east("<+03>-3");
  auto at = ParseRFC3339("2024-05-10T01:30:00+03:00")->time;  // 01:30 on the till, still the 9th in UTC
  EXPECT_EQ(auditExportFilename(at, false, 10000), "audit-log-2024-05-09");
  EXPECT_EQ(auditExportFilename(at, true, 10000), "audit-log-2024-05-09-TRUNCATED-first-10000");
}

}  // namespace
}  // namespace cv::pages::reportscreens
