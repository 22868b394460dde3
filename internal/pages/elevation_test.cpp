// Step-up elevation round trips on the real server: a settings route that a
// cashier may not use alone, answered with the PIN prompt, carried out once a
// manager's PIN comes back, and audited with both people.
#include "internal/pages/elevation.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/scoped_tz.h"
#include "internal/pages/authz.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages {
namespace {

// Fixture with three routes that share one handler and differ only in the check they run. Footer
// and Audit read the database directly, so a test sees what was stored and not just what was
// answered.
class ElevationTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The way a screen uses the checks: act on Outcome, prompt on a refusal.
    auto route = [this](std::string path, std::function<elevationCheck(http::Request&, std::string_view)> check) {
      // path and check are captured by copy because the handler runs long after SetUp has
      // returned.
      router_.Handle("POST " + path, [this, path, check](http::ResponseWriter& w, http::Request& r) {
        std::string footer = r.PostFormValue("footer");
        elevationCheck c = check(r, r.PostFormValue(kOverridePINField));
        if (c.Outcome == elevationOutcome::kRefused) {
          // The footer travels in the prompt as a hidden field, so the second post repeats the
          // first with only the PIN added.
          elevationHiddenField hidden[] = {{"footer", footer}};
          renderElevationPrompt(w, r, path, "#footer-result", "Change the receipt footer", hidden, c);
          return;
        }
        // A failed ASSERT returns from this handler, not from the test, so the client would then
        // miss the "saved" body it expects.
        ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(r.context(), fx_->db(), "receipt.footer", footer));
        audit::AuditRepo pos;
        std::string at = FormatRFC3339UTC(clock::Now());
        // An approved change names the approver as actor and passes the signed-in user separately
        // as the blocked actor; an allowed one names the user alone.
        auto st = c.Outcome == elevationOutcome::kApproved ? pos.InsertAuditElevated(r.context(), fx_->db(),
                                                                                     {.ActorID = c.ApproverID,
                                                                                      .EntityType = "setting",
                                                                                      .EntityID = "receipt.footer",
                                                                                      .Action = "update",
                                                                                      .CreatedAt = at},
                                                                                     c.ActorID, nlohmann::json())
                                                           : pos.InsertAudit(r.context(), fx_->db(),
                                                                             {.ActorID = c.ActorID,
                                                                              .EntityType = "setting",
                                                                              .EntityID = "receipt.footer",
                                                                              .Action = "update",
                                                                              .CreatedAt = at},
                                                                             nlohmann::json());
        ASSERT_TRUE(st);
        w.header().Set("X-CV-Response", "ok");
        // A failed write shows in what the test's client reads.
        (void)w.Write("saved");
      }, auth::kSignedInRoute);
    };
    route("/settings/footer",
          [this](http::Request& r, std::string_view pin) { return checkOrElevate(deps_, r, "settings", pin); });
    // Needs two actions, so a test can give a role one of them and see that this is not enough.
    route("/settings/fiscal", [this](http::Request& r, std::string_view pin) {
      std::string_view both[] = {"reports", "fiscal_tse_override"};
      return checkOrElevateAll(deps_, r, pin, both);
    });
    // Guards the same action as /settings/footer, but through the step-up check, so a manager is
    // asked for a PIN as well.
    route("/settings/danger",
          [this](http::Request& r, std::string_view pin) { return checkStepUp(deps_, r, "settings", pin); });
    // Starts the server only after the three routes are registered.
    Serve();
  }

  // The token goes in as the session cookie; the extra headers let a test set its own Host and
  // Origin.
  http::testing::CurlResult Post(const std::string& path, const std::string& token, const std::string& form,
                                 std::vector<std::string> headers = {}) {
    headers.push_back(Cookie(token));
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return client_.Do("POST", URL(path), form, headers);
  }
  // A missing setting and a failed read both give nullopt, but a failed read also fails the test,
  // so the two cannot be confused.
  std::optional<std::string> Footer() {
    auto v = settings::SettingsRepo(fx_->db()).Get(ctx_, fx_->db(), "receipt.footer");
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  // Only rows about settings are listed, so audit rows of another entity type do not disturb the
  // counts.
  std::vector<audit::AuditEntry> Audit() {
    auto rows = audit::AuditRepo().ListAudit(ctx_, fx_->db(), {.EntityType = "setting"});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<audit::AuditEntry>{};
  }
  static bool IsPrompt(const http::testing::CurlResult& res) {
    return res.status == 200 && res.Header("X-CV-Response") == "elevation-prompt";
  }
  // Takes the text between the marker's closing ">" and the next "<", or "" when the prompt has no
  // error line. The text is still HTML, so an apostrophe reads as &#39; in the expected strings.
  static std::string ErrorLine(const http::testing::CurlResult& res) {
    size_t at = res.body.find("data-testid=\"elevation-error\">");
    if (at == std::string::npos) return "";
    at = res.body.find('>', at) + 1;
    return res.body.substr(at, res.body.find('<', at) - at);
  }
};

