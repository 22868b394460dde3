#pragma once
// A screen family's pages in a real browser over the page layer's shared
// fixture: its database, its signed-in staff (manager "max" 2222 among them)
// and the shop's settings store, with the public files and the layout's
// fragments served beside the family's own routes on router_.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/middleware.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/recover.h"
#include "internal/render/boosted.h"
#include "internal/settings/store.h"
#include "tests/browser/browser_server.h"

namespace cv::browsertest {

class SignedInPages : public pages::testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    // The public files' answer is written either way; what the browser shows is under test.
    router_.Handle("/public/", [](http::ResponseWriter& w, http::Request& r) { (void)ServePublic(w, r); },
                   auth::kPublicRoute);
    RegisterLayoutFragments(router_);
  }

  // Runs the script against router_ as the real server stack serves it
  // (recovery, sign-in, boosted navigation); args follow the page's address.
  std::pair<std::optional<int>, std::string> RunPages(std::string_view script, std::vector<std::string> args) {
    if (auto ok = router_.Err(); !ok) {
      ADD_FAILURE() << ok.error().message();
      return {std::nullopt, ""};
    }
    return RunScript(
        pages::recoverMiddleware(auth::Middleware(deps_.AuthSvc, router_, render::BoostedNavigation(router_.AsHandler()))),
        script, std::move(args));
  }
};

}  // namespace cv::browsertest
