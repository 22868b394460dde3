// The status bar's report-archive warning on the real server: it shows, with
// the count of reports still waiting, only while the shop keeps its reports
// in the cloud and the cloud has refused them, and only to staff who run the
// end of day.
#include "internal/pages/reportscreens/eod_routes.h"

#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/report_retention.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages::reportscreens {
namespace {

class ReportArchiveChip : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    registerReportArchiveChip(router_, deps_);
    Serve();
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(ctx_, fx_->db(), key, value));
  }
  // Archived closes, the first `acked` of them acknowledged by the cloud.
  void Archive(int count, int acked) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(fx_->db().Exec(
          ctx_,
          "INSERT INTO report_archive (id, kind, period, content_json, created_at, z_number, cloud_acked_at) "
          "VALUES (?, 'eod', ?, '{}', '2026-03-01 20:00:00', ?, ?)",
          "r" + std::to_string(i), "2026-03-0" + std::to_string(i + 1), i + 1,
          i < acked ? std::optional<std::string>("2026-03-05T00:00:00Z") : std::nullopt));
    }
  }
};

TEST_F(ReportArchiveChip, ShowsTheWaitingReportsOnlyWhileTheCloudRefusesThem) {
  struct Case {
    const char* what;
    const char* mode;
    const char* refused_at;
    int archived, acked;
    bool shown;
  } cases[] = {
      {"refused while both keep them", "both", "2026-03-05T09:00:00Z", 3, 1, true},
      {"refused in the cloud-only mode", " cloud ", "2026-03-05T09:00:00Z", 2, 0, true},
      {"the till keeps them", "till", "2026-03-05T09:00:00Z", 3, 1, false},
      {"no mode stored is the till", "", "2026-03-05T09:00:00Z", 3, 1, false},
      {"not refused", "both", "", 3, 1, false},
      {"refusal mark of blanks", "both", "  ", 3, 1, false},
      {"refused but all acknowledged since", "both", "2026-03-05T09:00:00Z", 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM report_archive"));
    Archive(c.archived, c.acked);
    Set(kRetentionModeKey, c.mode);
    Set(kReportArchiveRefusedKey, c.refused_at);
    auto res = Get("/ui/report-archive-chip", manager_token_);
    EXPECT_EQ(res.status, 200);
    if (!c.shown) {
      EXPECT_EQ(res.body, "");
      continue;
    }
    const int waiting = c.archived - c.acked;
    EXPECT_NE(res.body.find("href=\"/settings#settings-retention\""), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("data-pending=\"" + std::to_string(waiting) + "\""), std::string::npos) << res.body;
    EXPECT_EQ(testing::ShownText(res.body), std::to_string(waiting) + " reports refused by the cloud") << res.body;
  }
}

TEST_F(ReportArchiveChip, OnlyForStaffWhoRunTheEndOfDayAndInTheirLanguage) {
  Archive(1, 0);
  Set(kRetentionModeKey, "both");
  Set(kReportArchiveRefusedKey, "2026-03-05T09:00:00Z");
  EXPECT_EQ(Get("/ui/report-archive-chip", cashier_token_).body, "");
  EXPECT_EQ(testing::ShownText(Get("/ui/report-archive-chip", manager_token_).body), "1 report refused by the cloud");
  auto ar = Get("/ui/report-archive-chip?lang=ar", manager_token_);
  EXPECT_NE(ar.body.find("رفضت السحابة تقريرًا واحدًا"), std::string::npos) << ar.body;
  // The hint names the cause, escaped as markup.
  EXPECT_NE(ar.body.find("title=\"رفضت السحابة التقارير المؤرشفة."), std::string::npos) << ar.body;
}

}  // namespace
}  // namespace cv::pages::reportscreens
