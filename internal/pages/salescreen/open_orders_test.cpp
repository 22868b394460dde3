// The open orders page, the parked-orders popup, opening held and legacy
// counter orders, and the badge with its watch, on the real server over a
// real database with the sell-screen price resolver.

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/counterorders/kiosk_counter_orders_repo.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/salescreen/hold_api.h"
#include "internal/pages/salescreen/open_orders.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pos/hold.h"
#include "internal/pos/service.h"
#include "internal/tables/tables_repo.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"
#include "tests/support/times.h"

namespace cv::pages::salescreen {
namespace {

using testing::ShownText;
using testsupport::At;

// The fixture seeds sales below the HTTP layer, through the repos, and then drives the pages and
// posts as a signed-in cashier. What a test checks is therefore the answer, the stored rows and
// the engine's basket after a real request.
class OpenOrdersTest : public testing::PagesTest {
 protected:
  // The order matters: the base SetUp comes first because the database and deps_ are used right
  // after it, the engine is put in place before the routes that use it, and Serve comes once every
  // route is registered.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
        pos::Config{.TaxInclusive = true},
        std::make_shared<tilegrid::PriceResolverAdapter>(tilegrid::ButtonStore(fx_->db()))));
    // Two items share the name "Tea" at different prices, so an order that names only "Tea" cannot
    // be matched to one item. The legacy conversion test depends on this.
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO items (id, sku, name, base_price) VALUES "
                               "('i-latte', 'LAT', 'Latte', 350), ('i-bun', 'BUN', 'Bun', 200), "
                               "('i-tea1', 'TEA1', 'Tea', 150), ('i-tea2', 'TEA2', 'Tea', 160)"));
    registerPOSAPI(router_, deps_, sale_services_);
    registerHoldAPI(router_, deps_, sale_services_);
    registerOpenOrders(router_, deps_, sale_services_);
    registerOpenOrdersBadge(router_, deps_);
    Serve();
  }

  // Returns the new table's id, which is what Park and Counter take, not its label.
  std::string Table(std::string label) {
    return tables::TablesRepo().CreateTable(ctx_, fx_->db(), label, "Hall", 4, "rect", 100, 100).value();
  }
  // A held sale of one bun; display_no makes it a counter order.
  void Park(std::string id, std::string label, std::string table = "", std::string order_type = "",
            std::string display_no = "", std::string created = "2026-06-01 13:00:00") {
    // The snapshot and the row's own columns must agree: one bun at 200 is a total of 200 and a
    // line count of 1. Pages read from both, so change them together.
    pos::BasketSnapshot snap;
    pos::SnapshotLine line;
    line.SKU = "BUN";
    line.Name = "Bun";
    line.ItemID = "i-bun";
    line.Qty = 1;
    line.PriceCents = money::Money::FromMinor(200);
    snap.Lines.push_back(line);
    snap.OrderType = order_type;
    snap.DisplayNo = display_no;
    heldsales::HeldSale h{.ID = id, .Label = label, .TotalMinor = 200, .LineCount = 1,
                          .Payload = pos::MarshalSnapshot(snap), .TableID = table, .CreatedAt = created};
    ASSERT_TRUE(heldsales::HeldSalesRepo().Upsert(ctx_, fx_->db(), h));
  }
  // Stores the order as "open", the state the pages list and the conversion starts from, and
  // returns the id the repo gave it.
  std::string Counter(std::vector<counterorders::KioskCounterOrderLine> lines, std::string order_type = "",
                      std::string table = "") {
    counterorders::KioskCounterOrder o{.OrderType = order_type, .Status = "open", .TableID = table,
                                       .Lines = std::move(lines)};
    return counterorders::KioskCounterOrdersRepo().Create(ctx_, fx_->db(), o).value().ID;
  }
  // The value() call unwraps a failed read; the optional that is left tells whether the order
  // exists.
  std::optional<counterorders::KioskCounterOrder> CounterOrder(const std::string& id) {
    return counterorders::KioskCounterOrdersRepo().Get(ctx_, fx_->db(), id).value();
  }
  std::vector<heldsales::HeldSale> Held() { return heldsales::HeldSalesRepo().List(ctx_, fx_->db()).value(); }
  // Posts the id exactly as given, so tests can pass blanks around it or nothing but blanks.
  http::testing::CurlResult Open(const std::string& path, const std::string& id) {
    return PostForm(path, cashier_token_, {{"id", id}});
  }

  // As a member it is built before SetUp runs and lasts until the test is over, so ages and
  // generated times do not depend on when the suite runs.
  clock::ScopedPin pin_{At("2026-06-01T14:05:09Z")};
};

