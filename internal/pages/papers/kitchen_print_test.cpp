// Kitchen tickets by station: which tickets a sale makes, what reaches each
// fake printer on loopback (read back by the test's own ESC/POS decoder),
// the quantities printed after a tender, the tickets in the background and
// what a failure leaves behind, over a real, migrated database.

#include "internal/pages/papers/kitchen_print.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/l10n/locale.h"
#include "internal/pages/papers/kitchen_print_fixture_test.h"
#include "internal/pos/basket_line.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::pages::papers {
namespace {

// Each test starts from a server that is already running, over the fixture's tables and settings.
// Tests either only build tickets, through Targets, or send them to fake printers and read the
// bytes back with readTicket. Serve runs last in SetUp because the fixture's own SetUp still fills
// deps_ and the catalogue.
class KitchenPrintTest : public testing::KitchenPrintFixture {
 protected:
  void SetUp() override {
    KitchenPrintFixture::SetUp();
    Serve();
  }
  // "station[*]: item item" per ticket, * marking the fallback ticket.
  std::vector<std::string> Targets(std::string_view receipt, std::string_view station = "",
                                   const kitchenLineFilter& filter = nullptr) {
    // This builds and renders without sending, so tests that only use Targets can give stations
    // addresses where no printer exists.
    auto targets = buildKitchenTargets(ctx_, deps_, receipt, station, filter);
    // A failed build is reported here and then reads as no tickets, so an empty result passes a
    // test only when the build itself succeeded.
    EXPECT_TRUE(targets) << targets.error();
    std::vector<std::string> out;
    for (const auto& t : targets.value_or(std::vector<kitchenTarget>{})) {
      std::string s = t.station + (t.isDefault ? "*" : "") + ":";
      // Two burgers and a steak for the grill become "Grill: 2xBurger 1xSteak", with the items in
      // the ticket's own order.
      for (const auto& i : t.items) s += " " + i.Qty + "x" + i.Name;
      out.push_back(s);
      EXPECT_FALSE(t.rendered.empty());
    }
    return out;
  }
};

// A basket line of sku as it stood at tender, sent of it already in the kitchen.
pos::BasketLine basketLine(std::string sku, double qty, double sent) {
  pos::BasketLine l;
  l.SKU = std::move(sku);
  l.Qty = qty;
  l.KitchenSentQty = sent;
  return l;
}

// One printed ticket as paper: its heading, the lines above the first rule
// after the heading, and the lines between the two rules (the items).
struct paperTicket {
  std::string heading;
  std::vector<std::string> top;
  std::vector<std::string> items;
};

// Walks the decoded lines once and counts rules: before the first rule come the heading and top,
// between the first and second the items, and anything after the second is dropped. Bytes that do
// not decode fail the test and give an empty ticket. The charset must be the one the ticket was
// printed with.
paperTicket readTicket(const std::string& bytes, std::string_view charset) {
  auto doc = print::paper::DecodeDoc(bytes, charset);
  EXPECT_TRUE(doc) << doc.error().message();
  paperTicket t;
  int rules = 0;
  for (const auto& l : doc ? doc->lines : std::vector<print::paper::PaperLine>{}) {
    // A rule is a line with nothing but dashes; an empty text meets this condition too and counts
    // as one.
    if (l.text.find_first_not_of('-') == std::string::npos) {
      ++rules;
      continue;
    }
    // Only the first line above the rules becomes the heading; later ones go to top.
    if (rules == 0 && t.heading.empty()) {
      t.heading = l.text;
    } else if (rules == 0) {
      t.top.push_back(l.text);
    } else if (rules == 1) {
      t.items.push_back(l.text);
    }
  }
  return t;
}

TEST_F(KitchenPrintTest, ASaleMakesOneTicketPerPrintingStationAndOneForTheRest) {
  // The id is kept for the single-station case below. Burger and steak reach this station through
  // their category, while the soup has no category and so no route.
  std::string grill = Station("Grill", "printer", "10.0.0.5:9100", "c-grill");
  Station("Bar", "both", "10.0.0.6:9100", "c-bar");
  Sale("R-1", {{"i-burger", 2}, {"i-cola", 1}, {"i-steak", 1}, {"i-soup", 1}});

  // Bar comes before Grill although Grill was created first, and within a ticket the items keep
  // the sale's order even with the cola between them.
  EXPECT_EQ(Targets("R-1"), (std::vector<std::string>{"Bar: 1xCola", "Grill: 2xBurger 1xSteak"}))
      << "without a kitchen printer the unrouted soup goes nowhere, quietly";

  KitchenPrinter("10.0.0.7:9100");
  // The same sale now makes a third ticket, after the stations' own: the fallback takes the soup
  // that no station claimed.
  EXPECT_EQ(Targets("R-1"), (std::vector<std::string>{"Bar: 1xCola", "Grill: 2xBurger 1xSteak", "KITCHEN*: 1xSoup"}));
  // Naming a station drops the fallback ticket as well, not just the other stations' tickets.
  EXPECT_EQ(Targets("R-1", grill), (std::vector<std::string>{"Grill: 2xBurger 1xSteak"})) << "one station only";
  // An unknown station is a successful build with no tickets; Targets would fail the test on an
  // error.
  EXPECT_TRUE(Targets("R-1", "no-such-station").empty());

  // A line that only a kitchen screen shows still goes on the kitchen's paper.
  Station("Soup pass", "display", "", "");
  // The soup now has a route of its own, but to a station without a printer, so the expected
  // tickets are the same as before.
  Exec("INSERT INTO item_station_routes (item_id, station_id) SELECT 'i-soup', id FROM kitchen_stations WHERE name = 'Soup pass'");
  EXPECT_EQ(Targets("R-1"), (std::vector<std::string>{"Bar: 1xCola", "Grill: 2xBurger 1xSteak", "KITCHEN*: 1xSoup"}));

  // A disabled station is as if it were not there.
  Exec("UPDATE kitchen_stations SET enabled = 0 WHERE name = 'Bar'");
  // With the bar off, the cola moves to the fallback ticket and stands before the soup, as in the
  // sale.
  EXPECT_EQ(Targets("R-1"), (std::vector<std::string>{"Grill: 2xBurger 1xSteak", "KITCHEN*: 1xCola 1xSoup"}));

  // A receipt that is not stored is an error, unlike a station that is not known.
  auto missing = buildKitchenTargets(ctx_, deps_, "R-404", "", nullptr);
  EXPECT_FALSE(missing);
}

TEST_F(KitchenPrintTest, EachPrinterGetsTheLinesRoutedToIt) {
  print::FakePrinter grill_printer, bar_printer, old_printer, kitchen_printer;
  // The disabled station's printer listens too, so a ticket wrongly sent there would show up as a
  // connection.
  for (auto* p : {&grill_printer, &bar_printer, &old_printer, &kitchen_printer}) p->Listen();
  // A name that holds printer commands and a right-to-left override.
  Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('i-fries', 'Fries', 300, 'c-grill'), "
       "('i-tea', 'Tea\x1b" "p0" "\xe2\x80\xae" "!', 200, NULL)");
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.charset", "cp858"));
  KitchenPrinter(kitchen_printer.addr());
  const std::string grill = Station("Grill", "printer", grill_printer.addr(), "c-grill");
  const std::string bar = Station("Bar", "both", bar_printer.addr(), "c-bar");
  const std::string pass = Station("Pass", "display", "", "");
  const std::string old = Station("Old", "printer", old_printer.addr(), "");
  Exec("UPDATE kitchen_stations SET enabled = 0 WHERE id = '" + old + "'");
  ::cv::kitchen::StationRepo repo;
  ASSERT_TRUE(repo.SetItemStationRoutes(ctx_, fx_->db(), "i-soup", std::vector<std::string>{pass}));
  // The steak's category leads to the grill, yet its own route wins even though that station is
  // off: it prints on the kitchen printer and not on the grill's.
  ASSERT_TRUE(repo.SetItemStationRoutes(ctx_, fx_->db(), "i-steak", std::vector<std::string>{old}));
  // Two routes mean two copies: the fries are expected on both the grill's and the bar's ticket.
  ASSERT_TRUE(repo.SetItemStationRoutes(ctx_, fx_->db(), "i-fries", std::vector<std::string>{grill, bar}));
  Sale("R-1", {{"i-burger", 2}, {"i-cola", 1}, {"i-soup", 1}, {"i-steak", 1}, {"i-fries", 1}, {"i-card", 1},
               {"i-tea", 1}});
  // The modifier hangs on the first line, the burger, by the id that Sale gives it: "sale-" +
  // receipt + "-l0". Its escape byte must come back as a space, "No onion @", and not act as a
  // command.
  Exec("INSERT INTO sale_line_modifiers (id, sale_line_id, group_name_snapshot, option_name_snapshot, "
       "price_delta_minor) VALUES ('m-1', 'sale-R-1-l0', 'Onion', 'No onion\x1b" "@', 0)");

