// The shop's name, country and roles as a check-in reports them, and which
// till reports which.
#include "internal/cloud/directives/shop_reports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/service.h"
#include "internal/config/embedded_catalogue_test.h"
#include "internal/config/i18n.h"
#include "internal/cloud/directives/device_facts.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::clouddirectives {
namespace {

class ShopReportsTest : public ::testing::Test {
 protected:
  ShopReportsTest() {
    // The deleter does nothing because fx_ owns the database and outlives deps_, which is declared
    // after it.
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.AuthSvc = auth::NewService(fx_->db());
    // The roles report translates built-in labels through l10n, so the catalogue must be loaded
    // before a test asks for them.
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
  // " de " is trimmed and raised to "DE"; "DEU" fails on its length; "d1" becomes "D1" and fails
  // on the digit; a stored empty text has no letters to report.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" de ", "DE"}, {"TR", "TR"}, {"DEU", std::nullopt}, {"d1", std::nullopt}, {"", std::nullopt}};
  for (const auto& [stored, want] : cases) {
    Put("store.country", stored);
    EXPECT_EQ(remoteCountryReport(ctx_, deps_), want) << stored;
  }
}

TEST_F(ShopReportsTest, TheMainTillReportsItsNameAndRolesEveryTillItsCountry) {
  // Stored with surrounding spaces and a lower-case country, so the checks below also show that
  // both values are tidied on the way out and not only when they are saved.
  Put("store.name", "  Harbour Café ");
  Put("store.country", "gb");
  auto main = DeviceExtra(ctx_, deps_, nullptr);
  EXPECT_EQ(main["store_name"], "Harbour Café");
  EXPECT_EQ(main["country"], "GB");
  ASSERT_TRUE(main.contains("roles") && main.contains("permission_actions"));
  // The checks in the loop run only for a manager row. Without this flag a report that had lost
  // the role would pass unnoticed.
  bool manager = false;
  for (const auto& r : main["roles"]) {
    if (r["role"] != "manager") continue;
    manager = true;
    EXPECT_EQ(r["label"], l10n::T("en", "users.role.manager").str()) << "a built-in role in the till's language";
    auto grants = r["grants"].get<std::vector<std::string>>();
    // Grants and actions must come sorted, so the same rights give the same text in each report.
    EXPECT_TRUE(std::is_sorted(grants.begin(), grants.end()));
    EXPECT_NE(std::find(grants.begin(), grants.end(), "settings"), grants.end());
  }
  EXPECT_TRUE(manager);
  auto actions = main["permission_actions"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(actions.begin(), actions.end()));

  // The address of a primary is the only thing that changes between the two reports. The name is
  // still stored, so its absence below comes from the till's part as a replica and not from
  // missing data.
  Put("sync.primary_url", "https://10.0.0.1:8080");
  auto replica = DeviceExtra(ctx_, deps_, nullptr);
  EXPECT_EQ(replica["country"], "GB");
  EXPECT_FALSE(replica.contains("store_name"));
  EXPECT_FALSE(replica.contains("roles")) << "the main till's to report";
}

}  // namespace
}  // namespace cv::clouddirectives