TEST_F(ElevationTest, ACashierGetsThePromptAndAManagersPINCarriesItOut) {
  // The form encoding decodes to "Thanks & bye". The prompt must escape it as &amp; in the hidden
  // field, while the approved post stores it with the plain character.
  auto prompt = Post("/settings/footer", cashier_token_, "footer=Thanks+%26+bye");
  ASSERT_TRUE(IsPrompt(prompt)) << prompt.status << prompt.headers;
  EXPECT_EQ(prompt.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Footer(), std::nullopt) << "nothing is saved before the approval";
  const std::string& html = prompt.body;
  EXPECT_NE(html.find("This needs a manager&#39;s approval."), std::string::npos) << "the hint for the target";
  EXPECT_NE(html.find("<div id=\"elevation-modal\" hx-swap-oob=\"true\">"), std::string::npos) << html;
  EXPECT_NE(html.find("hx-post=\"/settings/footer\""), std::string::npos);
  EXPECT_NE(html.find("hx-target=\"#footer-result\""), std::string::npos);
  EXPECT_NE(html.find("<input type=\"hidden\" name=\"footer\" value=\"Thanks &amp; bye\">"), std::string::npos);
  EXPECT_NE(html.find("Change the receipt footer"), std::string::npos);
  EXPECT_NE(html.find("name=\"override_pin\""), std::string::npos);
  EXPECT_EQ(ErrorLine(prompt), "") << "the first prompt shows no error";

  // The same post again with the manager's PIN, as the browser sends it from the prompt.
  auto approved = Post("/settings/footer", cashier_token_, "footer=Thanks+%26+bye&override_pin=2222");
  EXPECT_EQ(approved.body, "saved");
  EXPECT_EQ(approved.Header("X-CV-Response"), "ok");
  EXPECT_EQ(Footer(), "Thanks & bye");
  auto rows = Audit();
  // One row, not two: the refused first post wrote no audit entry.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_) << "the approver acted";
  EXPECT_EQ(rows[0].BlockedActorID, cashier_) << "for the signed-in cashier";

  // A manager's own role holds it: no prompt, and only the manager in the row.
  auto own = Post("/settings/footer", manager_token_, "footer=Bye");
  EXPECT_EQ(own.body, "saved");
  rows = Audit();
  ASSERT_EQ(rows.size(), 2u);
  // Finds the manager's row by its empty blocked actor, so the test does not depend on the order
  // in which ListAudit returns rows.
  auto unblocked = std::find_if(rows.begin(), rows.end(), [](const auto& e) { return e.BlockedActorID.empty(); });
  ASSERT_NE(unblocked, rows.end());
  EXPECT_EQ(unblocked->ActorID, manager_);
}

