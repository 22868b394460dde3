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
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/salescreen/suggestions.h"
#include "internal/pages/tables/tables_screen.h"
#include "internal/pages/tender/tap_pay.h"
#include "internal/pages/tender/tender.h"
#include "internal/render/boosted.h"
#include "internal/render/render.h"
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

  // The sale screen's basket on a page of the test's own (a template of its
  // TestPages) at "/": the basket with its strip and table picker, the scan
  // and line routes, the tender, and the tap panels' routes (the basket asks
  // for the card reader's progress while a tender is slow).
  void ServeSalePage(std::string page) {
    router_.Handle("GET /{$}", [page = std::move(page)](http::ResponseWriter& w, http::Request& r) {
      render::Render(page, tmpl::Value(tmpl::Map{{"title", tmpl::Value("Sale")}}))(w, r);
    }, auth::kSignedInRoute);
    pages::salescreen::registerBasket(router_, deps_);
    pages::salescreen::registerSuggestions(router_, deps_);
    pages::tables::registerTablePicker(router_, deps_);
    pages::salescreen::registerPOSAPI(router_, deps_, sale_services_);
    pages::tender::registerTender(router_, deps_, sale_services_);
    pages::tender::registerTapPay(router_, deps_, sale_services_);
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