TEST_F(OpenOrdersTest, TabsSortHoldsFromCounterOrders) {
  struct Case {
    std::string name;
    std::function<void()> seed;
    std::string query;
    std::string tab;  // the current tab link
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  // The cases build on each other: seeds run in order on one database and nothing is cleared
  // between them. That is why the third case still expects the latte of the first and must not
  // show the hold of the second. Reordering them changes what each should see. With no tab in the
  // query the page chooses one itself: counter while there are only counter orders, hold once a
  // single hold exists.
  const std::vector<Case> cases = {
      {"only legacy counter orders: the counter tab",
       [&] {
         Counter({{"Latte", 1, {}}});
         Counter({{"Bun", 2, {}}});
       },
       "", "tab-counter", {"Latte × 1", "Bun × 2", "Priced when opened"}, {}},
      {"one hold beside them: the hold tab", [&] { Park("h1", "Window seat"); }, "", "tab-hold", {"Window seat"},
       {"Latte × 1"}},
      {"a held basket with a display number is a counter order",
       [&] { Park("h2", "C-7 · Takeaway", "", "takeaway", " C-7 "); }, "?tab=counter", "tab-counter",
       {"C-7 · Takeaway", "Latte × 1"}, {"Window seat"}},
      {"a display number of blanks is a hold", [&] { Park("h3", "Blank number", "", "", "   "); }, "?tab=hold",
       "tab-hold", {"Window seat", "Blank number"}, {"C-7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.seed();
    auto res = Get("/open-orders" + c.query, cashier_token_);
    ASSERT_EQ(res.status, 200);
    // Dropping the first four characters turns "tab-counter" into "counter", the value used in the
    // link. aria-current marks the tab the server settled on.
    EXPECT_NE(res.body.find("href=\"/open-orders?tab=" + c.tab.substr(4) + "\" aria-current=\"page\""),
              std::string::npos);
    // Only the table's text is searched, so a match elsewhere on the page can neither satisfy nor
    // break the checks.
    std::string rows = ShownText(Between(res.body, "data-testid=\"open-orders-rows\"", "</table>"));
    for (const auto& s : c.shown) EXPECT_NE(rows.find(s), std::string::npos) << s << " in " << rows;
    for (const auto& s : c.hidden) EXPECT_EQ(rows.find(s), std::string::npos) << s << " in " << rows;
  }
}

// "Items" counts what was ordered as the basket counts it: two burgers are
// two items, a weighed line is one; the line count only where the basket
// cannot be read. On the page, in the parked-orders popup and on the strip
// of held sales above the basket: one count for one order wherever it shows.
TEST_F(OpenOrdersTest, ItemsCountWhatWasOrderedNotTheLines) {
  // Takes lines as pairs of quantity and weighed flag. A payload that is given replaces the
  // snapshot while LineCount still follows the lines, which gives a row whose basket cannot be
  // read but whose count is known.
  auto park = [&](std::string id, std::vector<std::pair<double, bool>> lines, std::string payload = "") {
    pos::BasketSnapshot snap;
    for (auto [qty, weighed] : lines) {
      pos::SnapshotLine l;
      l.Name = "Thing";
      l.Qty = qty;
      l.IsWeighed = weighed;
      snap.Lines.push_back(l);
    }
    heldsales::HeldSale h{.ID = id, .Label = id, .TotalMinor = 100, .LineCount = static_cast<int64_t>(lines.size()),
                          .Payload = payload.empty() ? pos::MarshalSnapshot(snap) : payload};
    ASSERT_TRUE(heldsales::HeldSalesRepo().Upsert(ctx_, fx_->db(), h));
  };
  // Worked through: 2 + 1 + 1 makes 4 items from three lines; 0.75 of a weighed item counts as 1,
  // and two buns make 3; "not json" falls back to the two lines of the row.
  struct Case {
    std::string id;
    std::vector<std::pair<double, bool>> lines;
    std::string payload;
    std::string items;
  } cases[] = {
      {"Two burgers a beer and chips", {{2, false}, {1, false}, {1, false}}, "", "4"},
      {"Apples by weight and two buns", {{0.75, true}, {2, false}}, "", "3"},
      {"A basket that does not read", {{1, false}, {1, false}}, "not json", "2"},
  };
  // Everything is parked before the three views are fetched, so they all describe the same set of
  // sales.
  for (const auto& c : cases) park(c.id, c.lines, c.payload);
  auto page = Get("/open-orders?tab=hold", cashier_token_);
  auto popup = Get("/ui/parked-orders?tab=hold", cashier_token_);
  auto strip = Get("/ui/held", cashier_token_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string row = Between(page.body, "data-id=\"" + c.id + "\"", "</tr>");
    EXPECT_NE(row.find("data-testid=\"open-order-items\">" + c.items + "</td>"), std::string::npos) << row;
    // The label is the same text as the id, so the id finds the row here and the chip on the strip
    // below.
    std::string shown = ShownText(Between(popup.body, c.id, "</li>"));
    EXPECT_NE(shown.find(c.items + " ×"), std::string::npos) << shown;
    std::string chip = ShownText(Between(strip.body, "class=\"held-label\">" + c.id, "</button>"));
    EXPECT_NE(chip.find(" · " + c.items + " × · "), std::string::npos) << chip;
  }
  // The same rule for a legacy order: one latte and two buns are 3 items on two lines.
  Counter({{"Latte", 1, {}}, {"Bun", 2, {}}});
  auto counter = Get("/open-orders?tab=counter", cashier_token_);
  EXPECT_NE(counter.body.find("data-testid=\"open-order-items\">3</td>"), std::string::npos) << counter.body;
}

// Labels the till wrote itself are recognised and put into the language of the page, with the
// person's name kept and the digits localised. A label that was typed comes through untouched. The
// display number puts the last sale on the counter tab, so the two tabs have different
// expectations.
TEST_F(OpenOrdersTest, ALabelTheTillMadeIsSaidInThePagesLanguage) {
  Park("h-auto", "Auto-held 14:05:09");
  Park("h-locked", "Sam, locked at 00:25");
  Park("h-typed", "Window seat");
  Park("h-counter", "C-2 · Eat in", "", "", "C-2");
  for (const std::string tab : {"hold", "counter"}) {
    SCOPED_TRACE(tab);
    // The Arabic texts hold invisible direction isolates around the times and the name. They are
    // part of what is compared, so an editor that strips them makes the test fail although the
    // strings look the same.
    const std::vector<std::string> want =
        tab == "hold" ? std::vector<std::string>{"تعليق تلقائي ⁨١٤:٠٥:٠٩⁩", "⁨Sam⁩، قُفلت عند ⁨٠٠:٢٥⁩", "Window seat"}
                      : std::vector<std::string>{"C-2 · في المكان"};
    auto page = ShownText(Get("/open-orders?tab=" + tab + "&lang=ar", cashier_token_).body);
    auto popup = ShownText(Get("/ui/parked-orders?tab=" + tab + "&lang=ar", cashier_token_).body);
    for (const auto& label : want) {
      EXPECT_NE(page.find(label), std::string::npos) << label << "\n" << page;
      EXPECT_NE(popup.find(label), std::string::npos) << label << "\n" << popup;
    }
  }
}

TEST_F(OpenOrdersTest, EmptyTabsAndTablesThatAreGone) {
  auto empty = Get("/open-orders?tab=counter", cashier_token_);
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("No orders waiting to be paid at the counter."), std::string::npos);
  // Two orders at one table that is then removed both show its id.
  std::string t = Table("T9");
  Park("h1", "First", t);
  Park("h2", "Second", t);
  // With enforcement on, the database could refuse the delete or change the held sales that point
  // to the table. Turning it off leaves both rows with a table id that leads nowhere.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM tables WHERE id = ?", t));
  auto res = Get("/open-orders", cashier_token_);
  ASSERT_EQ(res.status, 200);
  std::string rows = ShownText(Between(res.body, "data-testid=\"open-orders-rows\"", "</table>"));
  // The id takes the place of the table's name on both rows, so it has to turn up after each label
  // and not just once.
  EXPECT_TRUE(testing::AppearInOrder(rows, {"First", t, "Second", t})) << rows;
}

TEST_F(OpenOrdersTest, AgeInWords) {
  struct Case {
    int64_t minutes;
    std::string text;
  };
  // The values sit on the edges of the units and show that the result is rounded down: 59 is still
  // minutes, 1439 / 60 gives 23 hours, and 4000 / 1440 is about 2.8 but reads 2 days.
  for (const auto& c : std::vector<Case>{{0, "0 min"}, {59, "59 min"}, {60, "1 h"}, {1439, "23 h"}, {1440, "1 d"},
                                         {4000, "2 d"}}) {
    EXPECT_EQ(openOrderAgeText("en", c.minutes), c.text) << c.minutes;
  }
}

TEST_F(OpenOrdersTest, GuestTextsAreEscaped) {
  // Markup goes in at three places: the name of an item, one of its modifiers and the label of a
  // held sale. Both tabs are then read on the page and in the popup.
  Counter({{"<img src=x onerror=alert(1)>", 1, {"<b>extra</b>"}}});
  Park("h1", "<script>alert(1)</script>");
  for (std::string path : {"/open-orders?tab=counter", "/open-orders?tab=hold", "/ui/parked-orders?tab=counter",
                           "/ui/parked-orders?tab=hold"}) {
    SCOPED_TRACE(path);
    auto res = Get(path, cashier_token_);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body.find("<img src=x"), std::string::npos);
    EXPECT_EQ(res.body.find("<b>extra"), std::string::npos);
    EXPECT_EQ(res.body.find("<script>alert"), std::string::npos);
  }
  // The escaped form has to be there as well; otherwise the checks above would also pass on a page
  // that dropped the text altogether.
  EXPECT_NE(Get("/open-orders?tab=counter", cashier_token_).body.find("&lt;img src=x"), std::string::npos);
}

TEST_F(OpenOrdersTest, ResumeRedirects) {
  Park("h1", "Window seat");
  Park("h2", "Bar");
  auto unknown = Open("/open-orders/resume", "nope");
  EXPECT_EQ(unknown.status, 303);
  EXPECT_EQ(unknown.Header("Location"), "/open-orders?err=hold.error.not_found");

  // The blanks around the id are trimmed before the lookup, so this opens h1.
  auto first = Open("/open-orders/resume", " h1 ");
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.Header("Location"), "/");
  // The basket remembers which held sale it came from, and resuming takes that sale off the list,
  // so h2 alone remains.
  EXPECT_EQ(deps_.Engine->HeldOrigin().ID, "h1");
  ASSERT_EQ(Held().size(), 1u);

  // A basket with lines is parked before the next order comes on.
  ASSERT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", "LAT"}}, {"HX-Request: true"}).status, 200);
  auto second = Open("/open-orders/resume", "h2");
  EXPECT_EQ(second.Header("Location"), "/?msg=hold.toast.parked_and_resumed");
  EXPECT_EQ(deps_.Engine->HeldOrigin().ID, "h2");
  // One goes in and one comes out: h1 is parked again as h2 leaves, so the count stays at 1. The
  // location carries a message this time because a basket was put aside.
  ASSERT_EQ(Held().size(), 1u);
  EXPECT_EQ(Held()[0].ID, "h1");  // back on hold under its own id, with the latte added

  // A store that cannot take the order names the storage; the order stays held.
  FillTheDiskFor("held_sales_tombstones");
  // The basket now holds h2 with its bun, so opening h1 would first have to park it. The write
  // that fails must undo the parking too: two held sales here would mean h2 was both on the list
  // and in the basket.
  auto full = Open("/open-orders/resume", "h1");
  EXPECT_EQ(full.Header("Location"), "/open-orders?err=common.error.storage");
  EXPECT_EQ(deps_.Engine->HeldOrigin().ID, "h2");
  EXPECT_EQ(Held().size(), 1u);
}

