// Guest orders from the cloud, called as the sync agent calls them, against a
// real migrated database with the till's own catalogue look-up behind the
// basket: what is placed, what is refused, and that one guest order never
// becomes two counter orders however it is delivered.

#include "internal/pages/selforder/guest_order.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/counterorders/kiosk_counter_orders_repo.h"
#include "internal/dbtest/log_capture.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/hold.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/settings/store.h"
#include "internal/tables/tables_repo.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"
#include "tests/support/times.h"

namespace cv::pages::selforder {
namespace {

using testsupport::At;

// The braces fill item, variant, quantity, options, while the parameters put the variant last. So
// Line("latte", 2, {"oat"}) can leave the variant out, and Line("tee", 1, {}, "tee-s") has to pass
// an empty option list.
GuestOrderLine Line(std::string item, int qty = 1, std::vector<std::string> options = {}, std::string variant = {}) {
  return {std::move(item), std::move(variant), qty, std::move(options)};
}

// Sets up a small catalogue and two tables. Most items differ in one respect that decides whether
// a guest may order them, so a new refusal case usually needs its own row here rather than a
// change to a shared one.
class GuestOrderTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.State.Currency = "EUR";
    // Baskets as the till builds them: prices and codes from the catalogue.
    auto resolver = std::make_shared<tilegrid::PriceResolverAdapter>(tilegrid::ButtonStore(fx_->db(), {}));
    // The manager gets a factory: each call builds a separate basket service, while all of them
    // share the one resolver, which the captured pointer keeps alive.
    sale_services_.SelfOrderSessions = std::make_shared<pos::SessionBasketManager>([resolver] {
      return std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true}, resolver));
    });
    // Soup has an empty SKU and no barcode is inserted for it, which leaves no code to add it to a
    // basket by.
    Exec("INSERT INTO items (id, sku, name, base_price) VALUES ('latte', 'LATTE', 'Latte', 300), "
         "('tee', 'TEE', 'T-shirt', 1500), ('bagel', 'BAGEL', 'Bagel', 250), ('soup', '', 'Soup', 400), "
         "('old', 'OLD', 'Old blend', 300), ('cheese', 'CHEESE', 'Cheese', 900), ('gift', 'GIFT', 'Gift card', 0)");
    Exec("UPDATE items SET is_active = 0 WHERE id = 'old'");
    Exec("UPDATE items SET is_weighed = 1 WHERE id = 'cheese'");
    Exec("UPDATE items SET item_type = 'gift_voucher' WHERE id = 'gift'");
    // Both variants are active, but only tee-s has a SKU. That makes tee an item that needs a
    // variant, and tee-x one that is refused in spite of being active.
    Exec("INSERT INTO item_variants (id, item_id, sku, name, price, is_active) VALUES "
         "('tee-s', 'tee', 'TEE-S', 'Small', 1500, 1), ('tee-x', 'tee', '', 'No code', 1500, 1)");
    // Milk takes none or one option, so oat with soy is one too many. Spread takes exactly one, so
    // a bagel without an option is one short.
    Exec("INSERT INTO item_modifier_groups (id, name, min_select, max_select) VALUES "
         "('milk', 'Milk', 0, 1), ('spread', 'Spread', 1, 1)");
    Exec("INSERT INTO item_modifier_options (id, group_id, name, price_delta_minor) VALUES "
         "('oat', 'milk', 'Oat', 40), ('soy', 'milk', 'Soy', 30), ('butter', 'spread', 'Butter', 0)");
    // Butter is reachable only through the bagel's group, which is why asking for it on a latte is
    // refused.
    Exec("INSERT INTO item_modifier_group_links (item_id, group_id) VALUES ('latte', 'milk'), ('bagel', 'spread')");

    tables::TablesRepo tables;
    auto window = tables.CreateTable(ctx_, fx_->db(), "Window", "Main", 2, "rect", 100, 100);
    auto closed = tables.CreateTable(ctx_, fx_->db(), "Terrace", "Out", 4, "round", 200, 200);
    // Both results are dereferenced below, so a failed creation has to stop the set-up here.
    ASSERT_TRUE(window && closed);
    ASSERT_TRUE(tables.SetTableEnabled(ctx_, fx_->db(), *closed, false));
    window_id_ = *window;
    window_token_ = Text("SELECT guest_token FROM tables WHERE id = '" + *window + "'");
    // Read from the row of the disabled table, so the refusal is tested with a token that exists
    // and not with an unknown one.
    closed_token_ = Text("SELECT guest_token FROM tables WHERE id = '" + *closed + "'");
  }

  // A failed ASSERT returns from this helper alone. The test is marked as failed, but the caller
  // carries on with its next line.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  std::string Text(const std::string& sql) {
    auto v = fx_->db().QueryRow(ctx_, sql).Get<std::string>();
    EXPECT_TRUE(v) << sql << ": " << v.error();
    return v.value_or("");
  }
  // A failed count gives -1, which no expectation of 0 or 1 can mistake for a real result.
  int64_t Count(std::string_view table) {
    auto n = fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM " + std::string(table)).Get<int64_t>();
    EXPECT_TRUE(n) << n.error();
    return n.value_or(-1);
  }
  // An empty token stands for the window table's, so a test that wants to deliver an empty token
  // has to call cloudGuestOrder itself.
  Result<GuestOrderAnswer> Order(std::string_view guest_id, std::vector<GuestOrderLine> lines,
                                 std::string_view locale = "en", std::string_view token = {}) {
    return cloudGuestOrder(ctx_, deps_, sale_services_, guest_id, "dir-1", token.empty() ? window_token_ : token, lines,
                           locale);
  }
  // The counter order as an attempt that stopped before parking left it.
  std::string Stray(std::string_view guest_id) {
    // Writes the counter order row without a held sale. The fixed id lets a test tell this row
    // from one placed later for the same guest order.
    auto made = counterorders::KioskCounterOrdersRepo().Create(
        ctx_, fx_->db(),
        {.ID = "hold-stray", .Status = "held", .Lines = {{.Name = "Latte", .Qty = 1}},
         .GuestOrderID = std::string(guest_id)});
    EXPECT_TRUE(made) << made.error();
    return made ? made->DisplayNo : "";
  }

  std::string window_id_, window_token_, closed_token_;
};

