// The German register entries on a real migrated database: what is stored
// under which key, the listing's order and its tolerance of damaged or
// orphaned entries, decommissioning, and location addresses.

#include "internal/fiscal/register_de.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/dbtest/log_capture.h"
#include "internal/dbtest/store_test.h"
#include "internal/pluginreg/storage_repo.h"

namespace cv::fiscal {
namespace {

Time At(const char* text) { return ParseRFC3339(text)->time; }

// Gives each test a database with two locations and four registers. Add writes through the store,
// while Stored reads the raw row, so a test can check the saved text without decodeStored.
class RegisterDE : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // loc-b carries its own id as a retired ending and has NULL address columns, so reads must
    // strip the one and blank the other.
    Exec("INSERT INTO stock_locations (id, name, address_street, address_postcode, address_city) VALUES "
         "('loc-a', 'A shop', 'Hauptstr. 1', '10115', 'Berlin'), ('loc-b', 'B shop~loc-b', NULL, NULL, NULL)");
    // reg-b2 ends in its own id and reg-b1 in another one, so only the first is shortened; reg-b1
    // is also inactive, and reg-x has no location.
    Exec("INSERT INTO registers (id, name, location_id, is_active) VALUES ('reg-a', 'Zeta', 'loc-a', 1), "
         "('reg-b2', 'Till 2~reg-b2', 'loc-b', 1), ('reg-b1', 'Till 1~other', 'loc-b', 0), "
         "('reg-x', 'Alpha', NULL, 1)");
  }
  std::string Add(std::string reg, std::string acquired, std::optional<std::string> commissioned = std::nullopt) {
    auto id = store_.Create(ctx_, DB(), {.RegisterID = reg, .EasType = "Tablet", .EasSoftware = "POS 1.0",
                                         .EasSerial = "E-" + reg, .TSESerial = "T-" + reg,
                                         .TSECertificationID = "BSI-K-TR-0001", .TSEType = "Cloud",
                                         .AcquiredOn = acquired, .CommissionedOn = commissioned});
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  std::string Stored(const std::string& id) {
    return Text("SELECT CAST(value AS TEXT) FROM plugin_storage WHERE plugin_id = ? AND key = ?", kTaxDEPluginID,
                "fiscal_register:" + id);
  }
  FiscalRegisterDEStore store_;
};

TEST_F(RegisterDE, CreateStoresTheEntryUnderItsKeyAndRefusesAnUnknownRegister) {
  auto bad = store_.Create(ctx_, DB(), {.RegisterID = "reg-none", .AcquiredOn = "2026-01-01"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "create fiscal register de: register reg-none: not found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_storage"), 0);

  clock::ScopedPin pin(At("2026-03-04T05:06:07Z"));
  std::string id = Add("reg-a", "2026-03-01");
  // 16 characters for "fiscal_register:" and 36 for a UUID make 52.
  EXPECT_EQ(("fiscal_register:" + id).size(), 52u);
  // ordered_json keeps the members as written; plain json would sort the keys and hide a change of
  // order.
  auto j = nlohmann::ordered_json::parse(Stored(id));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "register_id", "eas_type", "eas_software", "eas_serial",
                                            "tse_serial", "tse_certification_id", "tse_type", "acquired_on",
                                            "commissioned_on", "decommissioned_on", "created_at", "updated_at"}));
  EXPECT_EQ(j["id"], id);
  EXPECT_TRUE(j["commissioned_on"].is_null());
  EXPECT_TRUE(j["decommissioned_on"].is_null());
  EXPECT_EQ(j["created_at"], "2026-03-04T05:06:07Z");
  EXPECT_EQ(j["updated_at"], j["created_at"]);
  // A second entry for the same register and day is accepted, since Create does not look for
  // duplicates.
  EXPECT_EQ(nlohmann::json::parse(Stored(Add("reg-a", "2026-03-01", "2026-03-02")))["commissioned_on"], "2026-03-02");
}

