/*
 * Drives a basket Service through held sales: a sale is scanned or read from literal JSON,
 * restored into a service and compared with what went in. Beyond the round trip, the tests cover
 * how a restore settles order types, tables and totals, and what is forgotten once a sale is
 * cleared, replaced or runs out of lines. Where a tender is locked, a handler set beforehand
 * records the reason it is given, which shows whether pending legs were handed off and how often.
 */
#include "internal/pos/hold.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pos/basket_json.h"
#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"
#include "internal/pos/fake_abandoned_tender_test.h"

namespace cv::pos {
namespace {

// Basket() makes a fresh service on each call, while the resolver is shared within a test. A
// second service therefore knows the same items but nothing of the first one's sale, so what it
// shows after a restore came through the snapshot.
class HeldSales : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_->Put("A", postest::Item("A", "Apple & <Pear>", 100, 2000));
    resolver_->Put("B", postest::Item("B", "Bread", 250));
  }
  std::unique_ptr<Service> Basket() { return NewServiceWithResolver({}, resolver_); }
  std::shared_ptr<postest::MapResolver> resolver_ = std::make_shared<postest::MapResolver>();
};

TEST_F(HeldSales, SnapshotRoundTripsThroughItsJSON) {
  auto svc = Basket();
  svc->Scan("A");
  BasketLine soup = postest::Item("S", "Soup", 400);
  // Soup is passed in as a line and is not in the resolver. Its modifier adds 50 to the price of
  // 400, hence the 450 expected for price_cents; the quantity 2 serves the check on whole numbers.
  svc->AddLineWithModifiers({{"g1", "o1", "Size", "Large", 50}}, 2, soup);
  ASSERT_TRUE(svc->SetDiscount(Money::FromMinor(30)));
  svc->SetCustomer("c1", "Sam");
  svc->SetTable("t4", "Table 4");
  auto snap = svc->Snapshot();
  std::string json = MarshalSnapshot(snap);

  auto j = nlohmann::json::parse(json);
  EXPECT_EQ(j["lines"][0]["name"], "Apple & <Pear>");
  EXPECT_EQ(json.find('<'), std::string::npos) << json;
  EXPECT_NE(json.find("\\u0026 \\u003cPear\\u003e"), std::string::npos) << json;
  EXPECT_EQ(j["lines"][1]["modifiers"][0],
            nlohmann::json({{"GroupID", "g1"}, {"OptionID", "o1"}, {"GroupName", "Size"}, {"OptionName", "Large"},
                            {"PriceDeltaMinor", 50}}));
  EXPECT_EQ(j["lines"][1]["price_cents"], 450);
  EXPECT_NE(json.find(R"("qty":2,)"), std::string::npos) << "whole quantities carry no decimal point";
  EXPECT_EQ(j["discount_type"], "amount");
  EXPECT_EQ(j["discount_value"], 30);
  EXPECT_EQ(j["customer_name"], "Sam");
  EXPECT_EQ(j["table_id"], "t4");
  auto total = svc->Basket().Total;
  EXPECT_EQ(j["total"], total.Minor());
  EXPECT_FALSE(j["lines"][0].contains("line_discount")) << "zero values are left out";
  EXPECT_FALSE(j.contains("order_type"));

  auto back = UnmarshalSnapshot(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, snap);

  auto resumed = Basket();
  // The five arguments before the snapshot are the fields of HeldOrigin in order, from ID to
  // PrimarySynced. They travel beside the snapshot because the payload has no keys for them.
  resumed->RestoreHeld("held-1", "Sam's", "2026-03-14T10:00:00Z", true, false, *back);
  auto view = resumed->Basket();
  EXPECT_EQ(view.Total, total);
  EXPECT_EQ(view.Lines.size(), 2u);
  EXPECT_EQ(view.Lines[0].LineKey, snap.Lines[0].LineKey);
  EXPECT_EQ(view.CustomerName, "Sam");
  EXPECT_EQ(resumed->TableID(), "t4");
  EXPECT_EQ(resumed->HeldOrigin(), (HeldOrigin{"held-1", "Sam's", "2026-03-14T10:00:00Z", true, false}));
  EXPECT_EQ(resumed->Snapshot(), snap);
}

