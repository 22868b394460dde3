// The configuration report's gate under a pinned clock: unchanged is not
// sent again, a change or 30 minutes are, and a check-in that failed leaves
// the report to be sent again; the lists keep their caps.
#include "internal/cloud/directives/config_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::clouddirectives {
namespace {

using namespace std::chrono_literals;

// The fixture holds the clock still from its construction, so time moves here only when a test
// moves pin_. Carried() asks the gate for one check-in, and the commit() that follows tells the
// gate how that check-in ended.
class ConfigReportTest : public ::testing::Test {
 protected:
  ConfigReportTest() {
    // fx_ owns the database, so this pointer has a deleter that does nothing; an ordinary one
    // would free the database a second time.
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Whether this check-in carries the report.
  bool Carried() {
    // A fresh record for each call, so keys from an earlier check-in cannot count. A report that
    // lacks one of its four lists counts as not carried.
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    gate_.add(ctx_, deps_, record);
    return record.contains("categories") && record.contains("modifier_groups") && record.contains("option_sets") &&
           record.contains("kitchen_stations");
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  pages::Deps deps_;
  clock::ScopedPin pin_{std::chrono::system_clock::now()};
  configReportGate gate_;
};

TEST_F(ConfigReportTest, SentWhenChangedStaleOrNotAccepted) {
  Exec("INSERT INTO categories (id, name) VALUES ('c1', 'Drinks')");
  EXPECT_TRUE(Carried()) << "the first check-in";
  gate_.commit(true);
  EXPECT_FALSE(Carried()) << "unchanged and accepted";
  gate_.commit(true);

  Exec("UPDATE categories SET name = 'Hot drinks' WHERE id = 'c1'");
  EXPECT_TRUE(Carried()) << "a change";
  gate_.commit(false);
  EXPECT_TRUE(Carried()) << "the check-in that carried it failed";
  // The check-in itself is accepted here, yet the failed post alone must make the gate send the
  // report again.
  gate_.markPostFailed();
  gate_.commit(true);
  EXPECT_TRUE(Carried()) << "the device report's post failed";
  gate_.commit(true);
  EXPECT_FALSE(Carried());
  gate_.commit(true);

  // The steps add up because clock::Now() gives the pinned time: 29 and then 30 minutes after the
  // last accepted report. The accepted check-ins in between carried no report and must not restart
  // the count.
  pin_.Set(clock::Now() + 29min);
  EXPECT_FALSE(Carried());
  gate_.commit(true);
  pin_.Set(clock::Now() + 1min);
  EXPECT_TRUE(Carried()) << "30 minutes after it was accepted";
}

TEST_F(ConfigReportTest, TheListsKeepTheirCapsAndEntries) {
  std::string values;
  // Rows c0000 to c1000 are one more than the 1000 the report may list, and sort_order rises with
  // the id, so c0000 comes first.
  for (int i = 0; i < 1001; ++i) values += fmt::format("{}('c{:04}', 'Cat {}', {})", i ? "," : "", i, i, i);
  Exec("INSERT INTO categories (id, name, sort_order) VALUES " + values);
  // Pass goes in before Bar, so the expected order cannot come from the order of insertion.
  Exec("INSERT INTO kitchen_stations (id, name, destination_type, printer_address) VALUES ('k2', 'Pass', 'display', NULL), "
       "('k1', 'Bar', 'printer', '10.0.0.7')");
  auto report = remoteConfigReport(ctx_, deps_);
  ASSERT_TRUE(report);
  ASSERT_EQ((*report)["categories"].size(), 1000u);
  const auto& first = (*report)["categories"][0];
  EXPECT_EQ(first["id"], "c0000");
  // The insert set only the id, name and sort order, so these lines show what the report gives for
  // columns left at their defaults.
  EXPECT_EQ(first["parent_id"], "");
  EXPECT_EQ(first["show_on_sale_screen"], true);
  EXPECT_EQ(first["modifier_group_ids"], nlohmann::json::array());
  EXPECT_EQ((*report)["kitchen_stations"], nlohmann::json::parse(R"([{"id":"k1","name":"Bar"},{"id":"k2","name":"Pass"}])"))
      << "by name, without their printers";
  EXPECT_EQ((*report)["option_sets"], nlohmann::json::array());
  EXPECT_LE(report->dump().size(), kConfigReportBudget);
}

}  // namespace
}  // namespace cv::clouddirectives
