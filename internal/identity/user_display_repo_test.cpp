/*
 * Checks the display settings store, and the staff list of AuthRepo, against a database built anew
 * for each test. The accounts "kiosk" and "system" are already in that database, so settings can
 * be stored for them without creating users first. A log capture started at the top of a test
 * shows what was logged during it.
 */
#include "internal/identity/user_display_repo.h"

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/identity/auth_repo.h"

namespace cv::identity {
namespace {

class UserDisplay : public ::testing::Test {
 protected:
  // Reads the counter that moves with each settings write; -1 stands for a failed read.
  int64_t Generation() {
    return fx_->db().QueryRow(ctx_, "SELECT generation FROM sync_admin_version").Get<int64_t>().value_or(-1);
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  UserDisplayRepo repo_;
};

TEST_F(UserDisplay, AUsersOwnValuesComeAndGo) {
  dbtest::LogCapture log;
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "kiosk", "theme").value(), std::nullopt);
  auto none = repo_.GetAll(ctx_, fx_->db(), "kiosk");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  int64_t g = Generation();
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "kiosk", "theme", "dark"));
  // The second write takes the update branch of the upsert, and must raise the generation just as
  // the insert did.
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "kiosk", "theme", "light"));
  EXPECT_EQ(Generation(), g + 2) << "each write travels with the admin bundle";
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "kiosk", "sale.browsing_mode", "grid"));
  // A second user with the same key shows that reads and deletes stay within one user.
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "system", "theme", "dark"));
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "kiosk", "theme").value(), "light");
  EXPECT_EQ(repo_.GetAll(ctx_, fx_->db(), "kiosk").value(),
            (std::map<std::string, std::string>{{"sale.browsing_mode", "grid"}, {"theme", "light"}}));

  ASSERT_TRUE(repo_.Delete(ctx_, fx_->db(), "kiosk", "theme"));
  ASSERT_TRUE(repo_.Delete(ctx_, fx_->db(), "kiosk", "theme")) << "a missing row is no error";
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "kiosk", "theme").value(), std::nullopt);
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "system", "theme").value(), "dark");
  EXPECT_TRUE(log.Matching("[ERROR]").empty());
}

TEST_F(UserDisplay, FailuresNameTheKeyAndAreLeftToTheCallerToLog) {
  dbtest::LogCapture log;
  auto st = repo_.Set(ctx_, fx_->db(), "ghost", "theme", "dark");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "set user display setting theme: FOREIGN KEY constraint failed");
  EXPECT_TRUE(log.Lines().empty()) << "the store logs nothing";

  // From here on each call fails on the closed connection, which shows the prefix each operation
  // adds.
  fx_->db().Close();
  EXPECT_EQ(repo_.GetAll(ctx_, fx_->db(), "kiosk").error().message(),
            "user_display_settings.get_all: sql: connection is already closed");
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "kiosk", "theme").error().message(),
            "get user display setting theme: sql: connection is already closed");
  EXPECT_EQ(repo_.Delete(ctx_, fx_->db(), "kiosk", "theme").error().message(),
            "delete user display setting theme: sql: connection is already closed");
}

TEST_F(UserDisplay, TheStaffViewIsOrderedByDisplayNameIgnoringCase) {
  AuthRepo auth(fx_->db());
  // Inserted against the expected order, so that insertion order cannot pass the test. The two
  // "amber" rows are settled by id, and "Birch" falls between "amber" and "cedar" only when case
  // is ignored; a bytewise sort would put it first.
  for (auto [id, name] : std::vector<std::pair<const char*, const char*>>{
           {"u-c", "cedar"}, {"u-b", "Birch"}, {"u-a2", "amber"}, {"u-a1", "amber"}}) {
    // The cast to string_view compares text; two const char pointers would compare addresses. Only
    // "u-c" is stored inactive.
    ASSERT_TRUE(auth.MirrorUser(ctx_, fx_->db(), {id, id, name, "cashier", "", std::string_view(id) != "u-c"}));
  }
  auto rows = auth.ListUserViewRows(ctx_, fx_->db());
  ASSERT_TRUE(rows) << rows.error();
  // The inactive "u-c" is still listed, while the seeded "system" account is left out by the
  // query.
  EXPECT_EQ(*rows, (std::vector<UserViewRow>{{"u-a1", "amber", true},
                                             {"u-a2", "amber", true},
                                             {"u-b", "Birch", true},
                                             {"u-c", "cedar", false},
                                             {"kiosk", "Self-order kiosk", true}}));
}

}  // namespace
}  // namespace cv::identity
