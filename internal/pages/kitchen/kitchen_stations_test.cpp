// The kitchen stations screen and its actions on the real server over a
// real, migrated database; printer discovery replaced by a fixed answer.

#include <gtest/gtest.h>

#include "internal/discovery/printer_discovery.h"
#include "internal/kitchen/station_repo.h"
#include "internal/pages/kitchen/kitchen_screens.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::kitchen {
namespace {

using testing::Fields;

// Each test gets a served router with only the station routes added here, three categories and
// three items. Stations are left to the tests, as their number and type are what most of them are
// about.
class KitchenStationsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // Settings must be in place before any request, as the handlers ask deps_ whether this till
    // follows another, and FollowMainTill writes into this same store.
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerKitchenStations(router_, deps_);
    Serve();
    Exec("INSERT INTO categories (id, name, sort_order) VALUES ('c-food', 'Food', 1), ('c-drink', 'Drinks', 2)");
    // The inactive category is there for the page test, which expects no routing form for it.
    Exec("INSERT INTO categories (id, name, sort_order, is_active) VALUES ('c-old', 'Retired', 3, 0)");
    Exec("INSERT INTO items (id, name, sku, base_price, category_id) VALUES "
         "('i-burger', 'Burger', 'BRG', 900, 'c-food'), ('i-cola', 'Cola', 'COL', 250, 'c-drink'), "
         "('i-fries', 'Fries', 'FRY', 300, 'c-food')");
  }
  void TearDown() override {
    // The finder outlives the test, and the discovery test leaves a lambda in it that refers to
    // its own local case. Putting the real scan back keeps a later test from calling into a dead
    // variable.
    kitchenPrinterFinder() = [](const Context& ctx) { return discovery::DiscoverPrinters(ctx, std::chrono::seconds(25)); };
    PagesTest::TearDown();
  }
  // A failed ASSERT here leaves only this helper, not the test that called it; the statement is
  // printed to show where it went wrong.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  std::string Text(const std::string& sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("<none>");
  }
  // Goes straight to the repo and so leaves no audit row: the audit counts in the tests see only
  // what came through a request.
  std::string Station(std::string_view name, std::string_view type, std::string_view address) {
    auto id = ::cv::kitchen::StationRepo().CreateKitchenStation(ctx_, fx_->db(), name, type, address);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  // Every station as "name/type/address/enabled", by name.
  std::string Stations() {
    // The expected strings rely on the repo listing stations by name. A display without an address
    // shows an empty third part, as in "Pass/display//1".
    auto all = ::cv::kitchen::StationRepo().ListKitchenStations(ctx_, fx_->db());
    EXPECT_TRUE(all);
    std::string out;
    for (const auto& s : *all) {
      out += (out.empty() ? "" : " ") + s.Name + "/" + s.DestinationType + "/" + s.PrinterAddress + "/" +
             (s.Enabled ? "1" : "0");
    }
    return out;
  }
  // The HX-Request header makes the handlers answer as to a dialog: the message as the body on a
  // refusal, an HX-Redirect header on a save. Without a token the manager posts.
  http::testing::CurlResult Dialog(const std::string& path, Fields f, const std::string& token = {}) {
    return PostForm(path, token.empty() ? manager_token_ : token, f, {"HX-Request: true"});
  }
  // Taken from the catalogue and not written out, so a reworded message doesn't break the tests;
  // the server has to answer in English for it to match.
  static std::string Msg(std::string_view key) { return std::string(l10n::T("en", key).str()); }
  // Sums all six actions, so a row written under the wrong one of them is counted too.
  size_t StationAudits() {
    size_t n = 0;
    for (const char* a : {"kitchen_station_create", "kitchen_station_update", "kitchen_station_activate",
                          "kitchen_station_deactivate", "kitchen_station_category_routes",
                          "kitchen_station_item_routes"}) {
      n += AuditRows(a).size();
    }
    return n;
  }
  // To the handlers any non-empty address means that this till follows another.
  void FollowMainTill() { ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://main:8080")); }
};

TEST_F(KitchenStationsTest, DialogWritesFollowTheRules) {
  struct Case {
    std::string name;
    std::string path;  // "{grill}" stands for the Grill station's id
    Fields form;
    std::string refusal;  // message key; empty for a save
    std::string after;    // Stations() afterwards
  } cases[] = {
      {"a printer station, trimmed", "/api/kitchen-stations",
       {{"name", "  Bar "}, {"destination_type", "printer"}, {"printer_address", " 10.0.0.9:9100 "}}, "",
       "Bar/printer/10.0.0.9:9100/1 Grill/printer/10.0.0.5:9100/1"},
      {"no destination is a printer, which needs an address", "/api/kitchen-stations",
       {{"name", "Bar"}, {"printer_address", ""}}, "kitchenstations.error.address_required",
       "Grill/printer/10.0.0.5:9100/1"},
      {"a display needs no address", "/api/kitchen-stations",
       {{"name", "Pass"}, {"destination_type", "display"}}, "",
       "Grill/printer/10.0.0.5:9100/1 Pass/display//1"},
      {"no name", "/api/kitchen-stations", {{"name", "  "}, {"destination_type", "display"}},
       "kitchenstations.error.required", "Grill/printer/10.0.0.5:9100/1"},
      {"an unknown destination", "/api/kitchen-stations",
       {{"name", "Bar"}, {"destination_type", "Printer"}, {"printer_address", "10.0.0.9"}},
       "kitchenstations.error.destination_invalid", "Grill/printer/10.0.0.5:9100/1"},
      {"a file of the till as the printer", "/api/kitchen-stations",
       {{"name", "Bar"}, {"destination_type", "printer"}, {"printer_address", "/etc/passwd"}},
       "kitchenstations.error.address_invalid", "Grill/printer/10.0.0.5:9100/1"},
      {"an update", "/api/kitchen-stations/{grill}",
       {{"name", "Hot grill"}, {"destination_type", "both"}, {"printer_address", "10.0.0.6:9100"}}, "",
       "Hot grill/both/10.0.0.6:9100/1"},
      {"an update of no station", "/api/kitchen-stations/nope",
       {{"name", "X"}, {"destination_type", "display"}}, "kitchenstations.error.not_found",
       "Grill/printer/10.0.0.5:9100/1"},
      {"deactivate", "/api/kitchen-stations/{grill}/active", {{"active", "0"}}, "",
       "Grill/printer/10.0.0.5:9100/0"},
      {"anything but 1 deactivates", "/api/kitchen-stations/{grill}/active", {{"active", "yes"}}, "",
       "Grill/printer/10.0.0.5:9100/0"},
      {"activate no station", "/api/kitchen-stations/nope/active", {{"active", "1"}},
       "kitchenstations.error.not_found", "Grill/printer/10.0.0.5:9100/1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case starts from one enabled Grill station. It is created anew each time, which is why
    // the paths hold a mark and get the id only here.
    Exec("DELETE FROM kitchen_stations");
    std::string grill = Station("Grill", "printer", "10.0.0.5:9100");
    std::string path = tc.path;
    // 7 is the length of "{grill}". Paths without the mark, such as the one ending in "nope", stay
    // as they are.
    if (auto at = path.find("{grill}"); at != std::string::npos) path.replace(at, 7, grill);
    // Audit rows pile up over the cases, so the check below looks at the difference: one more
    // after a save, none after a refusal.
    const size_t audits = StationAudits();
    auto res = Dialog(path, tc.form);
    if (tc.refusal.empty()) {
      // A dialog's save is a 200 with the target in HX-Redirect; a 303 would be followed by the
      // browser's request itself and htmx would get the page as its answer.
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.Header("HX-Redirect"), "/kitchen-stations");
    } else {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, Msg(tc.refusal));
    }
    // Also checked after a refusal, which shows that nothing was stored before the message went
    // out.
    EXPECT_EQ(Stations(), tc.after);
    EXPECT_EQ(StationAudits(), audits + (tc.refusal.empty() ? 1 : 0));
  }
  auto rows = AuditRows("kitchen_station_deactivate");
  // Two cases deactivate, "0" and "yes", and both were posted by the manager, so the order of the
  // rows doesn't matter.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].EntityType, "kitchen_station");

  // A plain form post comes back to the page with the banner instead.
  auto plain = PostForm("/api/kitchen-stations", manager_token_, {{"name", ""}});
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.Header("Location"), "/kitchen-stations?err=kitchenstations.error.required");
}

