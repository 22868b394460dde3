// The staff screen on the real server: who may make which change (one table
// of acting role, target and change), the answers the page relies on, the
// step-up with a manager's PIN, the guards that keep an administrator who
// can sign in, and the audit rows.
#include "internal/pages/staff/users.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/pages/staff/auth_pages.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/staff/permissions.h"
#include "internal/pages/staff/staff_rules.h"
#include "internal/l10n/translate.h"
#include "platform/template/template.h"
#include "internal/settings/store.h"

namespace cv::pages::staff {
namespace {

// Adds a super admin to the cashier, manager and admin that the base fixture signs in, so that a
// test can act in each of the four built-in roles. Tests post to the served routes with one of the
// stored tokens, then look past the answer at the database, the audit rows and the sessions. The
// tokens are taken before a test body runs; once a test ends an account's sessions, that account's
// stored token no longer works.
class StaffTest : public testing::PagesTest {
 protected:
  // The base comes first because the later lines use what it provides, such as the database, the
  // router and the auth service. The account has to exist before SignIn can use its PIN. Settings
  // is filled before the routes are registered on the same deps_, and a test that later writes
  // through deps_.Settings thereby reaches the routes too.
  void SetUp() override {
    PagesTest::SetUp();
    super_ = AddUser("sue", "super_admin", "4444");
    super_token_ = SignIn("4444");
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerUsers(router_, deps_, *deps_.AuthSvc);
    Serve();
  }

