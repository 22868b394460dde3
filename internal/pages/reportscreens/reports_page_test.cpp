// The reports page, its tabs and the back office page on the real server
// over a small database, with the clock pinned in a zone with summer time.
#include "internal/pages/reportscreens/reports_page.h"

#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/l10n/currency.h"
#include "internal/logging/logger.h"
#include "internal/pages/reportscreens/backoffice_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/reportscreens/reports_tabs.h"
#include "internal/reports/reports_fixture_test.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/store.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::pages::reportscreens {
namespace {

using reports::reportstest::At;
using reports::reportstest::ScopedTZ;

// The text of an element's markup with its tags taken out.
std::string Text(std::string html) {
  // A tag becomes a space and not nothing, so the text of neighbouring cells stays apart, and the
  // second pass folds each run of white space into one. "<td>7</td><td>£50.00</td>" reads "7
  // £50.00", which is what lets the tests look for whole table rows. A tag cut in half at the
  // start of the input has no "<" and stays as text, so tests that cut at a test id search the
  // result with find and do not compare it whole.
  html = std::regex_replace(html, std::regex("<[^>]*>"), " ");
  html = std::regex_replace(html, std::regex("\\s+"), " ");
  size_t b = html.find_first_not_of(' '), e = html.find_last_not_of(' ');
  // With nothing but spaces left both searches give npos, so that case answers an empty string
  // before substr could be asked for a range that does not exist.
  return b == std::string::npos ? std::string() : html.substr(b, e - b + 1);
}

// The figure of the card with the test id, as the page shows it.
std::string Figure(const std::string& body, const std::string& id) {
  // An absent card is answered as the word "<absent>" and not as a failure, so that a table of
  // cases can expect a card not to be there, as the year-ago cases do. "<no value>" tells apart a
  // card that is there but has no closed figure after it.
  size_t at = body.find("data-testid=\"" + id + "\"");
  if (at == std::string::npos) return "<absent>";
  size_t start = body.find("report-figure-value\">", at);
  // Searching from npos finds nothing and gives npos again, so both searches can run before the
  // one check on the next line.
  size_t end = body.find("</p>", start);
  if (start == std::string::npos || end == std::string::npos) return "<no value>";
  start += std::string_view("report-figure-value\">").size();
  return Text(body.substr(start, end - start));
}

// The search moves on by one character after a hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The needles used here cannot overlap themselves, which makes the result the
// number of places the markup stands in the page.
int Occurrences(const std::string& body, const std::string& needle) {
  int n = 0;
  for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) ++n;
  return n;
}

// Fixture of the tests that fetch pages over the server. The base class brings the database, the
// router, the dependencies, the users and their tokens; this one adds the routes under test,
// pounds as the currency and a fixed zone and moment. A test writes its rows straight into the
// database, fetches a page with a user's token and reads the answer's markup.
class ReportsPage : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The amounts expected in this document are written with "£" and two decimals, so the currency
    // is set before any page is drawn.
    l10n::InitCurrency("GBP");
    // The settings store goes into the dependencies before the routes are registered, so the
    // handlers have it whether or not registration keeps a copy. Serve comes last, when the routes
    // of both pages are on the router.
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerReportsPage(router_, deps_);
    registerBackofficePage(router_, deps_);
    Serve();
  }
  void TearDown() override {
    // The source of the online orders is set through a free function and not through the
    // dependencies, so a stub could outlive the test that set it. An empty one is put back here,
    // before the base class takes its own things down.
    setChannelOrdersSource({});
    PagesTest::TearDown();
  }

  // Stores one completed sale without lines or payments; totals and tax are in minor units, so 334
  // is £3.34. A return is given with a positive total and told apart by its type. An empty till is
  // the one the page calls "This till". The assertion leaves just this helper when it fails: the
  // test itself runs on, with the sale's id in the message.
  void AddSale(const std::string& id, std::string_view created_at, int64_t total, int64_t tax = 0,
               std::string_view type = "sale", std::string_view till = "") {
    auto s = sales::salestest::Sale(id, "R-" + id, total);
    // Times are given with their offset and stored in UTC, so 10:00+02:00 is kept as 08:00Z. Which
    // local day or hour a sale falls on is then for the page to work out from the zone.
    s.CreatedAt = FormatRFC3339UTC(At(created_at));
    s.TaxTotal = tax;
    s.SaleType = std::string(type);
    s.TillID = std::string(till);
    ASSERT_TRUE(sales::SalesRepo().InsertSale(ctx_, fx_->db(), s)) << id;
  }
  // A sold line of the item at a rate, tax included in its total.
  static sales::SaleLineRow TaxedLine(std::string id, std::string sale, int64_t no, std::string item,
                                      std::string name, int64_t bp, int64_t tax, int64_t after) {
    auto l = sales::salestest::Line(std::move(id), std::move(sale), no, std::move(item));
    l.Name = std::move(name);
    // The unit price is set to the line's whole total, which fits a quantity of one. A test that
    // sets another quantity afterwards leaves the totals as they are: two teas for 600 stay 600.
    l.UnitPrice = after;
    l.TaxRateBP = bp;
    l.TaxAmount = tax;
    // The net is what is left of the total once the tax is out, so the three amounts agree to the
    // penny: 300 with 50 of tax is 250 net.
    l.TotalBeforeTax = after - tax;
    l.TotalAfterTax = after;
    return l;
  }
  // For rows and changes the repositories are not used for. The statement is shown when it fails,
  // and as with AddSale the failure does not end the calling test.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Switches one action of a role on or off in the database while the server is running. The tests
  // rely on the next request seeing the change with the same token, so nobody has to sign in
  // again.
  void Grant(std::string_view role, std::string_view action, bool on) {
    auto& repo = deps_.AuthSvc->Repo();
    ASSERT_TRUE(repo.SetRolePermission(ctx_, repo.handle(), role, action, on));
  }

  // The zone and the clock are members, so they are in place before SetUp starts the server. June
  // in this zone is two hours ahead of UTC and February one hour, which is why the leap day case
  // is written with +01:00.
  ScopedTZ tz_{"Europe/Berlin"};
  // A Wednesday.
  clock::ScopedPin pin_{At("2024-06-05T12:00:00+02:00")};
};