// A sale held on a card payment nobody learned the end of is not parked for
// another order: the page says why and how to go on, and both stay as they were.
TEST_F(OpenOrdersTest, NoOrderIsResumedOverASaleHeldOnACardPayment) {
  Park("h1", "Window seat");
  ASSERT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", "LAT"}}, {"HX-Request: true"}).status, 200);
  // The lock is set straight on the engine, for the 350 the scanned latte costs, with a leg whose
  // outcome is unknown. No payment plug-in has to run to reach this state.
  deps_.Engine->LockTender({.Signature = "card:350;"}, {},
                           {pos::UnknownLeg{.MethodID = "card", .RequestID = "req-1", .Amount = money::Money::FromMinor(350)}});
  auto refused = Open("/open-orders/resume", "h1");
  EXPECT_EQ(refused.Header("Location"), "/open-orders?err=hold.error.payment_held");
  EXPECT_EQ(Held().size(), 1u);
  // The latte is still in the basket and the lock keeps its signature, so the refusal neither
  // parked the sale nor released the payment.
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
  EXPECT_EQ(deps_.Engine->TenderLock(), "card:350;");
}

TEST_F(OpenOrdersTest, NothingOpensWhileATenderCommits) {
  Park("h1", "Window seat");
  std::string counter = Counter({{"Latte", 1, {}}});
  ASSERT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", "BUN"}}, {"HX-Request: true"}).status, 200);
  // From here until EndTenderCommit the engine counts a tender as being written. Both opens are
  // posted inside that span, and the assertions on stored state follow once it has ended.
  ASSERT_TRUE(deps_.Engine->BeginTenderCommit(deps_.Engine->TenderAttemptID()));
  auto held = Open("/open-orders/resume", "h1");
  EXPECT_EQ(held.Header("Location"), "/open-orders?err=pos.tender.in_flight");
  auto legacy = Open("/open-orders/counter/open", counter);
  // A refusal goes back to the tab the order was opened from, so this route adds tab=counter and
  // the one for held sales does not.
  EXPECT_EQ(legacy.Header("Location"), "/open-orders?tab=counter&err=pos.tender.in_flight");
  deps_.Engine->EndTenderCommit();
  EXPECT_EQ(Held().size(), 1u);
  EXPECT_EQ(CounterOrder(counter)->Status, "open");
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
}

