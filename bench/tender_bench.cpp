// A 10-line cash tender through "/api/pos/tender" on the real server over
// loopback: the request's checks, completeTender, CompleteSale, the receipt
// with the journal, and the events the sale tells with their rows. Beside
// it, in the same run, CompleteSale of the same basket alone: the reference
// the tender's own cost is weighed against.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/eventbus/bus.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/tender/tender.h"
#include "internal/pages/recover.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "platform/http/testserver_test.h"

namespace cv {
namespace {

constexpr int kLines = 10;

// Ten items, "I0" … "I9", 3.00 each.
class tenItems : public pos::PriceResolver {
 public:
  std::optional<pos::BasketLine> Resolve(std::string_view code) override {
    pos::BasketLine l;
    l.SKU = std::string(code);
    l.Name = "Item " + std::string(code);
    l.ItemID = "item-" + std::string(code);
    l.PriceCents = money::Money::FromMinor(300);
    return l;
  }
};

std::unique_ptr<dbtest::FreshDB> Books(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  for (int i = 0; i < kLines; ++i) {
    auto r = fx->db().Exec(Context(), "INSERT INTO items (id, sku, name, base_price) VALUES (?, ?, ?, 300)",
                           "item-I" + std::to_string(i), "I" + std::to_string(i), "Item I" + std::to_string(i));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return nullptr;
    }
  }
  return fx;
}

void BM_TenderOverHTTP(benchmark::State& state) {
  auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  if (!cat) return state.SkipWithError(cat.error().message().c_str());
  l10n::InitI18n(*cat, "en");
  auto fx = Books(state);
  if (!fx) return;
  Context ctx;
  pages::Deps deps;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  deps.AuthSvc = auth::NewService(fx->db());
  // The server's own bus, nobody subscribed: every event still leaves its row.
  eventbus::EventBus bus(deps.Db);
  deps.PaymentBus = eventbus::PaymentBusOver(bus);
  deps.State.TaxInclusive = true;
  deps.State.Currency = "GBP";
  deps.State.AllowNegativeInventory = true;
  deps.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
      pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, std::make_shared<tenItems>()));
  auto& repo = deps.AuthSvc->Repo();
  auto user = repo.CreateUser(ctx, repo.handle(), "ana", "Ana", "cashier");
  if (!user || !repo.SetUserPIN(ctx, repo.handle(), *user, *auth::HashPIN("1111"))) {
    return state.SkipWithError("no cashier");
  }
  std::string token = deps.AuthSvc->Login(ctx, "1111")->token;
  auth::Router router;
  pages::salescreen::registerPOSAPI(router, deps);
  pages::tender::registerTender(router, deps);
  http::testing::TestServer server(pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, router.AsHandler())));
  http::testing::CurlClient client;
  const std::vector<std::string> headers{"Cookie: cv_session=" + token,
                                         "Content-Type: application/x-www-form-urlencoded", "HX-Request: true"};
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kLines; ++i) deps.Engine->Scan("I" + std::to_string(i));
    state.ResumeTiming();
    auto res = client.Do("POST", server.url("/api/pos/tender"), "method=cash&amount=0", headers);
    if (res.status != 200 || res.body.find("receipt-view") == std::string::npos) {
      return state.SkipWithError(("tender answered " + std::to_string(res.status)).c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
  l10n::ResetI18nForTest();
}
BENCHMARK(BM_TenderOverHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: the same ten lines paid in cash through CompleteSale alone.
void BM_CompleteSaleOfTheBasket(benchmark::State& state) {
  auto fx = Books(state);
  if (!fx) return;
  Context ctx;
  pos::SaleInput base;
  base.CashierID = base.ActorID = "system";
  base.TaxInclusive = true;
  base.AllowNegativeInventory = true;
  for (int i = 0; i < kLines; ++i) {
    pos::SaleLineInput l;
    l.ItemID = "item-I" + std::to_string(i);
    l.Name = "Item I" + std::to_string(i);
    l.SKU = "I" + std::to_string(i);
    l.Qty = 1;
    l.UnitPrice = money::Money::FromMinor(300);
    l.TaxRateBasisPoints = 2000;
    l.LocationID = "loc_main";
    base.Lines.push_back(std::move(l));
  }
  pos::PaymentInput cash;
  cash.MethodID = "cash";
  cash.Amount = money::Money::FromMinor(300 * kLines);
  base.Payments = {cash};
  for (auto _ : state) {
    pos::SaleInput in = base;
    auto id = pos::CompleteSale(ctx, fx->db(), in);
    if (!id) return state.SkipWithError(id.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompleteSaleOfTheBasket)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace cv