// Each case stores its sales, fetches the page once and compares the named cards. The cards a case
// does not name are left unchecked, except for the loss mark on the net, which is compared every
// time.
TEST_F(ReportsPage, HeadlineFigures) {
  struct Sale {
    const char* id;
    const char* at;
    int64_t total;
    const char* type = "sale";
  };
  struct Case {
    const char* name;
    std::vector<Sale> sales;
    std::string query;
    std::vector<std::pair<std::string, std::string>> figures;  // test id -> shown value
    // Whether the net card carries the loss class. It is false for a net of £0.00 as well as for a
    // profit.
    bool loss = false;
  };
  // The arithmetic behind the cases, in pence: 1000 over 3 is 333.33, shown as £3.33; 1099 over 2
  // is 549.5, shown as £5.50; 999 against 1000 is -0.1 %, which must round to "+0%" and not to a
  // minus zero; 500 less 800 of refunds is -300, a loss. The leap day has no counterpart in 2023,
  // so the sale of 1 March 2023 must not be taken for it.
  const std::vector<Case> cases = {
      {"no sales: every figure 0 and no year-ago card", {}, "days=7",
       {{"report-revenue", "£0.00"}, {"report-count", "0"}, {"report-avg", "£0.00"}, {"report-net", "£0.00"},
        {"report-yoy", "<absent>"}}},
      {"three sales totalling 10.00 average 3.33",
       {{"a", "2024-06-04T10:00:00+02:00", 334}, {"b", "2024-06-04T11:00:00+02:00", 333},
        {"c", "2024-06-05T09:00:00+02:00", 333}},
       "days=7",
       {{"report-revenue", "£10.00"}, {"report-count", "3"}, {"report-avg", "£3.33"}, {"report-yoy", "<absent>"}}},
      {"an average of 5.495 is 5.50, to the nearest penny",
       {{"a", "2024-06-04T10:00:00+02:00", 549}, {"b", "2024-06-04T11:00:00+02:00", 550}},
       "days=7",
       {{"report-avg", "£5.50"}}},
      {"10.00 down to 9.99 is still +0 %",
       {{"now", "2024-06-04T10:00:00+02:00", 999}, {"then", "2023-06-04T10:00:00+02:00", 1000}},
       "days=7",
       {{"report-yoy", "+0%"}}},
      {"10.00 down to 8.00 is -20 %",
       {{"now", "2024-06-04T10:00:00+02:00", 800}, {"then", "2023-06-04T10:00:00+02:00", 1000}},
       "days=7",
       {{"report-yoy", "-20%"}}},
      {"a year ago with only zero-total sales shows +0 %",
       {{"now", "2024-06-04T10:00:00+02:00", 800}, {"then", "2023-06-04T10:00:00+02:00", 0}},
       "days=7",
       {{"report-yoy", "+0%"}}},
      {"refunds above revenue make the net a loss",
       {{"s", "2024-06-04T10:00:00+02:00", 500}, {"r", "2024-06-04T11:00:00+02:00", 800, "return"}},
       "days=7",
       {{"report-revenue", "£5.00"}, {"report-refunds", "£8.00"}, {"report-net", "▼ -£3.00"}},
       true},
      {"29 February has an empty year-ago window",
       {{"leap", "2024-02-29T10:00:00+01:00", 500}, {"then", "2023-03-01T10:00:00+01:00", 700}},
       "period=day&anchor=2024-02-29",
       {{"report-revenue", "£5.00"}, {"report-yoy", "<absent>"}}},
      {"a sale outside the window does not count",
       {{"old", "2024-05-01T10:00:00+02:00", 500}, {"new", "2024-06-05T10:00:00+02:00", 200}},
       "period=week&anchor=2024-06-05",
       {{"report-revenue", "£2.00"}, {"report-count", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Without this the sales of earlier cases would add to the
    // figures, and ids would clash, because the cases "10.00 down to 9.99" and "10.00 down to
    // 8.00" give the same first eight characters.
    Exec("DELETE FROM sales");
    for (const auto& s : c.sales) AddSale(std::string(c.name).substr(0, 8) + s.id, s.at, s.total, 0, s.type);
    auto res = Get("/reports?" + c.query, manager_token_);
    ASSERT_EQ(res.status, 200) << res.body;
    for (const auto& [id, want] : c.figures) EXPECT_EQ(Figure(res.body, id), want) << id;
    // The class and the test id are matched as one piece of markup, so that a loss mark on another
    // card does not count for the net.
    EXPECT_EQ(res.body.find("report-figure is-loss\" data-testid=\"report-net\"") != std::string::npos, c.loss);
  }
}

// The right is checked ahead of the tab's content: a cashier gets 403 for tabs that a manager can
// open. Names are matched exactly, so "Sales-Trend" is as unknown as "nothing". A tab without a
// button on the page still answers when asked for directly, as yuzde-usulu and online-channels do
// here.
TEST_F(ReportsPage, AccessAndTabNames) {
  struct Case {
    const char* path;
    // Points at the fixture's own token, which outlives the table of cases.
    const std::string* token;
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"/reports", &cashier_token_, 403, ""},
      {"/ui/reports/tab/sales-trend", &cashier_token_, 403, ""},
      {"/ui/reports/tab/eod", &cashier_token_, 403, ""},
      {"/ui/reports/tab/nothing", &manager_token_, 404, "404 page not found"},
      {"/ui/reports/tab/Sales-Trend", &manager_token_, 404, "404 page not found"},
      {"/ui/reports/tab/sales-trend", &manager_token_, 200, "tab-sales-trend"},
      {"/ui/reports/tab/items", &manager_token_, 200, "tab-items"},
      {"/ui/reports/tab/tax", &manager_token_, 200, "tab-tax"},
      {"/ui/reports/tab/forecast", &manager_token_, 200, "tab-forecast"},
      {"/ui/reports/tab/payments", &manager_token_, 200, "tab-payments"},
      {"/ui/reports/tab/tips", &manager_token_, 200, ""},
      {"/ui/reports/tab/yuzde-usulu", &manager_token_, 200, ""},
      {"/ui/reports/tab/eod", &manager_token_, 200, "tab-eod"},
      {"/ui/reports/tab/shrinkage", &manager_token_, 200, "tab-shrinkage"},
      {"/ui/reports/tab/online-channels", &manager_token_, 200, "tab-online-channels"},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path, *c.token);
    EXPECT_EQ(res.status, c.status) << c.path;
    // An empty expected text is found at position 0 of any body, so the rows with "" check the
    // status alone.
    EXPECT_NE(res.body.find(c.body), std::string::npos) << c.path << "\n" << res.body.substr(0, 400);
  }
}

// Follows the tab buttons through four states of one running server: a manager with the usual
// rights, another country with two rights withdrawn and online orders present, pages asked for
// with a rolling window, and an order source that fails. The steps build on each other: the
// country and the withdrawn rights stay in force to the end.
TEST_F(ReportsPage, TabButtonsFollowRightsCountryAndChannelsAndCarryTheWindow) {
  auto page = Get("/reports?period=week&anchor=2024-06-05", manager_token_);
  ASSERT_EQ(page.status, 200);
  // Every tab and the plug-in panels count the page's window, not "days".
  int tabs = Occurrences(page.body, "hx-get=\"/ui/reports/tab/");
  EXPECT_EQ(tabs, 8) << "six always, day-end and shrinkage for a manager";
  // The tabs, the plug-in panels and the This week chip.
  EXPECT_EQ(Occurrences(page.body, "?period=week&amp;anchor=2024-06-05\""), tabs + 2)
      << page.body.substr(page.body.find("hx-get=\"/ui/reports"), 200);
  EXPECT_EQ(Occurrences(page.body, "days="), 1) << "only the custom chip names days";
  EXPECT_NE(page.body.find("aria-current=\"true\" data-testid=\"report-chip-week-2024-06-05\""), std::string::npos);
  EXPECT_EQ(page.body.find("report-tab-yuzde-usulu"), std::string::npos);
  EXPECT_EQ(page.body.find("report-tab-online-channels"), std::string::npos);
  EXPECT_EQ(page.body.find("report-custom-form"), std::string::npos) << "a preset is active";

  // The country is what brings the yuzde-usulu button, and the source's answer the one for online
  // channels. Both were absent from the first page, so finding them on the next shows that the
  // page asks anew for each request.
  deps_.UpdateState([](RuntimeState& s) { s.Country = "TR"; });
  setChannelOrdersSource({.HasAny = [](const Context&, const Deps&) -> Result<bool> { return true; }});
  // Taking this right away removes the shrinkage button, while taking the day-end right away
  // leaves its button standing. The tab behind that one then shows less, as the day-end tests
  // check.
  Grant("manager", "void_comp_waste", false);
  Grant("manager", "eod_report", false);
  auto tr = Get("/reports", manager_token_);
  ASSERT_EQ(tr.status, 200);
  EXPECT_NE(tr.body.find("report-tab-yuzde-usulu"), std::string::npos);
  EXPECT_NE(tr.body.find("report-tab-online-channels"), std::string::npos);
  EXPECT_EQ(tr.body.find("report-tab-shrinkage"), std::string::npos);
  EXPECT_NE(tr.body.find("report-tab-eod"), std::string::npos) << "the day-end tab needs only reports";
  EXPECT_NE(tr.body.find("/ui/reports/tab/sales-trend?period=day&amp;anchor=2024-06-05\""), std::string::npos)
      << "a page that names no window opens on today";
  EXPECT_EQ(tr.body.find("report-custom-form"), std::string::npos) << "the Today chip is active";
  // Fourteen days is no preset, so the custom form opens and the tabs carry "days=14" in place of
  // a period with its anchor.
  auto rolling = Get("/reports?days=14", manager_token_);
  EXPECT_NE(rolling.body.find("/ui/reports/tab/sales-trend?days=14\""), std::string::npos);
  EXPECT_NE(rolling.body.find("report-custom-form"), std::string::npos) << "no preset is active";

  auto custom = Get("/reports?days=7", manager_token_);
  EXPECT_NE(custom.body.find("href=\"/reports?days=7\" aria-current=\"true\" data-testid=\"report-chip-custom\""),
            std::string::npos)
      << "the active custom chip keeps the page's own address";
  EXPECT_NE(custom.body.find("<option value=\"7\" selected>"), std::string::npos);

  // A source that fails costs the page its online tab and nothing else: the answer is still 200,
  // since the headline figures do not depend on the orders.
  setChannelOrdersSource(
      {.HasAny = [](const Context&, const Deps&) -> Result<bool> { return Fail(Error("channel store gone")); }});
  auto failing = Get("/reports", manager_token_);
  EXPECT_EQ(failing.status, 200);
  EXPECT_EQ(failing.body.find("report-tab-online-channels"), std::string::npos);
}

// The weekday, the hour and the day of a sale are counted from the start of the business day. A
// start at 06:00 moves 01:30 on Saturday 1 June back six hours to 19:30 on Friday 31 May, so the
// sale stands under Friday, under the hour 19:00 and under the day 2024-05-31.
TEST_F(ReportsPage, SalesTrendBarsShiftWithTheBusinessDayStart) {
  struct Case {
    const char* name;
    const char* day_start;
    std::vector<const char*> sales;  // local times
    std::vector<std::string> rows;   // "label count pct" in order, weekdays then hours
    std::vector<std::string> days;   // the Daily rows' days
  };
  // The percentages are shares of the busiest bar in the same group and not of the total: with two
  // sales on Friday and one on Monday the bars are 100 and 50. Weekdays start at Monday, while the
  // daily rows run from the newest day back.
  const std::vector<Case> cases = {
      {"Monday and Friday only, Monday first, the busier at 100 %",
       "",
       {"2024-05-27T10:00:00+02:00", "2024-05-31T10:00:00+02:00", "2024-05-31T11:00:00+02:00"},
       {"Monday 1 50", "Friday 2 100", "10:00 2 100", "11:00 1 50"},
       {"2024-05-31", "2024-05-27"}},
      {"three sales between 09:10 and 14:00 at midnight start",
       "00:00",
       {"2024-06-04T09:10:00+02:00", "2024-06-04T09:50:00+02:00", "2024-06-04T14:00:00+02:00"},
       {"Tuesday 3 100", "09:00 2 100", "14:00 1 50"},
       {"2024-06-04"}},
      {"01:30 on Saturday with a 06:00 start belongs to Friday, hour 19:00",
       "06:00",
       {"2024-06-01T01:30:00+02:00"},
       {"Friday 1 100", "19:00 1 100"},
       {"2024-05-31"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM sales");
    // Set for each case, the empty value too, because clearing the sales leaves the settings alone
    // and the start of the case before would still apply.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "reports.business_day_start", c.day_start));
    int n = 0;
    for (const char* at : c.sales) AddSale("t" + std::to_string(++n), at, 100);
    auto res = Get("/ui/reports/tab/sales-trend?days=30", manager_token_);
    ASSERT_EQ(res.status, 200);
    std::vector<std::string> rows;
    // One pattern reads the weekday and the hour bars in the order they stand on the page. A dot
    // does not match a line break here, so a row has to be written on one line to be found. The
    // expression is a named object because the iterator refers to it for as long as it runs.
    std::regex bar(R"re(data-testid="busy-(?:day|hour)"><th scope="row">(?:<bdi>)?([^<]+)(?:</bdi>)?</th>.*?data-pct="(\d+)"></span></td><td class="num">(\d+)</td>)re");
    for (auto it = std::sregex_iterator(res.body.begin(), res.body.end(), bar); it != std::sregex_iterator(); ++it) {
      // The markup has the percentage ahead of the count; the groups are swapped here to give
      // "label count pct", as in "Friday 2 100".
      rows.push_back((*it)[1].str() + " " + (*it)[3].str() + " " + (*it)[2].str());
    }
    EXPECT_EQ(rows, c.rows);
    std::vector<std::string> days;
    std::regex day(R"re(<tr><td><bdi>(\d{4}-\d\d-\d\d)</bdi></td>)re");
    for (auto it = std::sregex_iterator(res.body.begin(), res.body.end(), day); it != std::sregex_iterator(); ++it) {
      days.push_back((*it)[1].str());
    }
    EXPECT_EQ(days, c.days);
  }
}

// Two cards of the payments tab depend on more than the window: the comparison of tills needs a
// second till with sales, and the cash adjustments need a right that the manager has and the
// cashier lacks.
TEST_F(ReportsPage, PaymentsTabTillsAndCashAdjustmentsByRight) {
  AddSale("own", "2024-06-04T10:00:00+02:00", 500);
  Exec("INSERT INTO payments (id, sale_id, method_id, amount, currency) VALUES ('p1', 'own', 'cash', 500, 'GBP')");
  // The cash adjustments are read from the audit log, so the test writes an audit record of the
  // shift and no sale or payment. The reason travels in the record's JSON and is what the page is
  // searched for.
  ASSERT_TRUE(audit::AuditRepo().InsertAudit(
      ctx_, fx_->db(),
      audit::AuditRecord{.ActorID = manager_, .EntityType = "shift", .EntityID = "sh", .Action = "cash_adjustment",
                         .CreatedAt = "2024-06-04T09:00:00Z", .ID = {}},
      nlohmann::json{{"shift_id", "sh"}, {"type", "payout"}, {"amount", -200}, {"reason", "Milk"}}));
  // The cashier is given "reports" and nothing more. That opens the tab with 200, so the card
  // absent below is down to the other right and not to a refused request.
  Grant("cashier", "reports", true);
  auto one = Get("/ui/reports/tab/payments?days=7", manager_token_);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body.find("tab-by-till"), std::string::npos) << "one till has nothing to compare";
  EXPECT_NE(one.body.find("tab-cash-adjustments"), std::string::npos) << one.body;
  EXPECT_NE(one.body.find("Milk"), std::string::npos);

  auto no_audit = Get("/ui/reports/tab/payments?days=7", cashier_token_);
  ASSERT_EQ(no_audit.status, 200);
  EXPECT_EQ(no_audit.body.find("tab-cash-adjustments"), std::string::npos);

  Exec("INSERT INTO tills (id, name) VALUES ('till-b', 'Bar till')");
  AddSale("bar", "2024-06-04T11:00:00+02:00", 700, 0, "sale", "till-b");
  auto two = Get("/ui/reports/tab/payments?days=7", manager_token_);
  size_t card = two.body.find("tab-by-till");
  ASSERT_NE(card, std::string::npos);
  // The text is cut from the card's test id to the end of its own table. Otherwise an amount of
  // another card on the same tab could satisfy the checks.
  std::string tills = Text(two.body.substr(card, two.body.find("</table>", card) - card));
  EXPECT_NE(tills.find("Bar till ×1 £7.00"), std::string::npos) << tills;
  EXPECT_NE(tills.find("This till ×1 £5.00"), std::string::npos) << tills;
  EXPECT_LT(tills.find("Bar till"), tills.find("This till")) << "largest revenue first";
}

// A 25.00 voucher sold in cash and spent on goods, and a basket of 9.00 that
// sells a 5.00 voucher beside its goods: the revenue counts the goods once,
// the vouchers sold stand apart, and the operators and tills add up to the
// revenue.
TEST_F(ReportsPage, AVoucherCountsOnceAndEveryGroupAddsUpToTheRevenue) {
  struct Row {
    const char* id;
    const char* at;
    int64_t total, vouchers;
    const char* method;
    std::string cashier;
  };
  // Goods are the total less the vouchers sold: v has 0, g has 2500 and d has 900, which makes the
  // revenue £34.00 out of £64.00 taken. By operator that is £25.00 for the cashier in one sale and
  // £9.00 for the manager in two, the sale of a voucher alone included in the count.
  for (const Row& r : {Row{"v", "2024-06-04T10:00:00+02:00", 2500, 2500, "cash", manager_},
                       Row{"g", "2024-06-04T11:00:00+02:00", 2500, 0, "voucher", cashier_},
                       Row{"d", "2024-06-04T12:00:00+02:00", 1400, 500, "card", manager_}}) {
    auto s = sales::salestest::Sale(r.id, std::string("R-") + r.id, r.total);
    s.CreatedAt = FormatRFC3339UTC(At(r.at));
    s.VoucherIssueTotal = r.vouchers;
    s.CashierID = r.cashier;
    ASSERT_TRUE(sales::SalesRepo().InsertSale(ctx_, fx_->db(), s)) << r.id;
    // The payment holds the whole total, vouchers included. The methods therefore add up to the
    // money taken, £64.00, and not to the revenue: cash and voucher show £25.00 each, card £14.00.
    ASSERT_TRUE(sales::SalesRepo().InsertPayment(
        ctx_, fx_->db(), sales::salestest::Payment(std::string("p-") + r.id, r.id, r.method, r.total)));
    // Spending a voucher issues none, so sale g stops here and two vouchers are left for the card,
    // 2500 and 500, together £30.00.
    if (r.vouchers == 0) continue;
    vouchers::VoucherRepo v;
    const std::string id = std::string("GV-") + r.id;
    // A voucher sold is stored twice over: as the voucher with its opening balance and, below, as
    // a transaction of type "issue". Both bear the sale's id and its time, so they fall into the
    // same window as the sale.
    ASSERT_TRUE(v.CreateVoucher(ctx_, fx_->db(),
                                {.ID = id, .OriginalAmountMinor = r.vouchers, .BalanceMinor = r.vouchers,
                                 .Currency = "GBP", .VoucherType = "multi_purpose", .Purpose = "multi_purpose",
                                 .Status = "active", .IssuedSaleID = r.id, .CreatedAt = s.CreatedAt}));
    ASSERT_TRUE(v.RecordVoucherTransaction(ctx_, fx_->db(),
                                           {.ID = "t-" + id, .VoucherID = id, .SaleID = r.id, .Type = "issue",
                                            .AmountMinor = r.vouchers, .CreatedAt = s.CreatedAt}));
  }
  auto page = Get("/reports?days=7", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Figure(page.body, "report-revenue"), "£34.00");
  EXPECT_EQ(Figure(page.body, "report-count"), "3");
  EXPECT_EQ(Figure(page.body, "report-net"), "£34.00");
  EXPECT_EQ(Figure(page.body, "report-vouchers-issued"), "£30.00");
  EXPECT_NE(page.body.find("2 vouchers, counted in revenue when they are spent"), std::string::npos);

  auto tab = Get("/ui/reports/tab/payments?days=7", manager_token_);
  ASSERT_EQ(tab.status, 200);
  size_t card = tab.body.find("tab-by-operator");
  ASSERT_NE(card, std::string::npos) << tab.body;
  std::string ops = Text(tab.body.substr(card, tab.body.find("</table>", card) - card));
  EXPECT_NE(ops.find("×1 £25.00"), std::string::npos) << ops;
  EXPECT_NE(ops.find("×2 £9.00"), std::string::npos) << ops;
  EXPECT_LT(ops.find("£25.00"), ops.find("£9.00")) << "largest first";
  // The methods still show the money they took, the vouchers' included.
  size_t by_method = tab.body.find("tab-by-method");
  std::string methods = Text(tab.body.substr(by_method, tab.body.find("</table>", by_method) - by_method));
  EXPECT_NE(methods.find("£14.00"), std::string::npos) << methods;
  EXPECT_EQ(Occurrences(methods, "£25.00"), 2) << methods;
}

// A 30p basket discount on 2 Flat Whites (6.00) and a Cake (2.50): the 8.20
// the sale took is split over its lines, so the departments, the article
// groups, the order types and the top items each add up to the revenue. The
// window's void, cleared basket and drawer open show beside the headline.
TEST_F(ReportsPage, GroupsAddUpToTheRevenueAndTheTillEventsShow) {
  // Neither category has a parent, so the department and the article group of an item are the same
  // and the two cards are expected to show the same rows.
  Exec("INSERT INTO categories (id, name, parent_id) VALUES ('c-drinks', 'Drinks', NULL), ('c-food', 'Food', NULL)");
  Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('coffee', 'Flat White', 300, 'c-drinks'), "
       "('cake', 'Cake', 250, 'c-food')");
  AddSale("d", "2024-06-04T10:00:00+02:00", 820, 107);
  // Like TaxedLine, but with a quantity and a fixed rate of 2000 basis points, which is 20 %. The
  // totals are for the whole line, so the two Flat Whites are 600 together.
  auto line = [](int64_t no, std::string item, std::string name, double qty, int64_t tax, int64_t after) {
    auto l = sales::salestest::Line("d-l" + std::to_string(no), "d", no, std::move(item));
    l.Name = std::move(name);
    l.Qty = qty;
    l.TaxRateBP = 2000;
    l.TaxAmount = tax;
    l.TotalBeforeTax = after - tax;
    l.TotalAfterTax = after;
    return l;
  };
  const std::vector<sales::SaleLineRow> lines{line(1, "coffee", "Flat White", 2, 100, 600),
                                              line(2, "cake", "Cake", 1, 42, 250)};
  // The lines come to 850 and the sale to 820. The difference is the basket discount, and it is
  // stored nowhere else in this test.
  ASSERT_TRUE(sales::SalesRepo().InsertSaleLinesBatch(ctx_, fx_->db(), lines));
  AddSale("v", "2024-06-04T11:00:00+02:00", 500);
  {
    // The status change takes no time of its own, so the clock is moved to the afternoon of 4 June
    // to date the void there, on the day of the sale. The block ends the pin before a page is
    // fetched, and the windows count back from the fixture's moment again.
    clock::ScopedPin at(At("2024-06-04T15:00:00+02:00"));
    ASSERT_TRUE(sales::SalesRepo().UpdateSaleStatus(ctx_, fx_->db(), "v", "completed", "voided"));
  }
  reports::ReportsRepo repo;
  // A cleared basket and a drawer opened without a sale are events with rows of their own and not
  // sales. They fill their cards, £4.50 and 1, and leave the revenue at the £8.20 of the one sale
  // that stands.
  ASSERT_TRUE(repo.InsertClearedBasket(ctx_, fx_->db(),
                                       {.ID = "cb", .CreatedAt = FormatRFC3339UTC(At("2024-06-04T12:00:00+02:00")),
                                        .RegisterID = "", .TillID = "", .ActorID = manager_, .LineCount = 2,
                                        .Total = money::Money::FromMinor(450), .ReceivedAt = ""}));
  ASSERT_TRUE(repo.InsertNoSaleEvent(ctx_, fx_->db(),
                                     {.ID = "ns", .CreatedAt = FormatRFC3339UTC(At("2024-06-04T13:00:00+02:00")),
                                      .RegisterID = "", .TillID = "", .ActorID = manager_, .ApproverID = "",
                                      .Reason = "", .ReceivedAt = ""}));

  auto page = Get("/reports?days=7", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Figure(page.body, "report-revenue"), "£8.20");
  EXPECT_EQ(Figure(page.body, "report-voided"), "£5.00");
  EXPECT_NE(page.body.find("1 sale voided after completion"), std::string::npos);
  EXPECT_EQ(Figure(page.body, "report-cleared"), "£4.50");
  EXPECT_NE(page.body.find("1 basket cleared before payment"), std::string::npos);
  EXPECT_EQ(Figure(page.body, "report-no-sale"), "1");

  // 820 over 600 and 250 is 578.82 and 241.18: the penny goes to the larger fraction.
  auto card = [](const std::string& body, const std::string& id) {
    // Gives a table's text from the test id to the end of that table, or "<absent>", so that a
    // card which was not drawn shows up by name in the failure message.
    size_t at = body.find("data-testid=\"" + id + "\"");
    if (at == std::string::npos) return std::string("<absent>");
    return Text(body.substr(at, body.find("</table>", at) - at));
  };
  auto payments = Get("/ui/reports/tab/payments?days=7", manager_token_);
  ASSERT_EQ(payments.status, 200);
  for (const char* id : {"tab-by-department", "tab-by-article-group"}) {
    const std::string rows = card(payments.body, id);
    EXPECT_NE(rows.find("Drinks ×2 £5.79 Food ×1 £2.41"), std::string::npos) << id << ": " << rows;
  }
  auto items = Get("/ui/reports/tab/items?days=7", manager_token_);
  ASSERT_EQ(items.status, 200);
  const std::string top = card(items.body, "tab-top-items"), slow = card(items.body, "tab-slow-items");
  EXPECT_NE(top.find("Flat White ×2 £5.79"), std::string::npos) << top;
  EXPECT_NE(slow.find("Cake ×1 £2.41"), std::string::npos) << "the better half is best, the rest slow: " << slow;
  EXPECT_EQ(top.find("£6.00"), std::string::npos) << "lines count after the basket discount: " << top;
}

// The tab goes by two rights. Without "reports" the route refuses; with it but without
// "void_comp_waste" it answers 200 and draws no event, so the page around it has no error to
// handle. The one event is 2 at 150, which is the £3.00 the first fetch finds.
TEST_F(ReportsPage, ShrinkageWithoutTheRightIsEmptyNotRefused) {
  Exec("INSERT INTO shrinkage_events (id, reason_category, item_name, quantity, unit_price_minor, "
       "extended_value_minor, created_at) VALUES ('e1', 'waste', 'Milk', 2, 150, 300, '2024-06-04T08:00:00Z')");
  auto with = Get("/ui/reports/tab/shrinkage?days=7", manager_token_);
  ASSERT_EQ(with.status, 200);
  EXPECT_EQ(Occurrences(with.body, "data-testid=\"shrinkage-reason\""), 1) << with.body;
  EXPECT_NE(with.body.find("£3.00"), std::string::npos);
  Grant("manager", "void_comp_waste", false);
  auto without = Get("/ui/reports/tab/shrinkage?days=7", manager_token_);
  ASSERT_EQ(without.status, 200);
  EXPECT_EQ(Occurrences(without.body, "data-testid=\"shrinkage-reason\""), 0);
  EXPECT_EQ(without.body.find("Milk"), std::string::npos);
}

TEST_F(ReportsPage, OnlineChannelsKeepCurrenciesApartAndShowAFailure) {
  // The stub ignores the window and hands over finished rows. The one with an empty name and the
  // last field true is the euro total: 2 and 1 orders make 3, 3000 and 1000 make 4000. Pounds have
  // a single channel and so no such row, and amounts in the two currencies are not added together.
  setChannelOrdersSource({.SummaryByWindow = [](const Context&, const Deps&, Time, Time) -> Result<ChannelSummary> {
    return ChannelSummary{.Rows = {{"shop-a", "EUR", 2, 3000, 0, 3000, false},
                                   {"market-b", "EUR", 1, 1000, 200, 800, false},
                                   {"", "EUR", 3, 4000, 200, 3800, true},
                                   {"shop-a", "GBP", 1, 500, 0, 500, false}},
                          .CancelledUnpaid = 2};
  }});
  auto ok = Get("/ui/reports/tab/online-channels?days=7", manager_token_);
  ASSERT_EQ(ok.status, 200);
  std::string text = Text(ok.body);
  EXPECT_NE(text.find("Total EUR 3"), std::string::npos) << text;
  EXPECT_EQ(Occurrences(ok.body, "report-total-row"), 1) << "GBP has one channel and no total";
  EXPECT_NE(text.find("2 orders were cancelled before payment"), std::string::npos) << text;

  // The source is swapped under the running server, and the next request uses the new one. A
  // failed read is said in words inside a normal answer with no table, so it cannot be mistaken
  // for a window without orders.
  setChannelOrdersSource({.SummaryByWindow = [](const Context&, const Deps&, Time, Time) -> Result<ChannelSummary> {
    return Fail(Error("store gone"));
  }});
  auto failed = Get("/ui/reports/tab/online-channels?days=7", manager_token_);
  ASSERT_EQ(failed.status, 200);
  EXPECT_NE(failed.body.find("The online orders could not be loaded."), std::string::npos);
  EXPECT_EQ(failed.body.find("<table"), std::string::npos);
}

// Adds nothing to the setup, which registers the back office route already. The class gives these
// tests a suite name of their own.
class BackofficePage : public ReportsPage {};

// The week card counts back 168 hours from now and not whole days. From noon on 5 June it starts
// at noon on 29 May, so the sale of 13:00 that day is in and the one of 11:00 is out.
TEST_F(BackofficePage, CardsCountCompletedSalesOfTodayYesterdayAndTheLast168Hours) {
  Time now = clock::Now();
  auto ago = [&](std::chrono::hours h) { return FormatRFC3339Local(now - h); };
  // The amounts are chosen so that a wrong sum gives itself away: 1000, 200 and 40 make £12.40,
  // and the sale of 169 hours ago would add 8000. The return and the voided sale both lie within
  // today, yet today stays at £10.00 and one sale.
  AddSale("today", FormatRFC3339Local(now - std::chrono::minutes(30)), 1000);
  AddSale("yday", ago(std::chrono::hours(24)), 200);
  AddSale("h167", ago(std::chrono::hours(167)), 40);
  AddSale("h169", ago(std::chrono::hours(169)), 8000);
  AddSale("ret", ago(std::chrono::hours(2)), 300, 0, "return");
  AddSale("void", ago(std::chrono::hours(3)), 500);
  Exec("UPDATE sales SET status = 'voided' WHERE id = 'void'");

  ASSERT_EQ(Get("/backoffice", cashier_token_).status, 403);
  auto res = Get("/backoffice", manager_token_);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Figure(res.body, "bo-today"), "£10.00");
  EXPECT_EQ(Figure(res.body, "bo-yesterday"), "£2.00");
  EXPECT_EQ(Figure(res.body, "bo-week"), "£12.40") << "167 hours ago counts, 169 does not";
  EXPECT_NE(res.body.find("bo-week-count\">3<"), std::string::npos);
  EXPECT_NE(res.body.find("bo-today-count\">1<"), std::string::npos);
}

