// The customers' tracking page and its poll on the real server, signed out,
// over a real database, with the clock pinned.

#include "internal/pages/orders/order_tracking.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/l10n/dateformat.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"

namespace cv::pages::orders {
namespace {

// For valid literals only: the parse result is used without a check.
Time at(std::string_view rfc3339) { return ParseRFC3339(rfc3339)->time; }

// A well-formed token when c is a digit or one of a to f; token('a') is simply 32 times 'a'.
std::string token(char c) { return std::string(31, 'a') + c; }

// Supplies orders in chosen states and signed-out requests. The clock is pinned when the fixture
// is built, before SetUp runs, so every age in these tests is counted back from noon UTC on 14
// March 2026.
class OrderTrackingTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The routes are added to the router before the server starts.
    registerOrderTracking(router_, deps_);
    Serve();
  }
  // A failed ASSERT leaves only this helper; the test is marked as failed but goes on.
  void Exec(std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Inserts the sale first and then sets the tracking columns with an update. An empty status_at
  // is stored as NULL, not as an empty string. The amount of 500 is what the page must not show as
  // "5.00".
  void Sale(std::string_view id, std::string_view receipt, std::string_view display, std::string_view created,
            std::string_view tok, std::string_view status = "", std::string_view status_at = "") {
    auto p = sales::salestest::Sale(std::string(id), std::string(receipt), 500);
    p.CreatedAt = std::string(created);
    p.DisplayNo = std::string(display);
    ASSERT_TRUE(sales::SalesRepo().InsertSale(ctx_, fx_->db(), p)) << id;
    Exec(fmt::format("UPDATE sales SET tracking_token = '{}', order_status = '{}', order_status_updated_at = {} "
                     "WHERE id = '{}'",
                     tok, status, status_at.empty() ? "NULL" : "'" + std::string(status_at) + "'", id));
  }
  // The token and display number live inside the JSON payload, not in columns of their own. The
  // doubled braces are how fmt writes a single one.
  void Held(std::string_view id, std::string_view tok, std::string_view display, std::string_view written) {
    Exec(fmt::format("INSERT INTO held_sales (id, payload, created_at, updated_at) VALUES ('{}', "
                     "'{{\"tracking_token\":\"{}\",\"display_no\":\"{}\"}}', '{}', '{}')",
                     id, tok, display, written, written));
  }
  // Signed out, as a customer's phone asks.
  http::testing::CurlResult Ask(const std::string& path) { return Get(path, ""); }

  clock::ScopedPin now_{at("2026-03-14T12:00:00Z")};
};

// Sets up orders on both sides of each time limit and checks the page of each: status code, status
// text, number and whether it polls.
TEST_F(OrderTrackingTest, ThePageShowsAnOrderWhileItIsWorthShowing) {
  // This creation time is written with a blank and no zone, unlike the others, and must still
  // count as 11 hours old.
  Sale("a", "R-1", "17", "2026-03-14 01:00:00", token('1'));  // no status, 11 hours old
  Sale("b", "R-2", "", "2026-03-13T23:00:00Z", token('2'));   // no status, 13 hours old
  Sale("c", "R-3", "", "2026-03-14T08:00:00Z", token('3'), "collected", "2026-03-14T11:00:00Z");
  // One second beyond two hours before noon, so it is gone, while the order cancelled at exactly
  // 10:00 below is still shown.
  Sale("d", "R-4", "", "2026-03-14T08:00:00Z", token('4'), "collected", "2026-03-14T09:59:59Z");
  // Nearly two weeks old but not finished, so its age does not hide it.
  Sale("e", "R-5", "", "2026-03-01T08:00:00Z", token('5'), "ready", "2026-03-01T09:00:00Z");
  Sale("f", "R-6", "", "2026-03-14T08:00:00Z", token('6'), "cancelled", "2026-03-14T10:00:00Z");
  // Sales voided while their orders were being prepared: cancelled orders.
  Sale("g", "R-7", "", "2026-03-14T08:00:00Z", token('a'), "preparing", "2026-03-14T08:10:00Z");
  Sale("i", "R-8", "", "2026-03-14T08:00:00Z", token('b'), "preparing", "2026-03-14T08:10:00Z");
  // Both sales have the same order status and time, so only the voiding differs: voided_at decides
  // that the first is still shown at noon and the second is not.
  Exec("UPDATE sales SET status = 'voided', voided_at = '2026-03-14T11:00:00Z' WHERE id = 'g'");
  Exec("UPDATE sales SET status = 'voided', voided_at = '2026-03-14T09:00:00Z' WHERE id = 'i'");
  Held("h1", token('7'), "A12", "2026-03-14T11:00:00Z");
  Held("h2", token('8'), "A13", "2026-03-14T09:00:00Z");
  // A payload that cannot be read as JSON must not spoil the look-up of the other held orders.
  Exec("INSERT INTO held_sales (id, payload, created_at, updated_at) VALUES ('h3', 'not json', "
       "'2026-03-14T11:00:00Z', '2026-03-14T11:00:00Z')");
  struct row {
    std::string name, path;
    long code;
    std::string shows;  // the status text, or "" for the not-found page
    std::string poll;   // the poll's address, "" when it does not poll
    // Left empty, the number is not checked for that row.
    std::string number = "";
  };
  // The sale with display number 17 shows that number, and the one without shows its receipt
  // number R-3. Only the held order's poll address carries a counter.
  const std::vector<row> rows = {
      {"no status, 11 hours old", "/o/" + token('1'), 200, "Not started", "/o/" + token('1') + "/status", "17"},
      {"blanks around the token", "/o/%20" + token('1') + "%20", 200, "Not started", "/o/" + token('1') + "/status"},
      {"no status, 13 hours old", "/o/" + token('2'), 404, "", ""},
      {"collected an hour ago", "/o/" + token('3'), 200, "Collected", "", "R-3"},
      {"collected 2 h 1 s ago", "/o/" + token('4'), 404, "", ""},
      {"ready, whatever its times", "/o/" + token('5'), 200, "Ready", "/o/" + token('5') + "/status"},
      {"cancelled exactly 2 h ago", "/o/" + token('6'), 200, "Cancelled", ""},
      {"voided an hour ago while preparing", "/o/" + token('a'), 200, "Cancelled", ""},
      {"voided 3 h ago", "/o/" + token('b'), 404, "", ""},
      {"a held order awaiting payment", "/o/" + token('7'), 200, "Waiting for payment at the counter",
       "/o/" + token('7') + "/status?w=1", "A12"},
      {"a held order written 3 h ago", "/o/" + token('8'), 404, "", ""},
      {"a token nobody has", "/o/" + token('9'), 404, "", ""},
      {"upper-case hex", "/o/" + std::string(32, 'A'), 404, "", ""},
      {"too short", "/o/abc", 404, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = Ask(r.path);
    EXPECT_EQ(res.status, r.code) << res.body;
    // The title is expected on the not-found page too, so it is checked before the rows part ways.
    EXPECT_NE(res.body.find("<title>Your order</title>"), std::string::npos) << res.body;
    if (r.shows.empty()) {
      EXPECT_NE(res.body.find("data-testid=\"tracking-not-found\""), std::string::npos) << res.body;
      continue;
    }
    EXPECT_NE(res.body.find(">" + r.shows + "</p>"), std::string::npos) << res.body;
    // Checks both directions: a row without a poll address must have no hx-get at all.
    EXPECT_EQ(res.body.find("hx-get=\"") != std::string::npos, !r.poll.empty()) << res.body;
    if (!r.poll.empty()) {
      EXPECT_NE(res.body.find("hx-get=\"" + r.poll + "\""), std::string::npos) << res.body;
    }
    if (!r.number.empty()) {
      EXPECT_NE(res.body.find("data-testid=\"tracking-number\">" + r.number + "</bdi>"), std::string::npos) << res.body;
    }
  }
  // The poll of an order whose sale was voided meanwhile says so, and stops.
  auto poll = Ask("/o/" + token('a') + "/status");
  EXPECT_EQ(poll.status, 200);
  EXPECT_NE(poll.body.find("data-status=\"cancelled\""), std::string::npos) << poll.body;
  EXPECT_NE(poll.body.find(">Cancelled</p>"), std::string::npos) << poll.body;
  EXPECT_EQ(poll.body.find("hx-get=\""), std::string::npos) << poll.body;
  // Only the number and the status: not the receipt behind a display number, not the amount.
  auto page = Ask("/o/" + token('1'));
  // R-1 is the receipt number of the order shown as 17, so finding it would mean that both numbers
  // are given out.
  EXPECT_EQ(page.body.find("R-1"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("5.00"), std::string::npos) << page.body;
}

// The language comes from the query, as there is no signed-in user to take it from.
TEST_F(OrderTrackingTest, ThePageSpeaksTheGuestsLanguage) {
  Sale("a", "R-1", "", "2026-03-14T11:00:00Z", token('1'), "preparing", "2026-03-14T11:30:00Z");
  auto res = Get("/o/" + token('1') + "?lang=ar", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("قيد التحضير"), std::string::npos) << res.body;
  // The change's time in the shop's clock, the time of day alone on its own day.
  const std::string shown =
      l10n::FormatShortDateTime(l10n::ZonedTime::Local(ParseRFC3339("2026-03-14T11:30:00Z")->time), clock::Now(), "ar");
  EXPECT_NE(res.body.find("data-testid=\"tracking-updated\">" + shown + "</bdi>"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find("2026-03-14T11:30:00Z"), std::string::npos) << "no raw time stamp";
}

// Follows the counter from poll to poll: which requests go on, with which next address, and which
// end the polling.
TEST_F(OrderTrackingTest, ThePollWaitsForAnOrderBeingPaid) {
  Sale("a", "R-1", "", "2026-03-14T11:00:00Z", token('1'), "ready", "2026-03-14T11:30:00Z");
  Sale("b", "R-2", "", "2026-03-14T11:00:00Z", token('2'), "collected", "2026-03-14T11:30:00Z");
  Held("h1", token('7'), "A12", "2026-03-14T11:00:00Z");
  struct row {
    std::string name, path;
    std::string shows;  // "" for expired
    std::string next;   // the next poll's address; "" when polling stops
  };
  // No sale or held order has this token, which is how an order looks between leaving the held
  // sales and becoming a sale.
  const std::string gone = "/o/" + token('9') + "/status";
  // A found sale drops the counter: w=5 is answered with an address without "w". For a missing
  // order w=39 still gets a next address, but following it with w=40 expires. A missing, negative
  // or non-numeric counter expires at once.
  const std::vector<row> rows = {
      {"a sale", "/o/" + token('1') + "/status?w=5", "Ready", "/o/" + token('1') + "/status"},
      {"a collected sale stops the polling", "/o/" + token('2') + "/status", "Collected", ""},
      {"a held order", "/o/" + token('7') + "/status", "Waiting for payment at the counter",
       "/o/" + token('7') + "/status?w=1"},
      {"vanished while paid", gone + "?w=1", "Not started", gone + "?w=2"},
      {"the last poll of the grace", gone + "?w=39", "Not started", gone + "?w=40"},
      {"past the grace", gone + "?w=40", "", ""},
      {"no grace", gone, "", ""},
      {"a negative grace", gone + "?w=-1", "", ""},
      {"a grace that is no number", gone + "?w=x1", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = Ask(r.path);
    // Expired is an ordinary answer with 200, not an error.
    EXPECT_EQ(res.status, 200) << res.body;
    // rfind from position 0 tests that the body starts with the fragment, so no page frame comes
    // before it.
    EXPECT_EQ(res.body.rfind("<div id=\"tracking-status\"", 0), 0u) << "the fragment alone: " << res.body;
    if (r.shows.empty()) {
      EXPECT_NE(res.body.find("data-testid=\"tracking-expired\""), std::string::npos) << res.body;
    } else {
      EXPECT_NE(res.body.find(">" + r.shows + "</p>"), std::string::npos) << res.body;
    }
    EXPECT_EQ(res.body.find("hx-get=\"") != std::string::npos, !r.next.empty()) << res.body;
    if (!r.next.empty()) {
      EXPECT_NE(res.body.find("hx-get=\"" + r.next + "\""), std::string::npos) << res.body;
    }
  }
}

TEST_F(OrderTrackingTest, OneAddressHasSixtyLookUpsAMinute) {
  // Even turns poll and odd turns load the page, which shows that both draw on one quota: 30 of
  // each use up the 60. The token is unknown, so a poll without a counter gives 200 with the
  // expired fragment and the page gives 404.
  for (int i = 0; i < kTrackingLookupsPerMinute; ++i) {
    ASSERT_EQ(Ask(i % 2 ? "/o/" + token('9') : "/o/" + token('9') + "/status").status, i % 2 ? 404 : 200) << i;
  }
  // The 61st look-up within the same pinned minute.
  auto refused = Ask("/o/" + token('9'));
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("Too many requests"), std::string::npos) << refused.body;
  // Moves the pinned clock past the one-minute window, so the test need not wait.
  now_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Ask("/o/" + token('9')).status, 404) << "a minute later the address may ask again";
}

// The order exists and would show "Ready" at its own address. A trailing slash or an extra segment
// must lead to the not-found page instead, with nothing of the order in it.
TEST_F(OrderTrackingTest, ATokenHasOnlyItsPageAndItsPoll) {
  Sale("a", "R-1", "", "2026-03-14T11:00:00Z", token('1'), "ready", "2026-03-14T11:30:00Z");
  const std::string base = "/o/" + token('1');
  for (const std::string& path : {base + "/", base + "/status/", base + "/receipt", base + "/status/x", std::string("/o/")}) {
    SCOPED_TRACE(path);
    auto res = Ask(path);
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_NE(res.body.find("data-testid=\"tracking-not-found\""), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find("Ready"), std::string::npos) << res.body;
  }
}

// Dropping the table makes only the second look-up fail. A token found among the sales never gets
// that far and still answers 200, while an unknown one goes on to the held orders and gives 500.
TEST_F(OrderTrackingTest, ALookUpThatFailsShowsNothing) {
  Sale("a", "R-1", "", "2026-03-14T11:00:00Z", token('1'), "ready", "2026-03-14T11:30:00Z");
  Exec("DROP TABLE held_sales");
  EXPECT_EQ(Ask("/o/" + token('1')).status, 200) << "a sale needs no held order";
  for (const auto& path : std::vector<std::string>{"/o/" + token('9'), "/o/" + token('9') + "/status"}) {
    auto res = Ask(path);
    EXPECT_EQ(res.status, 500) << path;
    // The exact body shows that no database message reaches the customer.
    EXPECT_EQ(res.body, "lookup failed\n") << path;
  }
}

}  // namespace
}  // namespace cv::pages::orders
