// The shop's name, country and roles as a check-in reports them, and which
// till reports which.
#include "internal/pages/clouddirectives/shop_reports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/service.h"
#include "internal/clock/clock.h"
#include "internal/config/embedded_catalogue_test.h"
#include "internal/config/i18n.h"
#include "internal/pages/clouddirectives/device_facts.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::clouddirectives {
namespace {

// Runs the reports against a fresh database with the real settings store and auth service. The
// embedded catalogue is loaded in English because the labels of built-in roles are looked up in
// it.
class ShopReportsTest : public ::testing::Test {
 protected:
  ShopReportsTest() {
    // The deleter does nothing because fx_ owns the database. fx_ is declared before deps_, so it
    // is destroyed after it and the pointer stays valid.
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.AuthSvc = auth::NewService(fx_->db());
    auto cat = config::testing::EmbeddedCatalogue();
    EXPECT_TRUE(cat);
    if (cat) l10n::InitI18n(*cat, "en");
  }
  void Put(std::string_view k, std::string_view v) { ASSERT_TRUE(deps_.Settings->Set(ctx_, k, v)); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  pages::Deps deps_;
};

TEST_F(ShopReportsTest, TheCountryIsTwoLettersOrNothing) {
  // Covers trimming and upper-casing, then the three ways to be refused: too long, a digit, and
  // empty.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" de ", "DE"}, {"TR", "TR"}, {"DEU", std::nullopt}, {"d1", std::nullopt}, {"", std::nullopt}};
  for (const auto& [stored, want] : cases) {
    Put("store.country", stored);
    EXPECT_EQ(remoteCountryReport(ctx_, deps_), want) << stored;
  }
}

TEST_F(ShopReportsTest, TheMainTillReportsItsNameAndRolesEveryTillItsCountry) {
  Put("store.name", "  Harbour Café ");
  Put("store.country", "gb");
  reportGates gates;
  // No primary URL is set yet, so this till counts as the main one.
  auto main = DeviceExtra(ctx_, deps_, nullptr, &gates);
  EXPECT_EQ(main["store_name"], "Harbour Café");
  EXPECT_EQ(main["country"], "GB");
  ASSERT_TRUE(main.contains("roles") && main.contains("permission_actions"));
  bool manager = false;
  for (const auto& r : main["roles"]) {
    if (r["role"] != "manager") continue;
    manager = true;
    EXPECT_EQ(r["label"], l10n::T("en", "users.role.manager").str()) << "a built-in role in the till's language";
    auto grants = r["grants"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(grants.begin(), grants.end()));
    EXPECT_NE(std::find(grants.begin(), grants.end(), "settings"), grants.end());
  }
  EXPECT_TRUE(manager);
  auto actions = main["permission_actions"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(actions.begin(), actions.end()));

  // A primary URL turns the same till into a follower. The gates were never told of an accepted
  // check-in, so they would still send the roles; that they are absent is due to the till's part
  // in the shop.
  Put("sync.primary_url", "https://10.0.0.1:8080");
  auto replica = DeviceExtra(ctx_, deps_, nullptr, &gates);
  EXPECT_EQ(replica["country"], "GB");
  EXPECT_FALSE(replica.contains("store_name"));
  EXPECT_FALSE(replica.contains("roles")) << "the main till's to report";
}

// The roles go again only when they changed, or when the check-in that
// carried them failed; a move of the administrative data's generation that
// left them as they were (the till's own bookkeeping moves it at every
// check-in) sends nothing.
TEST_F(ShopReportsTest, TheRolesGateSendsTheRolesOnlyWhenTheyChanged) {
  rolesReportGate gate;
  // Each call stands for one check-in with an empty record; the commit or markPostFailed after it
  // is its outcome.
  auto carried = [&] {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    gate.add(ctx_, deps_, record);
    return record.contains("roles") && record.contains("permission_actions");
  };
  auto bump = [&] { ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sync_admin_version SET generation = generation + 1")); };
  // Alternates between 1 and 0, so each call really changes the stored grant. Writing the same
  // value twice would leave the hash equal and the roles unsent.
  int granted = 0;
  auto changeRoles = [&] {
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT OR REPLACE INTO role_permissions (role, action, granted) VALUES ('cashier', "
                               "'settings', ?)",
                               int64_t{++granted % 2}));
    // The row is written with plain SQL, so the generation is moved by hand; otherwise the gate
    // would stop at the generation it knows.
    bump();
  };
  EXPECT_TRUE(carried()) << "the first check-in";
  gate.commit(true);
  EXPECT_FALSE(carried()) << "the same generation";
  gate.commit(true);
  for (int i = 0; i < 3; ++i) {
    // The generation moves but the roles hash the same, so the gate reads them again and still
    // holds them back.
    bump();
    Put("registration.last_checkin_at", "2026-12-31T10:0" + std::to_string(i) + ":00Z");
    EXPECT_FALSE(carried()) << "a new generation, the same roles: check-in " << i;
    gate.commit(true);
  }
  changeRoles();
  EXPECT_TRUE(carried()) << "the roles changed";
  gate.commit(false);
  EXPECT_TRUE(carried()) << "the check-in failed";
  // The failure is marked before the commit, and must win even though the check-in itself was
  // accepted.
  gate.markPostFailed();
  gate.commit(true);
  EXPECT_TRUE(carried()) << "the device report's post failed";
  gate.commit(true);
  EXPECT_FALSE(carried());
  gate.reset();
  EXPECT_TRUE(carried()) << "after following a main till";
  gate.commit(true);
  // With the row gone there is no generation to compare, and bump updates nothing. From here on
  // only the hash can show a change.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM sync_admin_version"));
  EXPECT_FALSE(carried()) << "without a generation they are read every check-in, and go only when changed";
  gate.commit(true);
  changeRoles();
  EXPECT_TRUE(carried());
}

class QuickButtonsReportTest : public ShopReportsTest {
 protected:
  // Zed has no barcode of its own, so its SKU serves as its code, and that is the barcode the
  // hidden item holds.
  void SetUp() override {
    // Apple and Zed visible; a hidden item ahead of Zed whose barcode is Zed's SKU.
    ASSERT_TRUE(fx_->db().Exec(ctx_, R"(INSERT INTO items (id, sku, name, base_price, is_active, sell_screen_hidden)
      VALUES ('apple', 'APL', 'Apple', 100, 1, 0), ('zed', '5000112637922', 'Zed', 200, 1, 0),
             ('hidden', NULL, 'B hidden', 300, 1, 1))"));
    ASSERT_TRUE(fx_->db().Exec(
        ctx_, "INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('5000112637922', 'hidden', 1)"));
  }
  bool Carried(nlohmann::ordered_json* out = nullptr) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    gate_.add(ctx_, deps_, nullptr, record);
    if (out) *out = record;
    return record.contains("quick_buttons") && record.contains("quick_buttons_total");
  }
  // Holds the clock still, so that the 30 minutes pass only when a test moves it.
  clock::ScopedPin pin_{std::chrono::system_clock::now()};
  quickButtonsReportGate gate_;
};

TEST_F(QuickButtonsReportTest, ACodeAHiddenTileHoldsIsNotReported) {
  nlohmann::ordered_json record;
  ASSERT_TRUE(Carried(&record));
  EXPECT_EQ(record["quick_buttons"], nlohmann::ordered_json::parse(
                                         R"([{"barcode":"APL","label":"Apple","sort_order":0,"item_id":"apple","color":""}])"))
      << "Zed's code is the hidden tile's too";
  // Zed is missing from the list but visible on the sale screen, so it still counts; the hidden
  // item does not.
  EXPECT_EQ(record["quick_buttons_total"], 2);
}

TEST_F(QuickButtonsReportTest, SentWhenTheLayoutChangedStaleOrNotAccepted) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(Carried());
  gate_.commit(true);
  EXPECT_FALSE(Carried()) << "unchanged and accepted";
  gate_.commit(true);
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE items SET name = 'Apples' WHERE id = 'apple'"));
  EXPECT_TRUE(Carried()) << "the sale screen changed";
  gate_.commit(false);
  EXPECT_TRUE(Carried()) << "the check-in failed";
  gate_.markPostFailed();
  gate_.commit(true);
  EXPECT_TRUE(Carried()) << "the device report's post failed";
  gate_.commit(true);
  // Counted from the last acceptance that carried the buttons. The commit after the next check
  // adds nothing to accept, so it must not restart the 30 minutes: 29 and 1 together reach the
  // limit.
  pin_.Set(clock::Now() + 29min);
  EXPECT_FALSE(Carried());
  gate_.commit(true);
  pin_.Set(clock::Now() + 1min);
  EXPECT_TRUE(Carried()) << "30 minutes after it was accepted";
  gate_.commit(true);
  // Without a stored version there is nothing to compare, so the buttons go even straight after an
  // accepted check-in, with the clock standing still.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM sell_screen_version"));
  EXPECT_TRUE(Carried());
  gate_.commit(true);
  EXPECT_TRUE(Carried()) << "without a version every check-in carries it";
}

}  // namespace
}  // namespace cv::clouddirectives