// Twelve items stand at 1 with a reorder level of 5, so all are low and the card has to stop at
// eight, low00 to low07. The ids are padded to two digits so that they sort in the order they are
// numbered.
TEST_F(BackofficePage, ShowsTheFirstEightLowStockRowsAndFiveProblems) {
  auto empty = Get("/backoffice", manager_token_);
  EXPECT_NE(empty.body.find("bo-stock-ok"), std::string::npos);
  EXPECT_EQ(Figure(empty.body, "bo-week"), "£0.00");
  EXPECT_NE(empty.body.find("bo-week-count\">0<"), std::string::npos);

  for (int i = 0; i < 12; ++i) {
    std::string id = fmt::format("low{:02d}", i);
    Exec(fmt::format("INSERT INTO items (id, name, base_price, reorder_level) VALUES ('{0}', 'Item {0}', 100, 5)", id));
    Exec(fmt::format("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-{0}', '{0}', "
                     "'loc_main', 1)",
                     id));
  }
  // The list of problems belongs to the logger and not to the fixture. It is emptied before the
  // warnings, so that nothing logged earlier is counted, and again after the fetch, so that these
  // do not reach another test.
  logging::ResetProblemsForTest();
  // Seven warnings, numbered 0 to 6, for five places: the newest five are 6 down to 2, which is
  // why 1 must not be on the page.
  for (int i = 0; i < 7; ++i) logging::L().Warnf("backoffice test problem {}", i);
  auto res = Get("/backoffice", manager_token_);
  logging::ResetProblemsForTest();
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Occurrences(res.body, "data-testid=\"bo-low-stock-row\""), 8);
  EXPECT_NE(res.body.find("Item low07"), std::string::npos);
  EXPECT_EQ(res.body.find("Item low08"), std::string::npos);
  EXPECT_EQ(Occurrences(res.body, "data-testid=\"bo-problem\""), 5);
  EXPECT_NE(res.body.find("backoffice test problem 6"), std::string::npos) << "newest first";
  EXPECT_EQ(res.body.find("backoffice test problem 1"), std::string::npos);
}

