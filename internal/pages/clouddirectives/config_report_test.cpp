// The configuration report's gate under a pinned clock: unchanged is not
// sent again, a change or 30 minutes are, and a check-in that failed leaves
// the report to be sent again; the lists keep their caps.
#include "internal/pages/clouddirectives/config_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/service.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::clouddirectives {
namespace {

using namespace std::chrono_literals;

// Runs the gate against a fresh database with real settings and auth services, so the reports come
// from actual rows.
class ConfigReportTest : public ::testing::Test {
 protected:
  ConfigReportTest() {
    // The deleter does nothing because fx_ owns the database. fx_ is declared before deps_ and so
    // outlives this pointer.
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.AuthSvc = auth::NewService(fx_->db());
  }
  // A failed ASSERT leaves only this helper; the test body carries on after it.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Whether this check-in carries the report.
  bool Carried() {
    // Each call starts from an empty record, so keys of an earlier check-in cannot count. The call
    // also sets the gate's pending hash, which the test then settles with commit().
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    gate_.add(ctx_, deps_, record);
    return record.contains("categories") && record.contains("modifier_groups") && record.contains("option_sets") &&
           record.contains("kitchen_stations");
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  pages::Deps deps_;
  // Time stands still unless a test calls Set, so the 30-minute limit can be hit exactly.
  clock::ScopedPin pin_{std::chrono::system_clock::now()};
  configReportGate gate_;
};

TEST_F(ConfigReportTest, SentWhenChangedStaleOrNotAccepted) {
  Exec("INSERT INTO categories (id, name) VALUES ('c1', 'Drinks')");
  EXPECT_TRUE(Carried()) << "the first check-in";
  gate_.commit(true);
  EXPECT_FALSE(Carried()) << "unchanged and accepted";
  // Nothing is pending here, so this commit leaves the accepted hash and its time as they were.
  gate_.commit(true);

  Exec("UPDATE categories SET name = 'Hot drinks' WHERE id = 'c1'");
  EXPECT_TRUE(Carried()) << "a change";
  // The pending hash is dropped and the gate still holds that of 'Drinks', so the renamed category
  // differs again.
  gate_.commit(false);
  EXPECT_TRUE(Carried()) << "the check-in that carried it failed";
  // The mark outweighs the accepted commit that follows, and that commit clears it, so the next
  // one counts.
  gate_.markPostFailed();
  gate_.commit(true);
  EXPECT_TRUE(Carried()) << "the device report's post failed";
  gate_.commit(true);
  EXPECT_FALSE(Carried());
  gate_.commit(true);

  // The clock has not moved since the last accepted report, so its age is now 29 minutes. The
  // empty commits in between did not renew it.
  pin_.Set(clock::Now() + 29min);
  EXPECT_FALSE(Carried());
  gate_.commit(true);
  // 29 + 1 = 30 minutes, which is no longer less than the limit.
  pin_.Set(clock::Now() + 1min);
  EXPECT_TRUE(Carried()) << "30 minutes after it was accepted";
}

// The main till reports its staff with the catalogue's structure; a till
// that follows it reports the structure alone.
TEST_F(ConfigReportTest, TheMainTillReportsItsStaffByUsername) {
  // The rows go in out of name order to put the sorting to the test, and one user is inactive
  // without a PIN to show that such users are still listed.
  Exec("INSERT INTO users (id, username, display_name, role, pin_hash, is_active) VALUES "
       "('u2', 'zoe', 'Zoë', 'cashier', 'h', 1), ('u1', 'amir', 'Amir', 'manager', NULL, 0)");
  nlohmann::ordered_json main = nlohmann::ordered_json::object();
  gate_.add(ctx_, deps_, main);
  ASSERT_TRUE(main.contains("users"));
  std::vector<std::string> names;
  for (const auto& u : main["users"]) names.push_back(u["username"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* own : {"system", "kiosk"}) EXPECT_EQ(std::count(names.begin(), names.end(), own), 0) << own;
  for (const auto& u : main["users"]) {
    if (u["user_id"] == "u1") {
      // ordered_json compares objects key by key in order, so the expected text must have its keys
      // sorted, as the report does.
      EXPECT_EQ(u, nlohmann::ordered_json::parse(R"({"active":false,"display_name":"Amir","has_pin":false,)"
                                                 R"("role":"manager","user_id":"u1","username":"amir"})"));
    }
    if (u["user_id"] == "u2") { EXPECT_EQ(u["has_pin"], true); }
  }
  gate_.commit(true);

  // With a primary URL set, the till counts as a follower. The catalogue and the clock stay the
  // same, so only the missing staff can change the hash.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://10.0.0.1:8080"));
  nlohmann::ordered_json replica = nlohmann::ordered_json::object();
  gate_.add(ctx_, deps_, replica);
  EXPECT_TRUE(replica.contains("categories")) << "a report without the staff is another report";
  EXPECT_FALSE(replica.contains("users"));
}

TEST_F(ConfigReportTest, TheListsKeepTheirCapsAndEntries) {
  // 1001 rows are one more than the cap; sort_order follows the number, so c0000 leads.
  std::string values;
  for (int i = 0; i < 1001; ++i) values += fmt::format("{}('c{:04}', 'Cat {}', {})", i ? "," : "", i, i, i);
  Exec("INSERT INTO categories (id, name, sort_order) VALUES " + values);
  // 'Pass' is inserted before 'Bar', so the expected order can only come from sorting by name.
  Exec("INSERT INTO kitchen_stations (id, name, destination_type, printer_address) VALUES ('k2', 'Pass', 'display', NULL), "
       "('k1', 'Bar', 'printer', '10.0.0.7')");
  // Asks for the report directly, so neither the gate's hash nor its size check plays a part.
  auto report = remoteConfigReport(ctx_, deps_);
  ASSERT_TRUE(report);
  ASSERT_EQ((*report)["categories"].size(), 1000u);
  const auto& first = (*report)["categories"][0];
  EXPECT_EQ(first["id"], "c0000");
  // A category without a parent reports an empty string, not null.
  EXPECT_EQ(first["parent_id"], "");
  EXPECT_EQ(first["show_on_sale_screen"], true);
  EXPECT_EQ(first["modifier_group_ids"], nlohmann::json::array());
  EXPECT_EQ((*report)["kitchen_stations"], nlohmann::json::parse(R"([{"id":"k1","name":"Bar"},{"id":"k2","name":"Pass"}])"))
      << "by name, without their printers";
  EXPECT_EQ((*report)["option_sets"], nlohmann::json::array());
  // With 1000 categories the budget leaves about 1048 bytes for each.
  EXPECT_LE(report->dump().size(), kConfigReportBudget);
}

}  // namespace
}  // namespace cv::clouddirectives
