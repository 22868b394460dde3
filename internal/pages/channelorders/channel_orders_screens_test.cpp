// The online-order screens on the real server over a real, migrated
// database: the list and the page of one order, and the action routes with
// their refusals, on a main till enrolled with the cloud unless a test says
// otherwise.

#include <gtest/gtest.h>

#include "internal/channelorders/channel_order_actions_repo.h"
#include "internal/channelorders/channel_orders_repo.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/pages/channelorders/channel_order_screens.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::channelorders {
namespace {

namespace co = ::cv::channelorders;
using testing::Fields;
using testing::ShownText;

// Orders and cloud answers are put in through the repositories, the actions under test arrive as
// form posts, and the results are read back both from the HTML and from the action queue in the
// database.
class ChannelOrdersTest : public testing::PagesTest {
 protected:
  // The base SetUp comes first because the settings store needs the database of fx_. Settings, Cfg
  // and CloudSyncNow are in deps_ before the routes are registered with it, and the routes are in
  // router_ before Serve is called.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    // A store id and a merchant token together make the till enrolled; the refusal cases below
    // blank one of the two and expect 403.
    cfg_.Marketplace = {.EndpointURL = "https://market.example", .StoreID = "store-1", .MerchantToken = "tok"};
    // A pointer, not a copy: a test that changes cfg_ after SetUp changes what the handlers see on
    // the next request.
    deps_.Cfg = &cfg_;
    deps_.CloudSyncNow = std::make_shared<WakeChannel>();
    registerChannelOrdersPage(router_, deps_);
    Serve();
  }

  // One revision of an order from the web shop; its lines match no item.
  std::string Apply(std::string_view external_id, std::string_view status, std::vector<co::ChannelOrderLineInput> lines,
                    bool currency_mismatch = false, bool total_mismatch = false) {
    // The repository is called directly, so nothing here works out the mismatch flags: the caller
    // passes them, and the currency is picked to agree with its flag. The revision is fixed at 1,
    // so every order in a test needs an external id of its own; "1001" becomes directive
    // "dir-1001" and order number "#1001".
    co::ChannelOrderInput in{.DirectiveID = "dir-" + std::string(external_id),
                             .ConnectionID = "conn-1",
                             .PluginKey = "webshop",
                             .ExternalOrderID = std::string(external_id),
                             .Revision = 1,
                             .OrderNumber = "#" + std::string(external_id),
                             .PlacedAt = "2026-05-04T08:00:00Z",
                             .Currency = currency_mismatch ? "USD" : "EUR",
                             .Status = std::string(status),
                             .PaymentState = "paid",
                             .Total = 2400,
                             .CurrencyMismatch = currency_mismatch,
                             .TotalMismatch = total_mismatch,
                             .LocationID = "loc-1",
                             .ActorID = "system",
                             .Lines = std::move(lines)};
    // A failed Apply is reported with EXPECT because ASSERT cannot be used in a function that
    // returns a value. The caller then gets "" as the order id and runs on in a test that has
    // already failed.
    auto res = co::ChannelOrdersRepo().Apply(ctx_, fx_->db(), in);
    EXPECT_TRUE(res) << res.error();
    return res ? res->OrderID : "";
  }
  // One line of 2 x 1200 gives the 2400 that Apply sends as the total. The markup in the name is
  // there for the escaping checks on the detail page.
  std::string NewOrder(std::string_view external_id = "1001") {
    return Apply(external_id, "new", {{.LineID = "L1", .SKU = "MUG-1", .Name = "<b>Mug</b>", .Qty = 2, .UnitPrice = 1200}});
  }
  // "<action>:<state>" of the order's queue.
  std::vector<std::string> Queue(std::string_view order_id) {
    // Reads the queue from the database, not from a page, so a test can tell what was stored from
    // what is displayed. A failed read marks the test as failed and gives an empty list.
    auto list = co::ChannelOrderActionsRepo().ListForOrder(ctx_, fx_->db(), order_id);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> out;
    for (const auto& a : list.value_or(std::vector<co::ChannelOrderAction>{})) out.push_back(a.Action + ":" + a.State);
    return out;
  }
  // Posts an action as the order page would: with the server's own origin, and as the manager
  // unless a token is given. The htmx flag decides whether the answer is the order's block or a
  // full page or redirect.
  http::testing::CurlResult Act(const std::string& order_id, const Fields& f, bool htmx = true,
                                const std::string& token = {}) {
    std::vector<std::string> headers{"Origin: " + Origin()};
    if (htmx) headers.push_back("HX-Request: true");
    return PostForm("/channel-orders/" + order_id + "/actions", token.empty() ? manager_token_ : token, f, headers);
  }
  // The ASSERT leaves this helper alone, not the test that called it; after a failed statement the
  // test goes on, marked as failed.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Expected texts are looked up by key, so rewording a message does not break the tests.
  static std::string Msg(std::string_view key) { return l10n::T("en", key).str(); }