// The shown message is shortened: the path and the query of the address go, and the host and port
// that failed are joined with a colon. The title keeps the logged line whole, with its apostrophe
// escaped for the attribute. The page is asked for in Arabic, so the level is translated while the
// message stays as it was logged.
TEST_F(BackofficePage, AProblemReadsAsPlainWordsWithTheLoggedLineOnHover) {
  logging::ResetProblemsForTest();
  logging::L().Errorf("sync push: POST https://cloud.example.test/api/v1/push?x=1: Failed to connect to 127.0.0.1 port "
                      "9443 after 0 ms: Couldn't connect to server");
  auto res = Get("/backoffice?lang=ar", manager_token_);
  logging::ResetProblemsForTest();
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("title=\"sync push: POST https://cloud.example.test/api/v1/push?x=1: Failed to connect to "
                          "127.0.0.1 port 9443 after 0 ms: Couldn&#39;t connect to server\" "
                          "data-testid=\"bo-problem-msg\">sync push: POST cloud.example.test: could not connect to "
                          "127.0.0.1:9443</div>"),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find(">خطأ</span>"), std::string::npos) << "the level in the page's language";
}

}  // namespace
}  // namespace cv::pages::reportscreens

namespace cv::pages::reportscreens {
namespace {

// Adds an archive of day-end closes to the reports fixture. The tests built on it share these
// fifteen rows and differ in the rights and settings they change before fetching the tab.
class DayEndTab : public ReportsPage {
 protected:
  void Archive(std::string_view kind, std::string_view period, std::string_view content) {
    // Each closed on its own business day, as closes are.
    Time closed = At(std::string(period) + "T20:00:00Z");
    // Two things can go wrong here and both are checked: the call may fail, and it may succeed but
    // answer false. A report that was not archived would shift the row counts and the Z numbers
    // the tests expect.
    auto ok = reports::ReportsRepo().ArchiveReport(ctx_, fx_->db(), kind, period, "R-1", content, "R-9", closed);
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_TRUE(*ok) << period;
  }