TEST_F(GuestOrderTest, AnOrderIsParkedForItsTableAsACounterOrder) {
  dbtest::LogCapture log;
  auto got = Order("g-1", {Line("latte", 2, {"oat"}), Line("tee", 1, {}, "tee-s")}, "ar-EG");
  ASSERT_TRUE(got) << got.error();
  // Oat adds 40 to the latte's 300, so two make 680, and the T-shirt brings the total to 2180
  // minor units. Prices include tax, so nothing is added on top.
  EXPECT_EQ(*got, (GuestOrderAnswer{.DisplayNo = "C-1", .TotalMinor = 2 * 340 + 1500, .Currency = "EUR"}));

  auto order = counterorders::KioskCounterOrdersRepo().FindByGuestOrderID(ctx_, fx_->db(), "g-1");
  // The first check is for a failed query, the second for a query that worked but found no order.
  ASSERT_TRUE(order && *order) << "the counter order carries the guest order id";
  EXPECT_EQ((*order)->Status, "held");
  EXPECT_EQ((*order)->TableID, window_id_);
  // The whole text is compared, which also fixes two details: the variant appears only as part of
  // the name, and a line without options is written as null, not as an empty list.
  EXPECT_EQ(counterorders::encodeCounterOrderLines((*order)->Lines).value_or(""),
            R"([{"Name":"Latte","Qty":2,"Modifiers":["Oat"]},{"Name":"T-shirt - Small","Qty":1,"Modifiers":null}])");

  auto held = heldsales::HeldSalesRepo().Get(ctx_, fx_->db(), (*order)->ID);
  ASSERT_TRUE(held && held->Found) << "parked as the held sale of the same id";
  EXPECT_EQ(held->Sale.TableID, window_id_);
  EXPECT_EQ(held->Sale.TotalMinor, got->TotalMinor);
  EXPECT_EQ(held->Sale.Label, "C-1 · Eat in");
  // The payload is decoded because the row's own columns do not show the customer's locale, the
  // tracking token or the variant ids.
  auto snap = pos::UnmarshalSnapshot(held->Sale.Payload);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->DisplayNo, "C-1");
  EXPECT_EQ(snap->TableLabel, "Window");
  EXPECT_EQ(snap->CustomerLocale, "ar") << "the installed locale of the same language";
  EXPECT_FALSE(snap->TrackingToken.empty());
  ASSERT_EQ(snap->Lines.size(), 2u);
  EXPECT_EQ(snap->Lines[1].VariantID, "tee-s");
  EXPECT_EQ(log.Matching("cloudsync: guest order g-1 parked as C-1 for table Window").size(), 1u);

  // A language the till does not have is no reason to refuse: the order is placed and its locale
  // left empty.
  auto unknown_locale = Order("g-2", {Line("latte")}, "xx");
  ASSERT_TRUE(unknown_locale) << unknown_locale.error();
  auto second = counterorders::KioskCounterOrdersRepo().FindByGuestOrderID(ctx_, fx_->db(), "g-2");
  ASSERT_TRUE(second && *second);
  auto second_held = heldsales::HeldSalesRepo().Get(ctx_, fx_->db(), (*second)->ID);
  ASSERT_TRUE(second_held && second_held->Found);
  EXPECT_EQ(pos::UnmarshalSnapshot(second_held->Sale.Payload)->CustomerLocale, "") << "a locale matching nothing";
}

