/*
 * Runs the merge and the reconcile against a real database and reads the setting back through
 * currentTakeawayOverrides. The fixture seeds the German tax plug-in as installed and active; each
 * test then puts in its own setting or tax codes and checks the stored map. The event bus is
 * shared by the whole process, so its generation is compared before and after a call, not with a
 * fixed number.
 */
#include "catimport/takeaway/takeaway_overrides.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/dbtest/fresh_db.h"
#include "internal/eventbus/bus.h"
#include "internal/pluginreg/settings_repo.h"

namespace cv::takeaway {
namespace {

class Takeaway : public ::testing::Test {
 protected:
  void SetUp() override {
    Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
         "api_version, published_at) VALUES ('com.corvane.tax-de', '1', 'DE', 'wasm', 'e', '', '', '', '1.0.0', '')");
    Exec("INSERT INTO plugins (id, name, version, entrypoint, is_active) VALUES ('com.corvane.tax-de', 'DE', '1', 'e', 1)");
  }
  // A failed ASSERT_TRUE leaves only this helper: the test is marked as failed, but its body runs
  // on.
  void Exec(const std::string& sql) { ASSERT_TRUE(db().Exec(ctx_, sql)) << sql; }
  db::DB& db() { return fx_->db(); }
  Overrides Stored() { return currentTakeawayOverrides(ctx_, db(), pluginreg::PluginSettingsRepo()); }
  // The setting as the plug-in store keeps it: the object's text as a JSON string.
  void Store(const std::string& value_json) {
    ASSERT_TRUE(db().Exec(ctx_,
                          "INSERT OR REPLACE INTO plugin_settings (id, plugin_id, key, scope, value_json) VALUES "
                          "('ps1', 'com.corvane.tax-de', 'takeaway_rate_overrides', 'global', ?)",
                          value_json));
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
};

TEST_F(Takeaway, AMergeAddsOnlyAbsentCodesAndBumpsTheGenerationWhenItDid) {
  struct step {
    std::string name;
    Overrides add;
    int added;
    Overrides after;
    bool bumped;
  };
  // The object is dumped as a JSON string, so its text is stored with outer quotes and escaped
  // inner ones.
  Store(nlohmann::json(std::string(R"({"a":700})")).dump());
  // The steps share one database and depend on their order: the first adds b at 500, so the
  // second, offering b at 2, finds it held and adds nothing.
  const std::vector<step> steps = {
      {"a stored code keeps its rate", {{"a", 500}, {"b", 500}}, 1, {{"a", 700}, {"b", 500}}, true},
      {"nothing new writes nothing", {{"a", 1}, {"b", 2}}, 0, {{"a", 700}, {"b", 500}}, false},
      {"an empty map touches nothing", {}, 0, {{"a", 700}, {"b", 500}}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const uint64_t gen = eventbus::SharedBus().Generation();
    MergeOutcome got = mergeTakeawayOverrides(ctx_, db(), s.add);
    EXPECT_FALSE(got.Failed);
    EXPECT_EQ(got.Added, s.added);
    EXPECT_EQ(Stored(), s.after);
    EXPECT_EQ(eventbus::SharedBus().Generation() != gen, s.bumped);
  }
}

TEST_F(Takeaway, AStoredValueThatIsNoObjectFailsTheMergeAndStaysAsItWas) {
  // The stored JSON string decodes to the text [1, which is cut short and does not parse.
  Store(R"("[1,")");
  MergeOutcome got = mergeTakeawayOverrides(ctx_, db(), {{"a", 1}});
  EXPECT_TRUE(got.Failed);
  EXPECT_EQ(got.Added, 0);
  EXPECT_TRUE(Stored().empty());
}

TEST_F(Takeaway, ActivationReconcilesThePositiveTakeawayRatesOfActiveCodes) {
  // Only t1 qualifies: t0 has a zero rate, tn has none, and tx has a positive rate but is
  // inactive.
  Exec("INSERT INTO tax_codes (id, name, rate_basis_points, is_active, takeaway_rate_basis_points) VALUES "
       "('t1', 'Food', 1900, 1, 700), ('t0', 'Zero', 1900, 1, 0), ('tn', 'None', 700, 1, NULL), "
       "('tx', 'Old', 1900, 0, 500)");
  reconcileTaxDeTakeawayOverridesIfActivated(ctx_, db(), "com.example.other");
  EXPECT_TRUE(Stored().empty()) << "another plug-in's activation does nothing";
  reconcileTaxDeTakeawayOverridesIfActivated(ctx_, db(), kTaxDEPluginID);
  EXPECT_EQ(Stored(), (Overrides{{"t1", 700}}));

  Exec("UPDATE plugins SET is_active = 0");
  // Gives the reconcile something new to add, so an unchanged map shows that the inactive plug-in
  // stopped it.
  Exec("UPDATE tax_codes SET takeaway_rate_basis_points = 500 WHERE id = 'tn'");
  reconcileTaxDeTakeawayOverridesIfActive(ctx_, db());
  EXPECT_EQ(Stored(), (Overrides{{"t1", 700}})) << "not while the plug-in is off";
  Exec("UPDATE plugins SET is_active = 1");
  reconcileTaxDeTakeawayOverridesIfActive(ctx_, db());
  EXPECT_EQ(Stored(), (Overrides{{"t1", 700}, {"tn", 500}}));
}

}  // namespace
}  // namespace cv::takeaway
