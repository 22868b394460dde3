// The self-order shop and its checkout: the tiles a guest may order, the
// cart's refusals, required choices, the order type, the counter checkout of
// a table's order with its kitchen ticket and the staff who take it over,
// the device payment through a payment plug-in, and every refusal of the
// checkout leaving no order, no held sale and no charge.

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "internal/base/html_escape.h"
#include "internal/clock/clock.h"
#include "internal/counterorders/kiosk_counter_orders_repo.h"
#include "internal/dbtest/log_capture.h"
#include "internal/kitchen/station_repo.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/pages/errors.h"
#include "internal/pages/selforder/counter_order.h"
#include "internal/pages/salescreen/open_orders.h"
#include "internal/pages/selforderscreens/self_order.h"
#include "internal/pages/selforderscreens/self_order_fixture_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/hold.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/render/shell.h"
#include "tests/support/golden.h"

namespace cv::pages::selforderscreens {
namespace {

using pages::testing::AppearInOrder;
using pages::testing::ShownText;
using payments::testing::InstallPaymentPlugin;
using payments::testing::ScriptedBus;
using testing::SelfOrderTest;

// What a guest reads when the till's storage refuses the order.
constexpr std::string_view kGuestStorageText = "selforder.checkout.storage";

// Returns the key of the first basket line with this SKU, or an empty string when there is none.
// One SKU can sit on several lines with different choices, so the tests call it while the basket
// holds a single line of that SKU.
std::string LineKey(const pos::Service& basket, std::string_view sku) {
  for (const auto& l : basket.Lines()) {
    if (l.SKU == sku) return l.LineKey;
  }
  return "";
}

// Checks the tiles against the fixture's catalogue, both what is offered and what is left out. Two
// of the absent items, the gift card and the loose apples, are also posted by hand in the cart
// test, because a hidden tile does not stop a guest from sending its code.
TEST_F(SelfOrderTest, TheGridOffersWhatAGuestMayOrder) {
  auto grid = Get("/api/self-order/grid", "");
  ASSERT_EQ(grid.status, 200);
  const std::string shown = ShownText(grid.body);
  // The names are in alphabetical order and AppearInOrder checks the sequence too, so tiles drawn
  // in another order fail here even when every item is present.
  EXPECT_TRUE(AppearInOrder(shown, {"Bun", "Jam", "Latte", "Red wine", "Soup", "Tea"})) << shown;
  for (std::string_view absent : {"Gift card", "Old cake", "Mystery", "Loose apples"}) {
    EXPECT_EQ(shown.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(grid.body.find("data-code=\"4006381333931\""), std::string::npos) << "a barcode the shop reads";
  // Soup has a barcode as well, SOUP-X1, but under the barcode kinds in force here its tile falls
  // back to the SKU. The settings change further down turns this round.
  EXPECT_NE(grid.body.find("data-code=\"SOUP\""), std::string::npos) << "else the SKU";
  // A tile has one of two actions. The latte has a required choice, so its tile fetches the
  // choices; the bun has none, so its tile posts a scan straight away. The ampersand is looked for
  // in its escaped form because the address stands inside an HTML attribute.
  std::string latte = Between(grid.body, "data-code=\"LAT\"", "</button>");
  EXPECT_NE(latte.find("hx-get=\"/api/self-order/modifiers?item=i-latte&amp;code=LAT\""), std::string::npos) << latte;
  std::string bun = Between(grid.body, "data-category=\"c-food\" data-testid=\"selforder-tile\" data-code=\"BUN\"",
                            "</button>");
  EXPECT_NE(bun.find("hx-post=\"/api/self-order/scan\""), std::string::npos) << grid.body;

  // The grid is drawn once per catalogue change, and drawn again after one.
  EXPECT_EQ(Get("/api/self-order/grid", "").body, grid.body);
  // The rename is written straight to the items table with SQL, so the grid has to notice a change
  // that came through no repository call. A stored grid that missed it would go on showing the old
  // name.
  Exec("UPDATE items SET name = 'Sticky bun' WHERE id = 'i-bun'");
  EXPECT_NE(ShownText(Get("/api/self-order/grid", "").body).find("Sticky bun"), std::string::npos);
  // No item changes here, just a setting, yet the stored grid must be drawn again. With CODE128
  // enabled the soup's tile carries SOUP-X1 where it carried SOUP before.
  ASSERT_TRUE(settings::SettingsRepo(fx_->db()).SetEnabledBarcodeSymbologies(ctx_, fx_->db(),
                                                                            std::vector<std::string>{"CODE128"}));
  EXPECT_NE(Get("/api/self-order/grid", "").body.find("data-code=\"SOUP-X1\""), std::string::npos)
      << "the shop's barcode kinds decide the codes";

  auto page = Get("/self-order/shop", "");
  EXPECT_TRUE(AppearInOrder(ShownText(page.body), {"All", "Food", "Hot drinks"}));
  EXPECT_NE(page.body.find("data-idle-reset=\"60\" data-idle-reset-url=\"/self-order\""), std::string::npos);
  EXPECT_NE(page.body.find("data-testid=\"selforder-exit\""), std::string::npos) << "the kiosk's way to the staff";
}

// The grid guests are shown, byte for byte, on a catalogue of what a tile
// can hold (names and codes to escape, a price in force beside a later and an
// ended one, two prices started, a picture, an icon, choices, a variant, a
// primary barcode beside another, amounts past a thousand), in each language
// of the shop and with currencies written before the number, as a code that a
// right-to-left page isolates, and after it: how the grid is drawn may
// change, what it draws may not.
TEST_F(SelfOrderTest, TheGridIsDrawnAsBeforeInEveryLanguage) {
  // The fish needs escaping in its SKU, name and description. The prices reach the thousands
  // separators: at two decimals 123456 minor units are 1,234.56 and 123456789 are 1,234,567.89, so
  // one and two separators are both drawn. The wrap and the mug have no category.
  Exec("INSERT INTO items (id, sku, name, description, base_price, category_id, icon, item_type, is_active) VALUES "
       "('i-fish', 'F&C<1>', 'Fish & \"chips\" <large>', 'Cod, 200g', 123456, 'c-food', NULL, 'standard', 1), "
       "('i-cake', 'CAKE', 'Cake', '', 99, 'c-food', 'cake', 'standard', 1), "
       "('i-wrap', 'WRAP', 'Wrap', 'Hot', 123456789, NULL, NULL, 'standard', 1), "
       "('i-mug', 'MUG', 'Mug', '', 1000, NULL, NULL, 'standard', 1)");
  // The mug's other barcode is inserted before its primary one and also sorts before it, so
  // neither insertion order nor sorting can pick the primary by luck. The wrap has a barcode that
  // is not marked primary.
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('4006381333931X', 'i-mug', 0), "
       "('4006381333948', 'i-mug', 1), ('4006381333924', 'i-wrap', 0)");
  Exec("INSERT INTO item_images (id, item_id, role, path) VALUES "
       "('img-fish', 'i-fish', 'thumbnail', '/public/assets/items/i-fish.jpg')");
  Exec("INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('v-wrap', 'i-wrap', 'WRAP-L', 'Large', 900)");
  // The dates lie years away from the present, so the golden files do not depend on the day of the
  // run. The bun has two started prices and one from 2999, the tea one that ended in 2020, and the
  // mug 1250 in force over its base price of 1000. The golden files settle which price each tile
  // shows.
  Exec("INSERT INTO price_history (id, item_id, price, starts_at, ends_at) VALUES "
       "('ph-1', 'i-bun', 180, '2020-01-01T00:00:00Z', NULL), "
       "('ph-2', 'i-bun', 190, '2021-01-01T00:00:00Z', NULL), "
       "('ph-3', 'i-bun', 999, '2999-01-01T00:00:00Z', NULL), "
       "('ph-4', 'i-tea', 10, '2020-01-01T00:00:00Z', '2020-02-01T00:00:00Z'), "
       "('ph-5', 'i-mug', 1250, '2020-01-01T00:00:00Z', NULL)");
  // Currency and display mode are shared by the whole process, not held by the fixture. They are
  // remembered here and put back after the loop, since other tests in this program expect amounts
  // such as £7.80.
  const std::string previous = l10n::ActiveCurrency().Code;
  const std::string previous_mode = l10n::CurrencyDisplayMode();
  struct Case {
    std::string currency, mode, locale;
  };
  for (const Case& c : std::vector<Case>{{"GBP", "auto", "en"},
                                         {"GBP", "auto", "ar"},
                                         {"GBP", "auto", "fa"},
                                         {"GBP", "auto", "tr"},
                                         {"AED", "auto", "ar"},
                                         {"IRR", "symbol", "fa"}}) {
    SCOPED_TRACE(c.currency + " " + c.mode + " " + c.locale);
    l10n::InitCurrency(c.currency);
    l10n::InitCurrencyDisplay(c.mode);
    // The language comes from the guest's cookie, while currency and mode come from the process.
    // One catalogue can therefore be asked for in each combination without touching the database,
    // and a grid stored for one of them must not be served for the next.
    auto grid = Get("/api/self-order/grid", "", {"Cookie: cv_self_order_lang=" + c.locale});
    ASSERT_EQ(grid.status, 200);
    // The file name is built from the case: GBP, auto and en compare with grid_GBP_auto_en.html. A
    // new case needs a golden file of its own, and an intended change to the markup touches all
    // six.
    testsupport::ExpectGolden(grid.body, "internal/pages/selforderscreens/testdata/grid_" + c.currency + "_" +
                                             c.mode + "_" + c.locale + ".html");
  }
  l10n::InitCurrency(previous);
  l10n::InitCurrencyDisplay(previous_mode);
}

// Posts requests that must leave the basket as it was. The status alone does not show this: a
// plain scan of the latte or of the loose apples answers 200 and still adds nothing, which is why
// each case also compares the basket lines.
TEST_F(SelfOrderTest, CartRefusalsChangeNothing) {
  // The basket starts with one bun, so that the refused line changes have a real key to name. It
  // also sets the numbers: one bun and 999 more would make 1000, whether they come as a line
  // change or as a scan.
  ASSERT_TRUE(deps_.KioskEngine->ScanQtyWithResult("BUN", 1).Found);
  const std::string bun = LineKey(*deps_.KioskEngine, "BUN");
  struct Case {
    std::string name, path;
    pages::testing::Fields fields;
    long status;
    // The match is on a part of the body because the answers differ in kind: some are short plain
    // words, some a message for the guest, and one is the picker's markup.
    std::string answer;  // a part of the body
  } cases[] = {
      {"a line change without a key", "/api/self-order/line", {{"delta", "1"}}, 400, "key required"},
      {"a removal without a key", "/api/self-order/remove", {}, 400, "key required"},
      {"a fraction", "/api/self-order/line", {{"key", bun}, {"delta", "0.5"}}, 400, "invalid delta"},
      {"not a number", "/api/self-order/line", {{"key", bun}, {"delta", "lots"}}, 400, "invalid delta"},
      {"a fractional quantity", "/api/self-order/line", {{"key", bun}, {"qty", "2.5"}}, 400, "invalid delta"},
      {"a thousand of a line", "/api/self-order/line", {{"key", bun}, {"delta", "999"}}, 400, "invalid delta"},
      {"a scan of a thousand", "/api/self-order/scan", {{"code", "BUN"}, {"qty", "999"}}, 400, "invalid delta"},
      {"a scan of a fraction", "/api/self-order/scan", {{"code", "BUN"}, {"qty", "1.5"}}, 400, "invalid delta"},
      {"an unknown item", "/api/self-order/scan", {{"code", "NOPE"}}, 404, "item not found"},
      {"a gift card, which staff sell", "/api/self-order/scan", {{"code", "GIFT"}}, 404, "item not found"},
      {"apples by weight, which the counter weighs", "/api/self-order/scan", {{"code", "APL"}}, 200,
       "This item is sold by weight. Please ask for it at the counter."},
      {"apples by weight with choices", "/api/self-order/scan-with-modifiers", {{"code", "APL"}, {"itemId", "i-apples"}},
       400, "This item is sold by weight. Please ask for it at the counter."},
      {"an unknown item with choices", "/api/self-order/scan-with-modifiers", {{"code", "NOPE"}, {"itemId", "i-x"}},
       404, "item not found"},
      {"an option of no group", "/api/self-order/scan-with-modifiers",
       {{"code", "LAT"}, {"itemId", "i-latte"}, {"mod_g-milk", "o-one"}}, 400, "Invalid customization selected"},
      {"two of a one-choice group", "/api/self-order/scan-with-modifiers",
       {{"code", "LAT"}, {"itemId", "i-latte"}, {"mod_g-milk", "o-oat"}, {"mod_g-milk", "o-whole"}}, 400,
       "Milk: choose between 1 and 1"},
      {"a required choice left out", "/api/self-order/scan-with-modifiers", {{"code", "LAT"}, {"itemId", "i-latte"}},
       400, "Milk: choose between 1 and 1"},
      {"a code of another item", "/api/self-order/scan-with-modifiers",
       {{"code", "TEA"}, {"itemId", "i-latte"}, {"mod_g-milk", "o-oat"}}, 400, "Item not found"},
      {"a required choice skipped by a plain scan", "/api/self-order/scan", {{"code", "LAT"}}, 200,
       "data-testid=\"selforder-picker\""},
  };
  // The lines are read once, before the loop, and every case is compared with this first state. A
  // case that does change the basket therefore makes the later ones fail too; the first trace
  // reported is the one to look at.
  const auto before = KioskLines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Guest("POST", c.path, "", c.fields);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.answer), std::string::npos) << res.body;
    EXPECT_EQ(KioskLines(), before);
  }
  // The tile of an item with choices opens the picker, but a barcode scan can reach the same item
  // without it. The answer is then the picker itself, and HX-Retarget makes htmx place it in the
  // dialog instead of the cart the request was aimed at.
  auto picker = Guest("POST", "/api/self-order/scan", "", {{"code", "LAT"}});
  EXPECT_EQ(picker.Header("HX-Retarget"), "#selforder-modal-body") << "the guest is asked to choose";
  EXPECT_NE(ShownText(picker.body).find("Please make your choices first."), std::string::npos);
  EXPECT_NE(picker.body.find("name=\"mod_g-milk\" value=\"o-oat\" required"), std::string::npos);
  // The same missing choice sent from the picker's own form is answered differently: a 400 whose
  // body is the cart, not a second picker.
  auto error_cart = Guest("POST", "/api/self-order/scan-with-modifiers", "", {{"code", "LAT"}, {"itemId", "i-latte"}});
  EXPECT_NE(error_cart.body.find("data-testid=\"selforder-cart\""), std::string::npos) << "the refusal is the cart's toast";
}

