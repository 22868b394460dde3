// The order board, the page of one order, status changes and the event
// stream on the real server over a real, migrated database.

#include "internal/pages/orders/order_board.h"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/l10n/dateformat.h"
#include <set>

#include "internal/pages/orderstatus/order_changes.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/order_status.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/store.h"
#include "platform/http/testserver_test.h"

namespace cv::pages::orders {
namespace {

using orderstatus::kMaxOrderStreams;
using testing::ShownText;
using orderstatus::mainTillOrderCalls;
using orderstatus::mainTillOrders;
using orderstatus::mainTillStatusAnswer;
using orderstatus::orderStreamPingEvery;

// The calls to the main till as they were, put back when the case ends.
struct keptMainTillCalls {
  // Copied when the object is made, so a case must declare it before it replaces a call.
  mainTillOrders saved = mainTillOrderCalls();
  // Runs also when an ASSERT leaves the case early; otherwise the fake calls would stay in place
  // for the cases after it.
  ~keptMainTillCalls() { mainTillOrderCalls() = saved; }
};

// Runs the board's routes on a served till with a pinned clock. The helpers write sales straight
// to the store and change statuses over HTTP, while the journal and audit counts show what a
// request has written.
class OrderBoardTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The routes hold a reference to sale_services_, so a case can close or drop this broadcaster
    // after the server has started.
    sale_services_.OrderStatus = std::make_shared<pos::OrderStatusBroadcaster>();
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 100)");
    registerOrderStatus(router_, deps_, sale_services_);
    Serve();
  }
  void TearDown() override {
    // The interval is shared by the whole process, so the case that shortens it must not leave it
    // short for the next one.
    orderStreamPingEvery() = std::chrono::seconds(20);
    PagesTest::TearDown();
  }
  void Exec(std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  int64_t Count(std::string_view sql) { return *fx_->db().QueryRow(ctx_, sql).Get<int64_t>(); }
  // The defaults describe an ordinary completed sale at noon, so a case names only the fields it
  // is about.
  struct sale {
    std::string id, receipt;
    std::string created = "2026-03-14T12:00:00Z";
    std::string display = "";
    std::string type = "sale";
    std::string status = "completed";
  };
  // Writes the sale with one line. The line's id is the sale's id with "-l" added, so sale ids
  // must differ within a case.
  void Sale(const sale& s) {
    auto p = sales::salestest::Sale(s.id, s.receipt, 500);
    p.CreatedAt = s.created;
    p.DisplayNo = s.display;
    p.SaleType = s.type;
    sales::SalesRepo repo;
    ASSERT_TRUE(repo.InsertSale(ctx_, fx_->db(), p)) << s.id;
    auto l = sales::salestest::Line(s.id + "-l", s.id, 1);
    ASSERT_TRUE(repo.InsertSaleLinesBatch(ctx_, fx_->db(), std::vector<sales::SaleLineRow>{l}));
    // Any status but "completed" is written in a second step, after the sale and its line are in
    // place.
    if (s.status != "completed") {
      Exec("UPDATE sales SET status = '" + s.status + "' WHERE id = '" + s.id + "'");
    }
  }
  // The receipt is escaped for the path, while the query is added as it stands, so a case can put
  // a status there that the handler must ignore.
  http::testing::CurlResult Post(std::string_view receipt, std::string_view status, std::string_view query = "") {
    return PostForm("/api/orders/" + http::PathEscape(receipt) + "/status" + std::string(query), cashier_token_,
                    {{"status", std::string(status)}});
  }
  // Counts the status changes written for one receipt; Audits below counts those of all orders
  // together.
  int64_t Journal(std::string_view receipt) {
    return Count("SELECT COUNT(*) FROM order_status_events WHERE receipt_no = '" + std::string(receipt) + "'");
  }
  // The afternoon of the orders: none of them has lapsed.
  clock::ScopedPin now_{ParseRFC3339("2026-03-14T13:00:00Z")->time};
  int64_t Audits() { return Count("SELECT COUNT(*) FROM audit_log WHERE action = 'order_status_changed'"); }
  // A signed-in stream, its answer's head read.
  std::unique_ptr<http::testing::RawClient> OpenStream(std::string& head) {
    // A stream does not end by itself, so an ordinary request would wait for the rest of the body.
    // The raw client reads just the head and leaves the connection open to its caller, who owns
    // it.
    auto c = std::make_unique<http::testing::RawClient>(server_->port());
    c->Send("GET /api/orders/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Cookie(cashier_token_) + "\r\n\r\n");
    head = c->ReadUntil("\r\n\r\n");
    return c;
  }
};

// Every change of one order in turn, as the board's buttons or a hand-made
// request send them: what is answered, and what is written.
TEST_F(OrderBoardTest, StatusChangesFollowTheRules) {
  Sale({"s1", "R-1"});
  // One request and what it must leave behind. The steps share one order, so each starts from the
  // status the one before it left.
  struct step {
    std::string name, status;
    long code;
    std::string shows;  // the status the answer's status span carries; "" for an error
    bool written;       // one more journal and audit row
    std::string query = "";
  };
  // Only two of the steps write: the skip from new to "ready" and the cancellation. Repeats, steps
  // back and changes after the end are answered with 200 and the status the order kept, while an
  // invalid status gets 400.
  const std::vector<step> steps = {
      {"an empty status", "", 400, "", false},
      {"no such status", "done", 400, "", false},
      {"a status only in the query", "", 400, "", false, "?status=ready"},
      {"a skip forward, trimmed", "  ready ", 200, "ready", true},
      {"the same status again", "ready", 200, "ready", false},
      {"a step back", "preparing", 200, "ready", false},
      {"new by hand", "new", 200, "ready", false},
      {"cancelled after ready", "cancelled", 200, "cancelled", true},
      {"nothing after cancelled", "collected", 200, "cancelled", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Rows pile up over the steps, so each step is measured against the counts just before it.
    int64_t journal = Journal("R-1"), audits = Audits();
    auto res = Post("R-1", s.status, s.query);
    EXPECT_EQ(res.status, s.code) << res.body;
    if (s.shows.empty()) {
      EXPECT_NE(res.body.find("✗ Unknown status"), std::string::npos) << res.body;
    } else {
      EXPECT_NE(res.body.find("<span class=\"order-status\" data-status=\"" + s.shows + "\">"), std::string::npos)
          << res.body;
    }
    EXPECT_EQ(Journal("R-1"), journal + (s.written ? 1 : 0));
    EXPECT_EQ(Audits(), audits + (s.written ? 1 : 0));
  }
  // The journal alone would not show it: the sale's own row must hold the last status too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE receipt_no = 'R-1' AND order_status = 'cancelled'"), 1);

  // The status is valid here, so the answer is about the order: 404 and not 400.
  auto missing = Post("R-404", "ready");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("✗ Order not found"), std::string::npos) << missing.body;
}

// Takes one order from new over "ready" to "collected" and checks which parts of the board and the
// order page each answer updates.
TEST_F(OrderBoardTest, TheAnswerNamesWhoAndMovesTheBoardRow) {
  Sale({"s1", "R-1"});
  auto ready = Post("R-1", "ready");
  ASSERT_EQ(ready.status, 200) << ready.body;
  // Who (the cashier's name) and the time of the change in the shop's clock.
  EXPECT_TRUE(std::regex_search(ready.body, std::regex(R"(<span class="muted">[^<]+ · \d\d/\d\d/\d{4} \d\d:\d\d</span>)")))
      << ready.body;
  EXPECT_EQ(ready.body.find("hx-swap-oob=\"delete\""), std::string::npos) << "the row stays while it is open";
  // From ready the row offers collect and cancel, and the order page its collect button.
  std::string actions = Between(ready.body, "<div id=\"order-actions-R-1\"", "</div>");
  // The search is limited to the row's own container, since the order page's collect button in the
  // same answer would blur the result.
  EXPECT_NE(actions.find("data-testid=\"order-action-collected\""), std::string::npos) << actions;
  EXPECT_NE(actions.find("data-testid=\"order-action-cancelled\""), std::string::npos) << actions;
  EXPECT_EQ(actions.find("order-action-preparing"), std::string::npos) << actions;
  EXPECT_NE(ready.body.find("data-testid=\"collect-btn\""), std::string::npos);

  auto collected = Post("R-1", "collected");
  EXPECT_NE(collected.body.find("<div id=\"order-row-R-1\" hx-swap-oob=\"delete\"></div>"), std::string::npos)
      << collected.body;
  // The container must come back empty rather than be left out; without it the old buttons would
  // stay.
  EXPECT_NE(collected.body.find("<div id=\"order-actions-R-1\" class=\"btn-actions\" hx-swap-oob=\"outerHTML\"></div>"),
            std::string::npos)
      << collected.body;
  // The span for the collect button is still sent, but "collected" does not lead to itself, so no
  // button is in it.
  EXPECT_EQ(collected.body.find("collect-btn"), std::string::npos) << collected.body;
  auto rows = AuditRows("order_status_changed");
  ASSERT_EQ(rows.size(), 2u);
  // A set makes the comparison independent of the order in which the audit rows are read.
  std::set<std::string> details;
  for (const auto& row : rows) {
    EXPECT_EQ(row.EntityType, "sale");
    EXPECT_EQ(row.EntityID, "R-1");
    EXPECT_EQ(row.ActorID, cashier_);
    details.insert(row.DataJSON);
  }
  EXPECT_EQ(details, (std::set<std::string>{R"({"status":"collected"})", R"({"status":"ready"})"}));
}

// A receipt number is text on the page and one id in every selector.
TEST_F(OrderBoardTest, ReceiptNumbersAreEscapedEverywhere) {
  // The receipt has characters with a meaning in HTML, in CSS selectors and in URLs, so a missing
  // or wrong escape shows up in at least one of the checks.
  Sale({"s1", "<b>&1"});
  auto res = Post("<b>&1", "preparing");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body.find("<b>"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("id=\"order-actions-&lt;b&gt;&amp;1\""), std::string::npos) << res.body;
  // The same receipt takes three forms: entities in the id, CSS escapes in this selector, and
  // percent signs in the address below. There the ampersand may stand in a path and is escaped
  // only for the attribute.
  EXPECT_NE(res.body.find("hx-target=\"#order-status-\\3c b\\3e \\26 1\""), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("hx-post=\"/api/orders/%3Cb%3E&amp;1/status\""), std::string::npos) << res.body;

  auto list = Get("/ui/orders", cashier_token_);
  EXPECT_EQ(list.body.find("<b>"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("id=\"order-row-&lt;b&gt;&amp;1\""), std::string::npos) << list.body;
}

// Of five sales only two belong on the board: R-3 is collected, R-4 is a return and R-5 is voided.
TEST_F(OrderBoardTest, TheListShowsOpenCompletedSalesNewestFirst) {
  Sale({"a", "R-1", "2026-03-14T12:00:00Z", "17"});
  Sale({"b", "R-2", "2026-03-14T12:01:00Z"});
  Sale({"c", "R-3", "2026-03-14T12:02:00Z"});
  Sale({"d", "R-4", "2026-03-14T12:03:00Z", "", "return"});
  Sale({"e", "R-5", "2026-03-14T12:04:00Z", "", "sale", "voided"});
  ASSERT_EQ(Post("R-3", "collected").status, 200);
  // Set straight in the store, as the case is about how a failed print shows on the board and not
  // about printing.
  Exec("UPDATE sales SET kitchen_print_failed_at = '2026-03-14T12:05:00Z', order_type = 'takeaway' WHERE id = 'b'");
  Exec("UPDATE sales SET receipt_print_failed_at = '2026-03-14T12:05:00Z' WHERE id = 'a'");

  auto res = Get("/ui/orders", cashier_token_);
  ASSERT_EQ(res.status, 200) << res.body;
  std::vector<std::string> listed;
  // The pattern itself has a parenthesis followed by a quote, which would end a plain raw string;
  // the delimiter "re" prevents that.
  static const std::regex re(R"re(data-testid="order-row" data-receipt="([^"]*)")re");
  for (auto it = std::sregex_iterator(res.body.begin(), res.body.end(), re); it != std::sregex_iterator(); ++it) {
    listed.push_back((*it)[1].str());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"R-2", "R-1"}));
  // Cutting out one row keeps the two failures apart: R-1's receipt did not print and offers no
  // kitchen resend, whereas R-2's kitchen ticket did not print and does.
  std::string r1 = Between(res.body, "id=\"order-row-R-1\"", "</tr>");
  EXPECT_NE(r1.find(">17</a>"), std::string::npos) << "the display number links to the journal: " << r1;
  EXPECT_NE(r1.find("href=\"/journal/R-1\""), std::string::npos) << r1;
  EXPECT_NE(r1.find("Receipt did not print"), std::string::npos) << r1;
  EXPECT_EQ(r1.find("Send to kitchen again"), std::string::npos) << r1;
  std::string r2 = Between(res.body, "id=\"order-row-R-2\"", "</tr>");
  EXPECT_NE(r2.find("Kitchen ticket did not print"), std::string::npos) << r2;
  EXPECT_NE(r2.find("hx-post=\"/api/print/kitchen\""), std::string::npos) << r2;
  EXPECT_NE(r2.find("Takeaway"), std::string::npos) << r2;
  EXPECT_NE(r2.find("Not started"), std::string::npos) << r2;
  // The list renews itself on a timer as well as on a pushed event, so it catches up even if an
  // event is missed.
  EXPECT_NE(res.body.find("hx-trigger=\"every 15s, orders-push from:body\""), std::string::npos);

  Exec("UPDATE sales SET order_status = 'cancelled'");
  auto empty = Get("/ui/orders", cashier_token_);
  EXPECT_NE(empty.body.find("No open orders."), std::string::npos) << empty.body;
}

// The board shows the 50 newest open orders and says when more are open;
// the oldest comes into view once one of them moves on.
TEST_F(OrderBoardTest, ABoardOfFiftyRowsSaysWhenMoreAreOpen) {
  // Returns the receipts in the order of the rows, so a case can check both how many are shown and
  // which stand first and last.
  auto rows = [&](const std::string& body) {
    static const std::regex re(R"re(data-testid="order-row" data-receipt="([^"]*)")re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  };
  const std::string more = "Only the 50 newest open orders are shown.";
  // Sale i is made at minute i, so R-50 is the newest. The minute is padded to two digits, 1 to
  // "01", to keep the stored time well formed.
  for (int i = 1; i <= 50; ++i) {
    Sale({fmt::format("s{}", i), fmt::format("R-{}", i), fmt::format("2026-03-14T12:{:02}:00Z", i)});
  }
  auto fifty = Get("/ui/orders", cashier_token_);
  // Exactly 50 is the edge: the board is full, yet nothing is hidden and the note must not appear.
  EXPECT_EQ(rows(fifty.body).size(), 50u);
  EXPECT_EQ(ShownText(fifty.body).find(more), std::string::npos) << "all of them are on the board";

  // With 51 open, R-51 takes the top and R-1 drops off, which leaves R-2 as the last row.
  Sale({"s51", "R-51", "2026-03-14T12:51:00Z"});
  auto full = Get("/ui/orders", cashier_token_);
  auto listed = rows(full.body);
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front(), "R-51");
  EXPECT_EQ(listed.back(), "R-2") << "the oldest waits off the board";
  EXPECT_NE(ShownText(full.body).find(more), std::string::npos) << full.body;

  // Collecting R-51 brings the number back to 50, so R-1 returns and the note goes.
  ASSERT_EQ(Post("R-51", "collected").status, 200);
  auto after = Get("/ui/orders", cashier_token_);
  EXPECT_EQ(rows(after.body).back(), "R-1");
  EXPECT_EQ(ShownText(after.body).find(more), std::string::npos);
}

// Goes through every way out of the order page: unknown, return, cancelled and collected orders
// are sent elsewhere, and only the open one gets a page.
TEST_F(OrderBoardTest, TheOrderPageOrItsRedirect) {
  Sale({"a", "R-1"});
  Sale({"b", "R-2"});
  Sale({"c", "R-3"});
  Sale({"d", "R-4", "2026-03-14T12:00:00Z", "", "return"});
  ASSERT_EQ(Post("R-2", "cancelled").status, 200);
  ASSERT_EQ(Post("R-3", "collected").status, 200);
  ASSERT_EQ(Post("R-1", "preparing").status, 200);
  struct row {
    std::string path;
    long code;
    std::string location;
  };
  const std::vector<row> rows = {
      {"/orders/R-404", 303, "/journal"},
      {"/orders/R-4", 303, "/journal/R-4"},
      {"/orders/R-2", 303, "/orders"},
      {"/orders/R-3", 303, "/refund/R-3"},
      {"/orders/R-1", 200, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto res = Get(r.path, cashier_token_);
    EXPECT_EQ(res.status, r.code);
    // The one row with 200 expects an empty location, so the same check also proves that no
    // redirect was sent.
    EXPECT_EQ(res.Header("Location"), r.location);
  }
  auto page = Get("/orders/R-1", cashier_token_);
  EXPECT_NE(page.body.find("id=\"order-status-line\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Preparing"), std::string::npos);
  EXPECT_NE(page.body.find("data-testid=\"collect-btn\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/refund/R-1\""), std::string::npos);
}

// Two listeners each get the whole sequence of applied changes, so one board reading a change does
// not take it from another.
TEST_F(OrderBoardTest, TheStreamCarriesEachAppliedChangeOnce) {
  Sale({"s1", "R-1"});
  std::string head_a, head_b;
  // Both streams are open and their heads read before the first change, so neither can miss it.
  auto a = OpenStream(head_a);
  auto b = OpenStream(head_b);
  // The last of these headers tells an nginx proxy to pass frames on at once instead of collecting
  // them.
  for (std::string_view h : {"HTTP/1.1 200", "Content-Type: text/event-stream", "Cache-Control: no-cache",
                             "Connection: keep-alive", "X-Accel-Buffering: no"}) {
    EXPECT_NE(head_a.find(h), std::string::npos) << h << "\n" << head_a;
  }
  ASSERT_EQ(Post("R-1", "ready").status, 200);
  ASSERT_EQ(Post("R-1", "ready").status, 200);  // refused: no frame
  ASSERT_EQ(Post("R-1", "collected").status, 200);
  // A frame counts only if complete: event name, data with receipt, status, a non-empty actor and
  // a UTC time, then the blank line that ends a server-sent event.
  static const std::regex frame(
      R"re(event: order-status\ndata: \{"receipt_no":"R-1","status":"(\w+)","actor_id":"[^"]+","at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n\n)re");
  for (auto* c : {a.get(), b.get()}) {
    // Reads to the last expected status and then to the blank line after it, so the final frame is
    // whole when the pattern runs. Had the repeated "ready" been sent too, it would show up in the
    // list.
    std::string got = c->ReadUntil("\"collected\"");
    got += c->ReadUntil("\n\n");
    std::vector<std::string> statuses;
    for (auto it = std::sregex_iterator(got.begin(), got.end(), frame); it != std::sregex_iterator(); ++it) {
      statuses.push_back((*it)[1].str());
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"ready", "collected"})) << got;
  }
}

TEST_F(OrderBoardTest, AQuietStreamPingsAndEndsWithTheBroadcaster) {
  // Shortened before the stream opens, so the case waits milliseconds for a ping and not 20
  // seconds.
  orderStreamPingEvery() = std::chrono::milliseconds(20);
  std::string head;
  auto c = OpenStream(head);
  ASSERT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  // A line that starts with a colon is a comment in an event stream; browsers skip it, so a ping
  // keeps the connection busy without raising an event.
  EXPECT_NE(c->ReadUntil(": ping\n\n").find(": ping\n\n"), std::string::npos);
  // Closing the broadcaster must end the open stream from the server's side, without the client
  // hanging up.
  sale_services_.OrderStatus->Close();
  // The body's last chunk: the stream ends when the process stops.
  std::string rest = c->ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("event:"), std::string::npos) << rest;

  // A stream opened after the stop ends right after its head.
  std::string late_head;
  auto late = OpenStream(late_head);
  EXPECT_NE(late_head.find("HTTP/1.1 200"), std::string::npos) << late_head;
  std::string late_rest = late->ReadUntil("0\r\n\r\n");
  EXPECT_NE(late_rest.find("0\r\n\r\n"), std::string::npos) << late_rest;
}

TEST_F(OrderBoardTest, StreamsAreBounded) {
  // Holds the clients so that their connections stay open while the limit is tested.
  std::vector<std::unique_ptr<http::testing::RawClient>> open;
  for (int i = 0; i < kMaxOrderStreams; ++i) {
    std::string head;
    open.push_back(OpenStream(head));
    ASSERT_NE(head.find("HTTP/1.1 200"), std::string::npos) << i << ": " << head;
  }
  // All places are taken, so the next request is refused. A refusal is a finished answer, which is
  // why an ordinary Get can read it.
  auto refused = Get("/api/orders/stream", cashier_token_);
  EXPECT_EQ(refused.status, 503) << refused.body;
  // A place comes free when a board leaves.
  open.back()->Close();
  open.pop_back();
  // The server notices the leaver on its own time: ask again until it has.
  const auto give_up = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  // Each round opens a new stream. 200 ends the loop, 503 means the place is not free yet, and any
  // other answer fails the case; the deadline keeps it from running forever.
  for (std::string head;;) {
    auto again = OpenStream(head);
    if (head.find("HTTP/1.1 200") != std::string::npos) break;
    ASSERT_NE(head.find("HTTP/1.1 503"), std::string::npos) << head;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the place of a closed stream never came free";
  }
}

// Without a broadcaster only the stream fails; changing a status must not depend on it.
TEST_F(OrderBoardTest, NoBroadcasterIsAServerError) {
  sale_services_.OrderStatus.reset();
  auto res = Get("/api/orders/stream", cashier_token_);
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("Something went wrong"), std::string::npos) << res.body;
  // A change still applies without streams to tell.
  Sale({"s1", "R-1"});
  EXPECT_EQ(Post("R-1", "ready").status, 200);
  EXPECT_EQ(Journal("R-1"), 1);
}

// The journal is the write that fails, and the sale's status and the audit row must be missing as
// well: a change is stored whole or not at all.
TEST_F(OrderBoardTest, AStoreFailureChangesNothing) {
  Sale({"s1", "R-1"});
  FillTheDiskFor("order_status_events");
  auto res = Post("R-1", "ready");
  // 507 is the status for insufficient storage, so the answer sets a full disk apart from other
  // server errors.
  EXPECT_EQ(res.status, 507) << res.body;
  EXPECT_NE(res.body.find("its storage isn't working right now"), std::string::npos) << "the full disk is named: " << res.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE order_status = ''"), 1);
  EXPECT_EQ(Journal("R-1"), 0);
  EXPECT_EQ(Audits(), 0);
}

TEST_F(OrderBoardTest, AMainTillThatAnswersDecides) {
  Sale({"s1", "R-1"});
  keptMainTillCalls keep;
  auto& calls = mainTillOrderCalls();
  // Answers "preparing" whatever is asked, so the case can tell the main till's status from the
  // "ready" it sends.
  calls.Apply = [](const Context&, const Deps&, std::string_view, std::string_view, std::string_view) {
    return orderstatus::mainTillStatusOutcome{orderstatus::mainTillReply::kTaken,
                                              {"preparing", "Main till", "2026-03-14T12:30:00Z"}};
  };
  // One order this till holds and one it does not, to compare how their rows link.
  calls.Fetch = [](const Context&, const Deps&) {
    return std::optional<std::vector<sales::OrderListEntry>>{
        {{.ReceiptNo = "R-1", .DisplayNo = "R-1", .Status = "preparing", .CreatedAt = "2026-03-14T12:00:00Z"},
         {.ReceiptNo = "T2-9", .DisplayNo = "9", .Status = "new", .CreatedAt = "2026-03-14T12:00:00Z"}}};
  };
  auto res = Post("R-1", "ready");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("data-status=\"preparing\""), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("Main till · " + l10n::FormatStoredDateTime("2026-03-14T12:30:00Z", "en")), std::string::npos) << res.body;
  EXPECT_EQ(Journal("R-1"), 0) << "the main till's change writes nothing here";

  auto list = Get("/ui/orders", cashier_token_);
  EXPECT_NE(list.body.find("href=\"/journal/R-1\""), std::string::npos) << list.body;
  std::string foreign = Between(list.body, "id=\"order-row-T2-9\"", "</td>");
  EXPECT_EQ(foreign.find("<a "), std::string::npos) << "a receipt this till lacks is not linked: " << foreign;
}