TEST_F(OpenOrdersTest, LegacyCounterOrderIsPricedIntoAHeldSaleAndResumed) {
  std::string t = Table("T4");
  // Each line takes a different path: "latte " matches in spite of its case and trailing blank,
  // "Tea" matches two items, "Bun" has a quantity of 0, and the cake matches nothing.
  std::string id = Counter({{"latte ", 2, {}}, {"Tea", 1, {}}, {"Bun", 0, {}}, {"Unknown cake", 1, {"nuts"}}},
                           "takeaway", t);
  // Taken before the request, so the checks are on the difference and not on an absolute number
  // that the setup could change.
  const int64_t before = deps_.HeldGeneration();
  auto res = Open("/open-orders/counter/open", id);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.Header("Location"), "/");
  EXPECT_EQ(CounterOrder(id)->Status, "held");
  EXPECT_EQ(deps_.HeldGeneration(), before + 2) << "the conversion and the resume each move the version";
  // The held sale made from a counter order takes over the order's id, so the basket's origin is
  // the same id that was posted.
  EXPECT_EQ(deps_.Engine->HeldOrigin().ID, id);
  auto lines = deps_.Engine->Lines();
  ASSERT_EQ(lines.size(), 1u);  // the latte; two teas, a quantity of 0 and an unknown name go by hand
  EXPECT_EQ(lines[0].ItemID, "i-latte");
  EXPECT_EQ(lines[0].Qty, 2);
  EXPECT_EQ(deps_.Engine->OrderType(), "takeaway");
  auto snap = deps_.Engine->Snapshot();
  // Lines that could not be priced are kept in their original order, so index 0 is the tea, 1 the
  // bun and 2 the cake. Their modifiers are kept too, for whoever adds them by hand.
  ASSERT_EQ(snap.AddByHand.size(), 3u);
  EXPECT_EQ(snap.AddByHand[0].Name, "Tea");
  EXPECT_EQ(snap.AddByHand[2].Modifiers, std::vector<std::string>{"nuts"});
  EXPECT_FALSE(snap.DisplayNo.empty());

  // Once converted and taken, it is gone.
  auto again = Open("/open-orders/counter/open", id);
  // The order's status is "held" by now, but its held sale went into the basket, so there is
  // nothing left to resume. A refused open does not move the version either.
  EXPECT_EQ(again.Header("Location"), "/open-orders?tab=counter&err=hold.error.not_found");
  EXPECT_EQ(deps_.HeldGeneration(), before + 2);
  // An id of blanks is trimmed to nothing and answered like an unknown one.
  EXPECT_EQ(Open("/open-orders/counter/open", " ").Header("Location"),
            "/open-orders?tab=counter&err=hold.error.not_found");
}

