/*
 * Runs the locations repository against real databases: finding or making the main location,
 * creating, renaming and retiring, the in-use check and the guarded deactivation. Most tests use
 * the fixture's seeded shop with three active locations and shape its rows by direct SQL, then
 * compare results or exact error texts. The last test also lets two threads compete for the same
 * decision.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/sales/sales_fixture_test.h"
#include "internal/stock/locations_repo.h"
#include "internal/tills/registers_repo.h"

namespace cv::stock {
namespace {

class StockLocations : public sales::salestest::SalesTest {
 protected:
  // Needed only to switch a register off in the in-use test.
  tills::RegistersRepo registers_;
  stock::LocationsRepo repo_;
};

TEST_F(StockLocations, ANewTillHasThreeLocationsAndTheMainOneStays) {
  EXPECT_EQ(
      repo_.ListActiveStockLocations(ctx_, DB()).value(),
      (std::vector<StockLocation>{{"loc_back", "Back Store"}, {"loc_main", "Main Store"}, {"loc_wh", "Warehouse"}}));
  EXPECT_EQ(repo_.CountActiveStockLocations(ctx_, DB()).value(), 3);

  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::string want;  // "new" for a fresh "loc_main" named "Main"
  } cases[] = {
      {"seeded", {}, "loc_main"},
      {"renamed and retired",
       {"UPDATE stock_locations SET name = 'Shop Floor', is_active = 0 WHERE id = 'loc_main'"},
       "loc_main"},
      {"a location named Main stands in",
       {"DELETE FROM stock_locations WHERE id = 'loc_main'",
        "INSERT INTO stock_locations (id, name) VALUES ('9f1c', 'Main'), ('0a2b', 'Main Street')"},
       "9f1c"},
      {"made when neither exists", {"DELETE FROM stock_locations WHERE id = 'loc_main'"}, "new"},
      {"both: the first by id", {"INSERT INTO stock_locations (id, name) VALUES ('a0', 'Main')"}, "a0"},
      {"both, the main one first", {"INSERT INTO stock_locations (id, name) VALUES ('z9', 'Main')"}, "loc_main"},
  };
  // Every case gets a fresh database, so the deletes and inserts of one do not reach the next. The
  // ids compare as text: "9f1c" and "a0" come before "loc_main", "z9" after it.
  for (const auto& c : cases) {
    auto fx = dbtest::FreshDB::MustMake();
    LocationsRepo repo;
    for (const auto& sql : c.setup) ASSERT_TRUE(fx->db().Exec(ctx_, sql)) << sql;
    auto id = repo.EnsureStockLocation(ctx_, fx->db());
    ASSERT_TRUE(id) << c.name << ": " << id.error();
    EXPECT_EQ(*id, c.want == "new" ? "loc_main" : c.want) << c.name;
    if (c.want == "new") {
      // Joins name and flag into one value: "Main" and 1 give "Main1", which shows that a location
      // made here starts out active although the insert does not set the flag.
      EXPECT_EQ(fx->db()
                    .QueryRow(ctx_, "SELECT name || is_active FROM stock_locations WHERE id = 'loc_main'")
                    .Get<std::string>()
                    .value_or(""),
                "Main1")
          << c.name;
    }
  }
}

TEST_F(StockLocations, CreateRenameAndRetire) {
  auto id = repo_.CreateStockLocation(ctx_, DB(), "Van");
  ASSERT_TRUE(id) << id.error();
  // A UUID in text form: 32 hex digits and 4 dashes.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(repo_.CreateStockLocation(ctx_, DB(), "Van").error().message(),
            "create stock location: UNIQUE constraint failed: stock_locations.name");
  ASSERT_TRUE(repo_.RenameStockLocation(ctx_, DB(), *id, "Van 1"));
  EXPECT_EQ(repo_.RenameStockLocation(ctx_, DB(), *id, "Warehouse").error().message(),
            "rename stock location: UNIQUE constraint failed: stock_locations.name");
  EXPECT_EQ(repo_.RenameStockLocation(ctx_, DB(), "nope", "X").error().message(),
            "rename stock location: nope not found");
  EXPECT_EQ(repo_.SetStockLocationActive(ctx_, DB(), "nope", false).error().message(),
            "set stock location active: nope not found");
  ASSERT_TRUE(repo_.SetStockLocationActive(ctx_, DB(), *id, false));
  // The new location made it four; retiring it brings the count back to the three seeded ones.
  EXPECT_EQ(repo_.CountActiveStockLocations(ctx_, DB()).value(), 3);

  // The retired form of the name is written by hand, since SetStockLocationActive changes only the
  // flag.
  Exec(fmt::format("UPDATE stock_locations SET name = 'Van 1~{}' WHERE id = '{}'", *id, *id));
  // The suffix is the id of another location, so it counts as part of the name and must not be
  // stripped.
  Exec("UPDATE stock_locations SET name = 'Back Store~loc_wh' WHERE id = 'loc_back'");
  auto admin = repo_.ListStockLocationsForAdmin(ctx_, DB()).value();
  EXPECT_EQ(admin, (std::vector<StockLocationAdmin>{{"loc_back", "Back Store~loc_wh", true},
                                                    {"loc_main", "Main Store", true},
                                                    {*id, "Van 1", false},
                                                    {"loc_wh", "Warehouse", true}}));
  EXPECT_EQ(repo_.ListActiveStockLocations(ctx_, DB()).value().front().Name, "Back Store~loc_wh")
      << "the active list shows the stored name";
}

TEST_F(StockLocations, InUseWhileItHoldsStockOrAnActiveRegisterDrawsOnIt) {
  // The values lie on both sides of the 1e-9 limit and of zero; a negative quantity beyond the
  // limit counts as stock.
  struct Case {
    double quantity;
    bool want;
  } cases[] = {{0, false}, {0.0000000005, false}, {-0.0000000005, false}, {-0.01, true}, {3, true}};
  Exec("INSERT INTO items (id, name, base_price) VALUES ('item-2', 'Item two', 100)");
  for (const auto& c : cases) {
    Exec("DELETE FROM inventory");
    // The first item stays at 0 throughout, so a true answer has to come from the second row.
    Exec(
        fmt::format("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES "
                    "('inv-1', 'item-1', 'loc_back', 0), ('inv-2', 'item-2', 'loc_back', {})",
                    c.quantity));
    EXPECT_EQ(repo_.StockLocationInUse(ctx_, DB(), "loc_back").value(), c.want) << c.quantity;
  }
  Exec("DELETE FROM inventory");
  // With the inventory empty, the register alone decides: in use while it is active, free once it
  // is switched off.
  Exec("INSERT INTO registers (id, name, location_id) VALUES ('r1', 'Front', 'loc_back')");
  EXPECT_TRUE(repo_.StockLocationInUse(ctx_, DB(), "loc_back").value());
  ASSERT_TRUE(registers_.SetRegisterActive(ctx_, DB(), "r1", false));
  EXPECT_FALSE(repo_.StockLocationInUse(ctx_, DB(), "loc_back").value());
}

TEST_F(StockLocations, DeactivationChecksAndChangesAsOneDecision) {
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-1', 'item-1', 'loc_wh', 0.5)");
  EXPECT_EQ(repo_.DeactivateStockLocation(ctx_, DB(), "loc_wh").value(), LocationDeactivation::kInUse);
  // Below the 1e-9 limit, so the location now counts as empty and can be retired.
  Exec("UPDATE inventory SET quantity = 1e-10");
  EXPECT_EQ(repo_.DeactivateStockLocation(ctx_, DB(), "loc_wh").value(), LocationDeactivation::kDeactivated);
  // Two locations are still active, so the call gets past the count and fails only at the update,
  // whose error text comes through unchanged.
  EXPECT_EQ(repo_.DeactivateStockLocation(ctx_, DB(), "nope").error().message(),
            "set stock location active: nope not found");

  // Two operators retire the last two active locations at the same moment:
  // exactly one of them wins, and one location stays active.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // The comparison yields 1 for these two and 0 for the rest, so every round starts with exactly
    // two active locations whatever the last one left.
    Exec("UPDATE stock_locations SET is_active = (id IN ('loc_back', 'loc_main'))");
    // Placeholders: if a call never stored its result, the assertions below would print "not run".
    Result<LocationDeactivation> got[2] = {Fail(Error("not run")), Fail(Error("not run"))};
    {
      // Each thread writes only its own element, and both are joined at the end of this block, so
      // the results can be read after it without a lock.
      std::jthread a([&] { got[0] = repo_.DeactivateStockLocation(ctx_, DB(), "loc_back"); });
      std::jthread b([&] { got[1] = repo_.DeactivateStockLocation(ctx_, DB(), "loc_main"); });
    }
    ASSERT_TRUE(got[0]) << got[0].error();
    ASSERT_TRUE(got[1]) << got[1].error();
    // Either thread may win, so the outcomes are compared without regard to order. The loser sees
    // the winner's change and counts one active location, fewer than the two it needs.
    std::multiset<LocationDeactivation> outcomes{*got[0], *got[1]};
    EXPECT_EQ(outcomes, (std::multiset<LocationDeactivation>{LocationDeactivation::kDeactivated,
                                                             LocationDeactivation::kLastLocation}));
    EXPECT_EQ(repo_.CountActiveStockLocations(ctx_, DB()).value(), 1);
  }
}

}  // namespace
}  // namespace cv::stock