TEST_F(KitchenStationsTest, CashiersMayNeitherSeeNorChange) {
  std::string grill = Station("Grill", "printer", "10.0.0.5:9100");
  EXPECT_EQ(Get("/kitchen-stations", cashier_token_).status, 403);
  for (const std::string& path : {std::string("/api/kitchen-stations"), "/api/kitchen-stations/" + grill,
                                  "/api/kitchen-stations/" + grill + "/active",
                                  std::string("/api/kitchen-stations/routes/categories/c-food"),
                                  std::string("/api/kitchen-stations/discover-printers")}) {
    SCOPED_TRACE(path);
    // One form serves all paths: it is valid for creating and updating, carries a station to
    // route, and without "active" would switch Grill off. Only the missing right can stop it, and
    // a write that slipped through would show in the two checks below.
    auto res = Dialog(path, {{"name", "X"}, {"destination_type", "display"}, {"station_id", grill}}, cashier_token_);
    EXPECT_EQ(res.status, 403);
  }
  EXPECT_EQ(Stations(), "Grill/printer/10.0.0.5:9100/1");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM category_station_routes"), "0");
}

TEST_F(KitchenStationsTest, AFollowingTillChangesOnlyItsOwnPrinterAddress) {
  // Of type "both", so that the case with a new destination can ask for "printer" and still be a
  // valid form with a valid address.
  std::string grill = Station("Grill", "both", "10.0.0.5:9100");
  FollowMainTill();
  const std::string refused = Msg("kitchenstations.error.replica_use_primary");
  struct Case {
    std::string name, path;
    Fields form;
    std::string answer;  // "" for a save
  } cases[] = {
      {"the address alone", "/api/kitchen-stations/" + grill,
       {{"name", "Grill"}, {"destination_type", "both"}, {"printer_address", "192.168.1.7:9100"}}, ""},
      {"a new name", "/api/kitchen-stations/" + grill,
       {{"name", "Grill 2"}, {"destination_type", "both"}, {"printer_address", "192.168.1.8:9100"}}, refused},
      {"a new destination", "/api/kitchen-stations/" + grill,
       {{"name", "Grill"}, {"destination_type", "printer"}, {"printer_address", "192.168.1.8:9100"}}, refused},
      {"no such station", "/api/kitchen-stations/nope",
       {{"name", "Grill"}, {"destination_type", "both"}, {"printer_address", "192.168.1.8:9100"}},
       Msg("kitchenstations.error.not_found")},
      {"a new station", "/api/kitchen-stations", {{"name", "Bar"}, {"destination_type", "display"}}, refused},
      {"deactivating", "/api/kitchen-stations/" + grill + "/active", {{"active", "0"}}, refused},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Dialog(tc.path, tc.form);
    if (tc.answer.empty()) {
      EXPECT_EQ(res.status, 200) << res.body;
    } else {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, tc.answer);
    }
    EXPECT_EQ(Stations(), "Grill/both/192.168.1.7:9100/1");
  }
  // Sent without the htmx header, so the refusal comes back as a redirect with the banner key
  // instead of a 400 with the text.
  auto routes = PostForm("/api/kitchen-stations/routes/categories/c-food", manager_token_, {{"station_id", grill}});
  EXPECT_EQ(routes.status, 303);
  EXPECT_EQ(routes.Header("Location"), "/kitchen-stations?err=kitchenstations.error.replica_use_primary");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM category_station_routes"), "0");

  // The page still opens on a following till; it says so, disables the button for a new station
  // and offers no switch to turn one on or off.
  auto page = Get("/kitchen-stations", manager_token_);
  EXPECT_NE(page.body.find("data-testid=\"kitchen-stations-joined\""), std::string::npos);
  EXPECT_NE(page.body.find("data-testid=\"kitchen-stations-new\" disabled"), std::string::npos);
  EXPECT_EQ(page.body.find("/api/kitchen-stations/{id}/active"), std::string::npos) << "no (de)activation offered";
}

