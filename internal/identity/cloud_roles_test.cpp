/*
 * Runs AuthRepo's cloud role writers against a new database for each test and checks the outcome
 * through its readers. The writers run inside InTx, which commits on success, so later reads
 * through the plain handle see the committed state. The generation counter serves as the probe for
 * writes: a call that changes a row moves it, and a call that changes nothing leaves it where it
 * was. The tests rely on what the new database already holds: the roles admin and manager, the
 * user kiosk and a fixed list of actions.
 */
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/identity/auth_repo.h"
#include "internal/identity/permission_snapshot.h"

namespace cv::identity {
namespace {

// Must equal the number of actions in the test database, since the row counts below are compared
// with it.
constexpr int64_t kKnownActions = 24;

class CloudRoles : public ::testing::Test {
 protected:
  // A failed read gives -1, which no count can be, so it is not taken for zero.
  int64_t Generation() {
    return fx_->db().QueryRow(ctx_, "SELECT generation FROM sync_admin_version").Get<int64_t>().value_or(-1);
  }
  int64_t Count(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // Runs fn in a transaction that commits when fn succeeds.
  Status InTx(const std::function<Status(db::Tx&)>& fn) { return db::WithTx(ctx_, fx_->db(), fn); }
  Status Upsert(std::string_view role, std::string_view label) {
    return InTx([&](db::Tx& tx) { return repo_.UpsertCloudRole(ctx_, tx, role, label); });
  }
  // Takes the vector by value, so the span passed to ReplaceRoleGrants has its storage until the
  // transaction ends.
  Status Replace(std::string_view role, std::vector<std::string> actions) {
    return InTx([&](db::Tx& tx) { return repo_.ReplaceRoleGrants(ctx_, tx, role, actions); });
  }

  // Members are built in this order and destroyed in reverse: repo_ is given the database of fx_,
  // so fx_ has to stand before it.
  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  AuthRepo repo_{fx_->db()};
};

TEST_F(CloudRoles, CreateRelabelAndRefuseABuiltInKey) {
  int64_t g0 = Generation();
  // The key exists with origin builtin, so the call stops at the origin test, ahead of any write.
  auto refused = Upsert("admin", "Boss");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "upsert cloud role: admin is a builtin role");
  EXPECT_EQ(Generation(), g0) << "nothing written";

  ASSERT_TRUE(Upsert("c_floor", "Floor staff"));
  EXPECT_EQ(repo_.RoleOrigin(ctx_, fx_->db(), "c_floor").value(), "cloud");
  int64_t g1 = Generation();
  ASSERT_TRUE(Upsert("c_floor", "Floor staff"));
  EXPECT_EQ(Generation(), g1) << "an unchanged label writes nothing";
  ASSERT_TRUE(Upsert("c_floor", "Shop floor"));
  EXPECT_EQ(Generation(), g1 + 1);
  EXPECT_EQ(repo_.ListCustomRoles(ctx_, fx_->db()).value(),
            (std::vector<RoleInfo>{{"c_floor", "Shop floor", "cloud"}}));
  EXPECT_EQ(repo_.RoleOrigin(ctx_, fx_->db(), "c_nothing").value(), std::nullopt);
}

TEST_F(CloudRoles, ReplacingGrantsWritesEveryKnownActionOnceAndOnlyChanges) {
  ASSERT_TRUE(Upsert("c_floor", "Floor"));
  // The repeated refund is folded by the set, and the loop over known actions writes one row for
  // each in any case.
  ASSERT_TRUE(Replace("c_floor", {"refund", "void", "refund"}));
  EXPECT_EQ(repo_.RoleGrants(ctx_, fx_->db(), "c_floor").value(), (std::vector<std::string>{"refund", "void"}));
  ASSERT_TRUE(InTx([&](db::Tx& tx) -> Status {
    // Of the 24 rows, 2 are granted and 22 are written as not granted.
    EXPECT_EQ(repo_.CountRoleGrantRows(ctx_, tx, "c_floor").value(), kKnownActions);
    return Ok();
  }));
  EXPECT_TRUE(repo_.HasPermission(ctx_, fx_->db(), "c_floor", "refund").value());

  int64_t g = Generation();
  // The order of the list does not matter: each stored value equals the new one, so the WHERE of
  // the upsert skips every row.
  ASSERT_TRUE(Replace("c_floor", {"void", "refund"}));
  EXPECT_EQ(Generation(), g) << "the same set again changes no row";
  // Only refund changes, from granted to not granted; void and the other 22 keep their values.
  ASSERT_TRUE(Replace("c_floor", {"void"}));
  EXPECT_EQ(Generation(), g + 1) << "one grant changed, one row written";

  // The check stops at the first unknown name, so the message never mentions also_unknown. The
  // valid audit ahead of it is not granted either, because writing starts only after the whole
  // list has passed.
  auto unknown = Replace("c_floor", {"audit", "no_such_action", "also_unknown"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "replace role grants: unknown action no_such_action");
  EXPECT_EQ(Generation(), g + 1) << "refused before any write";
  EXPECT_FALSE(repo_.HasPermission(ctx_, fx_->db(), "c_floor", "audit").value());

  ASSERT_TRUE(Upsert("c_empty", "Nobody"));
  ASSERT_TRUE(Replace("c_empty", {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM role_permissions WHERE role = 'c_empty' AND granted = 0"), kKnownActions);

  // void is a known action, so the check passes and the first insert meets the foreign key. The
  // message names audit, not void, because the loop follows the ordered list of known actions.
  auto no_role = Replace("c_missing", {"void"});
  ASSERT_FALSE(no_role);
  EXPECT_EQ(no_role.error().message(), "replace role grants c_missing/audit: FOREIGN KEY constraint failed");
}

TEST_F(CloudRoles, WritersForgetTheRequestsSnapshot) {
  ASSERT_TRUE(Upsert("c_floor", "Floor"));
  permSnapshot snap;
  // This first question pins a bitmask without the grant. If the writer did not forget it, the
  // question after the replacement would still answer false.
  EXPECT_FALSE(repo_.HasPermission(ctx_, fx_->db(), "c_floor", "void", &snap).value());
  std::vector<std::string> just_void = {"void"};
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return repo_.ReplaceRoleGrants(ctx_, tx, "c_floor", just_void, &snap); }));
  EXPECT_TRUE(repo_.HasPermission(ctx_, fx_->db(), "c_floor", "void", &snap).value());
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return repo_.DeleteCloudRole(ctx_, tx, "c_floor", &snap); }));
  EXPECT_FALSE(repo_.HasPermission(ctx_, fx_->db(), "c_floor", "void", &snap).value());
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return repo_.UpsertCloudRole(ctx_, tx, "c_floor", "Floor", &snap); }));
  // The question just before had pinned a bitmask again, so the null pointer here is the work of
  // UpsertCloudRole.
  EXPECT_EQ(snap.Load(), nullptr);
}

