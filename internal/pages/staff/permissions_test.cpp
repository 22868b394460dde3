// The permission matrix on the real server: what the page shows (groups,
// columns, locked and read-only cells, what a permission unlocks) and how a
// grant change is refused, stepped up, written and audited.
#include "internal/pages/staff/permissions.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"
#include "platform/template/template.h"

namespace cv::pages::staff {
namespace {

using testing::Fields;

// Fixture for the matrix tests that adds a super admin, "sue", to the users the base fixture signs
// in. Tests use her token for changes that go straight through and the plain admin's token where
// approval is needed.
class PermissionsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    super_ = AddUser("sue", "super_admin", "4444");
    super_token_ = SignIn("4444");
    // The settings store goes into deps_ before the routes are registered from it, and the routes
    // are registered before Serve().
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerPermissionSettings(router_, deps_);
    Serve();
  }
  identity::AuthRepo& Repo() { return deps_.AuthSvc->Repo(); }
  // Writes the custom role in its own transaction. ASSERT_TRUE ends only this helper, so after a
  // failure the calling test runs on without the role.
  void AddCloudRole(std::string_view role, std::string_view label) {
    ASSERT_TRUE(db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) { return Repo().UpsertCloudRole(ctx_, tx, role, label); }));
  }
  // Asks the store directly rather than the page. A store error reads as "not granted" but also
  // fails the EXPECT, so an EXPECT_FALSE(Granted(...)) cannot pass quietly on a broken query.
  bool Granted(std::string_view role, std::string_view action) {
    auto g = Repo().HasPermission(ctx_, Repo().handle(), role, action);
    EXPECT_TRUE(g);
    return g && *g;
  }
  // Sends the pairs exactly as given, so a test can leave out a field to see how its absence is
  // handled.
  http::testing::CurlResult Change(const std::string& token, std::vector<std::pair<std::string, std::string>> form) {
    return PostForm("/api/users/permissions", token, form);
  }

  std::string super_, super_token_;
};

// Where each of the texts first appears in the body, in the order given; npos once one is missing or out of order.
size_t PositionsInOrder(const std::string& body, std::initializer_list<std::string_view> texts) {
  // Each search starts at the previous match, so a text that occurs only earlier in the body
  // counts as missing. On success the result is the position of the last text, which callers
  // compare with npos.
  size_t at = 0;
  for (auto t : texts) {
    at = body.find(t, at);
    if (at == std::string::npos) return at;
  }
  return at;
}

TEST_F(PermissionsTest, ThePageShowsGroupsColumnsAndLockedCells) {
  // The roles are added in an order the page must not keep. The expected order is c_aa, assistant,
  // Baker: the missing label sorts first although its key is shown, and "assistant" precedes
  // "Baker", which a plain byte comparison would reverse because capitals sort before small
  // letters.
  AddCloudRole("c_zz", "Baker");
  AddCloudRole("c_aa", "");
  AddCloudRole("c_mm", "assistant");
  // Two actions without a name of their own, inserted in reverse order, so finding aa_extra before
  // zz_extra shows that the page sorts them.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO permission_actions (action) VALUES ('zz_extra'), ('aa_extra')"));

  EXPECT_EQ(Get("/users/permissions", admin_token_).status, 403) << "admins lack the permission by default";
  EXPECT_NE(Get("/users/permissions", admin_token_).body.find("Super admin required"), std::string::npos);

  auto page = Get("/users/permissions", super_token_);
  ASSERT_EQ(page.status, 200);
  const std::string& b = page.body;
  // Built-in roles as the matrix is read, then the custom ones by label (a missing label shows the key).
  EXPECT_NE(
      PositionsInOrder(b, {"class=\"role-col\">admin<", "class=\"role-col\">cashier<", "class=\"role-col\">manager<",
                           "class=\"role-col\">super admin<", "class=\"role-col\">c_aa<",
                           "class=\"role-col\">assistant<", "class=\"role-col\">Baker<"}),
      std::string::npos)
      << b;
  EXPECT_NE(b.find("colspan=\"8\""), std::string::npos) << "seven roles and the action column";
  EXPECT_NE(PositionsInOrder(b, {">Sales<", ">Catalog<", ">Stock<", ">Reports<", ">Staff<", ">Settings<", ">Plugins<",
                                 ">System<", ">Other<", "data-action=\"aa_extra\"", "data-action=\"zz_extra\""}),
            std::string::npos)
      << "unnamed actions come last, under Other";
  EXPECT_EQ(b.find("data-action=\"void\""), std::string::npos);
  EXPECT_NE(b.find("Add staff accounts, set PINs, change roles and switch accounts on or off."), std::string::npos);
  EXPECT_NE(b.find("Unlocks: Locations, Registers"), std::string::npos);
  EXPECT_NE(PositionsInOrder(b, {"data-action=\"settings\"", "Unlocks: Settings, Staff"}), std::string::npos);

  // The super admin's own permission cannot be unticked; custom roles are read-only.
  size_t row = b.find("data-action=\"permission_management\"");
  ASSERT_NE(row, std::string::npos);
  // Cuts out this one table row, so that the absence checks below cannot be upset by cells of
  // other actions.
  std::string pm = b.substr(row, b.find("</tr>", row) - row);
  EXPECT_NE(pm.find("disabled checked title=\"Always granted"), std::string::npos) << pm;
  // An editable cell carries its role in an escaped JSON payload, which is why the quotes appear
  // as &#34;. The locked super_admin cell and the read-only c_zz cell must lack that payload,
  // while c_zz still has to be drawn with its label and data-role.
  EXPECT_NE(pm.find("&#34;role&#34;:&#34;admin&#34;}' data-cv-revert-unless-saved"), std::string::npos) << pm;
  EXPECT_EQ(pm.find("&#34;role&#34;:&#34;super_admin&#34;"), std::string::npos);
  EXPECT_EQ(pm.find("&#34;role&#34;:&#34;c_zz&#34;"), std::string::npos);
  EXPECT_NE(pm.find("aria-label=\"c_zz\" data-role=\"c_zz\""), std::string::npos);
}

