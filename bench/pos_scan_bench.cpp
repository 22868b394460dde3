// What a scan costs against what the basket's plain render costs, in the same
// run: "/api/pos/scan" of a code the basket already holds into a 30-line
// basket, and "/ui/basket" of that basket. The scan should stay within twice
// the render (it renders the same fragment after its look-ups).
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/discard_writer.h"
#include "internal/auth/router.h"
#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/httpx/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/pos_api.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "platform/http/request.h"

namespace cv {
namespace {

// Thirty items by SKU, "SKU-0" to "SKU-29".
class benchResolver : public pos::PriceResolver, public pos::ExactResolver {
 public:
  std::optional<pos::BasketLine> Resolve(std::string_view code) override { return ResolveExact(code); }
  std::optional<pos::BasketLine> ResolveExact(std::string_view code) override {
    if (!code.starts_with("SKU-")) return std::nullopt;
    pos::BasketLine l;
    l.SKU = std::string(code);
    l.Name = "Item " + std::string(code.substr(4));
    l.ItemID = "item-" + std::string(code.substr(4));
    l.PriceCents = money::Money::FromMinor(199);
    return l;
  }
};

using benchsupport::DiscardWriter;

struct fixture {
  fixture() {
    auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
    httpx::InitI18n(*cat, "en");
    deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
    deps.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
        pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, std::make_shared<benchResolver>()));
    for (int i = 0; i < 30; ++i) (void)deps.Engine->ScanQtyWithResult("SKU-" + std::to_string(i), 1);
    pages::registerPOSAPI(router, deps);
    pages::registerBasket(router, deps);
  }
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
  auth::Router router;
};

void serve(benchmark::State& state, std::string_view method, std::string_view target) {
  fixture f;
  for (auto _ : state) {
    auto r = http::Request::New(method, target);
    DiscardWriter w;
    f.router.ServeHTTP(w, **r);
    if (w.status() != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(w.bytes());
  }
  double qty = 0;
  for (const auto& l : f.deps.Engine->Lines()) qty += l.Qty;
  state.counters["basket_qty"] = qty;
}

void BM_ScanKnownCodeInto30Lines(benchmark::State& state) { serve(state, "POST", "/api/pos/scan?code=SKU-7"); }
BENCHMARK(BM_ScanKnownCodeInto30Lines);

void BM_RenderBasketOf30Lines(benchmark::State& state) { serve(state, "GET", "/ui/basket"); }
BENCHMARK(BM_RenderBasketOf30Lines);

}  // namespace
}  // namespace cv