TEST_F(OpenOrdersTest, AMixedLegacyOrderSitsAtItsTableEatingIn) {
  // "mixed" is not an order type the basket takes over: the table decides, so the order is seated
  // there and is not a takeaway.
  std::string t = Table("T4");
  std::string id = Counter({{"Latte", 1, {}}}, "mixed", t);
  ASSERT_EQ(Open("/open-orders/counter/open", id).Header("Location"), "/");
  EXPECT_EQ(deps_.Engine->TableID(), t);
  EXPECT_NE(deps_.Engine->OrderType(), "takeaway");
  // The label is put together during the conversion, and the separator shows that it has more than
  // one part.
  EXPECT_NE(deps_.Engine->HeldOrigin().Label.find(" · "), std::string::npos);
}

TEST_F(OpenOrdersTest, LegacyConversionIsAllOrNothing) {
  std::string id = Counter({{"Latte", 1, {}}});
  // A held sale of that id already there makes the insert fail: the order stays open, that held sale as it was.
  Park(id, "Someone else's");
  // The conversion inserts a held sale under the order's id and marks the order as held. The two
  // stand or fall together: an order marked as held without a sale of its own would drop off the
  // counter tab and be lost.
  auto res = Open("/open-orders/counter/open", id);
  EXPECT_EQ(res.Header("Location"), "/open-orders?tab=counter&err=hold.error.failed");
  EXPECT_EQ(CounterOrder(id)->Status, "open");
  ASSERT_EQ(Held().size(), 1u);
  EXPECT_EQ(Held()[0].Label, "Someone else's");
  // The basket is empty too, so the failed conversion did not go on to resume the other sale that
  // has the same id.
  EXPECT_TRUE(deps_.Engine->Lines().empty());
}