TEST_F(HeldSales, OrderTypesAndTables) {
  auto svc = Basket();
  svc->SetOrderType("takeaway");
  auto empty = svc->Snapshot();
  // An empty basket still writes its lines, as null, and its total of 0, while the other empty
  // values are dropped. Comparing the whole string also pins the key order.
  EXPECT_EQ(MarshalSnapshot(empty), R"({"lines":null,"order_type":"takeaway","total":0})");

  auto mixed = UnmarshalSnapshot(
      R"({"lines":[{"sku":"A","name":"Apple","qty":1,"price_cents":100},)"
      R"({"sku":"B","name":"Bread","qty":1,"price_cents":250,"order_type":"takeaway"}],)"
      R"("order_type":"mixed","table_id":"t1","table_label":"One","total":350})");
  ASSERT_TRUE(mixed) << mixed.error().message();
  auto restored = Basket();
  // Mixed describes the lines, not the basket: Apple names no type and is eat-in, Bread keeps
  // takeaway. The basket's own type reads as empty, yet the next snapshot says mixed again.
  restored->RestoreHeld("h", "", "", false, false, *mixed);
  EXPECT_EQ(restored->OrderType(), "") << "a mixed basket is eaten in";
  auto lines = restored->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].OrderType, "");
  EXPECT_EQ(lines[1].OrderType, "takeaway");
  EXPECT_EQ(restored->Snapshot().OrderType, "mixed");
  EXPECT_EQ(restored->TableID(), "t1");

  // Lines without keys or order types, in a takeaway snapshot at a table.
  auto read = UnmarshalSnapshot(
      R"({"lines":[{"sku":"A","name":"Apple","qty":1,"price_cents":100,"item_id":"item-A","order_type":"eat_in"},)"
      R"({"sku":"B","name":"Bread","qty":1,"price_cents":250,"item_id":"item-B"},)"
      R"({"sku":"C","name":"Cake","qty":1,"price_cents":300,"item_id":"item-C"}],)"
      R"("order_type":"takeaway","table_id":"t9","table_label":"Nine","total":99999,"from_a_newer_till":{"x":1}})");
  ASSERT_TRUE(read) << read.error().message();
  auto other = Basket();
  // A line without a type takes the snapshot's, so Bread and Cake become takeaway, while Apple's
  // own eat_in wins. Missing line keys are filled in and must differ, since RemoveLine finds a
  // line by its key. The total is worked out afresh: 100 + 250 + 300 = 650, not 99999.
  other->RestoreHeld("h2", "", "", false, false, *read);
  lines = other->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].OrderType, "") << "any other order type is eat-in";
  EXPECT_EQ(lines[1].OrderType, "takeaway");
  EXPECT_FALSE(lines[1].LineKey.empty());
  EXPECT_NE(lines[1].LineKey, lines[2].LineKey);
  EXPECT_EQ(other->Basket().Total, Money::FromMinor(650)) << "the stored total is not trusted";
  EXPECT_EQ(other->TableID(), "t9") << "an eat-in line keeps the table";

  auto all_away = UnmarshalSnapshot(R"({"lines":[{"sku":"B","name":"Bread","qty":1,"price_cents":250}],)"
                                    R"("order_type":"takeaway","table_id":"t9","table_label":"Nine","total":0})");
  ASSERT_TRUE(all_away);
  auto away_basket = Basket();
  // The table is dropped here because the one line is takeaway; above, a single eat-in line was
  // enough to keep it.
  away_basket->RestoreHeld("h3", "", "", false, false, *all_away);
  EXPECT_EQ(away_basket->TableID(), "");
  EXPECT_EQ(away_basket->TableLabel(), "");
}

