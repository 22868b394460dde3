// What a scan costs against what the basket's plain render costs, in the same
// run: "/api/pos/scan" of a code the basket already holds into a 30-line
// basket, and "/ui/basket" of that basket. The scan should stay within twice
// the render (it renders the same fragment after its look-ups). Then a scan
// through the real code resolution over a catalogue of a large shop.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/discard_writer.h"
#include "internal/auth/router.h"
#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pos/service.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"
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
    l10n::InitI18n(*cat, "en");
    deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
    deps.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
        pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, std::make_shared<benchResolver>()));
    for (int i = 0; i < 30; ++i) (void)deps.Engine->ScanQtyWithResult("SKU-" + std::to_string(i), 1);
    pages::salescreen::registerPOSAPI(router, deps);
    pages::salescreen::registerBasket(router, deps);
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

namespace cv {
namespace {

// The real path: "/api/pos/scan" of a code from a scanner, through the button
// store's code resolution over a catalogue of 20,000 items with 40,000 codes
// (a SKU and a barcode each), into the basket, answered with the basket's
// fragment. The codes cycle over 25 items spread across the catalogue, so the
// basket stays at a till's size and every look-up is a fresh one.
constexpr int kItems = 20000;

struct catalogueFixture {
  catalogueFixture() {
    auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
    l10n::InitI18n(*cat, "en");
    Context ctx;
    auto st = db::WithTx(ctx, fx->db(), [&](db::Tx& tx) -> Status {
      for (int i = 0; i < kItems; ++i) {
        const std::string id = "item-" + std::to_string(i);
        if (auto r = tx.Exec(ctx, "INSERT INTO items (id, sku, name, base_price, is_active) VALUES (?, ?, ?, ?, 1)", id,
                             "SKU-" + std::to_string(i), "Item " + std::to_string(i), int64_t{100 + i % 900});
            !r)
          return Fail(r.error());
        if (auto r = tx.Exec(ctx, "INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES (?, ?, 1)",
                             Barcode(i), id);
            !r)
          return Fail(r.error());
      }
      return Ok();
    });
    if (!st) error = st.error().message();
    deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
    buttons = std::make_shared<const tilegrid::ButtonStore>(fx->db());
    deps.Engine = std::shared_ptr<pos::Service>(
        pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000},
                                    std::make_shared<tilegrid::PriceResolverAdapter>(*buttons)));
    pages::salescreen::registerPOSAPI(router, deps);
    pages::salescreen::registerBasket(router, deps);
  }
  // A 13-digit code of its own per item.
  static std::string Barcode(int i) { return fmt::format("50{:011}", i); }

  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  std::shared_ptr<const tilegrid::ButtonStore> buttons;
  pages::Deps deps;
  auth::Router router;
  std::string error;
};

void BM_ScanThroughTheCatalogue(benchmark::State& state) {
  catalogueFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::vector<std::string> targets;
  for (int k = 0; k < 25; ++k) {
    const int i = (k * 7919) % kItems;
    targets.push_back("/api/pos/scan?code=" + (k % 2 ? catalogueFixture::Barcode(i) : "SKU-" + std::to_string(i)));
  }
  size_t n = 0;
  for (auto _ : state) {
    auto r = http::Request::New("POST", targets[n++ % targets.size()]);
    DiscardWriter w;
    f.router.ServeHTTP(w, **r);
    if (w.status() != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(w.bytes());
  }
  state.counters["basket_lines"] = static_cast<double>(f.deps.Engine->Lines().size());
}
BENCHMARK(BM_ScanThroughTheCatalogue);

}  // namespace
}  // namespace cv