  identity::AuthRepo& Repo() { return deps_.AuthSvc->Repo(); }
  // There are two layers here: the outer result says whether the read worked, the inner optional
  // whether the account exists. A failed read marks the test as failed and then looks like a
  // missing account, so a caller that dereferences the result must pass an id it knows to exist.
  std::optional<identity::UserRow> User(std::string_view id) {
    auto row = Repo().GetUser(ctx_, Repo().handle(), id);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  // Creating an account answers with a bare "Saved." and no id, so a test finds the new account by
  // the username it sent. The match is exact, which is how the trimming of a stored name gets
  // checked.
  std::optional<identity::UserRow> ByUsername(std::string_view username) {
    auto users = Repo().ListUsers(ctx_, Repo().handle());
    EXPECT_TRUE(users);
    // The conditional yields a temporary vector, a copy of the list or an empty one, and the loop
    // keeps it alive until it ends. After a failed read the loop therefore runs zero times instead
    // of dereferencing an error.
    for (const auto& u : users ? *users : std::vector<identity::UserRow>{}) {
      if (u.Username == username) return u;
    }
    return std::nullopt;
  }
  // A name other than the first three gives the super admin's token, so a table must spell its
  // acting role exactly; a misspelt one would act with the widest rights. The reference points
  // into the fixture and lasts as long as the test.
  const std::string& TokenOf(std::string_view role) {
    if (role == "cashier") return cashier_token_;
    if (role == "manager") return manager_token_;
    if (role == "admin") return admin_token_;
    return super_token_;
  }
  // The audit rows of staff changes so far.
  size_t StaffAudits() {
    // The tests compare this count before and after a request. The "user_" prefix leaves out
    // related records such as "pin_in_use_refused", which note a refusal and not a change. The
    // read stops at 500 rows, so the comparison holds only while a test stays below that number.
    auto rows = audit::AuditRepo().ListAudit(ctx_, fx_->db(), {.EntityType = "user", .Limit = 500});
    EXPECT_TRUE(rows);
    return rows ? std::count_if(rows->begin(), rows->end(), [](const auto& r) { return r.Action.starts_with("user_"); })
                : 0;
  }
  // Asks the service directly and not through a page, so the answer does not depend on what the
  // account's role may open.
  bool Live(const std::string& token) { return deps_.AuthSvc->ResolveNoTouch(ctx_, token).has_value(); }

  std::string super_, super_token_;
};

// The text of a refusal fragment, or "" when the answer is none.
std::string Refusal(const http::testing::CurlResult& res) {
  if (res.Header("X-CV-Response") != "refused") return "";
  // The text runs from the first '>' to the last "</span>". For <span class="login-error">Invalid
  // role</span> the first '>' is at 25 and the closing tag at 38, so 38 - 25 - 1 = 12 characters
  // are taken from 26 on. If the body had neither marker, the two npos values would cancel out and
  // the whole body would come back.
  size_t open = res.body.find('>');
  std::string text = res.body.substr(open + 1, res.body.rfind("</span>") - open - 1);
  // "&amp;" must come last. A text that was escaped from "&lt;" arrives as "&amp;lt;" and has to
  // end as "&lt;"; with the ampersand decoded first, the later "&lt;" step would turn it into "<".
  // The inner loop ends because each replacement shortens the text.
  for (auto [entity, c] : {std::pair{"&#39;", "'"}, {"&#34;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, std::strlen(entity), c);
  }
  return text;
}

// Each row sends one real request and is checked on four counts: the status, the answer, the
// number of audit rows and the stored account. The rows share one database, so a row gets an
// account of its own to act on, apart from kiosk and system, which exist once.
TEST_F(StaffTest, ChangeRulesByActingRoleTargetAndChange) {
  struct Case {
    std::string actor;   // role of the signed-in user
    std::string target;  // role of a fresh account; "kiosk" or "system" for those; "" when creating
    std::string change;  // "create", "pin", "off", "on", "role", "promote"
    std::string value;   // the role asked for
    int status;
    // 200: "ok", "prompt" or a refusal fragment's text; 303: the Location; else the plain text.
    std::string answer;
  };
  // The rows run from top to bottom. The kiosk is switched off by its "off" row and stays off for
  // the kiosk rows after it. No row targets the fixture's own admin or super admin, so both can
  // still sign in throughout and the guards for the last admin and the last super admin do not get
  // in the way of the "off" and "role" rows.
  const Case cases[] = {
      {"cashier", "", "create", "cashier", 200, "prompt"},
      {"manager", "", "create", "cashier", 200, "ok"},
      {"manager", "", "create", "manager", 403, "only admins create managers or admins"},
      {"admin", "", "create", "admin", 200, "ok"},
      {"admin", "", "create", "super_admin", 403, "super_admin required"},
      {"super_admin", "", "create", "super_admin", 200, "ok"},
      {"admin", "", "create", "c_unknown", 200, "Invalid role"},
      {"admin", "", "create", "", 200, "Invalid role"},
      {"cashier", "cashier", "pin", "", 200, "prompt"},
      {"manager", "cashier", "pin", "", 200, "ok"},
      {"manager", "manager", "pin", "", 403, "cannot manage this user"},
      {"manager", "admin", "pin", "", 403, "cannot manage this user"},
      {"admin", "manager", "pin", "", 200, "ok"},
      {"admin", "super_admin", "pin", "", 403, "super_admin required"},
      {"super_admin", "super_admin", "pin", "", 200, "ok"},
      {"admin", "kiosk", "pin", "", 200, "ok"},
      {"admin", "system", "pin", "", 403, "cannot manage this user"},
      {"manager", "cashier", "off", "", 200, "ok"},
      {"manager", "cashier", "on", "", 200, "ok"},
      {"manager", "admin", "off", "", 403, "cannot manage this user"},
      {"admin", "admin", "off", "", 200, "ok"},
      {"admin", "super_admin", "off", "", 403, "super_admin required"},
      {"super_admin", "super_admin", "off", "", 200, "ok"},
      {"admin", "kiosk", "off", "", 200, "ok"},
      {"cashier", "cashier", "role", "cashier", 200, "ok"},
      {"cashier", "manager", "role", "cashier", 200, "prompt"},
      {"manager", "cashier", "role", "manager", 403, "only admins change managers or admins"},
      {"manager", "manager", "role", "cashier", 403, "cannot manage this user"},
      {"admin", "manager", "role", "cashier", 200, "ok"},
      {"admin", "cashier", "role", "admin", 200, "ok"},
      {"admin", "cashier", "role", "c_unknown", 200, "Invalid role"},
      {"admin", "cashier", "role", "super_admin", 403, "super_admin required"},
      {"admin", "super_admin", "role", "admin", 403, "super_admin required"},
      {"super_admin", "cashier", "role", "super_admin", 200, "ok"},
      {"super_admin", "super_admin", "role", "manager", 200, "ok"},
      {"admin", "kiosk", "role", "manager", 403, "cannot change this user's role"},
      {"admin", "system", "role", "cashier", 403, "cannot manage this user"},
      {"manager", "cashier", "promote", "", 403, "super_admin required"},
      {"admin", "cashier", "promote", "", 403, "super_admin required"},
      {"super_admin", "admin", "promote", "", 303, "/users?done=users.promoted"},
      {"super_admin", "super_admin", "promote", "", 303, "/users"},
      {"super_admin", "kiosk", "promote", "", 403, "cannot promote this user"},
      {"super_admin", "system", "promote", "", 403, "cannot promote this user"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    std::string what = c.actor + " " + c.change + " " + (c.target.empty() ? "-" : c.target) + " " + c.value;
    std::string id;
    // These two are fixed ids of accounts that are already there, so nothing is created for them.
    if (c.target == "kiosk" || c.target == "system") {
      id = c.target;
    } else if (!c.target.empty()) {
      auto made = Repo().CreateUser(ctx_, Repo().handle(), "t" + std::to_string(n), "Target", c.target);
      ASSERT_TRUE(made) << what;
      id = *made;
      // An account is created active, so the "on" rows need it switched off first. That goes
      // through the repository because it is preparation and not the request under test.
      if (c.change == "on") {
        ASSERT_TRUE(Repo().SetUserActive(ctx_, Repo().handle(), id, false));
      }
    }
    std::string path;
    std::vector<std::pair<std::string, std::string>> form;
    if (c.change == "create") {
      path = "/api/users";
      // The row number keeps the username unique; a repeated one would be refused as taken. The
      // same name is built again below to look the account up.
      form = {{"username", "new" + std::to_string(n)}, {"display_name", "New"}, {"role", c.value}};
    } else if (c.change == "pin") {
      path = "/api/users/" + id + "/pin";
      // The PIN differs from row to row and has five digits, so it is neither refused as taken nor
      // equal to a four-digit PIN of the fixture. The tenth row, a manager setting a cashier's
      // PIN, sends 50010.
      form = {{"pin", std::to_string(50000 + n)}, {"pin_confirm", std::to_string(50000 + n)}};
    } else if (c.change == "off" || c.change == "on") {
      path = "/api/users/" + id + "/active";
      form = {{"active", c.change == "on" ? "1" : "0"}};
    } else if (c.change == "role") {
      path = "/api/users/" + id + "/role";
      form = {{"role", c.value}};
    } else {
      path = "/api/users/" + id + "/promote-super-admin";
    }
    // Both baselines are taken after the preparation above and right before the request, so
    // whatever creating or switching off the target wrote is not put down to the request. A
    // creation has no target yet and so no earlier record.
    auto before = id.empty() ? std::nullopt : User(id);
    size_t audits = StaffAudits();

    auto res = PostForm(path, TokenOf(c.actor), form);
    EXPECT_EQ(res.status, c.status) << what << "\n" << res.body;
    bool changed = false;
    if (c.status == 303) {
      EXPECT_EQ(res.Header("Location"), c.answer) << what;
      // Promoting someone who is already super admin redirects to plain "/users" with no done
      // message, and counts as no change: no audit row, the same stored record. An admin who is
      // promoted counts as one change.
      changed = before && before->Role != "super_admin";
    } else if (c.status != 200) {
      // A refusal by status is plain text ending in a newline, while a refusal under 200 is a
      // fragment that Refusal has to unwrap.
      EXPECT_EQ(res.body, c.answer + "\n") << what;
    } else if (c.answer == "ok") {
      EXPECT_EQ(res.Header("X-CV-Response"), "ok") << what << "\n" << res.body;
      EXPECT_EQ(res.body, "<span>✓ Saved.</span>") << what;
      // Asking for the role the account already has is answered "ok" without a write. That is why
      // a cashier may post "cashier" for a cashier and see no prompt; changed is then false, and
      // the checks below demand that the audit count and the record stay as they were. The other
      // "ok" rows do count as a change.
      changed = !(c.change == "role" && before && before->Role == c.value);
    } else if (c.answer == "prompt") {
      EXPECT_EQ(res.Header("X-CV-Response"), "elevation-prompt") << what;
    } else {
      EXPECT_EQ(Refusal(res), c.answer) << what << "\n" << res.body;
    }

    EXPECT_EQ(StaffAudits(), audits + (changed ? 1 : 0)) << what << ": one audit row per change, none for a refusal";
    if (c.change == "create") {
      // For a creation, changed also says whether the account must exist now, so a refused or
      // prompted creation that still stored one would be caught here.
      EXPECT_EQ(ByUsername("new" + std::to_string(n)).has_value(), changed) << what;
    } else if (!changed) {
      EXPECT_EQ(User(id), before) << what << ": a refused change writes nothing";
    }
  }
}

// The page is checked through the addresses its forms post to: a form that is offered shows up as
// its route with the account's id, one that is withheld leaves no trace. What is offered should
// agree with the table in the test above.
TEST_F(StaffTest, StaffPageListsAccountsWithTheFormsEachMayUse) {
  auto cashier = Get("/users", cashier_token_);
  EXPECT_EQ(cashier.status, 403);
  EXPECT_NE(cashier.body.find("Manager or admin required"), std::string::npos);

  // The err parameter carries the key of a message, not its text. The page looks the key up, which
  // is what the unknown key further down relies on.
  auto page = Get("/users?err=users.error.promote", super_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Could not promote user"), std::string::npos) << "the banner";
  EXPECT_NE(page.body.find("href=\"/users/permissions\""), std::string::npos);
  EXPECT_EQ(page.body.find("data-user=\"system\""), std::string::npos) << "system is never listed";
  ASSERT_NE(page.body.find("data-user=\"kiosk\""), std::string::npos);
  EXPECT_NE(page.body.find("/api/users/kiosk/pin"), std::string::npos);
  EXPECT_NE(page.body.find("/api/users/kiosk/active"), std::string::npos);
  // The kiosk account keeps its PIN and its switch but has neither a role form nor a promotion,
  // even for a super admin. The routes refuse those same two changes with 403.
  EXPECT_EQ(page.body.find("/api/users/kiosk/role"), std::string::npos);
  EXPECT_EQ(page.body.find("/api/users/kiosk/promote-super-admin"), std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"super_admin\">"), std::string::npos);
  // The value decodes to "<script>". It must not come back in the page as markup.
  auto unknown = Get("/users?err=%3Cscript%3E", super_token_);
  EXPECT_NE(unknown.body.find("Something went wrong"), std::string::npos) << "an unknown key shows the server error";
  EXPECT_EQ(unknown.body.find("<script>"), std::string::npos);

  // A manager may touch cashiers only and hands out no role but cashier.
  auto manager = Get("/users", manager_token_);
  ASSERT_EQ(manager.status, 200);
  EXPECT_NE(manager.body.find("/api/users/" + cashier_ + "/pin"), std::string::npos);
  EXPECT_EQ(manager.body.find("/api/users/" + admin_ + "/pin"), std::string::npos);
  EXPECT_EQ(manager.body.find("/api/users/" + cashier_ + "/role"), std::string::npos);
  EXPECT_EQ(manager.body.find("<option value=\"manager\">"), std::string::npos);
  EXPECT_EQ(manager.body.find("promote-super-admin"), std::string::npos);
  EXPECT_EQ(manager.body.find("/users/permissions"), std::string::npos);

  // An admin without the permission matrix leaves super admins alone.
  auto admin = Get("/users", admin_token_);
  EXPECT_EQ(admin.body.find("/api/users/" + super_ + "/pin"), std::string::npos);
  EXPECT_NE(admin.body.find("/api/users/" + manager_ + "/role"), std::string::npos);
  EXPECT_EQ(admin.body.find("<option value=\"super_admin\">"), std::string::npos);

  // An htmx region refresh gets the page's content alone.
  auto region = Get("/users", super_token_, {"HX-Request: true", "HX-Target: users-table"});
  EXPECT_EQ(region.body.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_NE(region.body.find("id=\"users-table\""), std::string::npos);
}

// The same change is posted three times: without a PIN, with one that lacks the right, and with
// the admin's. The first two must leave the role alone, and the third makes the change without the
// cashier signing out.
TEST_F(StaffTest, ACashierWithAnAdminsPINChangesARole) {
  // The prompt has to carry the fields of the form it interrupts. Without them the second post
  // would bring a PIN but not the role that was asked for.
  std::string hidden = "name=\"role\" value=\"cashier\"";
  auto prompt = PostForm("/api/users/" + manager_ + "/role", cashier_token_, {{"role", "cashier"}});
  ASSERT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("Change max&#39;s role from manager to cashier."), std::string::npos) << prompt.body;
  EXPECT_NE(prompt.body.find(hidden), std::string::npos);
  EXPECT_NE(prompt.body.find("#user-msg-" + manager_), std::string::npos);

  auto wrong = PostForm("/api/users/" + manager_ + "/role", cashier_token_, {{"role", "cashier"}, {"override_pin", "1111"}});
  EXPECT_EQ(wrong.Header("X-CV-Response"), "elevation-prompt") << "a cashier's own PIN approves nothing";
  EXPECT_EQ(User(manager_)->Role, "manager");

  auto done = PostForm("/api/users/" + manager_ + "/role", cashier_token_, {{"role", "cashier"}, {"override_pin", "3333"}});
  EXPECT_EQ(done.Header("X-CV-Response"), "ok");
  EXPECT_EQ(done.body, "<span>✓ Approved and saved.</span>");
  EXPECT_EQ(User(manager_)->Role, "cashier");
  EXPECT_FALSE(Live(manager_token_)) << "a role change ends the account's sessions";
  auto rows = AuditRows("user_role_changed");
  ASSERT_EQ(rows.size(), 1u);
  // After a step-up the change is recorded under the person whose PIN approved it, and the
  // signed-in cashier is kept beside them as the blocked actor. Swapping the two would blame the
  // wrong person.
  EXPECT_EQ(rows[0].ActorID, admin_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
  EXPECT_EQ(rows[0].EntityType, "user");
  EXPECT_EQ(rows[0].EntityID, manager_);
  // Both sides are compared as parsed JSON, so the order of the keys in the stored text does not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON),
            (nlohmann::json{{"from", "manager"}, {"to", "cashier"}, {"via", "in-app"}}));
}

// The rows depend on their order: the first stores "bob", and the last is refused because that
// name is then taken. The first also shows that outer spaces are cut before storing, the third
// that a name of spaces alone counts as empty. The character in "eve" reverses the writing
// direction and cannot be seen on screen.
TEST_F(StaffTest, CreateTakesSingleLineNamesAndAuditsTheNewAccount) {
  struct Case {
    std::string username, display;
    std::string answer;  // "ok" or the refusal's text
    std::string stored_username, stored_display;
  } cases[] = {
      {"  bob ", " Bob Baker ", "ok", "bob", "Bob Baker"},
      {"", "Nobody", "Username and display name are required", "", ""},
      {"   ", "Blank", "Username and display name are required", "", ""},
      {"tab\there", "Tab", "Names can't contain line breaks, tabs or hidden characters.", "", ""},
      {"eve", "Eve\u202Eevil", "Names can't contain line breaks, tabs or hidden characters.", "", ""},
      {"bob", "Bob again", "Could not create user (username taken?)", "", ""},
  };
  for (const auto& c : cases) {
    auto res = PostForm("/api/users", admin_token_, {{"username", c.username}, {"display_name", c.display}, {"role", "cashier"}});
    if (c.answer == "ok") {
      EXPECT_EQ(res.Header("X-CV-Response"), "ok") << c.username << res.body;
      auto row = ByUsername(c.stored_username);
      ASSERT_TRUE(row) << c.username;
      EXPECT_EQ(row->DisplayName, c.stored_display);
      EXPECT_TRUE(row->IsActive);
      // A new account starts active but without a PIN, so nobody can sign in as it until one is
      // set through the PIN route.
      EXPECT_TRUE(row->PinHash.empty());
      auto audit = AuditRows("user_create");
      ASSERT_EQ(audit.size(), 1u);
      EXPECT_EQ(audit[0].EntityID, row->ID);
      EXPECT_EQ(audit[0].ActorID, admin_);
      EXPECT_EQ(audit[0].DataJSON, "null");
    } else {
      EXPECT_EQ(Refusal(res), c.answer) << c.username;
    }
  }
  // One more valid creation after the five refusals. Two rows in total, for "bob" and "x", show
  // that none of the refusals was audited as a creation.
  auto err = PostForm("/api/users", admin_token_, {{"username", "x"}, {"display_name", "X"}, {"role", "cashier"}});
  EXPECT_EQ(AuditRows("user_create").size(), 2u) << err.body;
}

// A write the full disk cannot take is refused 507 with the storage text, in
// the shop's language, instead of guessing at another cause; nothing changes
// and nothing is audited.
TEST_F(StaffTest, AFullDiskIsNamedAsTheStorageFailing) {
  const std::string kStorage =
      "The till couldn't save this because its storage isn't working right now. Nothing was changed. Try again; if it "
      "keeps happening, check that this device has free space.";
  // The accounts and sessions already exist by now, so reading and signing in still work and the
  // writes to users are what fails. The audit count is taken afterwards as the baseline for the
  // final check.
  FillTheDiskFor("users");
  size_t audits = StaffAudits();
  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> form;
  } cases[] = {
      {"create", "/api/users", {{"username", "zed"}, {"display_name", "Zed"}, {"role", "cashier"}}},
      {"pin", "/api/users/" + cashier_ + "/pin", {{"pin", "5678"}, {"pin_confirm", "5678"}}},
      {"switch off", "/api/users/" + cashier_ + "/active", {{"active", "0"}}},
      {"switch on", "/api/users/" + cashier_ + "/active", {{"active", "1"}}},
      {"role", "/api/users/" + cashier_ + "/role", {{"role", "manager"}}},
  };
  for (const Case& c : cases) {
    auto res = PostForm(c.path, admin_token_, c.form);
    EXPECT_EQ(res.status, 507) << c.name << ": " << res.body;
    EXPECT_EQ(res.body, kStorage + "\n") << c.name;
  }
  // Promotion is a plain form post that answers with a redirect, so its failure travels as a
  // message key in the address instead of a 507 body. The same request asking for JSON gets the
  // refusal itself.
  auto promote = PostForm("/api/users/" + cashier_ + "/promote-super-admin", super_token_, {});
  EXPECT_EQ(promote.Header("Location"), "/users?err=common.error.storage");
  EXPECT_TRUE(RefusedForTheDisk(
      PostForm("/api/users/" + cashier_ + "/promote-super-admin", super_token_, {}, {"Accept: application/json"}), true))
      << "a caller asking for JSON is not sent to a page";
  auto page = Get("/users?err=common.error.storage", admin_token_);
  EXPECT_NE(page.body.find("storage isn"), std::string::npos) << "the banner shows the text";

  auto ar = PostForm("/api/users?lang=ar", admin_token_, {{"username", "zed"}, {"display_name", "Zed"}, {"role", "cashier"}});
  EXPECT_EQ(ar.status, 507);
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // answer begins with the Arabic text.
  EXPECT_EQ(ar.body.rfind("تعذّر", 0), 0u) << ar.body;

  EXPECT_FALSE(ByUsername("zed"));
  EXPECT_EQ(User(cashier_)->Role, "cashier");
  EXPECT_TRUE(User(cashier_)->IsActive);
  EXPECT_EQ(StaffAudits(), audits);
}

TEST_F(StaffTest, PINsAreUniqueAndASetPINEndsTheSessions) {
  auto taken = PostForm("/api/users/" + cashier_ + "/pin", manager_token_, {{"pin", "3333"}, {"pin_confirm", "3333"}});
  EXPECT_EQ(Refusal(taken), "That PIN is already in use");
  EXPECT_EQ(AuditRows("pin_in_use_refused").size(), 1u) << "the refusal is on record";
  EXPECT_TRUE(Live(cashier_token_));

  auto again = PostForm("/api/users/" + cashier_ + "/pin", manager_token_, {{"pin", "1111"}, {"pin_confirm", "1111"}});
  // A PIN counts as taken only when another account has it; this one is the cashier's own. Setting
  // it again is still a full change: it ends the sessions and is audited.
  EXPECT_EQ(again.Header("X-CV-Response"), "ok") << "the account's own PIN again";
  EXPECT_FALSE(Live(cashier_token_));

  // These are the edges of the rule: three digits is one too few, nine is one too many, then a
  // letter among digits, and nothing at all. The repeat matches in each, so the format is the one
  // thing left to refuse.
  for (std::string bad : {"123", "123456789", "12a4", ""}) {
    auto res = PostForm("/api/users/" + cashier_ + "/pin", manager_token_, {{"pin", bad}, {"pin_confirm", bad}});
    EXPECT_EQ(Refusal(res), "PIN must be 4–8 digits") << bad;
  }
  // An id that does not exist is answered 403 like an account one may not manage. The PIN is well
  // formed, repeated and free, so the target is the reason.
  EXPECT_EQ(PostForm("/api/users/nobody/pin", manager_token_, {{"pin", "5555"}, {"pin_confirm", "5555"}}).status, 403);
  auto rows = AuditRows("user_pin_set");
  // One row after seven posts: the taken PIN, the four malformed ones and the unknown account
  // wrote none, which leaves the cashier's own PIN set again.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].EntityID, cashier_);

  // Typed on a Persian keyboard, kept in ASCII: the cashier signs in with 5678.
  auto persian = PostForm("/api/users/" + cashier_ + "/pin", manager_token_,
                          {{"pin", "\u06F5\u06F6\u06F7\u06F8"}, {"pin_confirm", "5678"}});
  // The PIN was sent in Persian digits and its repeat in ASCII. They are accepted as equal, so
  // both are brought to ASCII before they are compared.
  EXPECT_EQ(persian.Header("X-CV-Response"), "ok") << persian.body;
  auto login = deps_.AuthSvc->Login(ctx_, "5678");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user.ID, cashier_);
}

// A PIN is stored only when its repeat says the same: a slip behind the dots
// is refused before anything is asked or written, even before a step-up.
TEST_F(StaffTest, APINWhoseRepeatDiffersIsNotStored) {
  const std::string kDiffer =
      "The two PINs differ, so the PIN was not changed. Type the same PIN in both fields.";
  struct Case {
    const char* name;
    std::string actor;
    std::vector<std::pair<std::string, std::string>> form;
  } cases[] = {
      {"a digit swapped", "manager", {{"pin", "4681"}, {"pin_confirm", "4618"}}},
      {"no repeat sent", "manager", {{"pin", "4681"}}},
      {"a blank repeat", "admin", {{"pin", "4681"}, {"pin_confirm", ""}}},
      {"one digit short", "admin", {{"pin", "46813"}, {"pin_confirm", "4681"}}},
      {"a cashier asking for a step-up", "cashier", {{"pin", "4681"}, {"pin_confirm", "4682"}}},
  };
  for (const Case& c : cases) {
    auto res = PostForm("/api/users/" + cashier_ + "/pin", TokenOf(c.actor), c.form);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(Refusal(res), kDiffer) << c.name << "\n" << res.body;
  }
  EXPECT_TRUE(AuditRows("user_pin_set").empty());
  EXPECT_TRUE(Live(cashier_token_)) << "the cashier's sessions stay, as their PIN did";
  // Both values typed above are tried, since storing either field of a mismatched pair would be
  // wrong.
  EXPECT_FALSE(deps_.AuthSvc->Login(ctx_, "4681"));
  EXPECT_FALSE(deps_.AuthSvc->Login(ctx_, "46813"));

  auto ar = PostForm("/api/users/" + cashier_ + "/pin?lang=ar", manager_token_, {{"pin", "4681"}, {"pin_confirm", "1864"}});
  EXPECT_EQ(Refusal(ar), "الرمزان مختلفان، لذلك لم يتغيّر الرمز. اكتب الرمز نفسه في الحقلين.");
}

// Each wrong guess at another's PIN counts: the fifth locks every PIN check.
TEST_F(StaffTest, TakenPINsCountAgainstTheLockOut) {
  // The fifth attempt still gets the ordinary "in use" answer; the lock it sets off shows from the
  // next check on.
  for (int i = 0; i < 5; ++i) {
    auto res = PostForm("/api/users/" + cashier_ + "/pin", admin_token_, {{"pin", "2222"}, {"pin_confirm", "2222"}});
    EXPECT_EQ(Refusal(res), "That PIN is already in use") << i;
  }
  // 1111 is the cashier's correct PIN, and the refused posts did not change it, so the lock is
  // what stops this sign-in.
  EXPECT_FALSE(deps_.AuthSvc->Login(ctx_, "1111")) << "signing in is locked too";
  auto locked = PostForm("/api/users/" + cashier_ + "/pin", admin_token_, {{"pin", "2222"}, {"pin_confirm", "2222"}});
  EXPECT_EQ(Refusal(locked), "Too many attempts — try again shortly");
}

TEST_F(StaffTest, SwitchingOnKeepsSessionsAndSwitchingOffEndsThem) {
  auto off = PostForm("/api/users/" + cashier_ + "/active", manager_token_, {{"active", "0"}});
  EXPECT_EQ(off.Header("X-CV-Response"), "ok");
  EXPECT_FALSE(User(cashier_)->IsActive);
  EXPECT_FALSE(Live(cashier_token_));
  // Switching off and on are audited under different actions. This count is read before the last
  // post of the test, which switches the account off once more.
  ASSERT_EQ(AuditRows("user_deactivate").size(), 1u);

  auto login = deps_.AuthSvc->Login(ctx_, "2222");
  ASSERT_TRUE(login);
  auto on = PostForm("/api/users/" + cashier_ + "/active", manager_token_, {{"active", "1"}});
  EXPECT_EQ(on.Header("X-CV-Response"), "ok");
  EXPECT_TRUE(User(cashier_)->IsActive);
  EXPECT_TRUE(Live(login->token));
  EXPECT_EQ(AuditRows("user_activate").size(), 1u);
  // Any value but "1" switches off.
  EXPECT_EQ(PostForm("/api/users/" + cashier_ + "/active", manager_token_, {{"active", "yes"}}).Header("X-CV-Response"), "ok");
  EXPECT_FALSE(User(cashier_)->IsActive);
}

TEST_F(StaffTest, TheLastAdminWhoCanSignInStays) {
  // The only other admin has no PIN: nobody could sign in as them.
  ASSERT_TRUE(Repo().CreateUser(ctx_, Repo().handle(), "pinless", "Pinless", "admin"));
  auto off = PostForm("/api/users/" + admin_ + "/active", super_token_, {{"active", "0"}});
  EXPECT_EQ(Refusal(off), "Cannot deactivate the last admin");
  // Changing an admin's role takes one admin away just as switching them off does, so the same
  // guard answers with the same text. It counts the admin role by itself: a super admin who can
  // sign in does not make up for the last admin.
  auto role = PostForm("/api/users/" + admin_ + "/role", super_token_, {{"role", "super_admin"}});
  EXPECT_EQ(Refusal(role), "Cannot deactivate the last admin");
  // The super admin acts on their own account here; having the right to make the change does not
  // get round the guard.
  auto last_super = PostForm("/api/users/" + super_ + "/active", super_token_, {{"active", "0"}});
  EXPECT_EQ(Refusal(last_super), "Cannot deactivate the last super admin");
  EXPECT_TRUE(User(admin_)->IsActive);
  EXPECT_EQ(User(admin_)->Role, "admin");

  // The promotion makes the same change without the guard.
  auto promote = PostForm("/api/users/" + admin_ + "/promote-super-admin", super_token_, {});
  EXPECT_EQ(promote.status, 303);
  EXPECT_EQ(promote.Header("Location"), "/users?done=users.promoted");
  EXPECT_EQ(User(admin_)->Role, "super_admin");
  EXPECT_FALSE(Live(admin_token_));
  auto rows = AuditRows("user_role_changed");
  // One row, from the promotion: the role change refused earlier in this test left none.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, super_);
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON),
            (nlohmann::json{{"from", "admin"}, {"to", "super_admin"}, {"via", "in-app"}}));
}

TEST_F(StaffTest, AFollowingTillChangesNoStaffWithoutItsMainTill) {
  // This setting makes the till a follower. The address is one reserved for documentation, so no
  // main till answers there and each change has to fail at that step.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.1:8080"));
  auto before = Repo().ListUsers(ctx_, Repo().handle());
  ASSERT_TRUE(before);
  const std::pair<std::string, std::vector<std::pair<std::string, std::string>>> changes[] = {
      {"/api/users", {{"username", "new"}, {"display_name", "New"}, {"role", "cashier"}}},
      {"/api/users/" + cashier_ + "/pin", {{"pin", "7777"}, {"pin_confirm", "7777"}}},
      {"/api/users/" + cashier_ + "/active", {{"active", "0"}}},
      {"/api/users/" + cashier_ + "/role", {{"role", "manager"}}},
  };
  for (const auto& [path, form] : changes) {
    // The posts come from a super admin and carry valid values, so neither rights nor form checks
    // can be what refuses them.
    auto res = PostForm(path, super_token_, form);
    EXPECT_EQ(Refusal(res), "Can't reach the main till — change users on the main till, or try again when it's back.")
        << path;
  }
  auto promote = PostForm("/api/users/" + cashier_ + "/promote-super-admin", super_token_, {});
  EXPECT_EQ(promote.status, 303);
  EXPECT_EQ(promote.Header("Location"), "/users?err=users.error.main_till_unreachable");
  // Whole records are compared, so a change to a single field of an account would show, as would
  // an added account.
  EXPECT_EQ(*Repo().ListUsers(ctx_, Repo().handle()), *before) << "the local accounts stay as they were";
}

// While no super admin can sign in, an admin may make one (itself included),
// and the staff page shows the way; once one exists, only the permission
// matrix's holders may. Whoever made themself super admin stays signed in and
// opens Permissions at once; someone else made one is signed out, and the page
// says so both times.
TEST_F(StaffTest, AnAdminMayMakeTheFirstSuperAdmin) {
  // The shared setup does not register the permissions page. Without this line the 403 and 200
  // checked below would not come from that page.
  registerPermissionSettings(router_, deps_);
  // Done through the repository because the route refuses to switch off the last super admin.
  ASSERT_TRUE(Repo().SetUserActive(ctx_, Repo().handle(), super_, false));
  auto page = Get("/users", admin_token_);
  EXPECT_NE(page.body.find("/api/users/" + admin_ + "/promote-super-admin"), std::string::npos);
  EXPECT_NE(page.body.find("data-testid=\"users-first-super-admin\""), std::string::npos) << "the way there";
  EXPECT_EQ(Get("/users/permissions", admin_token_).status, 403);
  auto manager = PostForm("/api/users/" + admin_ + "/promote-super-admin", manager_token_, {});
  EXPECT_EQ(manager.status, 403) << "only an admin";

  auto self = PostForm("/api/users/" + admin_ + "/promote-super-admin", admin_token_, {});
  EXPECT_EQ(self.status, 303);
  EXPECT_EQ(self.Header("Location"), "/users?done=users.promoted_self");
  EXPECT_EQ(User(admin_)->Role, "super_admin");
  // A promotion ends the account's sessions, and someone who promotes themself gets a fresh one
  // with the answer. The requests after this must use the new token, as the old one no longer
  // resolves.
  const std::string renewed = SessionToken(self);
  ASSERT_FALSE(renewed.empty()) << "still signed in here";
  EXPECT_FALSE(deps_.AuthSvc->ResolveNoTouch(ctx_, admin_token_)) << "the old sign-in carried the old role";
  EXPECT_EQ(Get("/users/permissions", renewed).status, 200);
  auto told = Get("/users?done=users.promoted_self", renewed);
  // The expected text is escaped the way the page escapes it, so an apostrophe or a similar
  // character in the message does not break the search.
  EXPECT_NE(told.body.find(tmpl::HTMLEscapeString(l10n::T("en", "users.promoted_self"))), std::string::npos);
  EXPECT_EQ(told.body.find("data-testid=\"users-first-super-admin\""), std::string::npos);
  // Only the two texts of a promotion show there.
  EXPECT_EQ(Get("/users?done=users.error.promote", renewed).body.find("data-testid=\"users-done\""),
            std::string::npos);

  // A second admin, added once a super admin can sign in again. The same post that worked for the
  // first admin is now refused, which shows that the exception closes by itself.
  auto second = AddUser("abe", "admin", "6666");
  auto login = deps_.AuthSvc->Login(ctx_, "6666");
  ASSERT_TRUE(login);
  auto closed = PostForm("/api/users/" + second + "/promote-super-admin", login->token, {});
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.body, "super_admin required\n");