TEST_F(PermissionsTest, GrantChangesAreRefusedOrWrittenWithTheirAuditRow) {
  AddCloudRole("c_chef", "Chef");
  // One refused change. A body ending in a newline is the exact plain text expected; any other
  // body is a message key, whose translated and escaped text must arrive inside the login-error
  // span.
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string body;
  } cases[] = {
      {{{"role", ""}, {"action", "refund"}}, 400, "role and action required\n"},
      {{{"role", "cashier"}}, 400, "role and action required\n"},
      {{{"role", "nobody"}, {"action", "refund"}, {"granted", "1"}}, 400, "unknown role\n"},
      {{{"role", "c_chef"}, {"action", "refund"}, {"granted", "1"}}, 409, "permissions.error.cloud_role"},
      {{{"role", "cashier"}, {"action", "fly"}, {"granted", "1"}}, 400, "unknown action\n"},
      {{{"role", "super_admin"}, {"action", "permission_management"}}, 200, "permissions.lockout_error"},
  };
  // All cases run as the super admin, so each refusal comes from the content of the change and not
  // from a missing permission. The last case sends no "granted" field, which means revoke, and is
  // refused with status 200 because it would take permission_management from super_admin.
  for (const auto& c : cases) {
    auto res = Change(super_token_, c.form);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.body.ends_with('\n')) {
      EXPECT_EQ(res.body, c.body);
    } else {
      std::string text = tmpl::HTMLEscapeString(l10n::T("en", c.body));
      EXPECT_EQ(res.body, "<span class=\"login-error\" role=\"alert\">" + text + "</span>") << c.body;
    }
    // An empty header shows that the refusal is final and not a request for an approver's PIN.
    EXPECT_EQ(res.Header("X-CV-Response"), "") << c.body;
  }
  // None of the refused cases may have altered a grant or left an audit row; the counts of one
  // further down rely on this empty start.
  EXPECT_TRUE(Granted("super_admin", "permission_management"));
  EXPECT_TRUE(AuditRows("role_permission_granted").empty());
  EXPECT_TRUE(AuditRows("role_permission_revoked").empty());

  auto grant = Change(super_token_, {{"role", "cashier"}, {"action", "refund"}, {"granted", "1"}});
  EXPECT_EQ(grant.status, 200);
  EXPECT_EQ(grant.body, "<span>✓ Saved</span>");
  EXPECT_EQ(grant.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(Granted("cashier", "refund")) << "a pair without a grant row becomes granted";
  auto rows = AuditRows("role_permission_granted");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityType, "role_permission");
  EXPECT_EQ(rows[0].EntityID, "cashier:refund");
  EXPECT_EQ(rows[0].ActorID, super_);
  // Nobody was blocked first, since the super admin made the change in her own right.
  EXPECT_EQ(rows[0].BlockedActorID, "");
  // Compares parsed JSON, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON),
            (nlohmann::json{{"role", "cashier"}, {"action", "refund"}, {"granted", true}}));

  auto revoke = Change(super_token_, {{"role", "cashier"}, {"action", "refund"}, {"granted", "yes"}});
  EXPECT_EQ(revoke.status, 200);
  EXPECT_FALSE(Granted("cashier", "refund")) << "anything but \"1\" revokes";
  EXPECT_EQ(AuditRows("role_permission_revoked").size(), 1u);
  // The lock-out rule concerns only taking this permission away; granting what is already granted
  // is saved normally.
  auto regrant = Change(super_token_, {{"role", "super_admin"}, {"action", "permission_management"}, {"granted", "1"}});
  EXPECT_EQ(regrant.body, "<span>✓ Saved</span>") << "granting it again is an ordinary change";
}