// A change the full disk stops is refused 507 with the storage text, where
// it came back as "could not create" (a name taken?) or "could not update",
// and nothing of it is stored.
TEST_F(KitchenStationsTest, AFullDiskIsNamedAsTheStorageFailing) {
  // Created before the disk is filled, since this is itself a write to kitchen_stations.
  std::string grill = Station("Grill", "printer", "10.0.0.5:9100");
  const std::string before = Stations();
  // Between them the five posts below write to these three tables. The audit table isn't among
  // them, so the count of 0 at the end comes from the handlers returning before the audit.
  for (const char* table : {"kitchen_stations", "category_station_routes", "item_station_routes"}) {
    FillTheDiskFor(table);
  }
  struct Case {
    std::string name, path;
    Fields form;
  } cases[] = {
      {"create", "/api/kitchen-stations", {{"name", "Bar"}, {"destination_type", "display"}}},
      {"edit", "/api/kitchen-stations/" + grill,
       {{"name", "Hot grill"}, {"destination_type", "printer"}, {"printer_address", "10.0.0.6:9100"}}},
      {"switch-off", "/api/kitchen-stations/" + grill + "/active", {{"active", "0"}}},
      {"a category's routes", "/api/kitchen-stations/routes/categories/c-food", {{"station_id", grill}}},
      {"an item's routes", "/api/kitchen-stations/routes/items/i-burger", {{"station_id", grill}}},
  };
  // All go through Dialog, the route forms too, and all must give the storage answer and not their
  // own "could not" message.
  for (const auto& c : cases) EXPECT_TRUE(RefusedForTheDisk(Dialog(c.path, c.form), false)) << c.name;
  EXPECT_EQ(Stations(), before);
  EXPECT_EQ(Text("SELECT count(*) FROM category_station_routes"), "0");
  EXPECT_EQ(Text("SELECT count(*) FROM item_station_routes"), "0");
  EXPECT_EQ(StationAudits(), 0u);
}