// Walks one basket from filled to empty and then through the order type. An empty session argument
// to Guest means the kiosk's own basket, while a phone's session has a basket of its own in the
// session store, so the two halves do not disturb each other.
TEST_F(SelfOrderTest, ChangingTheCart) {
  pos::Service& kiosk = *deps_.KioskEngine;
  // Two lattes with oat milk at £3.90 each make the £7.80, shown once on the line and once as the
  // total. The quantity travels with the choices in one post.
  auto cart = Guest("POST", "/api/self-order/scan-with-modifiers", "",
                    {{"code", "LAT"}, {"itemId", "i-latte"}, {"mod_g-milk", "o-oat"}, {"qty", "2"}});
  ASSERT_EQ(cart.status, 200) << cart.body;
  // No payment plug-in: the kiosk cannot take payment itself, the order goes to the counter.
  EXPECT_TRUE(AppearInOrder(ShownText(cart.body), {"Latte", "Oat", "2", "£7.80", "Total", "£7.80", "Place order"}))
      << ShownText(cart.body);
  // The tea has a choice too, but an optional one, so a plain scan adds it at once. The count of
  // three lines below proves it, since a picker would also have answered 200.
  ASSERT_EQ(Guest("POST", "/api/self-order/scan", "", {{"code", "TEA"}}).status, 200) << "sugar is optional";
  // A quantity of zero is not refused and not ignored: the bun still gets a line, the third one
  // counted below.
  ASSERT_EQ(Guest("POST", "/api/self-order/scan", "", {{"code", "BUN"}, {"qty", "0"}}).status, 200);
  EXPECT_EQ(kiosk.Lines().size(), 3u);

  // The three keys are read together while all the lines exist; after a removal LineKey would
  // return an empty string for that SKU.
  const std::string tea = LineKey(kiosk, "TEA"), bun = LineKey(kiosk, "BUN"), latte = LineKey(kiosk, "LAT");
  // Three ways for a line to go: a delta of -1 takes the single tea to zero, a post with the key
  // alone removes the bun, and a quantity below zero removes both lattes. None of them leaves a
  // line with zero or a negative count.
  EXPECT_EQ(Guest("POST", "/api/self-order/line", "", {{"key", tea}, {"delta", "-1"}}).status, 200);
  EXPECT_EQ(Guest("POST", "/api/self-order/line", "", {{"key", bun}}).status, 200) << "neither delta nor qty removes";
  EXPECT_EQ(Guest("POST", "/api/self-order/line", "", {{"key", latte}, {"qty", "-3"}}).status, 200);
  EXPECT_TRUE(kiosk.Lines().empty());
  EXPECT_NE(Guest("GET", "/api/self-order/cart").body.find("data-testid=\"selforder-cart-empty\""), std::string::npos);

  // Takeaway at the kiosk; a table's order stays at its table; no toggle with the prompt off.
  ASSERT_TRUE(kiosk.ScanQtyWithResult("BUN", 1).Found);
  auto away = Guest("POST", "/api/self-order/order-type", "", {{"order_type", "takeaway"}});
  EXPECT_EQ(kiosk.OrderType(), "takeaway");
  // The pressed state and the posted value are matched as one string, so that a pressed button
  // belonging to another order type cannot pass. The quotes of the JSON appear as character
  // references because it stands in an attribute.
  EXPECT_NE(away.body.find("aria-pressed=\"true\" hx-post=\"/api/self-order/order-type\" hx-vals=\"{&#34;order_type&#34;:&#34;takeaway&#34;}\""),
            std::string::npos)
      << away.body;
  // The table's token in the address is what ties the phone's session to its table. The session id
  // that NewSession takes from the answer then stands for the phone in each later request.
  GuestTable t = Table("Garden");
  const std::string phone = NewSession(Guest("GET", "/self-order?table=" + t.token));
  ASSERT_TRUE(sale_services_.SelfOrderSessions->Get(phone)->ScanQtyWithResult("BUN", 1).Found);
  // The request is a valid one, but the session belongs to a table. Its table id must survive the
  // post, and the cart shows the table's name with no takeaway button.
  auto stays = Guest("POST", "/api/self-order/order-type", phone, {{"order_type", "takeaway"}});
  EXPECT_EQ(sale_services_.SelfOrderSessions->Get(phone)->TableID(), t.id);
  EXPECT_NE(ShownText(stays.body).find("Your table: Garden"), std::string::npos);
  EXPECT_EQ(stays.body.find("selforder-takeaway"), std::string::npos);
  // The prompt mode is shared by the process, so it is switched for this single request and set
  // back before the checks. The kiosk's order type was takeaway until now; with the prompt off the
  // same post leaves it empty, so it clears the old value as well as refusing the new one.
  render::InitOrderTypePromptMode("off");
  auto off = Guest("POST", "/api/self-order/order-type", "", {{"order_type", "takeaway"}});
  render::InitOrderTypePromptMode("top");
  EXPECT_EQ(kiosk.OrderType(), "");
  EXPECT_EQ(off.body.find("selforder-takeaway"), std::string::npos);
}