// A counter order the full disk cannot take into the held sales names the
// storage on the page's banner, where it said "Could not hold the sale".
TEST_F(OpenOrdersTest, AConversionTheFullDiskStopsNamesTheStorage) {
  std::string id = Counter({{"Latte", 1, {}}});
  FillTheDiskFor("held_sales");
  auto res = Open("/open-orders/counter/open", id);
  // A full disk gets its own error key, unlike the clash of ids in the test above, which ends in
  // the general hold.error.failed.
  EXPECT_EQ(res.Header("Location"), "/open-orders?tab=counter&err=common.error.storage");
  FreeTheDisk();
  // Still open and with no held sale, the order can be opened again once there is room.
  EXPECT_EQ(CounterOrder(id)->Status, "open");
  EXPECT_TRUE(Held().empty());
}

TEST_F(OpenOrdersTest, AConvertedOrderResumesWithoutConvertingAgain) {
  std::string id = Counter({{"Latte", 1, {}}});
  // The status is set directly to stand for an order that was converted earlier but not yet
  // resumed.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE kiosk_counter_orders SET status = 'held' WHERE id = ?", id));
  // The order asks for a latte while this basket has a bun, so the bun checked below proves that
  // the stored sale was resumed and the order was not priced a second time.
  heldsales::HeldSale h{.ID = id, .Label = "Converted elsewhere", .TotalMinor = 200, .LineCount = 1,
                        .Payload = R"({"lines":[{"sku":"BUN","name":"Bun","qty":1,"price_cents":200,"item_id":"i-bun"}],)"
                                   R"("display_no":"C-5","tracking_token":"tok-guest"})"};
  ASSERT_TRUE(heldsales::HeldSalesRepo().Upsert(ctx_, fx_->db(), h));
  const int64_t before = deps_.HeldGeneration();
  auto res = Open("/open-orders/counter/open", id);
  EXPECT_EQ(res.Header("Location"), "/");
  EXPECT_EQ(deps_.HeldGeneration(), before + 1) << "the resume alone moves the version";
  EXPECT_EQ(deps_.Engine->HeldOrigin().Label, "Converted elsewhere");
  ASSERT_EQ(deps_.Engine->Lines().size(), 1u);
  EXPECT_EQ(deps_.Engine->Lines()[0].ItemID, "i-bun");
  // The guest's tracking page follows the order onto the basket, and the tender gives it to the sale.
  EXPECT_EQ(deps_.Engine->OrderTrackingToken(), "tok-guest");
}