TEST_F(HeldSales, RestoringOverPendingLegsHandsThemOff) {
  auto svc = Basket();
  std::vector<std::string> reasons;
  svc->SetAbandonedTenderHandler(testing::AbandonedTenderOf([&](const std::string& reason, const PendingTender&) {
    // Runs without the basket's lock: the basket answers meanwhile.
    EXPECT_EQ(svc->Lines().size(), 1u);
    reasons.push_back(reason);
    return AbandonResult{1, 0, 0};
  }));
  auto snap = UnmarshalSnapshot(R"({"lines":[{"sku":"A","name":"Apple","qty":1,"price_cents":100}],"total":100,)"
                                R"("display_no":"42","tracking_token":"tok","customer_locale":"de-DE",)"
                                R"("add_by_hand":[{"name":"Soup","qty":1,"modifiers":["large","no salt"]}]})");
  ASSERT_TRUE(snap) << snap.error().message();
  svc->RestoreHeld("h1", "", "", false, false, *snap);
  EXPECT_TRUE(reasons.empty()) << "nothing was pending";

  // One captured card leg of 100 and no unknown legs make the tender pending. The next restore
  // replaces that sale, so the handler is called once, and the result it returns comes back from
  // TakeAbandonNotice.
  svc->LockTender({.Signature = "sig"}, {{"card", "GBP", "r1", Money::FromMinor(100), "t", {}, {}}}, {});
  svc->RestoreHeld("h2", "", "", false, false, *snap);
  EXPECT_EQ(reasons, std::vector<std::string>{std::string(kAbandonReplaced)});
  EXPECT_EQ(svc->TakeAbandonNotice(), (AbandonResult{1, 0, 0}));
  EXPECT_EQ(svc->OrderDisplayNo(), "42");
  EXPECT_EQ(svc->OrderTrackingToken(), "tok");
  EXPECT_EQ(svc->CustomerLocale(), "de-DE");
  ASSERT_EQ(svc->Basket().AddByHand.size(), 1u);
  EXPECT_EQ(svc->Basket().AddByHand[0].Label(), "Soup (large, no salt)");
  EXPECT_NE(BasketJSON(svc->Basket()).find(R"("addByHand":[{"name":"Soup","qty":1,"modifiers":["large","no salt"]}])"),
            std::string::npos)
      << BasketJSON(svc->Basket());
  EXPECT_TRUE(svc->HasItemsOrByHand());

  svc->ResetBecause(std::string(kAbandonCleared));
  EXPECT_EQ(svc->HeldOrigin(), HeldOrigin{});
  EXPECT_EQ(svc->OrderDisplayNo(), "");
  EXPECT_FALSE(svc->HasItemsOrByHand());
}

TEST_F(HeldSales, ResetAndSnapshotIfClearsOnlyTheSaleTheCallerSaw) {
  auto svc = Basket();
  std::vector<std::string> reasons;
  svc->SetAbandonedTenderHandler(testing::AbandonedTenderOf([&](const std::string& reason, const PendingTender&) {
    reasons.push_back(reason);
    return AbandonResult{1, 0, 0};
  }));
  svc->Scan("A");
  svc->Scan("B");
  svc->LockTender({.Signature = "sig"}, {{"card", "GBP", "r1", Money::FromMinor(100), "t", {}, {}}}, {});
  const Money total = svc->Basket().Total;

  // Each case is wrong in one value: 1 line with the right total, then 2 lines with the total off
  // by 1. Either mismatch alone must refuse the clear and leave the lines and the pending tender
  // in place.
  struct Case {
    const char* name;
    size_t lines;
    Money total;
  };
  for (const Case& c : {Case{"one line short", 1, total}, Case{"another total", 2, Money::FromMinor(total.Minor() + 1)}}) {
    auto r = svc->ResetAndSnapshotIf(c.lines, c.total);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrBasketLineChanged)) << c.name;
    EXPECT_EQ(svc->Lines().size(), 2u) << c.name << ": nothing is cleared";
    EXPECT_TRUE(reasons.empty()) << c.name << ": pending legs stay";
  }

  // The loop has shown that no reason was recorded so far, so the single kAbandonCleared below
  // comes from this call.
  auto snap = svc->ResetAndSnapshotIf(2, total);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Lines.size(), 2u) << "the snapshot is the sale before the clear";
  EXPECT_EQ(snap->Total, total);
  EXPECT_TRUE(svc->Lines().empty());
  EXPECT_EQ(reasons, std::vector<std::string>{std::string(kAbandonCleared)});

  // Add-by-hand lines count as lines of the sale.
  auto held = UnmarshalSnapshot(R"({"lines":[],"total":0,"add_by_hand":[{"name":"Soup","qty":1}]})");
  ASSERT_TRUE(held) << held.error().message();
  svc->RestoreHeld("h1", "", "", false, false, *held);
  // The sale's one entry is the by-hand Soup, so a count of 0 is refused and 1 is accepted.
  // Money() is a zero amount, which matches a sale without priced lines.
  EXPECT_FALSE(svc->ResetAndSnapshotIf(0, Money()));
  EXPECT_TRUE(svc->ResetAndSnapshotIf(1, Money()));
  EXPECT_FALSE(svc->HasItemsOrByHand());
}