// Follows one order from the phone through the kitchen to the till. The order of the steps
// matters: the phone's session ends at checkout, the held sale exists until staff resume it, and
// the watch version has to be taken before that resume.
TEST_F(SelfOrderTest, ATablesOrderIsPlacedAtTheCounterAndStaffTakeItOver) {
  print::FakePrinter kitchen, barista;
  kitchen.Listen();
  barista.Listen();
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.kitchen_addr", kitchen.addr()));
  // The tickets are decoded as cp858 further down, so the charset is fixed here to match. With
  // another one the bytes would be read through the wrong table.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.charset", "cp858"));
  // The latte is the barista's (a printer of its own); the buns are the
  // sandwich bar's, whose screen shows paid orders only, so they go on paper
  // to the kitchen printer.
  kitchen::StationRepo stations;
  auto bar = stations.CreateKitchenStation(ctx_, fx_->db(), "Barista", "both", barista.addr());
  auto sandwiches = stations.CreateKitchenStation(ctx_, fx_->db(), "Sandwich bar", "display", "");
  ASSERT_TRUE(bar && sandwiches);
  ASSERT_TRUE(stations.SetItemStationRoutes(ctx_, fx_->db(), "i-latte", std::vector<std::string>{*bar}));
  ASSERT_TRUE(stations.SetItemStationRoutes(ctx_, fx_->db(), "i-bun", std::vector<std::string>{*sandwiches}));
  GuestTable t = Table("Window 4");
  const std::string phone = NewSession(Guest("GET", "/self-order?table=" + t.token));
  ASSERT_FALSE(phone.empty());
  EXPECT_EQ(Guest("GET", "/self-order/shop", phone).status, 200);
  ASSERT_EQ(Guest("POST", "/api/self-order/scan-with-modifiers", phone,
                  {{"code", "LAT"}, {"itemId", "i-latte"}, {"mod_g-milk", "o-oat"}})
                .status,
            200);
  ASSERT_EQ(Guest("POST", "/api/self-order/scan", phone, {{"code", "BUN"}, {"qty", "2"}}).status, 200);

  // One latte with oat at £3.90 and two buns at £2.00 make £7.90, the same 790 minor units that
  // the held sale must carry after checkout. Asking for the confirmation places nothing; the post
  // that follows does.
  auto confirm = Guest("GET", "/api/self-order/checkout", phone);
  EXPECT_NE(ShownText(confirm.body).find("Pay at the counter Total £7.90"), std::string::npos) << ShownText(confirm.body);
  auto placed = Guest("POST", "/api/self-order/checkout", phone);
  ASSERT_EQ(placed.status, 200) << placed.body;
  EXPECT_TRUE(AppearInOrder(ShownText(placed.body), {"Order number", "C-1", "Your order is on its way."}));
  // An empty value with Max-Age=0 makes the browser drop the cookie. The session is gone on the
  // server as well, so a phone that still sends the old id gets a 403 rather than a fresh basket.
  EXPECT_EQ(placed.Header("Set-Cookie"), "cv_self_order_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(sale_services_.SelfOrderSessions->Len(), 0u) << "the session ends with its order";
  EXPECT_EQ(Guest("GET", "/api/self-order/cart", phone).status, 403);

  // The order and its held sale, one id.
  const std::string id = Text("SELECT id FROM kiosk_counter_orders");
  EXPECT_TRUE(id.starts_with("hold-")) << id;
  EXPECT_EQ(Text("SELECT display_no || '|' || status || '|' || table_id FROM kiosk_counter_orders"),
            "C-1|held|" + t.id);
  auto held = Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].ID, id);
  EXPECT_EQ(held[0].Label, "C-1 · Eat in");
  EXPECT_EQ(held[0].TotalMinor, 790);
  EXPECT_EQ(held[0].TableID, t.id);
  // The payload is the basket as it was parked, and the till rebuilds the sale from it. The
  // display number and the tracking token have to be in it to reach the till; both are compared
  // again after the resume.
  auto payload = nlohmann::json::parse(held[0].Payload);
  EXPECT_EQ(payload["display_no"], "C-1");
  const std::string tracking = payload.value("tracking_token", "");
  EXPECT_EQ(tracking.size(), 32u);
  // Each line records how much of it the kitchen has been told about: one of one for the latte,
  // two of two for the buns. Equal numbers leave nothing to print when the order is paid.
  for (const auto& line : payload["lines"]) {
    EXPECT_EQ(line["kitchen_sent_qty"], line["qty"]) << "the ticket went out before parking";
  }

  // The tickets each printer got, by station, in the shop's own clock.
  auto ticketOf = [](print::FakePrinter& p) {
    EXPECT_TRUE(p.WaitFor(1, true));
    if (p.Conns().empty()) return std::string();
    auto paper = print::paper::DecodeDoc(p.Conns()[0].bytes, "cp858");
    EXPECT_TRUE(paper) << paper.error();
    std::string ticket;
    for (const auto& l : paper ? paper->Shown() : std::vector<std::string>{}) ticket += l + "\n";
    return ticket;
  };
  std::string coffee = ticketOf(barista), food = ticketOf(kitchen);
  // Each ticket is checked both ways, for its own items and for the absence of the other
  // printer's. The station's ticket is headed with the station's name, the rest goes out under
  // Kitchen.
  EXPECT_TRUE(AppearInOrder(coffee, {"Barista", "C-1", "Window 4", "Latte", "- Oat"})) << coffee;
  EXPECT_EQ(coffee.find("Bun"), std::string::npos) << coffee;
  EXPECT_TRUE(AppearInOrder(food, {"Kitchen", "C-1", "Window 4", "2 x Bun"})) << food;
  EXPECT_EQ(food.find("Latte"), std::string::npos) << food;
  EXPECT_FALSE(std::regex_search(coffee + food, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:)"))) << "no raw time stamp";
  EXPECT_TRUE(std::regex_search(coffee, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d)"))) << coffee;

  // The staff's side: listed, counted, resumed; the badge's watch hears of it.
  auto page = Get("/open-orders?tab=counter", cashier_token_);
  EXPECT_NE(ShownText(page.body).find("C-1 · Eat in"), std::string::npos);
  auto badge = Get("/ui/open-orders-badge", cashier_token_);
  EXPECT_NE(badge.body.find("data-count=\"1\""), std::string::npos);
  // The version is taken while the sale is still held. After the resume the watch is asked with
  // this older version, sees that the state has moved on and answers with the held-changed
  // trigger.
  const std::string version = salescreen::heldSalesVersion(deps_);
  // Resuming moves the order: the held sale disappears and its lines are now in the till's basket.
  // The badge counts held sales, so it drops from one to zero before the order is paid.
  auto resumed = PostForm("/open-orders/resume", cashier_token_, {{"id", id}});
  EXPECT_EQ(resumed.status, 303);
  EXPECT_TRUE(Held().empty());
  EXPECT_EQ(deps_.Engine->Lines().size(), 2u);
  EXPECT_EQ(deps_.Engine->OrderDisplayNo(), "C-1");
  EXPECT_EQ(deps_.Engine->OrderTrackingToken(), tracking) << "the sale that pays it adopts the tracking token";
  EXPECT_NE(Get("/ui/open-orders-badge", cashier_token_).body.find("data-count=\"0\""), std::string::npos);
  EXPECT_EQ(Get("/ui/open-orders-badge/watch?v=" + version, cashier_token_).Header("HX-Trigger"), "held-changed");
}

TEST_F(SelfOrderTest, AWalkUpCounterOrderWaitsForItsPaymentAndAFailedOneLeavesNothing) {
  print::FakePrinter kitchen;
  kitchen.Listen();
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.kitchen_addr", kitchen.addr()));
  // The mode is set by hand, so the kiosk sends its orders to the counter by configuration here,
  // not for want of a payment plug-in.
  deps_.State.KioskPaymentMode = "counter";
  ASSERT_TRUE(deps_.KioskEngine->ScanQtyWithResult("WINE", 1).Found);
  // The basket is what the test reads back; this step's own answer is not under test.
  (void)deps_.KioskEngine->SetOrderType("takeaway");
  EXPECT_NE(ShownText(Guest("GET", "/api/self-order/cart").body).find("Place order"), std::string::npos);

  // A full disk is named to the guest in the dialog, which offers the order again.
  FillTheDiskFor("held_sales");
  // The failure is set on the held sale's table, yet the counter order must be missing too, so
  // neither row may outlive the other. The basket keeps its line and the dialog keeps its button,
  // which lets the guest simply try again.
  auto failed = Guest("POST", "/api/self-order/checkout");
  EXPECT_EQ(failed.status, 507);
  EXPECT_NE(failed.body.find("data-testid=\"selforder-place-order\""), std::string::npos) << failed.body;
  // The page carries the text escaped, so the translation is escaped before the search; an
  // apostrophe in it would otherwise never match.
  EXPECT_NE(ShownText(failed.body).find(EscapeHTML(l10n::T("en", kGuestStorageText).str())), std::string::npos) << failed.body;
  EXPECT_EQ(Count("SELECT count(*) FROM kiosk_counter_orders"), 0) << "no order is left without its held sale";
  EXPECT_EQ(KioskLines().size(), 1u);
  FreeTheDisk();

  // ID checks happen at the counter, so the order is taken.
  auto placed = Guest("POST", "/api/self-order/checkout");
  ASSERT_EQ(placed.status, 200) << placed.body;
  // The number is C-1 although one attempt has already failed: the failed try used up no number.
  // The wording differs from that of a table's order, since this one waits for payment before it
  // is made.
  EXPECT_TRUE(AppearInOrder(ShownText(placed.body), {"C-1", "Please pay at the counter with this number."}));
  EXPECT_TRUE(KioskLines().empty()) << "the next customer starts afresh";
  ASSERT_EQ(Held().size(), 1u);
  EXPECT_EQ(Held()[0].Label, "C-1 · Takeaway");
  EXPECT_EQ(Text("SELECT order_type FROM kiosk_counter_orders"), "takeaway");
  EXPECT_TRUE(kitchen.Conns().empty()) << "a walk-up order reaches the kitchen once paid";
}

// The items of one paper ticket: the lines between its first two rules.
std::vector<std::string> ticketItems(const std::string& bytes) {
  // The decoder gets the same cp858 that the calling test sets for its printers.
  auto paper = print::paper::DecodeDoc(bytes, "cp858");
  EXPECT_TRUE(paper) << paper.error();
  std::vector<std::string> items;
  int rules = 0;
  for (const auto& l : paper ? paper->lines : std::vector<print::paper::PaperLine>{}) {
    // A rule is a line of nothing but dashes; an empty line does not count as one. With a rule, 2
    // x Burger, Chips and another rule, the counter goes to one, both items are taken, and the
    // second rule ends the taking. Later rules raise the counter further, so nothing after them is
    // added.
    if (!l.text.empty() && l.text.find_first_not_of('-') == std::string::npos) {
      ++rules;
    } else if (rules == 1) {
      items.push_back(l.text);
    }
  }
  return items;
}

// A counter sale and a table's order from its phone reach the kitchen by one
// rule: each printing station gets its lines on its own printer, the kitchen
// printer the rest, what only a display station makes among them (the
// displays show an order once it is paid, and the kitchen must not miss a
// line of one that waits). The table's order, paid at the till later, sends
// nothing twice.
TEST_F(SelfOrderTest, EveryLineReachesTheKitchenOnPaperWhicheverWayItIsOrdered) {
  print::FakePrinter kitchen, grill, bar, fryer;
  for (auto* p : {&kitchen, &grill, &bar, &fryer}) p->Listen();
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.kitchen_addr", kitchen.addr()));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.charset", "cp858"));
  // The cake is given no station anywhere in this test, so it stands for an item nobody has routed
  // and must come out on the kitchen printer in every round.
  Exec("INSERT INTO items (id, sku, name, base_price, item_type, is_active) VALUES "
       "('i-burger', 'BURGER', 'Burger', 900, 'standard', 1), ('i-beer', 'BEER', 'Beer', 450, 'standard', 1), "
       "('i-chips', 'CHIPS', 'Chips', 300, 'standard', 1), ('i-cake', 'CAKE', 'Cake', 350, 'standard', 1)");
  kitchen::StationRepo stations;
  // Creates a station and returns its id. A failure is reported at once but gives an empty id,
  // because a lambda that returns a value cannot use the ASSERT macros.
  auto station = [&](std::string_view name, std::string_view type, std::string_view addr) {
    auto id = stations.CreateKitchenStation(ctx_, fx_->db(), name, type, addr);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  };
  const std::string grill_id = station("Grill", "printer", grill.addr());
  const std::string bar_id = station("Bar", "printer", bar.addr());
  const std::string pass_id = station("Pass", "display", "");
  const std::string fryer_id = station("Fryer", "both", fryer.addr());
  ASSERT_TRUE(stations.SetItemStationRoutes(ctx_, fx_->db(), "i-burger", std::vector<std::string>{grill_id}));
  ASSERT_TRUE(stations.SetItemStationRoutes(ctx_, fx_->db(), "i-beer", std::vector<std::string>{bar_id}));
  const GuestTable table = Table("Window 4");

  using Printed = std::map<print::FakePrinter*, std::vector<std::string>>;
  // Only the routing of the chips changes between the cases. On the display alone they fall to the
  // kitchen printer beside the cake; with the grill added they print there and leave the kitchen
  // ticket; at the fryer, which both shows and prints, they get a ticket of their own.
  const struct Routing {
    std::string name;
    std::vector<std::string> chips;  // the chips' stations; the cake has none
    Printed want;                    // the printers not named get nothing
  } routings[] = {
      {"the chips shown only on the pass",
       {pass_id},
       {{&grill, {"2 x Burger"}}, {&bar, {"Beer"}}, {&kitchen, {"Chips", "Cake"}}}},
      {"the chips shown on the pass and printed at the grill",
       {pass_id, grill_id},
       {{&grill, {"2 x Burger", "Chips"}}, {&bar, {"Beer"}}, {&kitchen, {"Cake"}}}},
      {"the chips shown and printed at the fryer",
       {fryer_id},
       {{&grill, {"2 x Burger"}}, {&bar, {"Beer"}}, {&fryer, {"Chips"}}, {&kitchen, {"Cake"}}}},
  };
  // The quantities are text because they are sent as form fields. The sequence counts as well:
  // chips before cake here gives Chips before Cake on the kitchen ticket. A single item prints
  // without a number, two print as 2 x Burger.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"BURGER", "2"}, {"BEER", "1"}, {"CHIPS", "1"}, {"CAKE", "1"}};
  // Pays whatever is in the till's basket. It is shared by the counter sale and by the later
  // payment of the table's order, so the two are paid in exactly the same way.
  auto tender = [&] {
    auto paid = client_.Do("POST", URL("/api/pos/tender"), "{}",
                           {"Content-Type: application/json", "Accept: application/json",
                            "Cookie: cv_session=" + cashier_token_});
    EXPECT_EQ(paid.status, 200) << paid.body;
  };
  const struct Way {
    std::string name;
    // The functions return void so that ASSERT can be used inside them. Such a failure leaves the
    // function alone, not the test, and the loop goes on to check the printers.
    std::function<void()> place;
  } ways[] = {
      {"sold at the counter",
       [&] {
         for (const auto& [code, qty] : order) {
           ASSERT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", code}, {"qty", qty}}).status, 200);
         }
         tender();
       }},
      {"ordered from the table's phone",
       [&] {
         // Each round opens a new session, because checkout ended the phone's last one.
         const std::string phone = NewSession(Guest("GET", "/self-order?table=" + table.token));
         ASSERT_FALSE(phone.empty());
         for (const auto& [code, qty] : order) {
           ASSERT_EQ(Guest("POST", "/api/self-order/scan", phone, {{"code", code}, {"qty", qty}}).status, 200);
         }
         auto placed = Guest("POST", "/api/self-order/checkout", phone);
         ASSERT_EQ(placed.status, 200) << placed.body;
         EXPECT_NE(ShownText(placed.body).find("Your order is on its way."), std::string::npos);
       }},
  };
  for (const auto& r : routings) {
    ASSERT_TRUE(stations.SetItemStationRoutes(ctx_, fx_->db(), "i-chips", r.chips));
    // The counter sale comes first and is paid on the spot, leaving no held sale. The table's
    // order comes second and stays held, which is what the part after this loop relies on when it
    // expects exactly one.
    for (const auto& way : ways) {
      SCOPED_TRACE(r.name + ", " + way.name);
      std::map<print::FakePrinter*, size_t> before;
      // The printers keep their jobs through all the rounds, so each check counts from here. The
      // grill, for example, has two jobs after the first routing, one for each way of ordering;
      // its next ticket is the third, at index 2.
      for (auto* p : {&kitchen, &grill, &bar, &fryer}) before[p] = p->Settled();
      way.place();
      // The printing runs in the background and has to be finished before the counts mean
      // anything: a ticket still on its way would look like a printer that rightly got nothing.
      ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
      for (auto& [printer, n] : before) {
        auto it = r.want.find(printer);
        if (it == r.want.end()) {
          EXPECT_EQ(printer->Settled(), n) << printer->addr() << " got a ticket";
          continue;
        }
        // The wait is an ASSERT because the ticket is read by index right after it. The count is
        // then checked for exactly one more, which catches an order split over two tickets on one
        // printer.
        ASSERT_TRUE(printer->WaitFor(n + 1, true)) << printer->addr();
        EXPECT_EQ(printer->Settled(), n + 1) << printer->addr() << ": one ticket";
        EXPECT_EQ(ticketItems(printer->Conns()[n].bytes), it->second) << printer->addr();
      }
    }
    // The table's order paid at the till: every line went out when it was
    // placed, so its sale prints nothing again.
    auto held = Held();
    ASSERT_EQ(held.size(), 1u);
    // A new count is taken, since the tickets printed when the order was placed are already in the
    // printers. Paying must add none, not even for the lines that went to the kitchen printer. It
    // also empties the till for the next routing.
    std::map<print::FakePrinter*, size_t> before;
    for (auto* p : {&kitchen, &grill, &bar, &fryer}) before[p] = p->Settled();
    ASSERT_EQ(PostForm("/open-orders/resume", cashier_token_, {{"id", held[0].ID}}).status, 303);
    tender();
    ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    for (auto& [printer, n] : before) EXPECT_EQ(printer->Settled(), n) << r.name << ": " << printer->addr();
    EXPECT_TRUE(Held().empty());
  }
  // A ticket that failed and was then printed elsewhere could still satisfy the counts, so the
  // audit log must hold no failed print either.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'kitchen_print_failed'"), 0);
}

