// A stuck tax plug-in at the till: a basket of four lines scanned one after
// another through "/api/pos/scan" and paid in cash through "/api/pos/tender"
// on the real server over loopback, every line's rate asked of the shop's
// tax plug-in by the till's own WebAssembly runtime with its own time limit
// of one call (2 s). BM_StuckTaxPlugInBasket runs a plug-in that loops in
// every ask; beside it, in the same run, the reference BM_AnsweringTaxPlugInBasket
// runs one that answers at once. The aim: the whole basket, scans and the
// pay press, under 3 s with the looping plug-in (one wait of its limit, where
// every line of every scan and the tender each waited 2 s before). A line
// whose plug-in timed out has no rate, so the stuck plug-in's pay press is
// refused ("tax_unavailable") and the answering one's is a receipt. Each
// iteration starts with a fresh runtime, so each meets the plug-in's first
// overrun.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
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
#include "internal/pages/sale_services.h"
#include "internal/pages/recover.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/signing/tax_rate_asker.h"
#include "internal/pages/tender/tender.h"
#include "internal/paths/paths.h"
#include "internal/pos/service.h"
#include "internal/wasmrt/runtime.h"
#include "platform/http/testserver_test.h"
#include "platform/wasm/wasm_testing.h"

namespace cv {
namespace {

constexpr int kLines = 4;

// Four items, "I0" … "I3", 3.00 each.
class fourItems : public pos::PriceResolver {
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

const char* kLoops = "int main(void){volatile unsigned n = 0; for (;;) ++n;}";
const char* kAnswers = R"(
#include <stdio.h>
static char in[1 << 16];
int main(void) {
  fread(in, 1, sizeof in - 1, stdin);
  puts("{\"rate_bp\":700}");
  return 0;
}
)";

void basket(benchmark::State& state, const char* plugin_c, bool refused) {
  auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  if (!cat) return state.SkipWithError(cat.error().message().c_str());
  l10n::InitI18n(*cat, "en");
  std::string err;
  const std::string module = wasm::testing::WasiC(plugin_c, &err);
  if (!err.empty()) return state.SkipWithError(("compile the plug-in: " + err).c_str());
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  paths::SetDataDir(fx->dir());
  for (int i = 0; i < kLines; ++i) {
    if (!fx->db().Exec(ctx, "INSERT INTO items (id, sku, name, base_price) VALUES (?, ?, ?, 300)",
                       "item-I" + std::to_string(i), "I" + std::to_string(i), "Item I" + std::to_string(i))) {
      return state.SkipWithError("no items");
    }
  }
  for (std::string sql :
       {std::string("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
                    "min_pos_version, api_version, published_at) VALUES ('com.example.tax', '1.0.0', 'Tax', 'wasm', "
                    "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')"),
        std::string("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) "
                    "VALUES ('com.example.tax', 'Tax', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')"),
        std::string("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('tax/ask', 'com.example.tax', "
                    "'tax.rate.ask', 'run')"),
        std::string("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
                    "('tax/events', 'com.example.tax', 'events:receive', 1)")}) {
    if (auto r = fx->db().Exec(ctx, sql); !r) return state.SkipWithError(r.error().message().c_str());
  }
  auto dir = std::filesystem::path(paths::Plugins()) / "com.example.tax" / "1.0.0";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plugin.wasm", std::ios::binary) << module;

  pages::Deps deps;
  pages::SaleServices sale;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  deps.AuthSvc = auth::NewService(fx->db());
  eventbus::EventBus& bus = eventbus::SharedBus(deps.Db);
  sale.PaymentBus = eventbus::PaymentBusOver(bus);
  deps.State.TaxInclusive = true;
  deps.State.Currency = "EUR";
  deps.State.AllowNegativeInventory = true;
  deps.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
      pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 1900}, std::make_shared<fourItems>()));
  pages::signing::installTaxRateAsker(deps);
  auto& repo = deps.AuthSvc->Repo();
  auto user = repo.CreateUser(ctx, repo.handle(), "ana", "Ana", "cashier");
  if (!user || !repo.SetUserPIN(ctx, repo.handle(), *user, *auth::HashPIN("1111"))) {
    return state.SkipWithError("no cashier");
  }
  std::string token = deps.AuthSvc->Login(ctx, "1111")->token;
  auth::Router router;
  pages::salescreen::registerPOSAPI(router, deps, sale);
  pages::tender::registerTender(router, deps, sale);
  http::testing::TestServer server(pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, router.AsHandler())));
  http::testing::CurlClient client;
  const std::vector<std::string> headers{"Cookie: cv_session=" + token,
                                         "Content-Type: application/x-www-form-urlencoded", "HX-Request: true"};
  std::unique_ptr<wasmrt::WasmRuntime> rt;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh runtime and generation: no overrun or answer of the last basket.
    rt.reset();
    rt = std::make_unique<wasmrt::WasmRuntime>(paths::Plugins());
    rt->Sync(ctx, deps.Db);
    if (!rt->Loaded("com.example.tax")) return state.SkipWithError("the tax plug-in did not load");
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i) {
      auto scan = client.Do("POST", server.url("/api/pos/scan"), "code=I" + std::to_string(i), headers);
      if (scan.status != 200) return state.SkipWithError(("scan answered " + std::to_string(scan.status)).c_str());
    }
    auto res = client.Do("POST", server.url("/api/pos/tender"), "method=cash&amount=0", headers);
    // The screen's refusal is its basket with the toast that says why.
    const bool as_expected = res.status == 200 && (refused ? res.body.find("receipt-view") == std::string::npos &&
                                                                 res.body.find("basket-toast") != std::string::npos
                                                           : res.body.find("receipt-view") != std::string::npos);
    if (!as_expected) return state.SkipWithError(("tender answered " + std::to_string(res.status)).c_str());
    if (refused) {
      state.PauseTiming();
      deps.Engine->ResetBecause(std::string(pos::kAbandonCleared));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Work still running only slows what follows; the figures are taken.
  (void)deps.AsyncWork.WaitFor(std::chrono::minutes(1));
  rt.reset();
  bus.ResetSubscribers();
  bus.SetDB(nullptr);
  l10n::ResetI18nForTest();
}

void BM_StuckTaxPlugInBasket(benchmark::State& state) { basket(state, kLoops, true); }
void BM_AnsweringTaxPlugInBasket(benchmark::State& state) { basket(state, kAnswers, false); }
// Each basket of the stuck plug-in takes a time limit's wait: a few are enough.
BENCHMARK(BM_StuckTaxPlugInBasket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AnsweringTaxPlugInBasket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cv