TEST_F(ElevationTest, WrongPINsShowThePromptAgainAndCountTowardsTheLockOut) {
  // The refusal prints a local time, so both the zone and the clock are fixed to make the expected
  // text exact.
  dbtest::ScopedTZ tz("UTC");
  clock::ScopedPin pin(ParseRFC3339("2026-06-01T14:05:09Z")->time);
  // The cashier's own PIN is a failed attempt too: with the four wrong ones below it makes five,
  // and the sixth post finds the till locked.
  auto own = Post("/settings/footer", cashier_token_, "footer=x&override_pin=1111");
  ASSERT_TRUE(IsPrompt(own));
  EXPECT_EQ(ErrorLine(own), "That PIN was not accepted.") << "a cashier's own PIN approves nothing";
  for (int i = 0; i < 4; ++i) {
    auto wrong = Post("/settings/footer", cashier_token_, "footer=x&override_pin=9999");
    ASSERT_TRUE(IsPrompt(wrong));
    EXPECT_EQ(ErrorLine(wrong), "That PIN was not accepted.") << i;
  }
  // The PIN is right, but the lock-out is checked first. It runs from 14:05:09 for 30 seconds to
  // 14:05:39, which the message rounds up to 14:06.
  auto locked = Post("/settings/footer", cashier_token_, "footer=x&override_pin=2222");
  ASSERT_TRUE(IsPrompt(locked));
  // The lock-out says until when (its 30 s, to the next whole minute) every
  // PIN is refused, the manager's right one too.
  EXPECT_EQ(ErrorLine(locked),
            "Too many wrong PINs were typed on this till, so it takes no PIN until 14:06, not even a right one. "
            "Try again then.");
  // Signs in directly through the service, which shows that the prompt and the sign-in share one
  // count of failures.
  auto login = deps_.AuthSvc->Login(ctx_, "2222");
  ASSERT_FALSE(login);
  EXPECT_TRUE(Is(login.error(), auth::ErrTooManyAttempts)) << "sign-in at the till is locked as well";
  EXPECT_EQ(Footer(), std::nullopt);

  // The clock now stands at 14:05:39, the true end of the lock-out. PINs are taken again from that
  // moment, before the 14:06 that the message named.
  pin.Advance(std::chrono::seconds(30));
  EXPECT_EQ(Post("/settings/footer", cashier_token_, "footer=x&override_pin=2222").body, "saved");
}

TEST_F(ElevationTest, TheApproversRoleMustHoldEveryAction) {
  auto& repo = deps_.AuthSvc->Repo();
  // The cashier now holds "reports" and lacks only the fiscal override, yet the approver is still
  // checked for both.
  ASSERT_TRUE(repo.SetRolePermission(ctx_, repo.handle(), "cashier", "reports", true));
  // The manager role lacks the fiscal override; the admin role holds both.
  auto manager = Post("/settings/fiscal", cashier_token_, "footer=x&override_pin=2222");
  ASSERT_TRUE(IsPrompt(manager));
  EXPECT_EQ(ErrorLine(manager), "That manager&#39;s role does not allow this action.");
  EXPECT_EQ(Post("/settings/fiscal", cashier_token_, "footer=x&override_pin=3333").body, "saved");

  // An admin whose role was stripped of the action, manager class or not.
  ASSERT_TRUE(repo.SetRolePermission(ctx_, repo.handle(), "admin", "settings", false));
  auto stripped = Post("/settings/footer", cashier_token_, "footer=y&override_pin=3333");
  ASSERT_TRUE(IsPrompt(stripped));
  EXPECT_EQ(ErrorLine(stripped), "That manager&#39;s role does not allow this action.");
  // "x" is what the admin's approved post saved above; the refused "y" did not replace it.
  EXPECT_EQ(Footer(), "x");
}