TEST_F(GuestOrderTest, RefusalsPlaceNothing) {
  struct Case {
    std::string name;
    std::vector<GuestOrderLine> lines;
    std::string want;
    std::string token;     // the window's when empty
    std::string guest_id;  // one of its own when empty
  };
  // Two kinds of refusal are kept apart: item_unavailable for something that cannot be sold as
  // asked, bad_order for an order whose lines, counts or choices do not add up. The case with
  // three lines starts with a valid one, to show that it is not placed on its own.
  const std::vector<Case> cases = {
      {"an unknown table token", {Line("latte")}, "unknown_table", "no-such-token"},
      {"a disabled table", {Line("latte")}, "unknown_table", "closed"},
      {"an item that does not exist", {Line("nope")}, "item_unavailable"},
      {"a retired item", {Line("old")}, "item_unavailable"},
      {"a weighed item", {Line("cheese")}, "item_unavailable"},
      {"a gift voucher item", {Line("gift")}, "item_unavailable"},
      {"an item with neither a barcode nor a SKU", {Line("soup")}, "item_unavailable"},
      {"an option of no group of the item", {Line("latte", 1, {"butter"})}, "item_unavailable"},
      {"no variant for an item with sellable variants", {Line("tee")}, "bad_order"},
      {"a variant that cannot be sold", {Line("tee", 1, {}, "tee-x")}, "item_unavailable"},
      {"a variant of another item", {Line("latte", 1, {}, "tee-s")}, "item_unavailable"},
      {"more options than a group allows", {Line("latte", 1, {"oat", "soy"})}, "bad_order"},
      {"fewer options than a group needs", {Line("bagel")}, "bad_order"},
      {"a quantity of 0", {Line("latte", 0)}, "bad_order"},
      {"a quantity above 99", {Line("latte", 100)}, "bad_order"},
      {"no lines", {}, "bad_order"},
      {"the second of three lines refused", {Line("latte"), Line("old"), Line("bagel", 1, {"butter"})},
       "item_unavailable"},
      {"a blank guest order id", {Line("latte")}, "bad_order", "", "  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The real token exists only once SetUp has run, so the case names it by the word "closed". An
    // empty token passes through and becomes the window's in Order.
    const std::string token = c.token == "closed" ? closed_token_ : c.token;
    // The address difference is the case's index, giving ids g-0, g-1 and so on, so no case is
    // answered from another's id. It works only while c is a reference into cases. The blank id is
    // two spaces, not empty, and so reaches the call unchanged.
    auto got = Order(c.guest_id.empty() ? "g-" + std::to_string(&c - cases.data()) : c.guest_id, c.lines, "en", token);
    // A refusal is a successful result that carries a code; an error would mean the order could
    // not be decided. Comparing the whole answer also shows that number, total and currency stay
    // unset.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (GuestOrderAnswer{.Code = c.want}));
    // The tables are not cleared between cases, so one case that places something makes the later
    // ones fail as well.
    EXPECT_EQ(Count("kiosk_counter_orders"), 0);
    EXPECT_EQ(Count("held_sales"), 0);
  }
}

TEST_F(GuestOrderTest, AnAdditionalTillLeavesTheDirectivePending) {
  // A configured primary address is what turns this till into an additional one.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://192.0.2.1:8080"));
  auto got = Order("g-1", {Line("latte")});
  // Here the result itself fails, unlike a refusal, so the caller gets no code that it could pass
  // on as a final answer.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "this data is primary-wins synced; make this change on the shop's primary till (http://192.0.2.1:8080)");
  EXPECT_EQ(Count("kiosk_counter_orders"), 0);
}

TEST_F(GuestOrderTest, AParkThatFailsLeavesNeitherOrderNorHeldSale) {
  // Only the held sales are named, so the counter order can still be written before parking fails.
  FillTheDiskFor("held_sales");
  auto got = Order("g-1", {Line("latte")});
  ASSERT_FALSE(got);
  EXPECT_EQ(Count("kiosk_counter_orders"), 0) << "the counter order is removed again";
}

TEST_F(GuestOrderTest, TheSameGuestOrderDeliveredTwiceAtOnceIsPlacedOnce) {
  // Neither thread goes on to deliver until both have arrived, which makes the two calls overlap
  // as far as a test can arrange it.
  std::latch start(2);
  // Each thread writes its own element and the main thread reads only after both joins, so no lock
  // is needed. An element never written would fail its check with "not run".
  Result<GuestOrderAnswer> answers[2] = {Fail(Error("not run")), Fail(Error("not run"))};
  auto deliver = [&](int i) {
    start.arrive_and_wait();
    answers[i] = Order("g-twice", {Line("latte", 3)});
  };
  std::thread a(deliver, 0), b(deliver, 1);
  a.join();
  b.join();
  ASSERT_TRUE(answers[0]) << answers[0].error();
  ASSERT_TRUE(answers[1]) << answers[1].error();
  // Three lattes at 300 make 900. Either thread may have placed the order, so the test compares
  // the answers and does not ask which came first.
  EXPECT_EQ(*answers[0], (GuestOrderAnswer{.DisplayNo = "C-1", .TotalMinor = 900, .Currency = "EUR"}));
  EXPECT_EQ(*answers[1], *answers[0]) << "the second delivery answers what the first placed";
  EXPECT_EQ(Count("kiosk_counter_orders"), 1);
  EXPECT_EQ(Count("held_sales"), 1);

  // And again later: the same answer, nothing new.
  auto again = Order("g-twice", {Line("latte", 3)});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *answers[0]);
  EXPECT_EQ(Count("kiosk_counter_orders"), 1);
}