  config::Config cfg_;
};

// The first order is plain and the second carries everything unusual, so each warning can be
// checked for being there on one page and, for the currency, for being absent on the other.
TEST_F(ChannelOrdersTest, ListAndDetailShowWhatTheShopSentEscaped) {
  const std::string first = NewOrder("1001");
  // The lines come to 2000 - 100 + 500 = 2400, the same as the total Apply sends, so the total
  // warning expected below rests on the flag passed here and not on a sum that is off.
  const std::string second =
      Apply("1002", "accepted",
            {{.LineID = "A", .SKU = "TEE-<S>", .Name = "Tee", .Qty = 1, .UnitPrice = 2000, .Discount = 100},
             {.LineID = "B", .SKU = "CAP", .Name = "Cap", .Qty = 1, .UnitPrice = 500}},
            true, true);

  auto list = Get("/channel-orders", manager_token_);
  ASSERT_EQ(list.status, 200) << list.body;
  // Both orders have the same PlacedAt, so either may come first; what counts is that each number
  // is followed by its own status.
  EXPECT_TRUE(testing::AppearInOrder(ShownText(list.body), {"#1001", "New", "#1002", "Accepted"}) ||
              testing::AppearInOrder(ShownText(list.body), {"#1002", "Accepted", "#1001", "New"}));
  // The link carries the id the repository returned, not the shop's order number.
  EXPECT_NE(list.body.find("href=\"/channel-orders/" + first + "\""), std::string::npos);

  auto detail = Get("/channel-orders/" + second, manager_token_);
  ASSERT_EQ(detail.status, 200) << detail.body;
  const std::string shown = ShownText(detail.body);
  // The search is narrowed to the warning's own paragraph, since the currency code could also
  // stand next to an amount elsewhere on the page.
  EXPECT_NE(ShownText(Between(detail.body, "data-testid=\"channel-order-currency-mismatch\"", "</p>")).find("USD"),
            std::string::npos);
  EXPECT_NE(shown.find(Msg("channel_orders.detail.total_mismatch")), std::string::npos);
  EXPECT_NE(shown.find(Msg("channel_orders.detail.unmatched_line")), std::string::npos);
  // Escaping shows in the raw body alone, so this looks for the entities there and not in the text
  // a reader sees.
  EXPECT_NE(detail.body.find("TEE-&lt;S&gt;"), std::string::npos) << "a SKU from the cloud is escaped";
  EXPECT_NE(detail.body.find(Msg("channel_orders.detail.line_discounts")), std::string::npos);
  // An accepted order offers pick (the next step), pack, ship and cancel.
  EXPECT_NE(detail.body.find("data-testid=\"channel-action-pick\""), std::string::npos);
  EXPECT_NE(detail.body.find("data-testid=\"channel-ship-panel\""), std::string::npos);
  EXPECT_NE(detail.body.find("data-testid=\"channel-cancel-panel\""), std::string::npos);
  // The order is already accepted, so the accept button must be gone.
  EXPECT_EQ(detail.body.find("data-testid=\"channel-action-accept\""), std::string::npos);
  EXPECT_NE(detail.body.find("name=\"restock\" value=\"1\" checked"), std::string::npos) << "a fresh cancel restocks";

  auto mug = Get("/channel-orders/" + first, manager_token_);
  EXPECT_NE(mug.body.find("&lt;b&gt;Mug&lt;/b&gt;"), std::string::npos) << "a name from the cloud is escaped";
  EXPECT_EQ(mug.body.find("<b>Mug</b>"), std::string::npos);
  // The counterpart of the USD check above: an order in EUR shows no currency warning.
  EXPECT_EQ(mug.body.find(Msg("channel_orders.detail.currency_mismatch")), std::string::npos);

  // An unknown id is 404 for someone who may see orders, while a cashier is refused both the list
  // and an order that exists.
  EXPECT_EQ(Get("/channel-orders/nope", manager_token_).status, 404);
  EXPECT_EQ(Get("/channel-orders", cashier_token_).status, 403);
  EXPECT_EQ(Get("/channel-orders/" + first, cashier_token_).status, 403);
}

