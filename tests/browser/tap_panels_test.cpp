// The tap-to-pay panel and a manager's resolve form in a real browser, in
// English and Arabic at both window sizes: a basket locked on a card payment
// whose outcome the payment service cannot tell.
#include <gtest/gtest.h>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/router.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/render/boosted.h"
#include "internal/render/render.h"
#include "internal/pages/deps.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/recover.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/salescreen/suggestions.h"
#include "internal/pages/tables/tables_screen.h"
#include "internal/pages/tender/tap_pay.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "tests/browser/browser_server.h"

namespace cv {
namespace tap_panels_flow {

const std::map<std::string, std::string, std::less<>> kPages = {
    {"ui/pages/browser_tap.html", R"({{define "content"}}<section class="sale-side" data-testid="tap-page" style="max-width:32rem">
<div id="basket" hx-get="/ui/basket" hx-trigger="load" hx-swap="outerHTML"></div>
</section>{{end}})"},
};

class oneItem : public pos::PriceResolver {
 public:
  std::optional<pos::BasketLine> Resolve(std::string_view) override {
    pos::BasketLine l;
    l.SKU = "BEANS";
    l.Name = "Coffee beans";
    l.ItemID = "item-beans";
    l.PriceCents = money::Money::FromMinor(1200);
    return l;
  }
};

TEST(Browser, TapPanels) {
  browsertest::TestPages test_pages(kPages);
  auto fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
  pages::SaleServices sale;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  deps.AuthSvc = auth::NewService(fx->db());
  deps.Engine = std::shared_ptr<pos::Service>(
      pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000},
                                  std::make_shared<oneItem>()));
  Context ctx;
  auto id = deps.AuthSvc->Repo().CreateUser(ctx, deps.AuthSvc->Repo().handle(), "max", "max", "manager");
  ASSERT_TRUE(id);
  ASSERT_TRUE(deps.AuthSvc->Repo().SetUserPIN(ctx, deps.AuthSvc->Repo().handle(), *id, auth::testing::QuickPINHash("2222")));
  auto login = deps.AuthSvc->Login(ctx, "2222");
  ASSERT_TRUE(login);

  deps.Engine->Scan("BEANS");
  payments::PaymentAttempt a;
  a.Key = "att-1:0:00aa";
  a.Provider = "acme";
  a.AmountMinor = 1200;
  a.Currency = "GBP";
  ASSERT_TRUE(payments::PaymentAttemptRepo().Begin(ctx, fx->db(), a));
  pos::UnknownLeg leg;
  leg.MethodID = "card";
  leg.Currency = "GBP";
  leg.RequestID = a.Key;
  leg.Amount = money::Money::FromMinor(1200);
  leg.Tap = true;
  leg.TapReason = "lookup_failed";
  deps.Engine->LockTender({.Signature = "sig"}, {}, {leg});

  auth::Router router;
  // The public files' answer is written either way; what the browser shows is under test.
  router.Handle("/public/", [](http::ResponseWriter& w, http::Request& r) { (void)browsertest::ServePublic(w, r); },
                auth::kPublicRoute);
  browsertest::RegisterLayoutFragments(router);
  router.Handle("GET /{$}", [](http::ResponseWriter& w, http::Request& r) {
    render::Render("ui/pages/browser_tap.html", tmpl::Value(tmpl::Map{{"title", tmpl::Value("Sale")}}))(w, r);
  }, auth::kSignedInRoute);
  pages::salescreen::registerBasket(router, deps);
  pages::salescreen::registerSuggestions(router, deps);  // the basket's strip asks for it
  pages::tables::registerTablePicker(router, deps);  // and its table picker
  pages::tender::registerTapPay(router, deps, sale);
  ASSERT_TRUE(router.Err()) << router.Err().error().message();
  auto [status, output] = browsertest::RunScript(
      pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, render::BoostedNavigation(router.AsHandler()))),
      "tap_panels.js", {login->token});
  EXPECT_EQ(status, 0) << output;
}

}  // namespace tap_panels_flow
}  // namespace cv
