/*
 * Stores a range of texts under the retention key in a fresh database and checks what the reader
 * makes of each: the capped count, or a refusal with its exact message.
 */
#include "internal/settings/backup_retention.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/settings/settings_repo.h"

namespace cv::settings {
namespace {

TEST(BackupRetentionDays, ReadsWholeDaysAndRefusesTheRest) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  SettingsRepo repo(fx->db());
  // An error becomes -1 here, a count the reader cannot return, so a failed read is not mistaken
  // for the default.
  EXPECT_EQ(BackupRetentionDaysChecked(ctx, &fx->db()).value_or(-1), 7) << "unset";
  EXPECT_EQ(BackupRetentionDaysChecked(ctx, nullptr).value_or(-1), 7) << "no database";
  struct Case {
    std::string stored;
    int days;  // 0: refused
  } cases[] = {{"30", 30}, {" 30 ", 30}, {"1", 1}, {"365", 365}, {"400", 365}, {"99999999999999999999", 365},
               {"0", 0},   {"-5", 0},    {"7.5", 0}, {"", 0},     {"+7", 0},    {"1e3", 0}};
  // Every case overwrites the same key, so each read sees just its own text.
  for (const auto& c : cases) {
    ASSERT_TRUE(repo.Set(ctx, fx->db(), "backup.retention_days", c.stored));
    auto got = BackupRetentionDaysChecked(ctx, &fx->db());
    if (c.days == 0) {
      ASSERT_FALSE(got) << Quote(c.stored);
      EXPECT_EQ(got.error().message(),
                "setting backup.retention_days is " + Quote(c.stored) + ", not a positive whole number of days");
    } else {
      EXPECT_EQ(got.value_or(-1), c.days) << Quote(c.stored);
    }
  }
}

}  // namespace
}  // namespace cv::settings