TEST_F(CloudRoles, DeleteTouchesOnlyCloudRoles) {
  ASSERT_TRUE(Upsert("c_floor", "Floor"));
  ASSERT_TRUE(Replace("c_floor", {"void"}));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE users SET role = 'c_floor' WHERE id = 'kiosk'"));
  // Counted over all roles, so that losing grants of any role would show.
  int64_t grants = Count("SELECT COUNT(*) FROM role_permissions");
  ASSERT_TRUE(InTx([&](db::Tx& tx) -> Status {
    EXPECT_EQ(repo_.CountUsersWithRole(ctx_, tx, "c_floor").value(), 1);
    // One key belongs to a role that is not from the cloud and the other has no row: both deletes
    // match nothing and succeed.
    EXPECT_TRUE(repo_.DeleteCloudRole(ctx_, tx, "manager"));
    EXPECT_TRUE(repo_.DeleteCloudRole(ctx_, tx, "c_unknown"));
    return Ok();
  }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM role_permissions"), grants);
  EXPECT_TRUE(repo_.RoleExists(ctx_, fx_->db(), "manager").value());

  ASSERT_TRUE(InTx([&](db::Tx& tx) { return repo_.DeleteCloudRole(ctx_, tx, "c_floor"); }));
  // ReplaceRoleGrants had written a row for each known action, so all 24 go, not just the granted
  // one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM role_permissions"), grants - kKnownActions);
  EXPECT_FALSE(repo_.RoleExists(ctx_, fx_->db(), "c_floor").value());
  EXPECT_FALSE(repo_.HasPermission(ctx_, fx_->db(), "c_floor", "void").value())
      << "a user left on the key holds nothing";
}

// Sorted by bytes, "Banana" would come before "apple", as capitals sort first. The two equal
// labels are inserted with c_1b ahead of c_1a, so only the sort by key can put them right.
TEST_F(CloudRoles, CustomRolesListByLabelWhateverItsCaseThenByKey) {
  for (auto [key, label] : std::vector<std::pair<const char*, const char*>>{
           {"c_3", "cherry"}, {"c_2", "Banana"}, {"c_1b", "apple"}, {"c_1a", "apple"}}) {
    ASSERT_TRUE(Upsert(key, label));
  }
  auto roles = repo_.ListCustomRoles(ctx_, fx_->db());
  ASSERT_TRUE(roles) << roles.error();
  std::vector<std::string> keys;
  for (const auto& r : *roles) keys.push_back(r.Role);
  EXPECT_EQ(keys, (std::vector<std::string>{"c_1a", "c_1b", "c_2", "c_3"}));
}

}  // namespace
}  // namespace cv::identity
