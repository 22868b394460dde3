// The plain confirmation of an act that cannot be taken back, in a real
// browser: the dialog opens modal with Cancel focused, so a stray Enter does
// not confirm it; Cancel sends nothing; Confirm posts the act again with its
// confirming field. In English and Arabic at both window sizes.
#include <gtest/gtest.h>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/router.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/render/boosted.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/recover.h"
#include "internal/pages/sale_support.h"
#include "platform/http/http.h"
#include "tests/browser/browser_server.h"

namespace cv {
namespace confirm_prompt_flow {

const std::map<std::string, std::string, std::less<>> kPages = {
    {"ui/pages/browser_confirm.html", R"({{define "content"}}<section data-testid="confirm-page">
<form hx-post="/api/new-shop" hx-target="#new-shop-msg" hx-swap="innerHTML" data-testid="new-shop-form">
<button type="submit" class="btn" data-testid="new-shop">{{.start}}</button>
</form>
<div id="new-shop-msg" data-testid="new-shop-msg"></div>
</section>{{end}})"},
};

// The caller's own words for its act, already translated.
struct Words {
  const char *start, *title, *body, *confirm, *done;
};
const Words kEnglish{"Start a new shop", "Start a new shop on this till?",
                     "This till leaves its shop and starts empty. This cannot be undone.", "Start the new shop",
                     "The new shop is started."};
const Words kArabic{"بدء متجر جديد", "هل تريد بدء متجر جديد على نقطة البيع هذه؟",
                    "ستغادر نقطة البيع هذه متجرها وتبدأ فارغة. لا يمكن التراجع عن ذلك.", "ابدأ المتجر الجديد",
                    "بدأ المتجر الجديد."};
const Words& WordsFor(http::Request& r) { return l10n::RequestLocale(r) == "ar" ? kArabic : kEnglish; }

int g_done = 0;

TEST(Browser, DangerousActConfirmation) {
  browsertest::TestPages test_pages(kPages);
  auto fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
  deps.AuthSvc = auth::NewService(fx->db());
  Context ctx;
  auto id = deps.AuthSvc->Repo().CreateUser(ctx, deps.AuthSvc->Repo().handle(), "max", "max", "manager");
  ASSERT_TRUE(id);
  ASSERT_TRUE(deps.AuthSvc->Repo().SetUserPIN(ctx, deps.AuthSvc->Repo().handle(), *id, auth::testing::QuickPINHash("2222")));
  auto login = deps.AuthSvc->Login(ctx, "2222");
  ASSERT_TRUE(login);

  auth::Router router;
  // The public files' answer is written either way; what the browser shows is under test.
  router.Handle("/public/", [](http::ResponseWriter& w, http::Request& r) { (void)browsertest::ServePublic(w, r); },
                auth::kPublicRoute);
  browsertest::RegisterLayoutFragments(router);
  router.Handle("GET /{$}", [](http::ResponseWriter& w, http::Request& r) {
    // Only to take a "lang" of the address into the cookie; WordsFor reads the request itself.
    (void)l10n::ResolveLocale(w, r);
    const Words& words = WordsFor(r);
    render::Render("ui/pages/browser_confirm.html", tmpl::Value(tmpl::Map{{"title", tmpl::Value("New shop")},
                                                                         {"start", tmpl::Value(words.start)}}))(w, r);
  }, auth::kSignedInRoute);
  router.Handle("POST /api/new-shop", [](http::ResponseWriter& w, http::Request& r) {
    // A form that does not parse reads as empty, which the page then shows.
    (void)r.ParseForm();
    const Words& words = WordsFor(r);
    if (r.PostFormValue("confirm_new_shop") != "1") {
      const pages::elevationHiddenField hidden[] = {{"confirm_new_shop", "1"}};
      return pages::renderConfirmPrompt(w, r, "/api/new-shop", "#new-shop-msg", words.title, words.body, words.confirm,
                                        "", hidden, true);
    }
    ++g_done;
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    // A failed write shows in what the test's client reads.
    (void)w.Write(words.done);
  }, auth::kSignedInRoute);
  ASSERT_TRUE(router.Err()) << router.Err().error().message();
  auto [status, output] = browsertest::RunScript(
      pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, render::BoostedNavigation(router.AsHandler()))),
      "confirm_prompt.js", {login->token});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(g_done, 2) << "confirmed once in each language";
}

}  // namespace confirm_prompt_flow
}  // namespace cv