// A change the full disk cannot take is refused 507 with the storage text,
// as JSON to a caller asking for it, and leaves the grants and the audit
// trail as they were.
TEST_F(PermissionsTest, AFullDiskIsNamedAsTheStorageFailing) {
  FillTheDiskFor("role_permissions");
  const Fields grant = {{"role", "cashier"}, {"action", "refund"}, {"granted", "1"}};
  // The last argument matches the Accept header sent: false expects the page's form of the
  // refusal, true the JSON form.
  EXPECT_TRUE(RefusedForTheDisk(Change(super_token_, grant), false));
  EXPECT_TRUE(
      RefusedForTheDisk(PostForm("/api/users/permissions", super_token_, grant, {"Accept: application/json"}), true));
  EXPECT_FALSE(Granted("cashier", "refund"));
  EXPECT_TRUE(AuditRows("role_permission_granted").empty());
}

TEST_F(PermissionsTest, AnApproversPINCarriesAChangeAndBothAreRecorded) {
  // The signed-in admin lacks the permission, so the first attempt returns a prompt instead of an
  // error. The prompt must name the change and carry its fields, since the second request has to
  // repeat them together with override_pin.
  auto prompt = Change(admin_token_, {{"role", "manager"}, {"action", "fiscal_tse_override"}, {"granted", "1"}});
  ASSERT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("Grant the manager role the &#34;Fiscal TSE override&#34; permission."), std::string::npos)
      << prompt.body;
  EXPECT_NE(prompt.body.find("#perm-msg"), std::string::npos);
  EXPECT_NE(prompt.body.find("name=\"granted\" value=\"1\""), std::string::npos);
  auto manager_pin = Change(admin_token_, {{"role", "manager"}, {"action", "fiscal_tse_override"}, {"granted", "1"},
                                           {"override_pin", "2222"}});
  EXPECT_EQ(manager_pin.Header("X-CV-Response"), "elevation-prompt") << "a manager cannot approve it";
  EXPECT_FALSE(Granted("manager", "fiscal_tse_override"));

  // With the super admin's PIN the same form goes through. The audit row then names the approver
  // as ActorID and the admin who asked as BlockedActorID.
  auto done = Change(admin_token_, {{"role", "manager"}, {"action", "fiscal_tse_override"}, {"granted", "1"},
                                    {"override_pin", "4444"}});
  EXPECT_EQ(done.body, "<span>✓ Saved</span>");
  EXPECT_TRUE(Granted("manager", "fiscal_tse_override"));
  auto rows = AuditRows("role_permission_granted");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, super_);
  EXPECT_EQ(rows[0].BlockedActorID, admin_);

  // The wording of a revoke, tested on the function itself. Its quotes are plain here, while the
  // prompt above shows them escaped.
  EXPECT_EQ(permissionChangeSummary("en", "cashier", "refund", false), "Revoke the \"Refunds\" permission from the cashier role.");
}

TEST_F(PermissionsTest, AFollowingTillShowsTheMatrixButChangesNothing) {
  // A set primary URL is what makes this till a follower.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.1:8080"));
  EXPECT_EQ(Get("/users/permissions", super_token_).status, 200);
  // The made-up role gets the same 409 as the real one, not the 400 "unknown role" a main till
  // gives, so the follower check comes before the role check.
  for (std::string role : {"cashier", "nobody"}) {
    auto res = Change(super_token_, {{"role", role}, {"action", "refund"}, {"granted", "1"}});
    EXPECT_EQ(res.status, 409) << role;
    EXPECT_NE(res.body.find("This till follows a main till"), std::string::npos) << role;
  }
  EXPECT_FALSE(Granted("cashier", "refund"));
}

TEST(MenuUnlocks, EachPermissionListsItsMenuEntriesOnce) {
  auto table = menuUnlocksByAction();
  // Collects an action's label keys in table order. An action missing from the table gives an
  // empty list, the same as one with no entries.
  auto labels = [&](std::string_view action) {
    std::vector<std::string> out;
    if (auto it = table.find(action); it != table.end()) {
      for (const auto& u : it->second) out.push_back(u.LabelKey);
    }
    return out;
  };
  EXPECT_EQ(labels("stock_location_management"), (std::vector<std::string>{"locations.title", "registers.title"}));
  auto settings = labels("settings");
  // Counting, rather than just finding, catches a label that is listed twice under one action.
  EXPECT_EQ(std::count(settings.begin(), settings.end(), "fiscalregister.title"), 1);
  EXPECT_EQ(std::count(settings.begin(), settings.end(), "users.title"), 1);
  EXPECT_TRUE(labels("administration").empty());
  EXPECT_TRUE(labels("permission_management").empty());
}

}  // namespace
}  // namespace cv::pages::staff