TEST_F(ChannelOrdersTest, TheListStopsAtTwoHundred) {
  // Makes 205 orders in one statement, five more than the list may show. They go straight into the
  // table, without lines or stock movements. The minute is i % 60, so orders 5, 65, 125 and 185
  // share 08:05 and the limit has to hold with equal times too.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
       "INSERT INTO channel_orders (id, connection_id, plugin_key, external_order_id, revision, order_number, "
       "placed_at, status, fulfilment_rank, created_at, updated_at) SELECT 'o' || i, 'conn-1', 'webshop', 'e' || i, "
       "1, 'N' || i, printf('2026-05-04T08:%02d:00Z', i % 60), 'new', 0, '', '' FROM n");
  auto list = Get("/channel-orders", manager_token_);
  ASSERT_EQ(list.status, 200);
  size_t rows = 0;
  // The condition moves at to the next match and ++at steps past its first character; without that
  // step the same row would be found forever.
  for (size_t at = 0; (at = list.body.find("data-testid=\"channel-order-row\"", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 200u);
}

// Every case posts to the same order and must leave its queue empty, so no case changes what the
// next one starts from.
TEST_F(ChannelOrdersTest, RefusedActionsQueueNothing) {
  struct Case {
    std::string name;
    Fields form;
    // Runs after the common reset and just before the post; null when the case needs no special
    // state.
    std::function<void()> setup;
    bool htmx;
    // The word "cashier" is a marker that the loop swaps for the real session token.
    std::string token;  // "" for the manager
    int status;
    std::string message;  // the key whose text the answer shows
    std::string field;    // the flagged form field, when one
  };
  const std::string ok_url = "https://track.example.com/1";
  // The cases blank values in two ways: a merchant token or carrier made of spaces counts as
  // missing, just as an empty store id does. The address of the main till counts with or without
  // spaces around it.
  std::vector<Case> cases = {
      {"an additional till, htmx", {{"action", "accept"}},
       [this] { ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", " http://main:8080 ")); },
       true, "", 403, "channel_orders.error.actions_not_here", ""},
      {"an additional till, plain", {{"action", "accept"}},
       [this] { ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://main:8080")); },
       false, "", 403, "channel_orders.error.actions_not_here", ""},
      {"not enrolled: no merchant token", {{"action", "accept"}},
       [this] { cfg_.Marketplace.MerchantToken = " "; }, true, "", 403,
       "channel_orders.error.actions_not_here", ""},
      {"not enrolled: no store id", {{"action", "accept"}}, [this] { cfg_.Marketplace.StoreID = ""; },
       false, "", 403, "channel_orders.error.actions_not_here", ""},
      {"a cashier", {{"action", "accept"}}, nullptr, true, "cashier", 403, "common.error.manager_or_admin_required", ""},
      {"reports without stock management", {{"action", "accept"}},
       [this] {
         // Reports is a permission the cashier does not need here: with it granted the action must
         // still be refused. The row is deleted again at the start of the next case.
         Exec("INSERT OR REPLACE INTO role_permissions (role, action, granted) VALUES ('cashier', 'reports', 1)");
       },
       true, "cashier", 403, "common.error.manager_or_admin_required", ""},
      {"an unknown action", {{"action", "refund"}}, nullptr, true, "", 400, "channel_orders.error.action_not_allowed", ""},
      {"a step the order is past", {{"action", "accept"}}, nullptr, false, "", 400,
       "channel_orders.error.action_not_allowed", ""},
      {"ship without carrier", {{"action", "ship"}, {"carrier", "  "}, {"tracking_number", "JD1"}}, nullptr, true, "",
       400, "channel_orders.error.carrier_required", "carrier"},
      {"a carrier of 65 characters", {{"action", "ship"}, {"carrier", std::string(65, 'x')}}, nullptr, true, "", 400,
       "channel_orders.error.carrier_invalid", "carrier"},
      {"a hash in the tracking number", {{"action", "ship"}, {"carrier", "DHL"}, {"tracking_number", "JD#1"}}, nullptr,
       true, "", 400, "channel_orders.error.tracking_number_invalid", "tracking_number"},
      {"a plain http tracking link", {{"action", "ship"}, {"carrier", "DHL"}, {"tracking_url", "http://track.example.com/1"}},
       nullptr, false, "", 400, "channel_orders.error.tracking_url_invalid", "tracking_url"},
      {"a tracking link to the till itself", {{"action", "ship"}, {"carrier", "DHL"}, {"tracking_url", "https://127.0.0.1/x"}},
       nullptr, true, "", 400, "channel_orders.error.tracking_url_invalid", "tracking_url"},
      {"cancel without reason", {{"action", "cancel"}, {"restock", "0"}}, nullptr, true, "", 400,
       "channel_orders.error.reason_invalid", "reason"},
      {"cancel with a reason of its own", {{"action", "cancel"}, {"reason", "bored"}}, nullptr, true, "", 400,
       "channel_orders.error.reason_invalid", "reason"},
  };
  // Accepted is the status that lets the cases reach their checks: ship and cancel are open, so
  // their form fields get examined, while accept is a step already taken. The till and permission
  // cases post that same accept and expect 403, not 400, which pins those checks ahead of the one
  // on the order's step.
  const std::string order = Apply("1001", "accepted", {{.LineID = "L1", .SKU = "S", .Name = "N", .Qty = 1, .UnitPrice = 10}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an enrolled main till and a cashier without extra rights. Without
    // these three resets the first case's main till address would turn every later answer into a
    // 403.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", ""));
    cfg_.Marketplace = {.EndpointURL = "https://market.example", .StoreID = "store-1", .MerchantToken = "tok"};
    Exec("DELETE FROM role_permissions WHERE role = 'cashier'");
    if (c.setup) c.setup();
    auto res = Act(order, c.form, c.htmx, c.token == "cashier" ? cashier_token_ : "");
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(ShownText(res.body).find(Msg(c.message)), std::string::npos) << ShownText(res.body);
    if (!c.field.empty()) {
      // The id in the page is not simply the field name: reason becomes
      // channel-cancel-reason-error and tracking_number becomes channel-tracking-number-error,
      // with hyphens for underscores.
      EXPECT_NE(res.body.find("aria-describedby=\"channel-" + std::string(c.field == "reason" ? "cancel-reason" : c.field == "tracking_number" ? "tracking-number" : c.field == "tracking_url" ? "tracking-url" : "carrier") + "-error\""),
                std::string::npos)
          << "the field is flagged";
    }
    EXPECT_TRUE(Queue(order).empty());
  }
  // A cross-origin post is refused before the permissions are asked.
  auto cross = PostForm("/channel-orders/" + order + "/actions", cashier_token_, {{"action", "accept"}},
                        {"Origin: https://evil.example"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_TRUE(Queue(order).empty());
}

TEST_F(ChannelOrdersTest, RefusedFormsKeepWhatWasTyped) {
  const std::string order = Apply("2001", "accepted", {{.LineID = "L1", .SKU = "S", .Name = "N", .Qty = 1, .UnitPrice = 10}});
  // The empty carrier is the one thing wrong here. The tracking number and link are fine and must
  // come back in the form, the number without its outer spaces: " JD-77 " returns as "JD-77".
  auto ship = Act(order, {{"action", "ship"}, {"carrier", ""}, {"tracking_number", " JD-77 "},
                          {"tracking_url", "https://t.example.com/JD-77"}});
  ASSERT_EQ(ship.status, 400);
  EXPECT_EQ(ship.Header("Content-Type"), "text/html; charset=utf-8") << "htmx swaps a refusal that is HTML";
  EXPECT_NE(ship.body.find("data-testid=\"channel-ship-panel\" open"), std::string::npos) << "the ship form re-opens";
  EXPECT_NE(ship.body.find("value=\"JD-77\""), std::string::npos);
  EXPECT_NE(ship.body.find("value=\"https://t.example.com/JD-77\""), std::string::npos);
  EXPECT_EQ(ship.body.find("<html"), std::string::npos) << "htmx gets the block alone";

  // A browser sends nothing for an unticked checkbox, so the missing restock field means the user
  // cleared it. The form must come back cleared, although a freshly opened cancel form has the box
  // ticked.
  auto cancel = Act(order, {{"action", "cancel"}, {"reason", ""}}, false);
  ASSERT_EQ(cancel.status, 400);
  EXPECT_NE(cancel.body.find("data-testid=\"channel-cancel-panel\" open"), std::string::npos);
  EXPECT_EQ(cancel.body.find("name=\"restock\" value=\"1\" checked"), std::string::npos) << "unticked stays unticked";
  EXPECT_NE(cancel.body.find("data-testid=\"channel-order-page\""), std::string::npos) << "a plain post gets the page";
}

TEST_F(ChannelOrdersTest, AnActionIsQueuedOnceWithItsStaffMember) {
  const std::string order = NewOrder();
  // A plain post that succeeds is answered with a redirect to the order, so reloading the page
  // does not post the action again.
  auto plain = Act(order, {{"action", "accept"}}, false);
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.Header("Location"), "/channel-orders/" + order);
  Context ctx;
  // A zero timeout does not wait for a wake-up; it succeeds if the post has already given one.
  EXPECT_TRUE(deps_.CloudSyncNow->Wait(ctx, std::chrono::nanoseconds(0))) << "the cloud agent is woken";

  // The repeated accept is answered like a success and shows the pending action, yet the queue
  // still holds a single entry.
  auto again = Act(order, {{"action", "accept"}});
  EXPECT_EQ(again.status, 200) << again.body;
  // An htmx answer has no html element of its own, so the page title comes in a header.
  EXPECT_FALSE(again.Header("X-CV-Page-Title").empty());
  EXPECT_EQ(again.body.find("<html"), std::string::npos);
  EXPECT_NE(ShownText(again.body).find(Msg("channel_orders.pending_short.accept")), std::string::npos);
  EXPECT_NE(ShownText(again.body).find(Msg("channel_orders.pending.hint")), std::string::npos);
  EXPECT_EQ(Queue(order), (std::vector<std::string>{"accept:pending"}));

  auto list = co::ChannelOrderActionsRepo().ListForOrder(ctx_, fx_->db(), order);
  ASSERT_TRUE(list && list->size() == 1);
  // The staff member is the one whose session posted the action; the form carries no such field.
  EXPECT_EQ((*list)[0].StaffID, manager_);

  // Shipping can be queued while the accept is still pending and lands behind it as the second
  // entry. The carrier " DHL " is stored as "DHL".
  auto ship = Act(order, {{"action", "ship"}, {"carrier", " DHL "}, {"tracking_number", "JD1"},
                          {"tracking_url", "https://track.example.com/JD1"}});
  EXPECT_EQ(ship.status, 200) << ship.body;
  list = co::ChannelOrderActionsRepo().ListForOrder(ctx_, fx_->db(), order);
  // The size and the shipment are asserted before they are used: indexing a shorter list or
  // reading an empty optional would be undefined behaviour.
  ASSERT_TRUE(list && list->size() == 2);
  ASSERT_TRUE((*list)[1].Shipment);
  EXPECT_EQ(*(*list)[1].Shipment, (co::ChannelShipment{"DHL", "JD1", "https://track.example.com/JD1"}));
  EXPECT_EQ(ship.body.find("href=\"https://track.example.com/JD1\""), std::string::npos) << "never a link";
}

// An action the full disk cannot queue says so in the order's block with
// 507 and the storage text, where it said "could not be saved".
TEST_F(ChannelOrdersTest, AFullDiskIsNamedAsTheStorageFailing) {
  const std::string order = NewOrder();
  // The order is stored first, because from here on writes to the action table are meant to fail.
  FillTheDiskFor("channel_order_actions");
  auto res = Act(order, {{"action", "accept"}});
  EXPECT_EQ(res.status, 507) << res.body;
  // The raw body is searched, so the expected text is escaped the same way as the page before
  // comparing.
  EXPECT_NE(res.body.find(tmpl::HTMLEscapeString(Msg("common.error.storage"))), std::string::npos) << res.body;
  FreeTheDisk();
  EXPECT_TRUE(Queue(order).empty());
}

TEST_F(ChannelOrdersTest, OutcomesAndBlocksAreShownAndDismissed) {
  const std::string order = NewOrder();
  co::ChannelOrderActionsRepo repo;
  // The repository stands in for the cloud's side: the action is queued and then answered as
  // refused. No text exists for "weird_code", so the page must fall back to the generic one.
  auto accept = repo.Enqueue(ctx_, fx_->db(), order, "accept", manager_, std::nullopt, std::nullopt, clock::Now());
  ASSERT_TRUE(accept);
  ASSERT_TRUE(repo.AnswerRefused(ctx_, fx_->db(), accept->ActionID, "weird_code"));
  auto page = Get("/channel-orders/" + order, manager_token_);
  EXPECT_NE(ShownText(page.body).find(Msg("channel_orders.refused.generic")), std::string::npos);
  EXPECT_NE(page.body.find("data-testid=\"channel-outcome-dismiss\""), std::string::npos);
  EXPECT_NE(Get("/channel-orders", manager_token_).body.find("data-testid=\"channel-order-refused\""), std::string::npos);

  auto dismissed = PostForm("/channel-orders/" + order + "/actions/" + accept->ActionID + "/dismiss", manager_token_,
                            {}, {"Origin: " + Origin(), "HX-Request: true"});
  EXPECT_EQ(dismissed.status, 200) << dismissed.body;
  // Dismissing takes the refused action out of the queue and leaves one audit row behind.
  EXPECT_TRUE(Queue(order).empty());
  EXPECT_EQ(AuditRows("channel_order_action_dismissed").size(), 1u);

  // A blocked action stops every order's buttons until it is dismissed.
  const std::string other = NewOrder("1002");
  ASSERT_TRUE(repo.Enqueue(ctx_, fx_->db(), other, "accept", manager_, std::nullopt, std::nullopt, clock::Now()));
  // The blocked action belongs to the other order, but the checks that follow look at the first
  // one, whose own queue is empty.
  ASSERT_TRUE(repo.BlockPending(ctx_, fx_->db(), "store_mismatch"));
  page = Get("/channel-orders/" + order, manager_token_);
  EXPECT_NE(ShownText(page.body).find(Msg("channel_orders.blocked.store_mismatch")), std::string::npos);
  EXPECT_EQ(page.body.find("data-testid=\"channel-action-accept\""), std::string::npos);
  // Hiding the button is not enough: a post from a page opened earlier must be refused too, here
  // with 409 and nothing queued.
  auto refused = Act(order, {{"action", "accept"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(Queue(order).empty());

  // This route is not tied to one order. The order_id names the page to return to, while the entry
  // removed is the other order's.
  auto cleared = PostForm("/channel-orders/blocked/dismiss", manager_token_, {{"order_id", order}},
                          {"Origin: " + Origin()});
  EXPECT_EQ(cleared.status, 303);
  EXPECT_EQ(cleared.Header("Location"), "/channel-orders/" + order);
  EXPECT_TRUE(Queue(other).empty());
  EXPECT_NE(Get("/channel-orders/" + order, manager_token_).body.find("data-testid=\"channel-action-accept\""),
            std::string::npos);
}

TEST_F(ChannelOrdersTest, AnAdditionalTillShowsNoButtons) {
  const std::string order = NewOrder();
  // The setting is written while the server is running and must hold from the next request on.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://main:8080"));
  auto page = Get("/channel-orders/" + order, manager_token_);
  EXPECT_NE(ShownText(page.body).find(Msg("channel_orders.detail.no_actions_note")), std::string::npos);
  // The order stays readable, but no action form of any kind is in the page.
  EXPECT_EQ(page.body.find("data-channel-form"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::channelorders
