// The tap-to-pay panel and a manager's resolve form in a real browser, in
// English and Arabic at both window sizes: a basket locked on a card payment
// whose outcome the payment service cannot tell; and a tender of a voucher
// and a tap finished from the panel (tap_finish.js): the tap the provider
// confirms late is shown paid and "Continue" stores the sale the first press
// asked for, a tap the customer cancels is shown not paid and "Try again"
// asks the same tender again, with a scripted tap plug-in and a provider
// that answers each payment as the test lined it up.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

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
#include "internal/pages/tender/tender.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/service.h"
#include "internal/pos/tap_confirm.h"
#include "internal/pos/voucher_ledger_testing.h"
#include "platform/http/http.h"
#include "tests/browser/browser_server.h"
#include "tests/browser/signed_in_pages.h"

namespace cv {
namespace tap_panels_flow {

const std::map<std::string, std::string, std::less<>> kPages = {
    {"ui/pages/browser_tap.html", R"({{define "content"}}<section class="sale-side" data-testid="tap-page" style="max-width:32rem">
<div id="basket" hx-get="/ui/basket" hx-trigger="load" hx-swap="outerHTML"></div>
<div id="journal"></div>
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

// The tap provider: each payment the plug-in takes to it is answered, one
// status per question, as the test lined the payments up (the last status
// stands once the rest are told).
class tapProvider final : public pos::PaymentBroker {
 public:
  void LineUp(std::vector<std::string> statuses) {
    std::lock_guard lk(mu_);
    lined_.push_back(std::move(statuses));
  }
  // The plug-in took the payment under key.
  void Taken(const std::string& key) {
    std::lock_guard lk(mu_);
    if (lined_.empty()) return;
    answers_[key] = std::move(lined_.front());
    lined_.pop_front();
  }
  Result<std::string> Call(const Context&, int, std::string_view, std::string_view op,
                           const std::string& body) override {
    std::lock_guard lk(mu_);
    if (op != "session_status") return std::string("{}");
    const std::string key = nlohmann::json::parse(body, nullptr, false).value("idempotency_key", "");
    auto it = answers_.find(key);
    if (it == answers_.end() || it->second.empty()) return Fail(Error("no such payment", "payment_not_found"));
    const std::string status = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return nlohmann::json{{"id", "pi_" + key.substr(0, 8)}, {"status", status}, {"amount_received_minor", 900},
                          {"currency", "gbp"}, {"card_brand", "visa"}, {"last4", "4242"}}
        .dump();
  }
  std::shared_ptr<void> Bind(const pos::BrokerBinding&) override { return nullptr; }

 private:
  std::mutex mu_;
  std::deque<std::vector<std::string>> lined_;
  std::map<std::string, std::vector<std::string>> answers_;
};

class TapFinishBrowser : public browsertest::SignedInPages {};

TEST_F(TapFinishBrowser, TheTapPanelFinishesTheTenderItsFirstPressAsked) {
  browsertest::TestPages test_pages(kPages);
  pos::postest::ScopedStoreVoucherLedger ledger;
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES "
                                   "('item-beans', 'BEANS', 'Coffee beans', 1200)"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO vouchers (id, original_amount, balance, currency, purpose, status) "
                                   "VALUES ('GV-5', 5000, 5000, 'GBP', 'multi_purpose', 'active')"));
  deps_.State.TaxInclusive = true;
  deps_.State.TaxRateBP = 2000;
  deps_.State.Currency = "GBP";
  deps_.State.AllowNegativeInventory = true;
  deps_.Engine = std::shared_ptr<pos::Service>(
      pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000},
                                  std::make_shared<oneItem>()));
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "tap-pay", "tap", "payment.tap.requested",
                                                           {}, 0, R"({"tap": true, "provider": "acme"})"));
  auto provider = std::make_shared<tapProvider>();
  struct brokerScope {
    std::shared_ptr<pos::PaymentBroker> previous;
    ~brokerScope() { pos::SetPaymentBroker(previous); }
  } installed{pos::SetPaymentBroker(provider)};
  // In each language: a tap confirmed late, then one the customer cancels,
  // and that tender tried again.
  for (int lang = 0; lang < 2; ++lang) {
    provider->LineUp({"processing", "succeeded"});
    provider->LineUp({"processing", "canceled"});
    provider->LineUp({"succeeded"});
  }
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  bus->Subscribe("payment.tap.authorize",
                 {.answer = "{}", .at_charge_of = [this, provider](const std::string& key, const std::string& payload) {
                    auto asked = nlohmann::json::parse(payload, nullptr, false);
                    payments::PaymentAttempt a{.Key = key, .Provider = "acme",
                                               .AmountMinor = asked.value("amount", int64_t{0}), .Currency = "GBP"};
                    EXPECT_TRUE(payments::PaymentAttemptRepo().Begin(ctx_, fx_->db(), a));
                    provider->Taken(key);
                  }});
  sale_services_.PaymentBus = bus;

  ServeSalePage("ui/pages/browser_tap.html");
  pages::tender::resetTapCheckTimesForTest();
  auto [status, output] = RunPages("tap_finish.js", {manager_token_});
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));

  // Four sales, each the voucher's £3.00 and the tap's £9.00, the voucher
  // spent by each.
  auto count = [&](std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); };
  EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE method_id = 'voucher' AND voucher_id = 'GV-5' AND amount = 300"),
            4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE method_id = 'tap' AND amount = 900"), 4);
  EXPECT_EQ(count("SELECT balance FROM vouchers WHERE id = 'GV-5'"), 5000 - 4 * 300);
}

}  // namespace tap_panels_flow
}  // namespace cv