TEST_F(OpenOrdersTest, PopupMoveTargets) {
  std::string a = Table("A1"), b = Table("B2"), c = Table("C3");
  Park("h-at-a", "At A", a);
  Park("h-take", "Takeaway bag", "", "takeaway");
  Park("h-free", "No table");
  Counter({{"Latte", 1, {}}});
  auto res = Get("/ui/parked-orders?tab=hold", cashier_token_);
  ASSERT_EQ(res.status, 200);
  // Gives the visible text of one row's move menu, and an empty string where the row has none. The
  // cut begins inside the opening tag, which is why the expected texts start with ">".
  auto targets = [&](std::string id) {
    std::string row = Between(res.body, "data-id=\"" + id + "\"", "</li>");
    return ShownText(Between(row, "data-testid=\"parked-move\"", "</details>"));
  };
  // A1 is taken by the first order: nobody is offered it, nor a row its own table.
  EXPECT_TRUE(targets("h-at-a").ends_with("> Move table B2 C3")) << targets("h-at-a");
  EXPECT_TRUE(targets("h-free").ends_with("> Move table B2 C3")) << targets("h-free");
  // A takeaway has no table to move to and gets a placeholder where the others have their menu.
  EXPECT_EQ(targets("h-take"), "");
  EXPECT_NE(Between(res.body, "data-id=\"h-take\"", "</li>").find("held-move-placeholder"), std::string::npos);

  // The counter tab's legacy rows open by a full form post and never move.
  auto counter = Get("/ui/parked-orders?tab=counter", cashier_token_);
  // The order has to be converted before it can be on hold, so its row posts to the conversion
  // route and offers no move.
  EXPECT_NE(counter.body.find("action=\"/open-orders/counter/open\""), std::string::npos);
  EXPECT_EQ(counter.body.find("parked-move"), std::string::npos);

  // With every table taken no row offers a move.
  Park("h-at-b", "At B", b);
  Park("h-at-c", "At C", c);
  // With A1, B2 and C3 all taken there is no target left. The placeholder goes as well, even on
  // the takeaway row, since no row has a menu for it to stand in for.
  auto full = Get("/ui/parked-orders?tab=hold", cashier_token_);
  EXPECT_EQ(full.body.find("data-testid=\"parked-move\""), std::string::npos);
  EXPECT_EQ(full.body.find("held-move-placeholder"), std::string::npos);
}