  auto other = PostForm("/api/users/" + second + "/promote-super-admin", renewed, {});
  EXPECT_EQ(other.Header("Location"), "/users?done=users.promoted");
  EXPECT_EQ(other.Header("Set-Cookie"), "") << "the promoter's sign-in is left as it is";
  EXPECT_FALSE(deps_.AuthSvc->ResolveNoTouch(ctx_, login->token)) << "the promoted one signs in again";
  EXPECT_TRUE(deps_.AuthSvc->ResolveNoTouch(ctx_, renewed));
}

// Calls the decision directly with two account records, without a request or a session. No step-up
// is possible here: the answer is a plain yes or no on the records given.
TEST_F(StaffTest, ForwardedChangesAreDecidedOnTheActorsRecord) {
  auto row = [&](std::string id) { return *User(id); };
  identity::UserRow fresh;  // the target of a creation
  // row returns a copy, so switching this one off leaves the stored cashier active. The first two
  // cases differ in that flag alone: an inactive cashier may not set their own PIN, an active one
  // may.
  identity::UserRow inactive = row(cashier_);
  inactive.IsActive = false;
  struct Case {
    std::string op, role;
    identity::UserRow actor, target;
    bool allowed;
  } cases[] = {
      {"set_pin", "", inactive, row(cashier_), false},
      {"set_pin", "", row(cashier_), row(cashier_), true},
      {"set_pin", "", row(cashier_), row(manager_), false},
      {"set_pin", "", row(manager_), row(cashier_), true},
      {"set_active", "", row(manager_), row(admin_), false},
      {"set_pin", "", row(admin_), row(super_), false},
      {"set_pin", "", row(super_), row(super_), true},
      {"set_role", "cashier", row(manager_), row(cashier_), false},
      {"set_role", "super_admin", row(admin_), row(cashier_), false},
      {"set_role", "super_admin", row(super_), row(cashier_), true},
      {"set_role", "admin", row(admin_), row(super_), false},
      {"set_role", "cashier", row(admin_), row("system"), false},
      {"create", "cashier", row(manager_), fresh, true},
      {"create", "manager", row(manager_), fresh, false},
      {"create", "super_admin", row(admin_), fresh, false},
      {"create", "admin", row(admin_), fresh, true},
      {"rename", "", row(super_), row(cashier_), false},
  };
  for (const auto& c : cases) {
    auto allowed = authorizeUserChange(ctx_, Repo(), c.op, c.role, c.actor, c.target);
    // A refusal is a value of false and not an error. This line checks that a decision was reached
    // at all, the next one which it was; "rename" shows that an unknown operation is refused even
    // for a super admin.
    ASSERT_TRUE(allowed) << c.op;
    EXPECT_EQ(*allowed, c.allowed) << c.op << " " << c.role << " by " << c.actor.Role << " on " << c.target.Role;
  }
  for (auto [role, assignable] : {std::pair{"cashier", true}, {"super_admin", true}, {"", false}, {"c_x", false}}) {
    EXPECT_EQ(isAssignableUserRole(ctx_, Repo(), role), assignable) << role;
  }
  // "c_x" was refused in the loop above because no such custom role was stored. Once it is saved,
  // the same name can be assigned, so the check reads the stored roles and does not go by the look
  // of the name.
  ASSERT_TRUE(db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) { return Repo().UpsertCloudRole(ctx_, tx, "c_x", "Chef"); }));
  EXPECT_EQ(isAssignableUserRole(ctx_, Repo(), "c_x"), true);
}

}  // namespace
}  // namespace cv::pages::staff