  // Fifteen archived rows by period: an old day, ten days of May (one
  // counted short with a fiscal device that closed twice, one counted
  // right, one unreadable, one a range) and four reports of another kind.
  void SetUp() override {
    ReportsPage::SetUp();
    // The oldest of the fifteen rows. The tab lists the newest fourteen, so this one falls off the
    // list but still uses up the first Z number.
    Archive("eod", "2024-04-30", reports::EncodeEODReport({.Day = "2024-04-30"}));
    for (int d = 1; d <= 6; ++d) {
      std::string day = fmt::format("2024-05-0{}", d);
      Archive("eod", day, reports::EncodeEODReport({.Day = day}));
    }
    // A report with two bounds and no day, so the tab has to write the period as a range.
    reports::EODReport range{.From = "2024-05-01T00:00:00+02:00", .To = "2024-05-07T00:00:00+02:00"};
    Archive("eod", "2024-05-07", reports::EncodeEODReport(range));
    // Content that cannot be decoded. The row must still be listed under its period with its
    // reprint link, and must not spoil the rest of the tab.
    Archive("eod", "2024-05-08", "{not json");
    reports::EODReport right{.Day = "2024-05-09", .Net = 1000};
    right.CashReconciliation = sales::CashReconciliation{.Calculated = 5000, .Counted = 5000, .Variance = 0};
    Archive("eod", "2024-05-09", reports::EncodeEODReport(right));
    reports::EODReport shortDay{.Day = "2024-05-10", .SalesCount = 7, .Net = 5000};
    // The variance is counted less calculated: 4900 - 5000 is -100, so the drawer is £1.00 short.
    // The day before has a variance of 0 and must show no warning.
    shortDay.CashReconciliation = sales::CashReconciliation{.Calculated = 5000, .Counted = 4900, .Variance = -100};
    // Tips by method, 150 in cash and 50 by card, which the row shows as one sum of £2.00. The
    // fiscal device below closed twice and counted 5 where the till counted 4, which brings up
    // both the note on several Z numbers and the one on the difference.
    shortDay.Tips = {{"cash", 1, 150}, {"card", 1, 50}};
    shortDay.FiscalDevice = reports::FiscalDeviceWindow{.Serial = "SN-7", .ZNos = {12, 13}, .Total = 5, .TillOKCTenders = 4};
    shortDay.Operators = {{.CashierID = "u-anna", .DisplayName = "Anna", .Count = 7,
                           .Net = money::Money::FromMinor(4167), .Gross = money::Money::FromMinor(5000)}};
    Archive("eod", "2024-05-10", reports::EncodeEODReport(shortDay));
    // Four reports of another kind, newer than any day-end close. They take four of the fourteen
    // places, which leaves ten for the closes of 1 to 10 May.
    for (int d = 11; d <= 14; ++d) Archive("month", fmt::format("2024-05-{}", d), "{}");
  }
};

TEST_F(DayEndTab, ListsTheDayEndRowsAmongTheNewestFourteenWithTheirFigures) {
  // Reads one answer for the whole tab: the rows and their order, the figures of the full day of
  // 10 May, its breakdown, and the slots for the settings and for listing a new close.
  auto res = Get("/ui/reports/tab/eod", manager_token_);
  ASSERT_EQ(res.status, 200);
  const std::string& b = res.body;
  EXPECT_EQ(Occurrences(b, "data-testid=\"eod-row\""), 10) << "four reports of another kind take places among fourteen";
  EXPECT_EQ(Occurrences(b, "/api/reports/eod/print/"), 10);
  EXPECT_EQ(b.find("/api/reports/eod/print/2024-04-30"), std::string::npos);
  EXPECT_EQ(Occurrences(b, "data-testid=\"eod-variance\""), 1) << "a variance of 0 is no warning";
  std::string text = Text(b);
  EXPECT_NE(text.find("7 £50.00 £2.00"), std::string::npos) << "sales, net and the tips of every method";
  EXPECT_NE(text.find("Sales Net after refunds Tips"), std::string::npos) << "the net says it is after refunds";
  const std::string breakdown = Text(Between(b, "data-testid=\"eod-breakdown\"", "</table>"));
  EXPECT_NE(breakdown.find("Sales before refunds"), std::string::npos) << breakdown;
  EXPECT_NE(breakdown.find("Cashier Sales Excl. tax Gross Anna 7 £41.67 £50.00"), std::string::npos) << breakdown;
  EXPECT_NE(text.find("12, 13"), std::string::npos);
  EXPECT_EQ(Occurrences(b, "eod-fiscal-z-multiple"), 1);
  EXPECT_NE(text.find("The device counted 5, the till 4."), std::string::npos) << text;
  EXPECT_EQ(Occurrences(b, "data-testid=\"eod-breakdown\""), 1) << "only the day with a fiscal device has a breakdown";
  // The range shows its two bounds; the unreadable row its period alone.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(b, m, std::regex(R"re(<td><bdi>([^<]+) to ([^<]+)</bdi></td>)re"))) << b;
  EXPECT_NE(b.find("/api/reports/eod/print/2024-05-08"), std::string::npos);
  EXPECT_NE(b.find("data-testid=\"eod-slot\""), std::string::npos);
  EXPECT_NE(b.find("hx-post=\"/api/settings/eod\""), std::string::npos);
  // Each close under its Z number, newest first; other kinds count their own.
  const std::regex z_cell(R"re(data-testid="eod-z">([0-9]*)<)re");
  std::vector<std::string> z;
  for (std::sregex_iterator it(b.begin(), b.end(), z_cell), end; it != end; ++it) z.push_back((*it)[1]);
  // Eleven closes were archived, numbered from 1 in order. The first is off the list, so the
  // column ends at 2, and the four monthly reports have not moved the count.
  EXPECT_EQ(z, (std::vector<std::string>{"11", "10", "9", "8", "7", "6", "5", "4", "3", "2"}));
  EXPECT_NE(b.find("hx-trigger=\"eod-archived from:body\""), std::string::npos) << "a close run on the tab lists itself";
}

// Even with nothing archived the container "eod-archive" is drawn around the notice, because a
// close run from the tab is listed into it without loading the page again.
TEST_F(ReportsPage, DayEndTabWithoutAnyCloseSaysSo) {
  auto res = Get("/ui/reports/tab/eod", manager_token_);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("data-testid=\"eod-archive-empty\""), std::string::npos);
  EXPECT_EQ(res.body.find("data-testid=\"eod-row\""), std::string::npos);
  EXPECT_NE(res.body.find("id=\"eod-archive\""), std::string::npos) << "the place a new close is listed in";
}

// A day closed already is said beside the close button before anyone is
// asked "Close the day now?", and the button then asks nothing.
TEST_F(ReportsPage, ADayClosedAlreadySaysSoBeforeAskingToClose) {
  auto before = Get("/ui/reports/tab/eod", manager_token_);
  ASSERT_EQ(before.status, 200);
  EXPECT_NE(before.body.find("data-eod-run-ask"), std::string::npos) << "an open day is asked about";
  EXPECT_EQ(before.body.find("eod-closed-today"), std::string::npos);

  clock::ScopedPin pin{clock::Now()};
  // The period is a day far from today while the close is stamped five minutes ago. The tab is
  // expected to call today closed, so it has to go by the time of the close and not by the name of
  // the period.
  auto archived = reports::ReportsRepo().ArchiveReport(ctx_, fx_->db(), "eod", "2027-01-02", "R-1", "{}", "R-9",
                                                      clock::Now() - std::chrono::minutes(5));
  ASSERT_TRUE(archived && *archived);
  for (std::string lang : {"en", "ar"}) {
    SCOPED_TRACE(lang);
    auto after = Get("/ui/reports/tab/eod?lang=" + lang, manager_token_);
    ASSERT_EQ(after.status, 200);
    // Takes the attributes of the first primary button up to the end of its tag, so that
    // "disabled" has to stand on that button and not elsewhere on the tab.
    const std::string run = Between(after.body, R"(<button type="button" class="btn btn-primary")", ">");
    EXPECT_NE(run.find("disabled"), std::string::npos) << run;
    EXPECT_EQ(after.body.find("data-eod-run-ask"), std::string::npos) << "nothing asks to close a closed day";
    EXPECT_NE(Text(Between(after.body, R"(data-testid="eod-closed-today")", "</span>"))
                  .find(lang == "en" ? "end-of-day report already exists." : "تقرير إغلاق اليوم موجود مسبقًا"),
              std::string::npos)
        << after.body;
  }
}

// With "reports" but without "eod_report" the list keeps its ten rows and their reprint links, and
// everything that comes from a report's content is gone: the figures, the variance, the breakdown
// and the settings slot.
TEST_F(DayEndTab, WithoutTheDayEndRightOnlyThePeriodsAndTheirReprints) {
  Grant("manager", "eod_report", false);
  auto res = Get("/ui/reports/tab/eod", manager_token_);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Occurrences(res.body, "data-testid=\"eod-row\""), 10);
  EXPECT_EQ(Occurrences(res.body, "/api/reports/eod/print/"), 10) << "the reprint reaches the step-up";
  EXPECT_EQ(res.body.find("£50.00"), std::string::npos);
  EXPECT_EQ(res.body.find("eod-variance"), std::string::npos) << "no content is decoded";
  EXPECT_EQ(res.body.find("eod-breakdown"), std::string::npos);
  EXPECT_EQ(res.body.find("eod-slot"), std::string::npos);
}