TEST_F(OpenOrdersTest, HeldActionsAnswerWithThePopup) {
  std::string a = Table("A1"), b = Table("B2");
  Park("h1", "At A", a);
  // The view field makes the action answer with the popup drawn again, so the list on screen shows
  // the move without a second request.
  auto moved = PostForm("/api/pos/held/table", cashier_token_, {{"id", "h1"}, {"table_id", b}, {"view", "parked-orders"}},
                        {"HX-Request: true"});
  ASSERT_EQ(moved.status, 200);
  // The badge listens for this same event, so it refreshes at once and does not wait for the next
  // poll.
  EXPECT_EQ(moved.Header("HX-Trigger"), "held-changed");
  EXPECT_NE(moved.body.find("data-testid=\"parked-orders-popup\""), std::string::npos);
  EXPECT_EQ(Held()[0].TableID, b);
}

TEST_F(OpenOrdersTest, BadgeCountsAndWatchFiresOnlyWhenTheVersionMoved) {
  auto badge = [&] { return Get("/ui/open-orders-badge", cashier_token_); };
  auto zero = badge();
  ASSERT_EQ(zero.status, 200);
  EXPECT_NE(zero.body.find("data-count=\"0\" "), std::string::npos);
  // The leading blank and the closing bracket tie this to the badge. The watch is hidden as well,
  // but more attributes follow there, so it does not match.
  EXPECT_NE(zero.body.find(" hidden>0</span>"), std::string::npos);
  Park("h1", "One", "", "", "C-1");
  Counter({{"Latte", 1, {}}});
  auto two = badge();
  EXPECT_NE(two.body.find("data-count=\"2\""), std::string::npos);
  EXPECT_EQ(two.body.find(" hidden>"), std::string::npos);
  // One held sale, one legacy order and these 98 make 100, the first count that is shown as "99+".
  for (int i = 0; i < 98; ++i) Park("h-more-" + std::to_string(i), "More");
  EXPECT_NE(badge().body.find("data-count=\"100\""), std::string::npos);
  EXPECT_NE(badge().body.find(">99+</span>"), std::string::npos);
  EXPECT_NE(Get("/ui/open-orders-badge?lang=ar", cashier_token_).body.find("٩٩+"), std::string::npos);

  // Park writes through the repo and does not move the generation, so the version is still the one
  // that the earlier response carried, although 98 sales were added since.
  const std::string now = heldSalesVersion(deps_);
  EXPECT_NE(two.body.find("/ui/open-orders-badge/watch?v=" + now), std::string::npos);
  struct Case {
    std::string name;
    std::string query;
    bool trigger;
  };
  // Keeps the generation and replaces only the stamp: "abc.7" would become "0.7". It differs by
  // its start alone and must still fire.
  const std::string old_start = "0" + now.substr(now.find('.'));
  for (const auto& c : std::vector<Case>{{"no version", "", false},
                                         {"the current version", "?v=" + now, false},
                                         {"a version of an earlier start", "?v=" + old_start, true}}) {
    SCOPED_TRACE(c.name);
    auto w = Get("/ui/open-orders-badge/watch" + c.query, cashier_token_);
    EXPECT_EQ(w.status, 204);
    EXPECT_EQ(w.Header("Cache-Control"), "no-store");
    EXPECT_EQ(w.Header("HX-Trigger"), c.trigger ? "held-changed" : "");
    EXPECT_TRUE(w.body.empty());
  }
  // Nudging with held_sales moves the generation, so the version that was current a moment ago now
  // triggers the event.
  deps_.NudgeLink(std::vector<std::string>{"held_sales"});
  auto moved = Get("/ui/open-orders-badge/watch?v=" + now, cashier_token_);
  EXPECT_EQ(moved.Header("HX-Trigger"), "held-changed");
}

}  // namespace
}  // namespace cv::pages::salescreen
