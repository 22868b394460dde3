// The step-up dialog in a real browser: a cashier's form post brings up the
// PIN prompt, a wrong PIN shows it again with the error, a manager's PIN
// carries the post out and closes it; a page script's post goes through the
// same dialog.
#include <gtest/gtest.h>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/router.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/render/boosted.h"
#include "internal/render/render.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/recover.h"
#include "platform/http/http.h"
#include "tests/browser/browser_server.h"

namespace cv {
namespace elevation_flow {

const std::map<std::string, std::string, std::less<>> kPages = {
    {"ui/pages/browser_elevation.html", R"({{define "content"}}<section data-testid="elevation-page">
<form hx-post="/settings/footer" hx-target="#footer-result" hx-swap="innerHTML" data-testid="footer-form">
<input name="footer" value="Thank you" data-testid="footer-input">
<button type="submit" data-testid="save">Save</button>
</form>
<div id="footer-result" data-testid="footer-result"></div>
</section>{{end}})"},
};

// A route beyond a cashier's rights, the way a screen writes it.
http::Handler Guarded(const pages::Deps& deps, std::string path, std::string done) {
  return [&deps, path, done](http::ResponseWriter& w, http::Request& r) {
    std::vector<pages::elevationHiddenField> hidden;
    // A form that does not parse carries no fields to hand on.
    (void)r.ParseForm();
    for (const auto& [name, values] : r.post_form().map()) {
      if (name != pages::kOverridePINField && !values.empty()) hidden.push_back({name, values.front()});
    }
    auto check = pages::checkOrElevate(deps, r, "settings", r.PostFormValue(pages::kOverridePINField));
    if (check.Outcome == pages::elevationOutcome::kRefused) {
      pages::renderElevationPrompt(w, r, path, "#footer-result", "Change the receipt footer", hidden, check);
      return;
    }
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-CV-Response", "ok");
    std::string what = r.PostFormValue(hidden.empty() ? "footer" : hidden.front().Name);
    // A failed write shows in what the test's client reads.
    (void)w.Write(done + what);
  };
}

TEST(Browser, StepUpDialog) {
  browsertest::TestPages test_pages(kPages);
  auto fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
  deps.AuthSvc = auth::NewService(fx->db());
  Context ctx;
  for (auto [name, role, pin] : {std::tuple{"ana", "cashier", "1111"}, {"max", "manager", "2222"}}) {
    auto id = deps.AuthSvc->Repo().CreateUser(ctx, deps.AuthSvc->Repo().handle(), name, name, role);
    ASSERT_TRUE(id);
    ASSERT_TRUE(deps.AuthSvc->Repo().SetUserPIN(ctx, deps.AuthSvc->Repo().handle(), *id, auth::testing::QuickPINHash(pin)));
  }
  auto login = deps.AuthSvc->Login(ctx, "1111");
  ASSERT_TRUE(login);

  auth::Router router;
  // The public files' answer is written either way; what the browser shows is under test.
  router.Handle("/public/", [](http::ResponseWriter& w, http::Request& r) { (void)browsertest::ServePublic(w, r); },
                auth::kPublicRoute);
  browsertest::RegisterLayoutFragments(router);
  router.Handle("GET /{$}", [](http::ResponseWriter& w, http::Request& r) {
    render::Render("ui/pages/browser_elevation.html", tmpl::Value(tmpl::Map{{"title", tmpl::Value("Footer")}}))(w, r);
  }, auth::kSignedInRoute);
  router.Handle("POST /settings/footer", Guarded(deps, "/settings/footer", "saved: "), auth::kSignedInRoute);
  router.Handle("POST /api/export", Guarded(deps, "/api/export", "exported "), auth::kSignedInRoute);
  ASSERT_TRUE(router.Err()) << router.Err().error().message();
  auto [status, output] = browsertest::RunScript(
      pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, render::BoostedNavigation(router.AsHandler()))),
      "elevation.js", {login->token});
  EXPECT_EQ(status, 0) << output;
}

}  // namespace elevation_flow
}  // namespace cv