TEST_F(GuestOrderTest, ADeliveryWaitsForOneInFlightAndGivesUpWithoutPlacing) {
  // Takes the id as a delivery in progress would, so the next call for it has to wait.
  ASSERT_TRUE(holdGuestOrder(ctx_, "g-busy"));
  auto [gone, cancel] = WithCancel(ctx_);
  // Cancelled before the call, so the wait ends at once; with a live context the test would block
  // on its own hold.
  cancel();
  auto got =
      cloudGuestOrder(gone, deps_, sale_services_, "g-busy", "dir-1", window_token_, std::vector{Line("latte")}, "en");
  // Released before the first ASSERT, since a failed one returns from the test and would leave the
  // id held.
  releaseGuestOrder("g-busy");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrGuestOrderNotParkedYet)) << got.error();
  EXPECT_EQ(Count("kiosk_counter_orders"), 0);

  // The id can be used again after the release, and C-1 shows that the abandoned delivery used up
  // no display number.
  auto later = Order("g-busy", {Line("latte")});
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->DisplayNo, "C-1");
}

// What an earlier run left behind decides, as after a restart.
TEST_F(GuestOrderTest, WhatAnEarlierAttemptLeftDecidesTheAnswer) {
  // With the clock pinned, the ages below come from advancing it and not from waiting.
  clock::ScopedPin pin(At("2026-06-01T12:00:00Z"));
  {
    SCOPED_TRACE("parked, then resumed at a till: placed, with no total to tell");
    auto placed = Order("g-resumed", {Line("latte")});
    ASSERT_TRUE(placed) << placed.error();
    auto order = counterorders::KioskCounterOrdersRepo().FindByGuestOrderID(ctx_, fx_->db(), "g-resumed");
    ASSERT_TRUE(order && *order);
    // Removes the held sale but leaves a tombstone. The stray rows further down have neither, and
    // that is the difference between an order already dealt with and one never parked.
    ASSERT_TRUE(heldsales::HeldSalesRepo().DeleteAndTombstone(ctx_, fx_->db(), (*order)->ID, ""));
    auto again = Order("g-resumed", {Line("latte")});
    ASSERT_TRUE(again) << again.error();
    // The total went with the held sale, so it stays 0, while the display number still comes from
    // the counter order.
    EXPECT_EQ(*again, (GuestOrderAnswer{.DisplayNo = placed->DisplayNo, .Currency = "EUR"}));
    EXPECT_EQ(Count("held_sales"), 0);
  }
  // The counts in the next block expect to start from an empty table.
  Exec("DELETE FROM kiosk_counter_orders");
  {
    SCOPED_TRACE("recorded but never parked an hour ago: removed and placed again");
    Stray("g-stray");
    pin.Advance(std::chrono::hours(1));
    dbtest::LogCapture log;
    auto got = Order("g-stray", {Line("latte", 2)});
    ASSERT_TRUE(got) << got.error();
    // Two lattes at 300: the total follows the lines delivered now, not the single latte of the
    // stray row.
    EXPECT_EQ(got->TotalMinor, 600);
    EXPECT_EQ(Count("kiosk_counter_orders"), 1);
    // A count of 1 would also fit a stray that was kept, so its id is looked up as well.
    EXPECT_EQ(Text("SELECT COUNT(*) FROM kiosk_counter_orders WHERE id = 'hold-stray'"), "0");
    EXPECT_EQ(Count("held_sales"), 1);
    EXPECT_EQ(log.Matching("was never parked — removed, placing the order again").size(), 1u);
  }
  {
    SCOPED_TRACE("recorded but never parked 24 hours ago: too old to tell, refused");
    Stray("g-old");
    // After one hour the order was placed again; after 24 it is refused, because a missing trace
    // no longer proves that nobody served it.
    pin.Advance(std::chrono::hours(24));
    dbtest::LogCapture log;
    auto got = Order("g-old", {Line("latte")});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (GuestOrderAnswer{.Code = "item_unavailable"}));
    // Counted by guest order id because the order placed in the block before is still in the
    // table.
    EXPECT_EQ(Text("SELECT COUNT(*) FROM kiosk_counter_orders WHERE guest_order_id = 'g-old'"), "1")
        << "nothing placed, nothing removed";
    EXPECT_EQ(log.Matching("was never parked or was dealt with too long ago to tell").size(), 1u);
  }
  {
    SCOPED_TRACE("a creation time that cannot be read: refused");
    // Stray reuses its fixed id, so the earlier row has to go first.
    Exec("DELETE FROM kiosk_counter_orders WHERE guest_order_id = 'g-old'");
    Stray("g-garbled");
    // Without a readable time the row's age is unknown, and it is treated like the one that is too
    // old: refused rather than risk placing the order twice.
    Exec("UPDATE kiosk_counter_orders SET created_at = 'yesterday' WHERE guest_order_id = 'g-garbled'");
    auto got = Order("g-garbled", {Line("latte")});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (GuestOrderAnswer{.Code = "item_unavailable"}));
  }
}

}  // namespace
}  // namespace cv::pages::selforder