TEST_F(KitchenStationsTest, RoutesAreReplacedWhole) {
  std::string grill = Station("Grill", "printer", "10.0.0.5:9100");
  std::string bar = Station("Bar", "display", "");
  // Gives the names of the routed stations in alphabetical order, as in "Bar,Grill". The inner
  // query sorts before the names are joined, and COALESCE turns the NULL that group_concat gives
  // for no rows into an empty text.
  auto routesOf = [&](std::string_view table, std::string_view owner_col, std::string_view owner) {
    return Text("SELECT COALESCE(group_concat(s.name, ','), '') FROM (SELECT k.name FROM " + std::string(table) +
                " r JOIN kitchen_stations k ON k.id = r.station_id WHERE r." + std::string(owner_col) + " = '" +
                std::string(owner) + "' ORDER BY k.name) s");
  };
  // Repeats station_id once per id, as a browser does for ticked boxes; an empty list sends a form
  // without the field.
  auto post = [&](const std::string& path, std::vector<std::string> ids) {
    Fields f;
    for (auto& id : ids) f.push_back({"station_id", id});
    return PostForm(path, manager_token_, f, {"HX-Request: true"});
  };
  // The handler passes the ticked values on as they came, so this shows the repo trimming " Bar's
  // id ", dropping the blank one and storing the doubled Grill once.
  auto res = post("/api/kitchen-stations/routes/categories/c-food?station_id=" + bar, {grill, " " + bar + " ", grill, ""});
  EXPECT_EQ(res.status, 303) << "a plain redirect, htmx or not";
  EXPECT_EQ(res.Header("Location"), "/kitchen-stations");
  EXPECT_EQ(routesOf("category_station_routes", "category_id", "c-food"), "Bar,Grill");

  // The first post couldn't tell where Bar came from, as it was in the body and the address. Here
  // it is only in the address, and Grill alone is left; this also shows the earlier set replaced,
  // not added to.
  ASSERT_EQ(post("/api/kitchen-stations/routes/categories/c-food?station_id=" + bar, {grill}).status, 303);
  EXPECT_EQ(routesOf("category_station_routes", "category_id", "c-food"), "Grill") << "values in the address are not used";

  ASSERT_EQ(post("/api/kitchen-stations/routes/items/i-burger", {bar}).status, 303);
  EXPECT_EQ(routesOf("item_station_routes", "item_id", "i-burger"), "Bar");

  // The first id is valid and the second isn't. Bar alone must remain, so the valid half isn't
  // stored either.
  auto bad = post("/api/kitchen-stations/routes/items/i-burger", {grill, "no-such-station"});
  EXPECT_EQ(bad.Header("Location"), "/kitchen-stations?err=kitchenstations.error.routes");
  EXPECT_EQ(routesOf("item_station_routes", "item_id", "i-burger"), "Bar") << "a failed replacement keeps the old";

  ASSERT_EQ(post("/api/kitchen-stations/routes/items/i-burger", {}).status, 303);
  EXPECT_EQ(routesOf("item_station_routes", "item_id", "i-burger"), "") << "nothing ticked removes the override";
  // Both category posts were saved. Of the three item posts the one with the unknown station
  // failed and left no row, which makes two again.
  EXPECT_EQ(AuditRows("kitchen_station_category_routes").size(), 2u);
  EXPECT_EQ(AuditRows("kitchen_station_item_routes").size(), 2u);
}

