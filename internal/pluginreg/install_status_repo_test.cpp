/*
 * Exercises two repositories on the registry fixture: install progress per listing, and the
 * schedules a plug-in declares. The install tests write successive stages and check which fields
 * survive an overwrite or a delete. The schedule test replaces whole sets of rows and checks that
 * a refused replacement leaves the earlier set in place.
 */
#include "internal/pluginreg/install_status_repo.h"

#include <gtest/gtest.h>

#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/pluginreg/schedules_repo.h"

namespace cv::pluginreg {
namespace {

class InstallStatus : public RegistryTest {
 protected:
  // Versions and time are fixed, so two rows built here differ just in what the test passes, and
  // whole rows can be compared.
  InstallStatusRow stage(std::string listing, std::string plugin, std::string name, std::string state,
                         std::string msg = "", bool retry = false) {
    return InstallStatusRow{listing, plugin, name, "2.0", "1.0", state, msg, retry, "2026-01-01T00:00:00Z"};
  }
  InstallStatusRepo repo_;
};

TEST_F(InstallStatus, LaterStagesKeepTheIdAndNameAnEarlierOneRecorded) {
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), stage("L1", "p", "P", "requested")));
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), stage("L1", "", "", "failed", "plugins.install.error.download", true)));
  auto got = repo_.Get(ctx_, DB(), "L1").value();
  ASSERT_TRUE(got.found);
  // The id and name come from the first write; state, message key and retry flag come from the
  // second.
  EXPECT_EQ(got.row, stage("L1", "p", "P", "failed", "plugins.install.error.download", true));
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), stage("L1", "", "", "installing")));
  EXPECT_EQ(repo_.Get(ctx_, DB(), "L1").value().row.MessageKey, "") << "an empty key clears the failure";
  EXPECT_FALSE(repo_.Get(ctx_, DB(), "none").value().found);
}

TEST_F(InstallStatus, DeletingAPluginsRowsKeepsRowsWithoutAPlugin) {
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), stage("L1", "p", "P", "active")));
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), stage("L2", "p", "P", "failed")));
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), stage("L3", "", "", "requested")));
  // Raw SQL leaves out the columns that Upsert would fill, which covers reading a row with unset
  // fields. L3 above has an empty plug-in id instead, and both must survive the delete.
  Exec("INSERT INTO plugin_install_status (listing_id, state, updated_at) VALUES ('L4', 'requested', 't')");
  ASSERT_TRUE(repo_.DeleteForPlugin(ctx_, DB(), "p"));
  auto rows = repo_.List(ctx_, DB()).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ListingID, "L3");
  EXPECT_EQ(rows[1], (InstallStatusRow{"L4", "", "", "", "", "requested", "", false, "t"}));
}

class Schedules : public RegistryTest {
 protected:
  PluginSchedulesRepo repo_;
};

TEST_F(Schedules, ReplacedUnderThePluginAndRolledBackWithTheCaller) {
  Plugin({.id = "p"});
  Plugin({.id = "off", .active = false});
  // The plug-in ids in these rows are ignored: the listing below shows both under p, the id passed
  // to the call.
  std::vector<PluginScheduleRow> theirs{{"someone-else", "tick", 60, 5}, {"x", "hourly", 3600, 0}};
  ASSERT_TRUE(repo_.ReplacePluginSchedules(ctx_, DB(), "p", theirs));
  std::vector<PluginScheduleRow> off{{"", "tick", 30, 30}};
  ASSERT_TRUE(repo_.ReplacePluginSchedules(ctx_, DB(), "off", off));
  // Ordered by plug-in id and then by name, so hourly precedes tick although it was given second.
  std::vector<PluginScheduleRow> want{{"off", "tick", 30, 30}, {"p", "hourly", 3600, 0}, {"p", "tick", 60, 5}};
  EXPECT_EQ(repo_.ListPluginSchedules(ctx_, DB()).value(), want);
  {
    // The transaction leaves scope at the end of this block without a commit, so the list read
    // afterwards must equal the one before it.
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    std::vector<PluginScheduleRow> bad{{"", "fast", 10, 0}};
    auto st = repo_.ReplacePluginSchedules(ctx_, *tx, "p", bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("plugin.replace_schedules: ")) << st.error();
  }
  EXPECT_EQ(repo_.ListPluginSchedules(ctx_, DB()).value(), want);
  // One name twice makes the replacement fail. The stored rows must survive here as well, which
  // shows that the removal of the old set is undone with it.
  std::vector<PluginScheduleRow> twice{{"", "a", 60, 0}, {"", "a", 90, 0}};
  EXPECT_FALSE(repo_.ReplacePluginSchedules(ctx_, DB(), "p", twice));
  EXPECT_EQ(repo_.ListPluginSchedules(ctx_, DB()).value(), want) << "without a caller's transaction too";
  // An empty set is valid and removes p's two schedules; the one left belongs to off.
  ASSERT_TRUE(repo_.ReplacePluginSchedules(ctx_, DB(), "p", {}));
  EXPECT_EQ(repo_.ListPluginSchedules(ctx_, DB()).value().size(), 1u);
}

}  // namespace
}  // namespace cv::pluginreg