TEST_F(RegisterDE, ListOrdersByLocationTillAndDateAndLeavesOutWhatCannotBeShown) {
  // Added in an order that differs from the expected one, so a list left in insertion order fails
  // the test.
  std::string x = Add("reg-x", "2026-01-01");
  std::string b2 = Add("reg-b2", "2026-01-01");
  std::string a_late = Add("reg-a", "2026-02-01");
  std::string b1 = Add("reg-b1", "2026-05-01");
  std::string a_early = Add("reg-a", "2026-01-15");
  // Create refuses an unknown register, so the row has to exist for Add and go afterwards to leave
  // an orphan.
  Exec("INSERT INTO registers (id, name) VALUES ('reg-gone', 'Gone')");
  Add("reg-gone", "2026-01-01");
  Exec("DELETE FROM registers WHERE id = 'reg-gone'");
  // "{" does not parse and is skipped with a log line; "other:1" lacks the prefix, so it does not
  // reach decodeStored.
  ASSERT_TRUE(pluginreg::PluginStorageRepo().StorageSet(ctx_, DB(), kTaxDEPluginID, "fiscal_register:broken", "{"));
  ASSERT_TRUE(pluginreg::PluginStorageRepo().StorageSet(ctx_, DB(), kTaxDEPluginID, "other:1", "{}"));

  dbtest::LogCapture logs;
  auto list = store_.List(ctx_, DB());
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids, names;
  for (const auto& e : *list) {
    ids.push_back(e.ID);
    names.push_back(e.RegisterName + "@" + e.LocationName);
  }
  // A shop comes before B shop; its two entries tie on the till Zeta, so January precedes
  // February. In B shop "Till 1~other" sorts before "Till 2" although its date is later, and x,
  // without a location, comes last even with the till name Alpha.
  EXPECT_EQ(ids, (std::vector<std::string>{a_early, a_late, b1, b2, x}));
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta@A shop", "Zeta@A shop", "Till 1~other@B shop", "Till 2@B shop",
                                             "Alpha@"}));
  EXPECT_EQ(logs.Matching("skipping unparseable entry fiscal_register:broken").size(), 1u);
  // The wider text also matches just once, so the orphaned entry left no line of its own.
  EXPECT_EQ(logs.Matching("fiscal register de").size(), 1u);
  const FiscalRegisterDE& first = list->front();
  EXPECT_EQ(first.LocationStreet + "|" + first.LocationPostcode + "|" + first.LocationCity, "Hauptstr. 1|10115|Berlin");
  EXPECT_EQ(first.EasSerial, "E-reg-a");
  EXPECT_FALSE(first.CommissionedOn);

  auto exported = nlohmann::json::parse(FiscalRegisterDEListJSON(*list));
  ASSERT_EQ(exported.size(), 5u);
  EXPECT_EQ(exported[0]["location_city"], "Berlin");
  EXPECT_TRUE(exported[0]["decommissioned_on"].is_null());
  // Index 4 is x: a missing location is exported as an empty string, not as null.
  EXPECT_EQ(exported[4]["location_id"], "");
}

TEST_F(RegisterDE, DecommissionSetsTheDateAgainAndNeverDeletes) {
  auto none = store_.Decommission(ctx_, DB(), "missing", "2026-04-01");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "decommission fiscal register de: missing not found");

  clock::ScopedPin pin(At("2026-03-04T05:06:07Z"));
  std::string id = Add("reg-a", "2026-03-01", "2026-03-02");
  std::string before = Stored(id);
  // The second round replaces the first date and moves updated_at along, so a repeated call is
  // accepted.
  for (auto [date, at] : {std::pair{"2026-04-01", "2026-04-01T10:00:00Z"}, {"2026-04-02", "2026-04-02T11:00:00Z"}}) {
    pin.Set(At(at));
    ASSERT_TRUE(store_.Decommission(ctx_, DB(), id, date));
    auto j = nlohmann::json::parse(Stored(id));
    EXPECT_EQ(j["decommissioned_on"], date);
    EXPECT_EQ(j["updated_at"], at);
  }
  auto was = nlohmann::json::parse(before), now = nlohmann::json::parse(Stored(id));
  for (const char* k : {"id", "register_id", "acquired_on", "commissioned_on", "created_at", "tse_serial"}) {
    EXPECT_EQ(now[k], was[k]) << k;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_storage"), 1);

  // "[1" is cut short, so decodeStored fails before anything is written; the last check finds the
  // same two characters.
  ASSERT_TRUE(pluginreg::PluginStorageRepo().StorageSet(ctx_, DB(), kTaxDEPluginID, "fiscal_register:bad", "[1"));
  auto bad = store_.Decommission(ctx_, DB(), "bad", "2026-04-01");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unmarshal bad"), std::string::npos);
  EXPECT_EQ(Text("SELECT CAST(value AS TEXT) FROM plugin_storage WHERE key = 'fiscal_register:bad'"), "[1");
}

TEST_F(RegisterDE, LocationAddressIsSetAsGiven) {
  auto none = SetStockLocationAddressDE(ctx_, DB(), "loc-none", "a", "b", "c");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "set stock location address de: loc-none not found");
  ASSERT_TRUE(SetStockLocationAddressDE(ctx_, DB(), "loc-b", "Ring 2", "20095", "Hamburg"));
  ASSERT_TRUE(SetStockLocationAddressDE(ctx_, DB(), "loc-a", "", "", ""));
  // In SQL a NULL operand makes the whole || result NULL, so "||" shows three empty strings and
  // not NULL columns.
  EXPECT_EQ(Text("SELECT address_street || '|' || address_postcode || '|' || address_city FROM stock_locations "
                 "WHERE id = 'loc-a'"),
            "||");
  auto rows = ListRegisterLocations(ctx_, DB());
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, std::string> seen;
  for (const auto& r : *rows) seen[r.RegisterID] = r.LocationName + "|" + r.LocationStreet + "|" + r.LocationCity;
  // loc-b had NULL columns before, and its name comes back without the ending; reg-x still gets a
  // row, with blanks.
  EXPECT_EQ(seen["reg-b2"], "B shop|Ring 2|Hamburg");
  EXPECT_EQ(seen["reg-x"], "||");
}

}  // namespace
}  // namespace cv::fiscal
