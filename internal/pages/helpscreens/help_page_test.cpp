/*
 * Runs the help and about routes through a served router with a cashier's session, and checks
 * status, headers and pieces of the body. One table covers pages, htmx fragments, translations and
 * searches; a second test covers the screenshot route, with paths it must refuse and images it
 * must deliver. The expected texts come from the shipped manual, notes and licences, so editing
 * those can break a case here.
 */
#include "internal/pages/helpscreens/help_page.h"

#include "internal/assets/tree.h"
#include "internal/auth/router.h"
#include "internal/help/manual.h"
#include "internal/pages/helpscreens/about_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::helpscreens {
namespace {

class HelpPages : public testing::PagesTest {
 protected:
  // The base set-up comes first because the settings store needs its database. The store must be
  // in deps_ before requests arrive, or the about page leaves out the version's notes; the routes
  // are registered before Serve() starts answering.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerHelp(router_, deps_);
    registerAbout(router_, deps_);
    Serve();
  }
};

TEST_F(HelpPages, TopicsLandingAndFragments) {
  // "<html" tells the two kinds of answer apart: a whole page must contain it, a fragment must
  // not. The HX-Request header is what turns the same topic address from the first into the
  // second.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::vector<std::string> want;     // each must appear
    std::vector<std::string> refused;  // none may appear
  } cases[] = {
      {"the landing view", "/help", {}, 200, {"data-testid=\"help-landing\"", "manual-tree", "<html"}, {"hx-swap-oob"}},
      {"a whole topic page", "/help/sign-in", {}, 200, {"<html", "data-topic=\"sign-in\"", "<h1>Signing in</h1>"}, {}},
      {"a topic swapped by htmx sends the tree out of band",
       "/help/sign-in",
       {"HX-Request: true"},
       200,
       {"data-testid=\"help-topic\"", "id=\"manual-tree\" class=\"manual-tree\" hx-swap-oob=\"true\"",
        "class=\"is-current\" aria-current=\"page\" data-topic=\"sign-in\""},
       {"<html"}},
      {"a translated topic", "/help/sign-in?lang=tr", {}, 200, {"<h1>Giriş</h1>", "Günlük satış"}, {"help-untranslated"}},
      {"a topic in a language without a translation", "/help/sign-in?lang=de", {}, 200,
       {"data-testid=\"help-untranslated\"", "<h1>Signing in</h1>"}, {}},
      {"a topic that does not exist", "/help/nothing", {}, 404, {"404 page not found"}, {}},
      {"a file name is no topic id", "/help/sign-in.md", {}, 404, {"404 page not found"}, {}},
      {"search results for PIN", "/help/search?q=PIN", {}, 200, {"data-testid=\"help-results\"", "data-topic=\"sign-in\""}, {"<html"}},
      {"an empty search", "/help/search?q=", {}, 200, {"Nothing matched."}, {"<html"}},
      {"a search without q", "/help/search", {}, 200, {"Nothing matched."}, {}},
      {"the about page with this version's notes", "/about", {}, 200,
       {"v0.36.3", "/about/licences", "data-testid=\"about-notes\"", "<h5>New</h5>"}, {}},
      {"the licences", "/about/licences", {}, 200, {"Boost Software License", "cmark-gfm", "dir=\"ltr\""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Get(c.path, cashier_token_, c.headers);
    EXPECT_EQ(got.status, c.status) << got.body.substr(0, 400);
    for (const auto& w : c.want) EXPECT_NE(got.body.find(w), std::string::npos) << w << "\n" << got.body.substr(0, 2000);
    for (const auto& r : c.refused) EXPECT_EQ(got.body.find(r), std::string::npos) << r;
  }
  // A search ranks the topic whose title holds the word first.
  auto pin = Get("/help/search?q=staff", cashier_token_);
  // find gives npos, the largest value, for a missing text. A missing "staff-and-permissions"
  // therefore fails the comparison, while a missing "getting-started" passes it.
  EXPECT_LT(pin.body.find("staff-and-permissions"), pin.body.find("getting-started")) << pin.body;
}

TEST_F(HelpPages, ScreenshotsStayInTheirFolder) {
  // In turn: a name with no file, an escaped climb out of the folder, a wrong extension, a climb
  // through the locale part, escaped backslashes, and a name that merely begins with two dots.
  for (const char* path : {"/help/img/en/none.png", "/help/img/en/..%2Fen%2Fsign-in.md", "/help/img/en/sign-in.md",
                           "/help/img/..%2F..%2Flocales/en.json", "/help/img/en%5C..%5C/x.png", "/help/img/en/..png"}) {
    SCOPED_TRACE(path);
    auto got = Get(path, cashier_token_);
    EXPECT_TRUE(got.status == 404 || got.status == 400) << got.status;  // the server refuses a dirty path itself
  }
  // An empty token means no session. Just "not 200" is asked, so the test does not depend on how
  // the sign-in turns the request away.
  EXPECT_NE(Get("/help", "").status, 200);  // the manual is behind the sign-in

  // A shipped screenshot, from two language folders.
  for (const char* path : {"/help/img/en/sell.png", "/help/img/ar/sell.png"}) {
    SCOPED_TRACE(path);
    auto got = Get(path, cashier_token_);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("Content-Type"), "image/png");
    EXPECT_EQ(got.Header("Cache-Control"), "public, max-age=3600");
    // The eight bytes every PNG file starts with, which shows that the image itself arrived
    // unaltered at its head and not an error text under an image type.
    EXPECT_TRUE(got.body.starts_with("\x89PNG\r\n\x1a\n")) << got.body.substr(0, 8);
  }
}

}  // namespace
}  // namespace cv::pages::helpscreens