TEST_F(ElevationTest, StepUpAsksAFreshPINOfAUserAllowedToAct) {
  // The manager's role holds "settings", which would be enough on /settings/footer; here the
  // missing PIN alone brings up the prompt.
  auto first = Post("/settings/danger", manager_token_, "footer=z");
  ASSERT_TRUE(IsPrompt(first)) << "allowed, yet asked for a PIN";
  // The manager's PIN is right, but the cashier's own role lacks the action, so the step-up is
  // refused before the PIN is looked at.
  auto cashier = Post("/settings/danger", cashier_token_, "footer=z&override_pin=2222");
  ASSERT_TRUE(IsPrompt(cashier));
  EXPECT_EQ(ErrorLine(cashier), "Manager or admin required");
  // Same origin by another spelling of the host still counts.
  auto port = std::to_string(server_->port());
  // Host and Origin differ only in letter case and name the same port, so the request counts as
  // same-origin.
  auto same = Post("/settings/danger", manager_token_, "footer=z&override_pin=2222",
                   {"Host: till.local:" + port, "Origin: http://TILL.LOCAL:" + port});
  EXPECT_EQ(same.body, "saved");
  // Entry 0 is the only row, as the two refused posts wrote none.
  EXPECT_EQ(Audit().at(0).BlockedActorID, manager_) << "the manager approved their own action";
}

// Calls the check directly, without the server. The PIN passed is the manager's right one, so the
// refusal can only come from the origin.
TEST_F(ElevationTest, StepUpRefusesAForeignSiteBeforeAnyPIN) {
  auto r = http::Request::New("POST", "/settings/danger");
  ASSERT_TRUE(r);
  // Puts the manager on the request by hand, since no sign-in runs for a request built here.
  auth::WithUser(**r, auth::User{manager_, "max", "max", "manager"});
  (*r)->header().Set("Sec-Fetch-Site", "cross-site");
  auto c = checkStepUp(deps_, **r, "settings", "2222");
  EXPECT_EQ(c.Outcome, elevationOutcome::kRefused);
  ASSERT_TRUE(c.Err);
  EXPECT_EQ(elevationErrorKey(c.Err), "elevation.error_unavailable");
  EXPECT_EQ(c.ActorID, manager_);

  // These Deps have a database but no auth service. Even a manager is not allowed by role then,
  // and the typed PIN ends in the unavailable error.
  Deps without_service;
  without_service.Db = deps_.Db;
  (*r)->header().Del("Sec-Fetch-Site");
  auto none = checkOrElevate(without_service, **r, "settings", "2222");
  EXPECT_EQ(elevationErrorKey(none.Err), "elevation.error_unavailable");
  // With no user on the request the actor falls back to "system", and the empty PIN gives a
  // refusal without an error.
  auto anonymous = http::Request::New("POST", "/x");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(checkOrElevate(deps_, **anonymous, "settings", "").ActorID, "system");
  EXPECT_FALSE(checkOrElevate(deps_, **anonymous, "settings", "").Err) << "no PIN yet: the first prompt";
}

// The wrapped lock-out error shows that the match looks through added context; the last case is an
// error the function does not know, which takes the fallback key.
TEST(ElevationErrorKeys, OnePerKindOfRefusal) {
  const std::pair<std::optional<Error>, const char*> cases[] = {
      {std::nullopt, ""},
      {Wrap(auth::ErrTooManyAttempts, "authorize"), "elevation.error_locked_out"},
      {auth::ErrInvalidPIN, "elevation.error_invalid_pin"},
      {ErrElevationUnavailable, "elevation.error_unavailable"},
      {ErrStepUpNotSameOrigin, "elevation.error_unavailable"},
      {ErrStepUpNotPermitted, "common.error.manager_or_admin_required"},
      {ErrApproverNotPermitted, "elevation.error_insufficient_role"},
      {Error("database is locked"), "elevation.error_insufficient_role"},
  };
  for (const auto& [err, key] : cases) EXPECT_EQ(elevationErrorKey(err), key) << (err ? err->message() : "none");
}

}  // namespace
}  // namespace cv::pages