// A guest order from the cloud parks first and prints its ticket after, in
// the background; the sent marks follow only a ticket that printed.
TEST_F(SelfOrderTest, AGuestOrdersTicketPrintsAfterItIsParked) {
  GuestTable t = Table("Patio 2");
  // Builds the basket by hand and calls placeCounterOrder directly, without a session or a page.
  // Two buns at 200 give the total of 400. The lambda waits for the background work before it
  // returns, so the callers can read the final sent marks.
  auto order = [&](std::string guest_id) {
    pos::BasketSnapshot snap;
    snap.TableID = t.id;
    snap.TableLabel = "Patio 2";
    pos::SnapshotLine line;
    line.SKU = "BUN";
    line.Name = "Bun";
    line.ItemID = "i-bun";
    line.Qty = 2;
    line.PriceCents = money::Money::FromMinor(200);
    snap.Lines.push_back(line);
    snap.Total = money::Money::FromMinor(400);
    auto placed = selforder::placeCounterOrder(ctx_, deps_, sale_services_,
                                               {.Snapshot = snap, .GuestOrderID = guest_id,
                                                .PrintTicketAfterPark = true});
    EXPECT_TRUE(placed) << placed.error();
    EXPECT_FALSE(placed->TicketPrinted) << "nothing printed before parking";
    EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    return placed->Order;
  };
  // Reads the mark back from the stored payload, not from the returned order, because the
  // background print writes it after the order has been handed back.
  auto sent = [&](const std::string& id) {
    auto h = heldsales::HeldSalesRepo().Get(ctx_, fx_->db(), id).value();
    return pos::UnmarshalSnapshot(h.Sale.Payload).value().Lines.at(0).KitchenSentQty;
  };

  print::FakePrinter kitchen;
  kitchen.Listen();
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.kitchen_addr", kitchen.addr()));
  // Two steps are expected: one when the sale is parked with nothing marked, one when the printed
  // ticket's marks are stored. Screens that followed only the first would show stale lines.
  const int64_t version = deps_.HeldGeneration();
  auto printed = order("g-1");
  ASSERT_TRUE(kitchen.WaitFor(1, true));
  EXPECT_EQ(sent(printed.ID), 2) << "the ticket's lines are marked sent";
  EXPECT_EQ(deps_.HeldGeneration(), version + 2) << "the park and the marks each tell the open screens";
  EXPECT_EQ(Text("SELECT guest_order_id FROM kiosk_counter_orders WHERE id = '" + printed.ID + "'"), "g-1");

  print::FakePrinter away;  // bound, never listening: the kitchen printer is off
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.kitchen_addr", away.addr()));
  // The capture has to be in place before the order is made, since the message is written by the
  // background work. The order itself succeeds; the failed ticket shows in the log and in a sent
  // quantity of 0 where the first order had 2.
  dbtest::LogCapture log;
  auto unprinted = order("g-2");
  EXPECT_EQ(sent(unprinted.ID), 0) << "its lines print at payment";
  EXPECT_EQ(log.Matching("guest order " + unprinted.DisplayNo + ": kitchen ticket not printed").size(), 1u);
}