TEST_F(DayEndTab, SettingsFormShowsStoredValuesWithDefaultsForUnknownOnes) {
  struct Case {
    const char* mode;
    const char* cap;
    const char* selected;
    const char* shown_cap;
  };
  // Mode and cap fall back each on its own. An unknown mode becomes "capped"; a cap of 0 or 1000
  // is out of range and becomes 30. In the third case the mode "off" is kept although the cap
  // beside it is replaced.
  for (const auto& c : std::vector<Case>{{"all", "12", "all", "12"},
                                         {"sometimes", "0", "capped", "30"},
                                         {"off", "1000", "off", "30"}}) {
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "reports.eod_article_print_mode", c.mode));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "reports.eod_article_print_cap", c.cap));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "reports.eod_enabled", "true"));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "reports.eod_time", "23:30"));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "reports.business_day_start", "04:00"));
    auto res = Get("/ui/reports/tab/eod", manager_token_);
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(fmt::format("<option value=\"{}\" selected>", c.selected)), std::string::npos) << c.mode;
    // Counting the selected options as well makes sure that the fallback is not marked next to
    // another choice.
    EXPECT_EQ(Occurrences(res.body, " selected>"), 1) << c.mode;
    EXPECT_NE(res.body.find(fmt::format("value=\"{}\" data-testid=\"eod-article-cap\"", c.shown_cap)),
              std::string::npos)
        << c.cap;
    EXPECT_NE(res.body.find("value=\"on\" checked"), std::string::npos);
    EXPECT_NE(res.body.find("value=\"23:30\""), std::string::npos);
    EXPECT_NE(res.body.find("value=\"04:00\""), std::string::npos);
  }
}

}  // namespace
}  // namespace cv::pages::reportscreens

