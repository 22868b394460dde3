/*
 * These tests run AuthRepo's permission questions and grant changes against a real database from
 * FreshDB, and the last one against a database that is migrated in two stages. SeededGrant states
 * which role should hold which action after migration, and the fixture's Has, Grant and Run ask,
 * change through the store and change by plain SQL. Answers may come from a cached bitmask tied to
 * the generation in sync_admin_version, or from a snapshot pinned to one request. Most steps
 * therefore change a row and ask again, and their order decides which cache is in play.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/dbtest/fake_request.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/identity/auth_repo.h"
#include "internal/identity/permission_snapshot.h"

namespace cv::identity {
namespace {

// Kept in sorted order, because the tests compare it element by element with RoleGrants and the
// report's Actions. A newly seeded action belongs at its sorted place, and the counts 23 and 17 +
// 18 + 19 + 5 * 3 below change with it.
const std::vector<std::string> kActions = {
    "audit",
    "cash_adjustment",
    "catalog_management",
    "data_management",
    "eod_report",
    "fiscal_tse_override",
    "import_export",
    "issue_reporting",
    "notices.view",
    "permission_management",
    "personal_display",
    "plugin_management",
    "price_override",
    "refund",
    "reports",
    "settings",
    "stock_location_management",
    "stock_management",
    "sync_management",
    "tax_code_management",
    "user_management",
    "void",
    "void_comp_waste",
    "worker_allocation",
};

// The expected grants, written apart from the migrations. Of the 24 actions super_admin holds 24,
// admin 23 and manager 22; cashier falls through to false for each of them.
bool SeededGrant(std::string_view role, std::string_view action) {
  if (role == "super_admin") return true;
  if (role == "admin") return action != "permission_management";
  if (role == "manager") return action != "permission_management" && action != "fiscal_tse_override";
  return false;
}

using dbtest::FakeRequest;

class AuthPermissions : public ::testing::Test {
 protected:
  // A failed query marks the test as failed and then reads as false, so the test runs on. Without
  // a snap nothing is pinned and the answer follows the latest change.
  bool Has(std::string_view role, std::string_view action, permSnapshot* snap = nullptr) {
    auto r = repo_.HasPermission(ctx_, fx_->db(), role, action, snap);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(false);
  }
  // ASSERT_TRUE leaves only this helper, not the test that called it; the same holds for Run.
  void Grant(std::string_view role, std::string_view action, bool granted) {
    ASSERT_TRUE(repo_.SetRolePermission(ctx_, fx_->db(), role, action, granted));
  }
  void Run(std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }

  Context ctx_;
  // Must stay above repo_: members are initialised in declaration order, and repo_ is built from
  // this database. GoogleTest makes a new fixture for each test, so no grant carries over from one
  // to the next.
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  AuthRepo repo_{fx_->db()};
};

TEST_F(AuthPermissions, TheSeededRolesAndGrants) {
  auto matrix = repo_.ListRolePermissionMatrix(ctx_, fx_->db());
  ASSERT_TRUE(matrix) << matrix.error();
  // The matrix has an entry for each pair, granted or not: 4 roles times 24 actions gives 96,
  // ordered by role and then by action.
  std::vector<PermissionGrant> want;
  for (const char* role : {"admin", "cashier", "manager", "super_admin"}) {
    for (const auto& a : kActions) want.push_back({role, a, SeededGrant(role, a)});
  }
  EXPECT_EQ(*matrix, want);
  for (const auto& g : want) EXPECT_EQ(Has(g.Role, g.Action), g.Granted) << g.Role << " " << g.Action;
  // 69 rows, which is exactly 24 + 23 + 22: a seeded pair that is not granted has no row at all,
  // instead of a row with 0.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM role_permissions").Get<int64_t>().value(),
            17 + 18 + 19 + 5 * 3);

  // Even a super admin is refused an action that does not exist, and unknown names give a plain
  // false, not an error.
  EXPECT_FALSE(Has("super_admin", "no_such_action"));
  EXPECT_FALSE(Has("no_such_role", "refund"));
  Grant("cashier", "refund", false);
  EXPECT_FALSE(Has("cashier", "refund")) << "a row with granted 0";
  EXPECT_TRUE(repo_.RoleGrants(ctx_, fx_->db(), "cashier").value().empty());
  EXPECT_EQ(repo_.RoleGrants(ctx_, fx_->db(), "super_admin").value(), kActions);
  EXPECT_TRUE(repo_.RoleExists(ctx_, fx_->db(), "manager").value());
  // Role keys are matched with their case, and an action only by its whole name.
  EXPECT_FALSE(repo_.RoleExists(ctx_, fx_->db(), "Manager").value());
  EXPECT_TRUE(repo_.ActionExists(ctx_, fx_->db(), "notices.view").value());
  EXPECT_FALSE(repo_.ActionExists(ctx_, fx_->db(), "notices").value());
}

TEST_F(AuthPermissions, AGrantChangeIsSeenByTheNextRequest) {
  // Asking before the grant matters: it gives the store a chance to cache the refusal that the
  // next answer must not repeat.
  EXPECT_FALSE(Has("cashier", "refund"));
  Grant("cashier", "refund", true);
  EXPECT_TRUE(Has("cashier", "refund"));
  // A change behind the store's back moves the generation just the same.
  Run("UPDATE role_permissions SET granted = 0 WHERE role = 'cashier' AND action = 'refund'");
  EXPECT_FALSE(Has("cashier", "refund"));
  // Any admin table moves it: the cache is rebuilt and still answers right.
  Run("INSERT INTO settings (key, value) VALUES ('x', 'y')");
  EXPECT_FALSE(Has("cashier", "refund"));
  EXPECT_TRUE(Has("manager", "refund"));

  // The foreign key refuses a role that is not in the roles table, and the caller gets the
  // database's message behind the store's own prefix.
  auto st = repo_.SetRolePermission(ctx_, fx_->db(), "c_unknown", "refund", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "set role permission: FOREIGN KEY constraint failed");
}

TEST_F(AuthPermissions, ARequestKeepsTheBitmaskItFirstUsed) {
  FakeRequest a, b;
  permSnapshot& snap_a = WithPermissionSnapshot(a);
  EXPECT_EQ(&WithPermissionSnapshot(a), &snap_a) << "one snapshot per request";
  EXPECT_EQ(PermissionSnapshotOf(a), &snap_a);
  // PermissionSnapshotOf only looks; it gives null for a request on which WithPermissionSnapshot
  // was not called.
  EXPECT_EQ(PermissionSnapshotOf(FakeRequest()), nullptr);

  EXPECT_FALSE(Has("cashier", "refund", &snap_a));
  ASSERT_NE(snap_a.Load(), nullptr) << "the first question pins";

  // Another request grants; the first one keeps its answers.
  ASSERT_TRUE(repo_.SetRolePermission(ctx_, fx_->db(), "cashier", "refund", true, &WithPermissionSnapshot(b)));
  EXPECT_TRUE(Has("cashier", "refund", &WithPermissionSnapshot(b)));
  // Both requests ask the same question of the same database and get different answers, since a
  // pinned its bitmask before b's grant.
  EXPECT_FALSE(Has("cashier", "refund", &snap_a));
  Run("DELETE FROM sync_admin_version");
  EXPECT_FALSE(Has("cashier", "refund", &snap_a)) << "a pinned request reads nothing";

  // Its own grant change forgets the pin: the next question reads afresh.
  Run("INSERT INTO sync_admin_version (id, generation) VALUES (1, 1000)");
  // Passing the request's own snapshot is what clears the pin. The refund that b granted becomes
  // visible here too, although this change was about void.
  ASSERT_TRUE(repo_.SetRolePermission(ctx_, fx_->db(), "cashier", "void", true, &snap_a));
  EXPECT_EQ(snap_a.Load(), nullptr);
  EXPECT_TRUE(Has("cashier", "refund", &snap_a));
  EXPECT_TRUE(Has("cashier", "void", &snap_a));
}

// With the counter gone no cached answer is trusted: each question reads its
// grant row, and a change shows at once even though no generation moved.
TEST_F(AuthPermissions, WithoutAGenerationTheGrantRowAnswers) {
  EXPECT_FALSE(Has("cashier", "refund")) << "builds and caches a bitmask";
  // Kept so that the very same number can be put back at the end, which is the case where an old
  // cache could be mistaken for a current one.
  int64_t gen = fx_->db().QueryRow(ctx_, "SELECT generation FROM sync_admin_version").Get<int64_t>().value();
  Run("DELETE FROM sync_admin_version");
  Run("INSERT INTO role_permissions (role, action, granted) VALUES ('cashier', 'refund', 1)");
  EXPECT_TRUE(Has("cashier", "refund"));
  EXPECT_FALSE(Has("cashier", "void"));
  EXPECT_FALSE(Has("cashier", "no_such_action"));

  // The counter back at the number of the dropped cache: rebuilt, not reused.
  Run(fmt::format("INSERT INTO sync_admin_version (id, generation) VALUES (1, {})", gen));
  // The bitmask cached at the start of the test would say false for this generation, so true shows
  // that it was not used again.
  EXPECT_TRUE(Has("cashier", "refund"));
}

TEST_F(AuthPermissions, NewActionsRenumberTheBitmask) {
  // Builds a bitmask under the old numbering, where "audit" is at position 0. With a00 to a69 in
  // front it moves to 70 and "worker_allocation" from 23 to 93, so bits read by old positions
  // would answer for other actions.
  EXPECT_TRUE(Has("manager", "audit"));
  // 70 actions that sort first push every seeded one past the first word.
  for (int i = 0; i < 70; ++i) Run(fmt::format("INSERT INTO permission_actions (action) VALUES ('a{:02}')", i));
  Grant("cashier", "a69", true);
  for (const auto& role : {"admin", "cashier", "manager", "super_admin"}) {
    for (const auto& a : kActions) EXPECT_EQ(Has(role, a), SeededGrant(role, a)) << role << " " << a;
  }
  EXPECT_TRUE(Has("cashier", "a69"));
  EXPECT_FALSE(Has("cashier", "a00"));
  EXPECT_FALSE(Has("manager", "a69"));
}

TEST_F(AuthPermissions, RolesReport) {
  auto report = repo_.RolesReport(ctx_, fx_->db());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->Actions, kActions);
  ASSERT_EQ(report->Rows.size(), 4u);
  EXPECT_EQ(report->Rows[0].Role, "admin");
  // All 24 actions but permission_management.
  EXPECT_EQ(report->Rows[0].Grants.size(), 23u);
  EXPECT_EQ(report->Rows[1].Role, "cashier");
  // A role without any grant still has its row in the report.
  EXPECT_TRUE(report->Rows[1].Grants.empty());
  EXPECT_EQ(report->Rows[1].Origin, "builtin");
  EXPECT_EQ(report->Rows[3].Grants, kActions);
  EXPECT_TRUE(repo_.SetRolePermission(ctx_, fx_->db(), "cashier", "void", true))
      << "the report's transaction has ended";

  // The same reads work on an open transaction, and the last of them sees the void grant made just
  // above. The lambda returns a Status, so only EXPECT checks fit inside; ASSERT needs a function
  // returning void.
  ASSERT_TRUE(db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
    EXPECT_EQ(repo_.GetRole(ctx_, tx, "manager").value(), (RoleInfo{"manager", "", "builtin"}));
    EXPECT_EQ(repo_.GetRole(ctx_, tx, "nobody").value(), std::nullopt);
    EXPECT_EQ(repo_.ListRoles(ctx_, tx).value().size(), 4u);
    EXPECT_EQ(repo_.RoleGrants(ctx_, tx, "cashier").value(), std::vector<std::string>{"void"});
    return Ok();
  }));
}

// Later migrations seed their actions only where they are missing, so a
// shop that already decided keeps its choice.
TEST(PermissionMigrations, LaterSeedsKeepTheShopsChoiceAndCloudRolesAreMarked) {
  // Declared before the database, so it is destroyed after it and the directory outlives the open
  // file.
  dbtest::TempDir dir;
  auto d = db::openRaw(dir.Join("t.db"));
  ASSERT_TRUE(d);
  // Stops at an earlier schema so that the shop's own rows are in place before the later seeds
  // run.
  ASSERT_TRUE(db::migrateUpTo(**d, 32));
  Context ctx;
  for (const char* sql :
       {"INSERT INTO permission_actions (action) VALUES ('catalog_management')",
        "INSERT INTO role_permissions (role, action, granted) VALUES ('manager', 'catalog_management', 0)",
        "INSERT INTO roles (role) VALUES ('c_floor')", "INSERT INTO roles (role) VALUES ('cafe')"}) {
    ASSERT_TRUE((*d)->Exec(ctx, sql)) << sql;
  }
  ASSERT_TRUE(db::migrateUpTo(**d, 0));
  AuthRepo repo(**d);
  EXPECT_FALSE(repo.HasPermission(ctx, **d, "manager", "catalog_management").value());
  // No statement above gives admin this action; the grant comes from the migrations, while the
  // manager's 0 stays.
  EXPECT_TRUE(repo.HasPermission(ctx, **d, "admin", "catalog_management").value());
  EXPECT_EQ(repo.RoleOrigin(ctx, **d, "c_floor").value(), "cloud");
  // In a LIKE pattern a bare underscore matches any character, so 'c_%' would also take "cafe" for
  // a cloud role.
  EXPECT_EQ(repo.RoleOrigin(ctx, **d, "cafe").value(), "builtin") << "the underscore is no wildcard";
}

}  // namespace
}  // namespace cv::identity