  using Printed = std::map<print::FakePrinter*, std::vector<std::string>>;
  struct Case {
    std::string name;
    std::string station;  // "" for every station
    // A quantity of one prints as the bare name, so "Fries" stands beside "2 x Burger". The map's
    // size is also the number of tickets expected.
    Printed want;         // the items each printer gets; the others get nothing
  } cases[] = {
      {"every station",
       "",
       {{&grill_printer, {"2 x Burger", "  - No onion @", "Fries"}},
        {&bar_printer, {"Cola", "Fries"}},
        // The soup's station is a screen and the steak's own station is
        // off; the card has no routing; the tea prints as text only.
        {&kitchen_printer, {"Soup", "Steak", "Card", "Tea p0 !"}}}},
      {"the grill alone", grill, {{&grill_printer, {"2 x Burger", "  - No onion @", "Fries"}}}},
      {"the bar alone", bar, {{&bar_printer, {"Cola", "Fries"}}}},
      {"a display station prints nothing", pass, {}},
      {"nor does a station that is off", old, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<print::FakePrinter*, size_t> before;
    // The printers live through all cases and keep their connections, so the count before a print
    // is also the index of the next one. The grill's first ticket is connection 0 and the one for
    // "the grill alone" is connection 1.
    for (auto* p : {&grill_printer, &bar_printer, &old_printer, &kitchen_printer}) before[p] = p->Conns().size();
    auto printed = printKitchenFiltered(ctx_, deps_, "R-1", cashier_, c.station, nullptr);
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(printed->targets, static_cast<int>(c.want.size()));
    EXPECT_TRUE(printed->failures.empty());
    for (auto& [printer, n] : before) {
      auto it = c.want.find(printer);
      if (it == c.want.end()) {
        // A printer that the case does not name must have no new connection; earlier cases may
        // have left some.
        EXPECT_EQ(printer->Conns().size(), n) << printer->addr() << " got a ticket";
        continue;
      }
      ASSERT_TRUE(printer->WaitFor(n + 1, true)) << printer->addr();
      // Decoded with the charset set above for printing; another one could read the same bytes as
      // different characters.
      EXPECT_EQ(readTicket(printer->Conns()[n].bytes, "cp858").items, it->second) << printer->addr();
    }
  }
  // Checked over all cases together: neither the steak's route nor asking for the station by its
  // id brings a disabled station to print.
  EXPECT_TRUE(old_printer.Conns().empty());
}

TEST_F(KitchenPrintTest, OnlyWhatTheKitchenHasNotHadIsPrinted) {
  EXPECT_EQ(kitchenDeltaFilter({basketLine("i-burger", 2, 0), basketLine("i-cola", 1, 0)}), nullptr)
      << "nothing sent yet: all";

  Station("Grill", "printer", "10.0.0.5:9100", "c-grill");
  Station("Bar", "printer", "10.0.0.6:9100", "c-bar");
  Sale("R-1", {{"i-burger", 3}, {"i-cola", 1}, {"i-steak", 1}});
  // Two burgers and the cola went out with the order; one more burger and a steak came later.
  auto filter =
      kitchenDeltaFilter({basketLine("i-burger", 3, 2), basketLine("i-cola", 1, 1), basketLine("i-steak", 1, 0)});
  ASSERT_NE(filter, nullptr);
  // Burger 3 - 2 = 1 and steak 1 - 0 = 1 remain, while the cola's 1 - 1 = 0 leaves it out. The bar
  // then has no line at all and gets no ticket, not an empty one.
  EXPECT_EQ(Targets("R-1", "", filter), (std::vector<std::string>{"Grill: 1xBurger 1xSteak"}));
}

TEST_F(KitchenPrintTest, TheBasketDecidesEachLinesQuantityByPosition) {
  // One line with something sent is enough to get a filter for the whole basket. The third line
  // has 1 - 2 = -1 left, which must leave the line out and never print a negative quantity. At
  // position 4 the basket holds E but the sale X, so the one already sent is not taken off its 5.
  auto filter = kitchenDeltaFilter({basketLine("A", 3, 2), basketLine("B", 1, 1), basketLine("C", 1, 2),
                                    basketLine("D", 2, 0), basketLine("E", 2, 1), basketLine("", 4, 1)});
  ASSERT_NE(filter, nullptr);
  struct Case {
    std::string name;
    size_t position;
    std::string sku;
    double qty;
    std::optional<double> printed;  // none: left out
  } cases[] = {
      {"partly sent: the rest", 0, "A", 3, 1},
      {"sent in full: nothing", 1, "B", 1, std::nullopt},
      {"lowered after sending: nothing, no cancellation", 2, "C", 1, std::nullopt},
      {"never sent: all", 3, "D", 2, 2},
      {"another product at this place: all of it", 4, "X", 5, 5},
      {"two empty codes are the same product", 5, "", 4, 3},
      {"beyond the basket: all", 6, "F", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sales::SaleDetailLine line;
    line.SKU = c.sku;
    line.Qty = c.qty;
    // The name shows that the filter hands back the line it was given with only the quantity
    // changed.
    line.Name = "kept";
    auto got = filter(c.position, line);
    // Presence is compared first, so that c.printed surely holds a value when it is read below.
    ASSERT_EQ(got.has_value(), c.printed.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Qty, *c.printed);
    EXPECT_EQ(got->Name, "kept");
  }
}

TEST_F(KitchenPrintTest, AfterATenderTheTicketsGoOutInTheBackground) {
  print::FakePrinter kitchen_printer, grill_printer;
  kitchen_printer.Listen();
  grill_printer.Listen();
  Station("Grill", "printer", grill_printer.addr(), "c-grill");
  Sale("R-1", {{"i-burger", 1}, {"i-soup", 1}});
  printKitchenAsync(deps_, "R-1", cashier_, nullptr);
  // The print runs in the background, so its results can be read only once the async work has
  // drained.
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  // The printer's acceptor may take the connection after the client has gone.
  ASSERT_TRUE(grill_printer.WaitFor(1, true));
  EXPECT_TRUE(grill_printer.Conns().size() == 1u) << "the kitchen printer is not set: the soup stays unprinted";
  EXPECT_TRUE(kitchen_printer.Conns().empty());

  KitchenPrinter(kitchen_printer.addr());
  // The grill now refuses its ticket while the kitchen printer accepts the soup. One target's
  // failure must not hold back another's ticket, yet it is enough to stamp the sale, and only the
  // failed ticket is audited.
  Exec("UPDATE kitchen_stations SET printer_address = '127.0.0.1:9'");  // nothing listens there
  printKitchenAsync(deps_, "R-1", cashier_, nullptr);
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  ASSERT_TRUE(kitchen_printer.WaitFor(1, true));
  EXPECT_NE(kitchen_printer.Conns()[0].bytes.find("Soup"), std::string::npos);
  EXPECT_TRUE(Stamp("R-1").has_value());
  auto failed = AuditRows("kitchen_print_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].ActorID, cashier_);

  // Both the stations and the kitchen printer have to go, because either one alone keeps kitchen
  // printing set up.
  Exec("DELETE FROM kitchen_stations");
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.kitchen_addr", ""));
  printKitchenAsync(deps_, "R-1", cashier_, nullptr);
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  EXPECT_TRUE(Stamp("R-1").has_value()) << "kitchen printing off: nothing happens, the mark stays";
  EXPECT_EQ(AuditRows("kitchen_print_failed").size(), 1u);
}

TEST_F(KitchenPrintTest, InTheBackgroundAFailureIsRecordedAndACompletePrintClearsIt) {
  print::FakePrinter grill_printer;
  grill_printer.Listen();
  const std::string grill = Station("Grill", "printer", "127.0.0.1:9", "c-grill");  // nothing listens there
  Sale("R-1", {{"i-burger", 1}});
  // "receipt station: error" of each failure recorded, in byte order: rows
  // written within one second have no order of their own.
  auto failures = [&] {
    std::vector<std::string> out;
    for (const auto& row : AuditRows("kitchen_print_failed")) {
      auto j = nlohmann::json::parse(row.DataJSON, nullptr, false);
      // The "-" stands for a failure recorded without a station, as when the settings could not be
      // read and no ticket existed yet.
      out.push_back(row.EntityID + " " + j.value("station", "-") + ": " + j.value("error", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  printKitchenAsync(deps_, "R-1", cashier_, nullptr);
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  EXPECT_TRUE(Stamp("R-1").has_value());
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_TRUE(failures()[0].starts_with("R-1 Grill: ")) << failures()[0];

  // Settings that cannot be read: recorded as such, and the sale marked.
  Exec("UPDATE sales SET kitchen_print_failed_at = NULL");
  // Renaming the table makes reads of the settings fail while the sales and the audit log can
  // still be written.
  Exec("ALTER TABLE settings RENAME TO settings_away");
  printKitchenAsync(deps_, "R-1", cashier_, nullptr);
  // The wait has to end before the table gets its name back, or the background print might find
  // the settings readable after all.
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  Exec("ALTER TABLE settings_away RENAME TO settings");
  EXPECT_TRUE(Stamp("R-1").has_value());
  ASSERT_EQ(failures().size(), 2u);
  // This failure came second but sorts first, since "-" precedes "G" in byte order.
  EXPECT_TRUE(failures()[0].starts_with("R-1 -: kitchen settings read failed: ")) << failures()[0];
  EXPECT_TRUE(failures()[1].starts_with("R-1 Grill: ")) << failures()[1];

  // The printer answers again: the whole print clears the mark.
  Exec("UPDATE kitchen_stations SET printer_address = '" + grill_printer.addr() + "'");
  printKitchenAsync(deps_, "R-1", cashier_, nullptr);
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  ASSERT_TRUE(grill_printer.WaitFor(1, true));
  EXPECT_FALSE(Stamp("R-1").has_value());
  // Clearing the stamp leaves the audit log alone: the two earlier failures stay and the good
  // print adds none.
  EXPECT_EQ(failures().size(), 2u);
}

TEST_F(KitchenPrintTest, PaperTextsFallBackToEnglishWhereTheCodePageCannotPrintThem) {
  struct Case {
    std::string locale, charset, want;
  } cases[] = {
      {"tr", "utf8", l10n::T("tr", "kitchen.ticket.station_default").str()},
      {"ar", "cp858", "Kitchen"},
      {"ar", "utf8", l10n::T("ar", "kitchen.ticket.station_default").str()},
      {"en", "cp858", "Kitchen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + " " + c.charset);
    // Code page 858 has no Arabic letters, so Arabic falls back to English there but keeps its
    // translation under UTF-8.
    EXPECT_EQ(kitchenTicketText(c.locale, c.charset, "kitchen.ticket.station_default"), c.want);
  }
}

TEST_F(KitchenPrintTest, TheTicketSpeaksTheShopsLanguageWhereThePrinterCanPrintIt) {
  print::FakePrinter kitchen_printer;
  kitchen_printer.Listen();
  KitchenPrinter(kitchen_printer.addr());
  Sale("R-1", {{"i-soup", 1}, {"i-card", 2}});
  Exec("UPDATE sales SET display_no = '42' WHERE receipt_no = 'R-1'");
  // Only the second line, the card, becomes takeaway. A "mixed" sale therefore prints a mode under
  // each item, whereas a sale with one order type names it once at the top, and a sale with none
  // prints no mode at all.
  Exec("UPDATE sale_lines SET order_type = 'takeaway' WHERE id = 'sale-R-1-l1'");
  auto upper = [](std::string s) {
    // The cast keeps bytes above 127 from reaching toupper as negative values, which is undefined.
    // It works byte by byte, so it is applied only to the English texts.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  auto en = [](std::string_view key) { return l10n::T("en", key).str(); };
  auto ar = [](std::string_view key) { return l10n::T("ar", key).str(); };
  struct Case {
    std::string locale, charset, order_type;
    paperTicket want;
  } cases[] = {
      {"ar", "cp858", "mixed",
       {en("kitchen.ticket.station_default"),
        {en("kitchen.ticket.order_label"), "42", upper(en("basket.order_type.mixed")).substr(0, 42)},
        {"Soup", "  * " + upper(en("basket.order_type.dine_in")), "2 x Card",
         "  * " + upper(en("basket.order_type.takeaway"))}}},
      {"ar", "utf8", "mixed",
       {ar("kitchen.ticket.station_default"),
        {ar("kitchen.ticket.order_label"), "42", ar("basket.order_type.mixed")},
        {"Soup", "  * " + ar("basket.order_type.dine_in"), "2 x Card", "  * " + ar("basket.order_type.takeaway")}}},
      {"en", "cp858", "takeaway",
       {"Kitchen", {"Order", "42", upper(en("basket.order_type.takeaway"))}, {"Soup", "2 x Card"}}},
      {"en", "cp858", "", {"Kitchen", {"Order", "42"}, {"Soup", "2 x Card"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + " " + c.charset + " " + c.order_type);
    // The locale is a default for the whole process and not part of ctx_, so it has to be set
    // around each print.
    l10n::SetDefaultLocale(c.locale);
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.charset", c.charset));
    Exec("UPDATE sales SET order_type = '" + c.order_type + "' WHERE receipt_no = 'R-1'");
    const size_t n = kitchen_printer.Conns().size();
    auto printed = printKitchenFiltered(ctx_, deps_, "R-1", cashier_, "", nullptr);
    // English returns before the assertions below, which may leave the test early and would
    // otherwise pass this locale on to later tests.
    l10n::SetDefaultLocale("en");
    ASSERT_TRUE(printed) << printed.error();
    ASSERT_TRUE(kitchen_printer.WaitFor(n + 1, true));
    paperTicket got = readTicket(kitchen_printer.Conns()[n].bytes, c.charset);
    EXPECT_EQ(got.heading, c.want.heading);
    // The range below takes as many lines from got.top as are wanted, so a shorter ticket must
    // stop the test here.
    ASSERT_GE(got.top.size(), c.want.top.size());
    // The sale's time follows what the ticket is about.
    EXPECT_EQ(std::vector<std::string>(got.top.begin(), got.top.begin() + c.want.top.size()), c.want.top);
    EXPECT_EQ(got.items, c.want.items);
  }
}

}  // namespace
}  // namespace cv::pages::papers