namespace cv::pages::reportscreens {
namespace {

// Rates are kept in basis points, so 550 is 5.5 % and 2000 is 20 %. The rows run from the lowest
// rate up, and the sign and the decimal mark follow the language: "5.5%" in English, "%5,5" in
// Turkish.
TEST_F(ReportsPage, TaxRatesInTheLocalesPercentAndMarginsOnlyWithCostPrices) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('tea', 'Tea', 300), ('jam', 'Jam', 500)");
  AddSale("s1", "2024-06-04T10:00:00+02:00", 800, 62);
  std::vector<sales::SaleLineRow> lines{TaxedLine("l1", "s1", 1, "tea", "Tea", 2000, 50, 300),
                                        TaxedLine("l2", "s1", 2, "jam", "Jam", 550, 12, 500)};
  ASSERT_TRUE(sales::SalesRepo().InsertSaleLinesBatch(ctx_, fx_->db(), lines));

  struct Case {
    const char* lang;
    std::vector<std::string> rates;
  };
  for (const auto& c : std::vector<Case>{{"en", {"5.5%", "20%"}}, {"tr", {"%5,5", "%20"}}}) {
    auto res = Get(std::string("/ui/reports/tab/tax?days=7&lang=") + c.lang, manager_token_);
    ASSERT_EQ(res.status, 200);
    std::vector<std::string> rates;
    std::regex rate(R"re(data-testid="tax-row"><td><bdi>([^<]+)</bdi>)re");
    for (auto it = std::sregex_iterator(res.body.begin(), res.body.end(), rate); it != std::sregex_iterator(); ++it) {
      rates.push_back((*it)[1].str());
    }
    EXPECT_EQ(rates, c.rates) << c.lang;
  }

  auto none = Get("/ui/reports/tab/items?days=7", manager_token_);
  ASSERT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("data-testid=\"margins-none\""), std::string::npos);
  // The cost price is set after the sale was stored, and the margin appears on the next fetch. It
  // is worked out from the item's present cost price: 300 taken less 100 is £2.00.
  Exec("UPDATE items SET cost_price = 100 WHERE id = 'tea'");
  auto some = Get("/ui/reports/tab/items?days=7", manager_token_);
  EXPECT_EQ(some.body.find("data-testid=\"margins-none\""), std::string::npos);
  EXPECT_EQ(Occurrences(some.body, "data-testid=\"margin-row\""), 1) << "the jam has no cost price and is left out";
  EXPECT_NE(Text(some.body).find("Tea £3.00 −£1.00 £2.00"), std::string::npos) << Text(some.body);
}

}  // namespace
}  // namespace cv::pages::reportscreens

namespace cv::pages::reportscreens {
namespace {

// A sale that took money for a voucher alone carries no revenue, nor does one
// that took nothing: the average is over the sales that do, and the count
// says the voucher sale is among the sales.
TEST_F(ReportsPage, TheAverageSaleIsOverTheSalesThatTookRevenue) {
  // Eleven sales of 48.35 in all (ten of 4.40 and one of 4.35), a gift
  // voucher of 20.00 sold on its own and a basket discounted to nothing:
  // 48.35 over 11 is 4.395, so 4.40; over all thirteen it would read 3.72.
  for (int i = 0; i < 11; ++i) {
    AddSale(fmt::format("s{}", i), fmt::format("2024-06-05T09:{:02}:00+02:00", i), i == 0 ? 435 : 440);
  }
  AddSale("gift", "2024-06-05T10:00:00+02:00", 2000);
  // With the whole total issued as a voucher this sale has no goods in it. It stays in the count
  // of 13 but adds nothing to the revenue, and like the free basket below it is left out of the 11
  // the average divides by.
  Exec("UPDATE sales SET voucher_issue_total = 2000, subtotal = 0 WHERE id = 'gift'");
  AddSale("free", "2024-06-05T10:30:00+02:00", 0);
  auto page = Get("/reports?lang=en", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Figure(page.body, "report-revenue"), "£48.35");
  EXPECT_EQ(Figure(page.body, "report-count"), "13");
  EXPECT_EQ(Figure(page.body, "report-avg"), "£4.40");
  EXPECT_NE(Text(Between(page.body, "data-testid=\"report-count\"", "</div>"))
                .find("Completed sales, before refunds; 1 of them sold only a voucher"),
            std::string::npos);
  EXPECT_NE(Text(Between(page.body, "data-testid=\"report-avg\"", "</div>"))
                .find("Before refunds, over 11 sales that took revenue"),
            std::string::npos);
}

// Two beans in stock against 28 sold eleven days before is enough for the chip, which counts the
// items expected to run out within a week.
TEST_F(ReportsPage, RunningOutChipUnlessStockMayGoNegative) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('beans', 'Beans', 300)");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-beans', 'beans', 'loc_main', 2)");
  // Fourteen a fortnight: one a day, two days left, inside the week's warning.
  AddSale("s1", "2024-05-25T10:00:00+02:00", 4200);
  auto l = sales::salestest::Line("l1", "s1", 1, "beans");
  l.Qty = 28;
  std::vector<sales::SaleLineRow> lines{l};
  ASSERT_TRUE(sales::SalesRepo().InsertSaleLinesBatch(ctx_, fx_->db(), lines));

  auto shown = Get("/reports", manager_token_);
  ASSERT_EQ(shown.status, 200);
  size_t chip = shown.body.find("data-testid=\"reports-running-out\"");
  ASSERT_NE(chip, std::string::npos);
  // The link's address stands ahead of the test id in the same tag, so the search starts 80
  // characters before it.
  EXPECT_NE(shown.body.find("href=\"/inventory\"", chip - 80), std::string::npos);
  EXPECT_NE(Text(shown.body.substr(chip, 200)).find("1 item predicted to run out within a week"), std::string::npos);

