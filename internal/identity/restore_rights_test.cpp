/*
 * Checks which approver a restore asks for and who passes as that approver. The first test edits
 * the backup with SQL, one case at a time, and compares the level and reasons that
 * RightsAfterRestore finds between the two databases. The second gives MayApproveRestore hand-made
 * users and asks it about a level, with the live database supplying the role grants.
 */
#include "internal/identity/restore_rights.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/dbtest/fresh_db.h"

namespace cv::identity {
namespace {

// The live till and a backup of it, each a real migrated database holding
// the same staff; a case edits them as time, or someone with the file, might.
class RestoreRightsTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // Replaces both databases, so edits of an earlier case are gone. Both get the same rows, which
  // makes a statement run on the backup the only difference between them.
  void Fresh() {
    live_ = dbtest::FreshDB::MustMake();
    backup_ = dbtest::FreshDB::MustMake();
    for (auto* fx : {live_.get(), backup_.get()}) {
      // u-old is a super admin who is switched off: one case needs an account that already has the
      // role and is merely switched on again.
      ASSERT_TRUE(fx->db().Exec(ctx_,
                                "INSERT INTO users (id, username, display_name, role, pin_hash, is_active) VALUES "
                                "('u-ada', 'ada', 'Ada', 'admin', 'hash-ada', 1), "
                                "('u-max', 'max', 'Max', 'manager', 'hash-max', 1), "
                                "('u-ana', 'ana', 'Ana', 'cashier', 'hash-ana', 1), "
                                "('u-old', 'old', 'Old', 'super_admin', 'hash-old', 0)"));
    }
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> live_, backup_;
};

TEST_F(RestoreRightsTest, ABackupAsksForWhoCouldGrantWhatItChanges) {
  using enum RestoreApprover;
  struct Case {
    const char* name;
    std::vector<std::string> backup;  // statements on the backup
    bool made_here;
    RestoreApprover needed;
    std::vector<std::string> reasons;
  };
  // Two cases are less plain than they look. Switching u-old on needs only an administrator,
  // because the live role counts even while the account is off. Giving managers the matrix leaves
  // the users table alone and still reports "staff": u-max, an active manager, would manage
  // permissions after the restore and does not now.
  const Case cases[] = {
      {"the till's own backup, staff as they are", {}, true, kDataManager, {}},
      {"the same staff in an uploaded file", {}, false, kAdministrator, {"made_elsewhere"}},
      {"a manager made an admin", {"UPDATE users SET role = 'admin' WHERE id = 'u-max'"}, true, kAdministrator,
       {"staff"}},
      {"an administrator added",
       {"INSERT INTO users (id, username, display_name, role, pin_hash) VALUES ('u-eve', 'eve', 'Eve', 'admin', 'h')"},
       true, kAdministrator, {"staff"}},
      {"a PIN of another day", {"UPDATE users SET pin_hash = 'hash-ana-2' WHERE id = 'u-ana'"}, true, kAdministrator,
       {"staff"}},
      {"an account the live till no longer has", {"DELETE FROM users WHERE id = 'u-ana'"}, true, kAdministrator,
       {"staff"}},
      {"a right taken from managers", {"DELETE FROM role_permissions WHERE role = 'manager' AND action = 'refund'"},
       true, kAdministrator, {"role_grants"}},
      {"a grant row of 0 says what no row says",
       {"INSERT OR REPLACE INTO role_permissions (role, action, granted) VALUES ('cashier', 'refund', 0)"}, true,
       kDataManager, {}},
      {"a manager made a super admin", {"UPDATE users SET role = 'super_admin' WHERE id = 'u-max'"}, true,
       kPermissionManager, {"staff"}},
      {"a super admin switched off here is on in the backup, as an admin may switch it",
       {"UPDATE users SET is_active = 1 WHERE id = 'u-old'"}, true, kAdministrator, {"staff"}},
      {"the manager a super admin and an admin added, uploaded",
       {"UPDATE users SET role = 'super_admin' WHERE id = 'u-max'",
        "INSERT INTO users (id, username, display_name, role, pin_hash) VALUES ('u-eve', 'eve', 'Eve', 'admin', 'h')"},
       false, kPermissionManager, {"made_elsewhere", "staff"}},
      {"managers given the permission matrix",
       {"INSERT OR REPLACE INTO role_permissions (role, action, granted) VALUES ('manager', "
        "'permission_management', 1)"},
       true, kPermissionManager, {"role_grants", "staff"}},
  };
  for (const Case& c : cases) {
    // Puts the case's name into each failure message of this round.
    SCOPED_TRACE(c.name);
    Fresh();
    for (const std::string& sql : c.backup) ASSERT_TRUE(backup_->db().Exec(ctx_, sql));
    auto got = RightsAfterRestore(ctx_, live_->db(), backup_->db(), c.made_here);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Needed, c.needed);
    // Sorted copies are compared, so the order in which the reasons were found is not part of the
    // test.
    std::vector<std::string> reasons = got->Reasons, want = c.reasons;
    std::sort(reasons.begin(), reasons.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(reasons, want);
  }
}

TEST_F(RestoreRightsTest, OnlyThoseWhoCouldGrantItApprove) {
  // The seeded grants decide the highest level here: super_admin holds permission_management and
  // admin does not.
  AuthRepo repo(live_->db());
  using enum RestoreApprover;
  struct Case {
    UserRow approver;
    RestoreApprover needed;
    bool may;
  };
  const UserRow manager{.ID = "u-max", .Role = "manager", .IsActive = true};
  const UserRow admin{.ID = "u-ada", .Role = "admin", .IsActive = true};
  // No users row has this id. That is enough, as the approval looks only at the role and active
  // flag of the UserRow it is handed.
  const UserRow owner{.ID = "u-own", .Role = "super_admin", .IsActive = true};
  // Same role as admin, so a refusal can come only from the account being off.
  UserRow off = admin;
  off.IsActive = false;
  const Case cases[] = {
      {manager, kDataManager, true},         {manager, kAdministrator, false}, {admin, kAdministrator, true},
      {admin, kPermissionManager, false},    {owner, kPermissionManager, true}, {off, kAdministrator, false},
  };
  for (const Case& c : cases) {
    // Reads for example "admin (off) for level 1"; the levels count from 0 for kDataManager to 2
    // for kPermissionManager.
    SCOPED_TRACE(c.approver.Role + (c.approver.IsActive ? "" : " (off)") + " for level " +
                 std::to_string(static_cast<int>(c.needed)));
    auto may = MayApproveRestore(ctx_, repo, live_->db(), c.approver, c.needed);
    ASSERT_TRUE(may) << may.error();
    EXPECT_EQ(*may, c.may);
  }
}

}  // namespace
}  // namespace cv::identity
