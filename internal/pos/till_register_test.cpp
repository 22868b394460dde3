/*
 * Runs the register and stock location choices against a real, freshly made database. The fixture
 * holds the database and a settings store built over it; tests arrange rows with plain SQL, call
 * the resolver and then look at the answer and at what was left in the tables.
 */
#include "internal/pos/till_register.h"

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/settings/settings_repo.h"

namespace cv::pos {
namespace {

class TillRegister : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a void function and returns from this helper alone, so a failed statement is
  // recorded with its SQL while the calling test goes on.
  void Exec(std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  std::optional<std::string> Stored() { return settings_.Get(ctx_, fx_->db(), "sync.till_register_id").value(); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  // Declared after fx_ because members are initialised in order of declaration and this one needs
  // the database.
  settings::SettingsRepo settings_{fx_->db()};
};

TEST_F(TillRegister, TheRegisterIsChosenWhenUnambiguousAndRemembered) {
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::string want;            // "" when the choice is refused
    std::optional<std::string> stored;  // the setting afterwards
  } cases[] = {
      {"no registers: the shop's first one is made", {}, "reg-default", "reg-default"},
      {"the one active register, over a setting naming a retired one",
       {"INSERT INTO registers (id, name, is_active) VALUES ('r-old', 'Old', 0), ('r-1', 'Front', 1)",
        "INSERT INTO settings (key, value) VALUES ('sync.till_register_id', 'r-old')"},
       "r-1",
       "r-1"},
      {"a setting naming a register that is gone",
       {"INSERT INTO registers (id, name) VALUES ('r-1', 'Front')",
        "INSERT INTO settings (key, value) VALUES ('sync.till_register_id', 'r-deleted')"},
       "r-1",
       "r-1"},
      {"two active registers and the setting naming one: that one, unwritten",
       {"INSERT INTO registers (id, name) VALUES ('r-1', 'Front'), ('r-2', 'Bar')",
        "INSERT INTO settings (key, value) VALUES ('sync.till_register_id', 'r-2')"},
       "r-2",
       "r-2"},
      {"two active registers and no setting: refused, nothing stored",
       {"INSERT INTO registers (id, name) VALUES ('r-1', 'Front'), ('r-2', 'Bar')"},
       "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new database for each case, since registers left by one case would make the next
    // ambiguous. The settings store is built again too, as the old one was made over the database
    // just replaced.
    fx_ = dbtest::FreshDB::MustMake();
    settings_ = settings::SettingsRepo(fx_->db());
    for (const auto& sql : c.setup) Exec(sql);
    auto got = ResolveTillRegisterID(ctx_, fx_->db(), settings_);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), ErrTillRegisterAmbiguous)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
    // Checked for both outcomes: a refusal must leave the setting unset, and a choice must be
    // found there by the next call.
    EXPECT_EQ(Stored(), c.stored) << c.name;
  }
}

TEST_F(TillRegister, StoreFailuresAreNamed) {
  // The settings table stays, so reading the setting still works and the failure comes from
  // listing the registers.
  Exec("DROP TABLE registers");
  auto got = ResolveTillRegisterID(ctx_, fx_->db(), settings_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("resolve till register: ")) << got.error().message();
}

TEST_F(TillRegister, StockLocationOfARegister) {
  Exec("INSERT INTO registers (id, name, location_id) VALUES ('r-back', 'Back', 'loc_back'), "
       "('r-wh', 'Yard', 'loc_wh'), ('r-none', 'Plain', NULL)");
  // r-wh still names loc_wh after this, so its answer below shows that a location must be active,
  // not just set.
  Exec("UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_wh'");
  EXPECT_EQ(ResolveStockLocationID(ctx_, fx_->db(), "r-back").value(), "loc_back");
  EXPECT_EQ(ResolveStockLocationID(ctx_, fx_->db(), "r-wh").value(), "loc_main") << "an inactive location";
  EXPECT_EQ(ResolveStockLocationID(ctx_, fx_->db(), "r-none").value(), "loc_main");
  EXPECT_EQ(ResolveStockLocationID(ctx_, fx_->db(), "").value(), "loc_main");

  // With no location set, r-wh depends on the main location, and the delete that follows forces
  // that one to be created.
  Exec("UPDATE registers SET location_id = NULL");
  Exec("DELETE FROM stock_locations WHERE id = 'loc_main'");
  EXPECT_EQ(ResolveStockLocationID(ctx_, fx_->db(), "r-wh").value(), "loc_main") << "made again when missing";
  std::string name;
  // Reads the row itself, because the id alone would not show that the location was stored again.
  ASSERT_TRUE(fx_->db().QueryRow(ctx_, "SELECT name FROM stock_locations WHERE id = 'loc_main'").Scan(name));
  EXPECT_EQ(name, "Main");
}

}  // namespace
}  // namespace cv::pos