TEST_F(KitchenStationsTest, ThePageShowsStationsRoutesOverridesAndSearch) {
  // Asked before any station exists, as the text for an empty list is shown only then.
  EXPECT_NE(Get("/kitchen-stations", manager_token_).body.find(Msg("kitchenstations.empty")), std::string::npos);

  // One station for each side of the display link: printer only, enabled with a display, and a
  // display that is switched off.
  std::string grill = Station("Grill", "printer", "10.0.0.5:9100");
  std::string pass = Station("Pass", "both", "10.0.0.6:9100");
  std::string old = Station("Old", "display", "");
  ASSERT_TRUE(::cv::kitchen::StationRepo().SetKitchenStationEnabled(ctx_, fx_->db(), old, false));
  ASSERT_TRUE(::cv::kitchen::StationRepo().SetCategoryStationRoutes(ctx_, fx_->db(), "c-food",
                                                                   std::vector<std::string>{grill}));
  ASSERT_TRUE(::cv::kitchen::StationRepo().SetItemStationRoutes(ctx_, fx_->db(), "i-burger",
                                                               std::vector<std::string>{pass}));
  // One request covers two things: "r" as the search and a banner key that doesn't exist, which
  // must come out as the general server error.
  auto page = Get("/kitchen-stations?q=r&err=no.such.key", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string& b = page.body;
  EXPECT_NE(b.find(Msg("common.error.server")), std::string::npos) << "an unknown banner key";
  EXPECT_NE(b.find("href=\"/kitchen-display/" + pass + "\""), std::string::npos) << "an enabled display station";
  EXPECT_EQ(b.find("href=\"/kitchen-display/" + grill + "\""), std::string::npos) << "printer only";
  EXPECT_EQ(b.find("href=\"/kitchen-display/" + old + "\""), std::string::npos) << "deactivated";
  EXPECT_NE(b.find("action=\"/api/kitchen-stations/routes/categories/c-food\""), std::string::npos);
  EXPECT_EQ(b.find("routes/categories/c-old"), std::string::npos) << "retired categories are not routed";
  // The text is matched with its attributes in order: a ticked box has "checked" right after the
  // value, the unticked one below has "aria" there. Moving attributes in the template breaks these
  // checks without any change in behaviour.
  EXPECT_NE(b.find("form=\"kitchen-cat-c-food\" type=\"checkbox\" name=\"station_id\" value=\"" + grill + "\" checked"),
            std::string::npos);
  EXPECT_NE(b.find("form=\"kitchen-cat-c-food\" type=\"checkbox\" name=\"station_id\" value=\"" + pass + "\" aria"),
            std::string::npos);
  EXPECT_NE(b.find("form=\"kitchen-item-i-burger\" type=\"checkbox\" name=\"station_id\" value=\"" + pass + "\" checked"),
            std::string::npos);
  // "r" finds Burger (already overridden, so left out) and Fries.
  EXPECT_NE(b.find("kitchen-new-i-fries"), std::string::npos);
  // Burger does match "r", so its absence comes from the override stored above; Cola has no "r" in
  // its name or SKU and was never a match.
  EXPECT_EQ(b.find("kitchen-new-i-burger"), std::string::npos);
  EXPECT_EQ(b.find("kitchen-new-i-cola"), std::string::npos);

  // No item holds "zzz", so this gets the text for a search without hits, which a page opened
  // without q must not be confused with.
  auto none = Get("/kitchen-stations?q=zzz", manager_token_);
  EXPECT_NE(none.body.find(Msg("kitchenstations.items.no_results")), std::string::npos);
}

TEST_F(KitchenStationsTest, PrinterDiscoveryOnlyOffersAddresses) {
  // The third field of a candidate, "escpos" in the first case, must not appear in the answer. The
  // keys come out in alphabetical order, "address" before "name", because the JSON library sorts
  // them and the body is compared whole.
  struct Case {
    std::string name;
    Result<std::vector<discovery::PrinterCandidate>> found;
    long status;
    std::string body;
  } cases[] = {
      {"two printers",
       std::vector<discovery::PrinterCandidate>{{"Kitchen TM", "10.0.0.5:9100", "escpos"}, {"", "10.0.0.9:9100", ""}},
       200,
       R"({"data":{"printers":[{"address":"10.0.0.5:9100","name":"Kitchen TM"},{"address":"10.0.0.9:9100","name":""}]},"error":null})"},
      {"none", std::vector<discovery::PrinterCandidate>{}, 200, R"({"data":{"printers":[]},"error":null})"},
      {"a failed scan", Fail(Error("socket: permission denied")), 500, "discovery scan failed\n"},
      {"a scan running already", Fail(discovery::ErrDiscoveryBusy), 409,
       Msg("printerdiscovery.busy") + "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Holds the case by reference, which is enough here: the request is over before the loop moves
    // on.
    kitchenPrinterFinder() = [&](const Context&) { return tc.found; };
    auto res = PostForm("/api/kitchen-stations/discover-printers", manager_token_, {});
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
  }
  // Found printers are only offered; a station comes into being when the manager posts the form.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM kitchen_stations"), "0");
}

}  // namespace
}  // namespace cv::pages::kitchen
