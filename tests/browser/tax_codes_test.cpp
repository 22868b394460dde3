// The tax codes screen in a real browser, for a German shop: the codes with
// their rates, a code created, one refused by the German rate rule, one
// edited, a rename onto another code refused, and one deactivated.
#include <gtest/gtest.h>

#include "internal/auth/middleware.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/router.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/catalogscreens/tax_codes_page.h"
#include "internal/pages/deps.h"
#include "internal/pages/recover.h"
#include "internal/render/boosted.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "tests/browser/browser_server.h"

namespace cv {
namespace tax_codes_flow {

TEST(Browser, TaxCodes) {
  browsertest::TestPages test_pages({});
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  pages::Deps deps;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  deps.Settings = std::make_shared<settings::Store>(fx->db());
  deps.AuthSvc = auth::NewService(fx->db());
  deps.UpdateState([](pages::RuntimeState& s) { s.Country = "DE"; });
  auto manager = deps.AuthSvc->Repo().CreateUser(ctx, deps.AuthSvc->Repo().handle(), "max", "Max", "manager");
  ASSERT_TRUE(manager);
  ASSERT_TRUE(deps.AuthSvc->Repo().SetUserPIN(ctx, deps.AuthSvc->Repo().handle(), *manager,
                                              auth::testing::QuickPINHash("2222")));
  auto login = deps.AuthSvc->Login(ctx, "2222");
  ASSERT_TRUE(login);
  for (const char* sql :
       {"DELETE FROM tax_codes",
        "INSERT INTO tax_codes (id, name, rate_basis_points, takeaway_rate_basis_points, is_active) VALUES "
        "('tc-std', 'Standard', 1900, 700, 1), ('tc-red', 'Reduced', 700, NULL, 1), "
        "('tc-farm', 'Farm produce', 1070, NULL, 0)"}) {
    ASSERT_TRUE(fx->db().Exec(ctx, sql)) << sql;
  }

  auth::Router router;
  router.Handle("/public/", [](http::ResponseWriter& w, http::Request& r) { (void)browsertest::ServePublic(w, r); },
                auth::kPublicRoute);
  browsertest::RegisterLayoutFragments(router);
  pages::catalogscreens::registerTaxCodes(router, deps);
  ASSERT_TRUE(router.Err()) << router.Err().error().message();
  auto [status, output] = browsertest::RunScript(
      pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, render::BoostedNavigation(router.AsHandler()))),
      "tax_codes.js", {login->token});
  EXPECT_EQ(status, 0) << output;

  // What the screen showed is what the till stored.
  auto codes = fx->db()
                   .QueryRow(ctx, "SELECT group_concat(c, ' ') FROM (SELECT name || '=' || rate_basis_points || '/' || "
                                  "coalesce(takeaway_rate_basis_points, '-') || '/' || is_active AS c FROM tax_codes "
                                  "ORDER BY name)")
                   .Get<std::string>();
  ASSERT_TRUE(codes) << codes.error();
  EXPECT_EQ(*codes,
            "Eat-in food=1900/700/1 Farm produce=1070/-/0 Reduced rate=700/-/1 Standard=1900/700/0");
}

}  // namespace tax_codes_flow
}  // namespace cv