  // Where stock may go below zero running out stops nothing, and the page is expected to drop the
  // chip though the stock and the sales are unchanged.
  deps_.UpdateState([](RuntimeState& s) { s.AllowNegativeInventory = true; });
  auto hidden = Get("/reports", manager_token_);
  EXPECT_EQ(hidden.body.find("reports-running-out"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::reportscreens

namespace cv::pages::reportscreens {
// A sale of yesterday voided today: yesterday's figures keep it, as
// yesterday's close counted it, and today's take it off as a refund would
// be, its tax with it, the headline's tax still the tax tab's total.
TEST_F(ReportsPage, ASaleVoidedTheNextDayStaysItsDaysAndComesOffTheDayOfTheVoid) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('tea', 'Tea', 500)");
  AddSale("s1", "2024-06-04T10:00:00+02:00", 1000, 167);
  const std::vector<sales::SaleLineRow> tea{TaxedLine("l1", "s1", 1, "tea", "Tea", 2000, 167, 1000)};
  ASSERT_TRUE(sales::SalesRepo().InsertSaleLinesBatch(ctx_, fx_->db(), tea));
  {
    // Voids the sale as of the next morning. The status change has no time argument, so the pinned
    // clock decides which day the void belongs to; the block ends the pin before the pages are
    // read.
    clock::ScopedPin at(At("2024-06-05T09:00:00+02:00"));
    ASSERT_TRUE(sales::SalesRepo().UpdateSaleStatus(ctx_, fx_->db(), "s1", "completed", "voided"));
  }
  // What each of the two days must show. On 4 June the sale stands at 1000 with 167 of tax, so 833
  // net, and the voided card is still £0.00. On 5 June there is no sale to set against the void,
  // so the net is -1000 and the tax -167, and the tax tab's total turns negative with them.
  struct Day {
    std::string anchor;
    std::vector<std::pair<std::string, std::string>> figures;
    std::string net_basis, tax_basis, tax_total;
  } days[] = {
      {"2024-06-04",
       {{"report-revenue", "£10.00"}, {"report-tax", "£1.67"}, {"report-net", "£10.00"}, {"report-voided", "£0.00"}},
       "Revenue less refunds", "Refunds taken off", "Total £8.33 £1.67"},
      {"2024-06-05",
       {{"report-revenue", "£0.00"}, {"report-tax", "-£1.67"}, {"report-net", "▼ -£10.00"}, {"report-voided", "£10.00"}},
       "Revenue less refunds and £10.00 of 1 earlier sale voided", "Refunds and earlier sales voided taken off",
       "Total -£8.33 -£1.67"},
  };
  for (const auto& d : days) {
    SCOPED_TRACE(d.anchor);
    auto page = Get("/reports?lang=en&period=day&anchor=" + d.anchor, manager_token_);
    ASSERT_EQ(page.status, 200);
    for (const auto& [id, want] : d.figures) EXPECT_EQ(Figure(page.body, id), want) << id;
    EXPECT_NE(Text(Between(page.body, "data-testid=\"report-net\"", "</div>")).find(d.net_basis), std::string::npos);
    EXPECT_NE(Text(Between(page.body, "data-testid=\"report-tax\"", "</div>")).find(d.tax_basis), std::string::npos);
    auto tax = Get("/ui/reports/tab/tax?period=day&anchor=" + d.anchor + "&lang=en", manager_token_);
    EXPECT_NE(Text(Between(tax.body, "data-testid=\"tax-total\"", "</tr>")).find(d.tax_total), std::string::npos)
        << Text(Between(tax.body, "data-testid=\"tax-total\"", "</tr>"));
  }
  // The void falls within the same seven days as its sale, so the sale drops out of the revenue
  // and is not taken off the net a second time.
  auto both = Get("/reports?lang=en&days=7", manager_token_);
  EXPECT_EQ(Figure(both.body, "report-net"), "£0.00") << "a window holding the sale and its void counts neither";
  EXPECT_EQ(Figure(both.body, "report-revenue"), "£0.00");
}

namespace {

// The tax figures of a window: each rate once, a return taking its lines
// back, a sale outside the window left out, and a failed read reported.
// One page, one day: every figure says its basis, and the figures on one
// basis agree wherever they stand (the headline, the tax tab, the items).
TEST_F(ReportsPage, EveryFigureSaysItsBasisAndAgreesWithTheOthersOnIt) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('tea', 'Tea', 300), ('cake', 'Cake', 400), "
       "('jam', 'Jam', 200)");
  // In pence: the sales are 1000 + 600 = 1600 over two sales, 800 on average. The return takes 300
  // off, which leaves 1300 net, and the tax is 167 + 29 - 50 = 146. The tax tab's net total is
  // then 1300 - 146 = 1154.
  AddSale("s1", "2024-06-05T09:00:00+02:00", 1000, 167);
  AddSale("s2", "2024-06-05T10:00:00+02:00", 600, 29);
  AddSale("r1", "2024-06-05T11:00:00+02:00", 300, 50, "return");
  // The lines add up to their sales in total and in tax, 600 + 400 and 100 + 67 for s1. The tax
  // tab works from the lines and the headline must agree with it, so the two have to match in the
  // data.
  std::vector<sales::SaleLineRow> lines{
      TaxedLine("l1", "s1", 1, "tea", "Tea", 2000, 100, 600), TaxedLine("l2", "s1", 2, "cake", "Cake", 2000, 67, 400),
      TaxedLine("l3", "s2", 1, "jam", "Jam", 500, 29, 600), TaxedLine("l4", "r1", 1, "tea", "Tea", 2000, 50, 300)};
  // Two teas for 600, of which r1 brings one back for 300. That leaves "Tea ×1 £3.00", the least
  // of the three items, while Jam and Cake fill the better half.
  lines[0].Qty = 2;
  ASSERT_TRUE(sales::SalesRepo().InsertSaleLinesBatch(ctx_, fx_->db(), lines));

  // No window asked: the page opens on today, the Today chip marked.
  auto page = Get("/reports?lang=en", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("aria-current=\"true\" data-testid=\"report-chip-day-2024-06-05\""), std::string::npos)
      << "the page opens on today";
  EXPECT_EQ(page.body.find("report-chip-custom\" aria-current"), std::string::npos);
  EXPECT_NE(page.body.find("/ui/reports/tab/items?period=day&amp;anchor=2024-06-05"), std::string::npos)
      << "and its tabs count today too";
  struct Card {
    std::string id, value, basis;
  } cards[] = {
      {"report-revenue", "£16.00", "Sales before refunds"},
      {"report-count", "2", "Completed sales, before refunds"},
      {"report-avg", "£8.00", "Before refunds, over 2 sales that took revenue"},
      {"report-tax", "£1.46", "Refunds taken off"},  // 1.96 the sales took less 0.50 given back
      {"report-discounts", "£0.00", "Line and sale discounts of completed sales, before refunds"},
      {"report-refunds", "£3.00", "1 refund"},
      {"report-net", "£13.00", "Revenue less refunds"},
      {"report-no-sale", "0", "Drawer opened without a sale"},
  };
  for (const auto& c : cards) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Figure(page.body, c.id), c.value);
    std::string card = Text(Between(page.body, "data-testid=\"" + c.id + "\"", "</div>"));
    EXPECT_NE(card.find(c.basis), std::string::npos) << card;
  }

  auto tax = Get("/ui/reports/tab/tax?period=day&anchor=2024-06-05&lang=en", manager_token_);
  EXPECT_NE(Text(Between(tax.body, "data-testid=\"tax-total\"", "</tr>")).find("Total £11.54 £1.46"), std::string::npos)
      << "the tax tab's total is the headline's tax";
  EXPECT_NE(tax.body.find("refunds already taken off"), std::string::npos) << "on the same basis, and says so";

  auto items = Get("/ui/reports/tab/items?period=day&anchor=2024-06-05&lang=en", manager_token_);
  std::string best = Text(Between(items.body, "data-testid=\"tab-top-items\"", "</table>"));
  std::string slow = Text(Between(items.body, "data-testid=\"tab-slow-items\"", "</table>"));
  EXPECT_NE(best.find("Refunds taken off"), std::string::npos) << best;
  EXPECT_NE(best.find("Jam ×1 £6.00"), std::string::npos) << best;
  EXPECT_NE(best.find("Cake ×1 £4.00"), std::string::npos) << best;
  EXPECT_NE(slow.find("Tea ×1 £3.00"), std::string::npos) << "the tea refunded is taken off: " << slow;
  // An item belongs to one of the two lists. With three items the best list takes two and the slow
  // list the one that is left.
  for (std::string name : {"Jam", "Cake"}) EXPECT_EQ(slow.find(name), std::string::npos) << name << " is not slow too";

  auto trend = Get("/ui/reports/tab/sales-trend?period=day&anchor=2024-06-05&lang=en", manager_token_);
  EXPECT_NE(Text(Between(trend.body, "data-testid=\"tab-by-day\"", "</table>")).find("Sales before refunds"),
            std::string::npos);
}

// Checks the summary function on its own, then the tab built on it, then a read that fails.
TEST_F(ReportsPage, TheTaxSummaryFoldsTheWindowsSalesByRateWithReturnsDeducted) {
  auto line = [](std::string id, std::string sale, int64_t no, int64_t bp, int64_t tax, int64_t after) {
    return TaxedLine(std::move(id), std::move(sale), no, "tea", "Tea", bp, tax, after);
  };
  Exec("INSERT INTO items (id, name, base_price) VALUES ('tea', 'Tea', 300)");
  AddSale("in", "2024-06-04T10:00:00+02:00", 1700, 212);
  AddSale("back", "2024-06-04T11:00:00+02:00", 1190, 190, "return");
  AddSale("before", "2024-05-01T10:00:00+02:00", 1190, 190);
  std::vector<sales::SaleLineRow> lines{line("l1", "in", 1, 1900, 190, 1190), line("l2", "in", 2, 700, 22, 510),
                                        line("l3", "back", 1, 1900, 190, 1190),
                                        line("l4", "before", 1, 1900, 190, 1190)};
  ASSERT_TRUE(sales::SalesRepo().InsertSaleLinesBatch(ctx_, fx_->db(), lines));

  // The window runs from 1 June to the start of 5 June. It holds the sale and the return of 4 June
  // and leaves out the sale of 1 May, whose 190 of tax would otherwise stand in the 19 % band.
  auto bands = computeTaxSummary(ctx_, fx_->db(), At("2024-06-01T00:00:00+02:00"), At("2024-06-05T00:00:00+02:00"));
  ASSERT_TRUE(bands) << bands.error();
  // The bands come with the lowest rate first. The 19 % band stays in the list although 190 sold
  // less 190 returned leaves it at zero.
  ASSERT_EQ(bands->size(), 2u);
  EXPECT_EQ((*bands)[0].RateBP, 700);
  EXPECT_EQ((*bands)[0].Tax, 22);
  EXPECT_EQ((*bands)[0].Gross, 510);
  EXPECT_EQ((*bands)[1].RateBP, 1900);
  EXPECT_EQ((*bands)[1].Tax, 0) << "the return takes the sold line back";
  EXPECT_EQ((*bands)[1].Net, 0);

  auto tab = Get("/ui/reports/tab/tax?days=7&lang=en", manager_token_);
  ASSERT_EQ(tab.status, 200);
  EXPECT_EQ(Occurrences(tab.body, "data-testid=\"tax-row\""), 2) << "the tab draws the same bands";

  // Without the table the read has to fail, and the failure has to come back as an error and not
  // as an empty list, which would look like a window without tax. This stands last because nothing
  // after it could read sale lines.
  Exec("DROP TABLE sale_lines");
  EXPECT_FALSE(computeTaxSummary(ctx_, fx_->db(), At("2024-06-01T00:00:00+02:00"), At("2024-06-05T00:00:00+02:00")));
}

}  // namespace
}  // namespace cv::pages::reportscreens