// Adds a scripted payment bus to the self-order fixture. The bus answers only what a test has
// subscribed, and its list of calls shows whether a card was ever asked. It installs no plug-in,
// so a test that wants the kiosk to take money does that itself.
class DeviceCheckoutTest : public SelfOrderTest {
 protected:
  void SetUp() override {
    SelfOrderTest::SetUp();
    sale_services_.PaymentBus = bus_;
  }
  // Looks at all three places where a checkout could leave a trace: a paid sale, a counter order
  // and a held sale. The basket and the calls to the bus are not part of it, so the tests check
  // those separately.
  void ExpectNothingTaken() {
    EXPECT_EQ(Count("SELECT count(*) FROM sales"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM kiosk_counter_orders"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM held_sales"), 0);
  }
  std::shared_ptr<ScriptedBus> bus_ = std::make_shared<ScriptedBus>();
};

TEST_F(DeviceCheckoutTest, OnlyMethodsThatTakeMoneyUnattendedAreOffered) {
  ASSERT_TRUE(deps_.KioskEngine->ScanQtyWithResult("BUN", 1).Found);
  // The built-in card passes without anything taking the money: the kiosk
  // offers the counter instead.
  auto none = Guest("GET", "/api/self-order/checkout");
  EXPECT_NE(none.body.find("data-testid=\"selforder-counter-confirm\""), std::string::npos) << none.body;
  EXPECT_TRUE(AppearInOrder(ShownText(none.body), {"Pay at the counter", "This kiosk cannot take payment just now.",
                                                    "Place order"}))
      << ShownText(none.body);
  EXPECT_EQ(none.body.find("selforder-method-"), std::string::npos);
  // The methods are posted directly, though the page offers no button for them, so the checkout
  // must refuse by its own check. Card is among them: the method exists, but with no plug-in
  // behind it a sale would be closed without money.
  for (std::string method : {"card", "cash", "gift", "voucher"}) {
    SCOPED_TRACE(method);
    auto refused = Guest("POST", "/api/self-order/checkout", "", {{"method", method}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(ShownText(refused.body).find("That way of paying cannot be used here."), std::string::npos);
  }
  EXPECT_TRUE(bus_->Calls().empty());
  ExpectNothingTaken();
  EXPECT_EQ(KioskLines().size(), 1u);

  // Placed without a method, the order waits at the counter with its number.
  auto placed = Guest("POST", "/api/self-order/checkout");
  ASSERT_EQ(placed.status, 200) << placed.body;
  EXPECT_TRUE(AppearInOrder(ShownText(placed.body), {"Order number", "C-1"})) << ShownText(placed.body);
  EXPECT_EQ(Text("SELECT display_no || '|' || status FROM kiosk_counter_orders"), "C-1|held");
  EXPECT_EQ(Count("SELECT count(*) FROM held_sales"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM sales"), 0) << "nothing is charged";
  EXPECT_TRUE(KioskLines().empty()) << "the next customer starts afresh";
  EXPECT_TRUE(bus_->Calls().empty());
}

TEST_F(DeviceCheckoutTest, AGuestPaysOnTheKioskThroughAPaymentPlugin) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
  // The first answer is a refusal. Subscribing the same event again further down replaces it, so
  // the second attempt on the same basket is approved.
  bus_->Subscribe("payment.card.authorize", {.refusal = R"({"error":"card_declined"})"});
  ASSERT_EQ(Guest("POST", "/api/self-order/scan", "", {{"code", "BUN"}, {"qty", "3"}}).status, 200);
  EXPECT_NE(ShownText(Guest("GET", "/api/self-order/cart").body).find("Pay now"), std::string::npos)
      << "a kiosk that takes payment says so";
  auto picker = Guest("GET", "/api/self-order/checkout");
  EXPECT_NE(picker.body.find("data-testid=\"selforder-method-card\""), std::string::npos) << picker.body;

  // A declined card gives a 402 and leaves neither a sale nor a counter order; the kiosk does not
  // turn the order into one to pay at the counter by itself.
  auto declined = Guest("POST", "/api/self-order/checkout", "", {{"method", "card"}});
  EXPECT_EQ(declined.status, 402) << declined.body;
  EXPECT_NE(ShownText(declined.body).find("The payment was declined."), std::string::npos);
  ExpectNothingTaken();
  EXPECT_EQ(KioskLines().size(), 1u) << "the basket stays for another try";

  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-kiosk"})"});
  // The method is sent in capitals with spaces around it and is stored as card, so it is trimmed
  // and lowered before it is compared. Three buns at 200 make the 600 in both the sale and the
  // payment, and the transaction reference from the plug-in ends up as the payment's trace id.
  auto paid = Guest("POST", "/api/self-order/checkout", "", {{"method", " CARD "}});
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_TRUE(AppearInOrder(ShownText(paid.body), {"Thank you!", "Order number", "Your order is paid."}));
  EXPECT_EQ(Text("SELECT cashier_id || '|' || total FROM sales"), "kiosk|600");
  EXPECT_EQ(Text("SELECT method_id || '|' || amount || '|' || trace_id FROM payments"), "card|600|txn-kiosk");
  EXPECT_TRUE(KioskLines().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM kiosk_counter_orders"), 0);
}

// A full disk stops the device checkout before the card is asked (its
// payment attempt cannot be written), or, when the sale itself cannot be
// stored, gives the card money back: either way the guest reads the storage
// text in the picker, in the guest's language, and keeps the basket.
TEST_F(DeviceCheckoutTest, AFullDiskIsNamedToTheGuestAndTakesNothing) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-full"})"});
  bus_->Subscribe("payment.card.refund", {.answer = R"({})"});
  ASSERT_EQ(Guest("POST", "/api/self-order/scan", "", {{"code", "BUN"}, {"qty", "2"}}).status, 200);
  // The two tables fail at different moments. Without a payment attempt the plug-in is not asked
  // at all, hence 0 calls. When the sale cannot be stored the card has already been approved,
  // hence 2: the authorisation and then the refund.
  struct Case {
    std::string table;
    size_t calls;  // what the payment plug-in was asked
  } cases[] = {{"payment_attempts", 0}, {"sales", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const size_t before = bus_->Calls().size();
    FillTheDiskFor(c.table);
    auto refused = Guest("POST", "/api/self-order/checkout", "", {{"method", "card"}});
    // The disk is freed before the first check, so the queries below run normally and an ASSERT
    // that ends the test does not leave it full.
    FreeTheDisk();
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_NE(refused.body.find("data-testid=\"selforder-method-card\""), std::string::npos) << "tried again";
    EXPECT_NE(ShownText(refused.body).find(EscapeHTML(l10n::T("en", kGuestStorageText).str())), std::string::npos)
        << ShownText(refused.body);
    EXPECT_EQ(Count("SELECT count(*) FROM sales"), 0);
    EXPECT_EQ(KioskLines().size(), 1u) << "the basket stays";
    auto calls = bus_->Calls();
    // Only the calls of this round are counted. The size is asserted first because the last call
    // is then read from the list.
    ASSERT_EQ(calls.size() - before, c.calls);
    if (c.calls == 2) {
      EXPECT_EQ(calls.back().event, "payment.card.refund") << "the card money went back";
    }
  }
  // The states named are those in which an attempt is finished. An attempt left in another state
  // would mean a charge whose outcome is still unsettled.
  EXPECT_EQ(Count("SELECT count(*) FROM payment_attempts WHERE state NOT IN ('approved', 'cancelled', "
                  "'declined', 'resolved_not_charged')"),
            0)
      << "no card money is left open";

  // The guest reads it in the language chosen on the entry screen.
  FillTheDiskFor("payment_attempts");
  auto arabic = Guest("POST", "/api/self-order/checkout", "", {{"method", "card"}}, {"Cookie: cv_self_order_lang=ar"});
  FreeTheDisk();
  EXPECT_EQ(arabic.status, 507);
  EXPECT_NE(ShownText(arabic.body).find(EscapeHTML(l10n::T("ar", kGuestStorageText).str())), std::string::npos)
      << ShownText(arabic.body);

  // After three refusals the same basket can still be paid, and it gives exactly one sale. The
  // failed rounds have left nothing behind that blocks a new attempt or counts as a second sale.
  auto paid = Guest("POST", "/api/self-order/checkout", "", {{"method", "card"}});
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(Count("SELECT count(*) FROM sales"), 1);
}