TEST_F(HeldSales, RemovingTheLastLineForgetsWhereTheSaleCameFrom) {
  auto svc = Basket();
  auto held = UnmarshalSnapshot(R"({"lines":[{"sku":"A","name":"Apple","qty":1,"price_cents":100},)"
                                R"({"sku":"B","name":"Bread","qty":1,"price_cents":250}],)"
                                R"("display_no":"42","tracking_token":"tok","customer_locale":"de-DE"})");
  ASSERT_TRUE(held) << held.error().message();
  svc->RestoreHeld("h1", "Sam's", "2026-03-14T10:00:00Z", true, false, *held);
  svc->SetCustomer("c1", "Sam");
  ASSERT_TRUE(svc->SetDiscount(Money::FromMinor(10)));

  svc->RemoveLine(svc->Lines()[0].LineKey);
  EXPECT_EQ(svc->HeldOrigin().ID, "h1") << "a line is left: still the held sale";
  EXPECT_EQ(svc->OrderDisplayNo(), "42");

  // The lines are read again for each removal: once Apple is gone, Bread is at index 0. Removing
  // it empties the basket, and that is when the origin, display number, tracking token and locale
  // go.
  svc->RemoveLine(svc->Lines()[0].LineKey);
  EXPECT_EQ(svc->HeldOrigin(), HeldOrigin{});
  EXPECT_EQ(svc->OrderDisplayNo(), "");
  EXPECT_EQ(svc->OrderTrackingToken(), "");
  EXPECT_EQ(svc->CustomerLocale(), "");
  EXPECT_EQ(svc->Basket().CustomerName, "Sam") << "customer and discount stay";
  EXPECT_EQ(svc->Basket().DiscountRaw, 10);
}

// The holder is whoever last worked on the sale in progress, and nobody once
// it is gone: a new sale after a park or a clear is its next person's.
TEST_F(HeldSales, TheHolderIsTheLastPersonOnTheSaleInProgress) {
  auto svc = Basket();
  svc->NoteHolder("anna");
  EXPECT_EQ(svc->Holder(), "") << "an empty basket has no holder";
  svc->Scan("A");
  svc->NoteHolder("anna");
  EXPECT_EQ(svc->Holder(), "anna");
  svc->NoteHolder("bob");
  EXPECT_EQ(svc->Holder(), "bob") << "the last person on it";
  svc->ResetBecause(std::string(kAbandonCleared));
  svc->Scan("B");
  EXPECT_EQ(svc->Holder(), "") << "a cleared sale's holder is not the next one's";
  auto snap = svc->Snapshot();
  svc->NoteHolder("bob");
  // The holder was noted on the sale that this restore replaces. The name must not pass to the
  // restored one, even though both hold the same line.
  svc->RestoreHeld("hold-1", "Table 4", "", true, false, snap);
  EXPECT_EQ(svc->Holder(), "") << "a resumed order is its resumer's, noted by their request";
}

TEST(KitchenPending, OnlyWhatTheKitchenHasNotHad) {
  BasketLine l;
  l.Qty = 2;
  l.KitchenSentQty = 3;
  // 2 less 3 already sent would be -1, so the result is held at 0; below, 2.5 less 1 leaves 1.5.
  // These values are exact in binary floating point, so EXPECT_EQ can compare them.
  EXPECT_EQ(KitchenPendingQty(l), 0);
  l.Qty = 2.5;
  l.KitchenSentQty = 1;
  EXPECT_EQ(KitchenPendingQty(l), 1.5);
  EXPECT_EQ((ByHandLine{"Soup", 1, {}}).Label(), "Soup");
}

}  // namespace
}  // namespace cv::pos
