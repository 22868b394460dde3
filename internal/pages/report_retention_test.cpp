// The retention mode as its readers see it, and the count of reports still
// waiting for the cloud that the settings card shows.
#include "internal/pages/report_retention.h"

#include <tuple>

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages {
namespace {

class ReportRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    // Two reports the cloud has not acknowledged, one it has.
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO report_archive (id, kind, period, content_json, created_at, z_number, "
                               "cloud_acked_at) VALUES ('a', 'eod', 'p1', '{}', '2026-03-01 20:00:00', 1, NULL), "
                               "('b', 'eod', 'p2', '{}', '2026-03-02 20:00:00', 2, NULL), "
                               "('c', 'eod', 'p3', '{}', '2026-03-03 20:00:00', 3, '2026-03-04T00:00:00Z')"));
  }
  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  Deps deps_;
};

TEST_F(ReportRetentionTest, TheCardCountsPendingUploadsOnlyWhenTheCloudKeepsReports) {
  struct Case {
    std::optional<std::string> stored;
    std::string read;
    bool show;
    int64_t pending;
  } cases[] = {
      {std::nullopt, "till", false, 0},
      {"", "till", false, 0},
      {"till", "till", false, 0},  // rows left unsent from an earlier cloud period are not shown
      {" cloud ", "cloud", true, 2},
      {"both", "both", true, 2},
      {"Cloud", "Cloud", false, 0},
  };
  settings::SettingsRepo repo(fx_->db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    if (c.stored) {
      ASSERT_TRUE(repo.Set(ctx_, fx_->db(), kRetentionModeKey, *c.stored));
    } else {
      ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = ?", kRetentionModeKey));
    }
    auto mode = readReportRetentionMode(ctx_, deps_);
    ASSERT_TRUE(mode) << mode.error();
    EXPECT_EQ(*mode, c.read);
    auto status = loadReportArchiveCloudStatus(ctx_, deps_, c.stored.value_or("till"));
    EXPECT_EQ(status.Show, c.show);
    EXPECT_EQ(status.Pending, c.pending);
  }
  // The cloud's refusal is told only while the cloud keeps reports.
  for (auto [mode, refused_at, refused] :
       {std::tuple{"both", "2026-03-05T09:00:00Z", true}, {"cloud", " ", false}, {"till", "2026-03-05T09:00:00Z", false}}) {
    SCOPED_TRACE(std::string(mode) + " / '" + refused_at + "'");
    ASSERT_TRUE(repo.Set(ctx_, fx_->db(), kReportArchiveRefusedKey, refused_at));
    EXPECT_EQ(loadReportArchiveCloudStatus(ctx_, deps_, mode).Refused, refused);
  }
  // A count that fails shows the card with nothing pending.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TABLE report_archive"));
  auto status = loadReportArchiveCloudStatus(ctx_, deps_, "both");
  EXPECT_TRUE(status.Show);
  EXPECT_EQ(status.Pending, 0);
}

}  // namespace
}  // namespace cv::pages