// Runs the refusals in one test because they share the limit on checkouts per minute. The posts
// before the loop are counted in its arithmetic, so adding or removing one changes how many the
// loop may make.
TEST_F(DeviceCheckoutTest, RefusalsOfTheCheckoutTakeNothing) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-1"})"});
  pos::Service& kiosk = *deps_.KioskEngine;

  EXPECT_EQ(Guest("GET", "/api/self-order/checkout").body, "basket is empty\n");
  auto empty = Guest("POST", "/api/self-order/checkout", "", {{"method", "card"}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "basket is empty\n");

  ASSERT_TRUE(kiosk.ScanQtyWithResult("WINE", 1).Found);
  // Wine needs a person to check an ID, so the page drops the card button and keeps the one for
  // the counter. The card is then posted anyway and must get a 409, since hiding a button is not a
  // refusal.
  auto blocked = Guest("GET", "/api/self-order/checkout");
  EXPECT_NE(ShownText(blocked.body).find("needs an ID check"), std::string::npos);
  EXPECT_EQ(blocked.body.find("selforder-method-card"), std::string::npos);
  EXPECT_NE(blocked.body.find("data-testid=\"selforder-place-order\""), std::string::npos)
      << "staff check the ID at the counter";
  auto age = Guest("POST", "/api/self-order/checkout", "", {{"method", "card"}});
  EXPECT_EQ(age.status, 409);
  EXPECT_NE(ShownText(age.body).find("needs an ID check"), std::string::npos);
  kiosk.ResetBecause("the basket was cleared");

  // Two checkouts of one basket: the second is refused bare.
  ASSERT_TRUE(kiosk.ScanQtyWithResult("BUN", 1).Found);
  // Takes the basket's tender lock as a running checkout would, so the clash can be tested without
  // two threads. HX-Reswap none and an empty body make htmx leave the guest's dialog as it is,
  // where the first checkout is still at work. After EndTender the basket accepts scans again.
  ASSERT_TRUE(kiosk.TryBeginTender());
  auto twice = Guest("POST", "/api/self-order/checkout", "", {{"method", "card"}});
  kiosk.EndTender();
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.Header("HX-Reswap"), "none");
  EXPECT_TRUE(twice.body.empty());
  EXPECT_EQ(Guest("POST", "/api/self-order/scan", "", {{"code", "BUN"}}).status, 200);
  ExpectNothingTaken();
  EXPECT_TRUE(bus_->Calls().empty()) << "no refusal reaches the payment plug-in";

  // The offline word of a guest is not taken; and 20 checkouts a minute from one address.
  // Three checkouts were tried so far.
  clock::ScopedPin pin(clock::Now());
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(Guest("POST", "/api/self-order/checkout", "", {{"method", "cash"}}).status, 400);
  }
  // The twenty-first post is turned away with a method that would otherwise be accepted, so the
  // 429 can come from the limit alone. Refused checkouts count towards it just like successful
  // ones.
  auto limited = Guest("POST", "/api/self-order/checkout", "", {{"method", "card"}, {"offline", "1"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("HX-Reswap"), "none");
  EXPECT_TRUE(limited.body.empty());
  ExpectNothingTaken();
  // One second more than a minute lets the earlier attempts expire. The same request now goes
  // through, and the sale is stored with offline 0 although the guest sent 1.
  pin.Advance(std::chrono::seconds(61));
  auto paid = Guest("POST", "/api/self-order/checkout", "", {{"method", "card"}, {"offline", "1"}});
  EXPECT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(Text("SELECT offline FROM sales"), "0");
}

}  // namespace
}  // namespace cv::pages::selforderscreens
