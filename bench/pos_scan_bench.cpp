// What a scan costs against what the basket's render costs, alternating one
// of each per iteration: "/api/pos/scan" of a code the 30-line basket already
// holds, answered with the basket's fragment, against "/ui/basket" of a basket
// that changed since it was last drawn. Both go through the same router on the
// same request path, with the same locale and no session, and both answer the
// whole fragment: between a scan and the render the basket gains one of
// another line through the engine (outside the timings), so the render cannot
// hand back a fragment it drew before and draws the basket in full, as the scan
// does. What the scan adds is its code look-up and the engine's add. Target:
// scan_over_render at most 2. Then a scan through the real code resolution
// over a catalogue of a large shop.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/discard_writer.h"
#include "bench/paired_timing.h"
#include "internal/auth/router.h"
#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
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
    // Filling the basket before the timing; each scan's answer is not measured.
    for (int i = 0; i < 30; ++i) (void)deps.Engine->ScanQtyWithResult("SKU-" + std::to_string(i), 1);
    pages::salescreen::registerPOSAPI(router, deps, sale);
    pages::salescreen::registerBasket(router, deps);
  }
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
  pages::SaleServices sale;  // none: no payment plug-in, no readers
  auth::Router router;
};

int serveOnce(fixture& f, std::string_view method, std::string_view target) {
  auto r = http::Request::New(method, target);
  DiscardWriter w;
  f.router.ServeHTTP(w, **r);
  benchmark::DoNotOptimize(w.bytes());
  return w.bytes() > 0 ? w.status() : 0;
}

void BM_ScanAgainstRenderOf30Lines(benchmark::State& state) {
  fixture f;
  benchsupport::PairedTiming t;
  for (auto _ : state) {
    const int scanned = t.Measured([&] { return serveOnce(f, "POST", "/api/pos/scan?code=SKU-7"); });
    // The next scan's line, outside the measured request.
    (void)f.deps.Engine->ScanQtyWithResult("SKU-8", 1);
    const int rendered = t.Reference([&] { return serveOnce(f, "GET", "/ui/basket"); });
    if (scanned != 200 || rendered != 200) return state.SkipWithError("not 200");
  }
  t.Report(state, "scan", "render", "scan_over_render");
  state.counters["basket_lines"] = static_cast<double>(f.deps.Engine->Lines().size());
}
BENCHMARK(BM_ScanAgainstRenderOf30Lines);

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
    pages::salescreen::registerPOSAPI(router, deps, sale);
    pages::salescreen::registerBasket(router, deps);
  }
  // A 13-digit code of its own per item.
  static std::string Barcode(int i) { return fmt::format("50{:011}", i); }

  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  std::shared_ptr<const tilegrid::ButtonStore> buttons;
  pages::Deps deps;
  pages::SaleServices sale;  // none: no payment plug-in, no readers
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