// The main till did not take a change: an order this till holds moves here
// (and waits to go to the main till); one it lacks is not found, unless the
// main till may have got the change while its answer was slow: then the
// change is said to be sent, and kept to be sent again until it confirms.
TEST_F(OrderBoardTest, AChangeTheMainTillMayHaveTakenIsSaidToBeSent) {
  // With these settings the till has a main till to sync with; without one, a change applied here
  // would not be queued.
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.168.1.50:8080"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "b"));
  Sale({"s1", "R-1"});
  keptMainTillCalls keep;
  auto& calls = mainTillOrderCalls();
  // Static, so the lambda can read it without a capture and each case can change the reply without
  // setting the call again.
  static orderstatus::mainTillReply reply;
  calls.Apply = [](const Context&, const Deps&, std::string_view, std::string_view, std::string_view) {
    return orderstatus::mainTillStatusOutcome{.Reply = reply};
  };
  // Counts the changes waiting for the main till.
  auto kept = [&] { return Count("SELECT COUNT(*) FROM order_status_for_main_till"); };
  // kept_after is a running total over the cases, not the number one case adds: 1, 2, 2, 2, 3. The
  // cases therefore depend on their order.
  struct Case {
    const char* name;
    orderstatus::mainTillReply reply;
    std::string receipt;
    long status;
    std::string says;
    int64_t kept_after;
  } cases[] = {
      {"not taken, an order of this till", orderstatus::mainTillReply::kNotTaken, "R-1", 200,
       "data-status=\"preparing\"", 1},
      {"unconfirmed, an order of this till", orderstatus::mainTillReply::kUnconfirmed, "R-1", 200,
       "data-status=\"ready\"", 2},
      {"not taken, another till's order", orderstatus::mainTillReply::kNotTaken, "T2-9", 404, "Order not found", 2},
      {"unknown to the main till", orderstatus::mainTillReply::kUnknown, "T2-9", 404, "Order not found", 2},
      {"unconfirmed, another till's order", orderstatus::mainTillReply::kUnconfirmed, "T2-9", 202,
       "Sent to the main till; the board shows it once the main till confirms.", 3},
  };
  // The status each case posts, by position. R-1 goes to "preparing" and then to "ready", two
  // steps forward, because a repeated or backward one would not be applied and so not be queued.
  const char* next[] = {"preparing", "ready", "ready", "ready", "ready"};
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    // Must be set before the request, as the fake call reads it while the server handles the post.
    reply = c.reply;
    auto res = Post(c.receipt, next[k]);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find(c.says), std::string::npos) << c.name << ": " << res.body;
    EXPECT_EQ(kept(), c.kept_after) << c.name;
  }
  // The unconfirmed change waits only in the queue; a journal row would claim a change that this
  // till never made.
  EXPECT_EQ(Journal("T2-9"), 0) << "nothing is journaled here for an order this till lacks";
}

}  // namespace
}  // namespace cv::pages::orders
