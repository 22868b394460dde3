// A 10-line cash tender through "/api/pos/tender" on the real server over
// loopback: the request's checks, completeTender, CompleteSale, the receipt
// with the journal, and the events the sale tells with their rows. It
// alternates, one of each per iteration, with its reference: the same sale's
// rows (receipt and order numbers, header, ten lines of stock-tracked items
// with their stock movements, the cash leg, the sale's audit row) inserted
// through the stores in one transaction on the same kind of database
// (benchref::BooksSale). The aim: the tender at least 0.3 times the rate of
// the plain rows ("rate_vs_rows", the reference's time over the tender's).
// Beside it, in the same run, CompleteSale of the same basket alone, where
// the tender's own cost on top of the engine shows. And the fiscal cost: the same
// tender in a German shop that records its sales here, signed by a signing
// plug-in (C on the till's WebAssembly runtime) that approves at once,
// beside the tender in a country without obligations (the aim: at least
// half its rate).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/basket_keeping.h"
#include "bench/basket_render.h"
#include "bench/books_reference.h"
#include "bench/cashier_session.h"
#include "bench/catalogue.h"
#include "bench/item_codes.h"
#include "bench/paired_timing.h"
#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/catalog/code_index.h"
#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/sync_count.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/signing/bus_signer.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/paths/paths.h"
#include "internal/settings/store.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/wasm_testing.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/tender/tender.h"
#include "internal/pages/recover.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"
#include "platform/http/testserver_test.h"

namespace cv {
namespace {

constexpr int kLines = 10;

// Every database of the run is counted: the count starts before any opens.
[[maybe_unused]] const uint64_t kSyncsCounted = dbtest::SyncsSoFar();
// The reference's rows are dated at the time of their write, as the
// tender's are: both sides' sales are then open orders that hold their
// order numbers, and past the first 99 sales both draws try the whole block
// of numbers. Rows dated long ago held none, so only the tender paid for
// that walk (about a third of its instructions once the block was full).
constexpr bool kRowsStampedNow = true;

// Ten items sold by the codes "I0" … "I9" (benchsupport::ItemsByCode), 3.00
// each: the stock-tracked items "item-0" … "item-9" of benchref::StockedBooks,
// whose balances never run out (so no sale takes one below zero).
using tenItems = benchsupport::ItemsByCode;

std::unique_ptr<dbtest::FreshDB> Books(benchmark::State& state) { return benchref::StockedBooks(state, kLines); }

// The CPU the whole process has used so far, in microseconds.
double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// What the database holds: the bytes of the tables' rows as stored (their
// payloads, before the pages they fill), the audit log's share of them, the
// bytes of the indexes' entries, and the rows of every table.
struct Stored {
  int64_t rows_bytes = 0, audit = 0, index_bytes = 0, rows = 0;
};
Stored stored(db::DB& d) {
  Context ctx;
  Stored s;
  d.QueryRow(ctx,
             "SELECT COALESCE(SUM(CASE WHEN m.type = 'table' THEN payload END), 0), "
             "COALESCE(SUM(CASE WHEN m.name = 'audit_log' THEN payload END), 0), "
             "COALESCE(SUM(CASE WHEN m.type = 'index' THEN payload END), 0) "
             "FROM dbstat JOIN sqlite_schema m ON m.name = dbstat.name WHERE m.tbl_name NOT IN "
             "('sqlite_schema', 'schema_migrations')")
      .Scan(s.rows_bytes, s.audit, s.index_bytes)
      .Ignore("only the time it takes is measured");
  std::vector<std::string> names;
  {
    auto tables = d.Query(ctx, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                               "ESCAPE '\\' AND sql NOT LIKE 'CREATE VIRTUAL%'");
    while (tables && tables->Next())
      names.emplace_back(), tables->Scan(names.back()).Ignore("only the time it takes is measured");
  }
  for (const auto& t : names) s.rows += d.QueryRow(ctx, "SELECT COUNT(*) FROM \"" + t + "\"").Get<int64_t>().value_or(0);
  return s;
}

// The till's server over fx's database: the sale screen's basket routes
// and the tender, signed in as a cashier, the engine pricing through
// resolver.
struct tillServer {
  tillServer(benchmark::State& state, dbtest::FreshDB& fx, std::shared_ptr<pos::PriceResolver> resolver) {
    auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
    if (!cat) {
      state.SkipWithError(cat.error().message().c_str());
      return;
    }
    l10n::InitI18n(*cat, "en");
    deps.Db = std::shared_ptr<db::DB>(&fx.db(), [](db::DB*) {});
    deps.AuthSvc = auth::NewService(fx.db());
    // The server's own bus, nobody subscribed: every event still leaves its row.
    bus = std::make_unique<eventbus::EventBus>(deps.Db);
    sale.PaymentBus = eventbus::PaymentBusOver(*bus);
    deps.State.TaxInclusive = true;
    deps.State.Currency = "GBP";
    deps.State.AllowNegativeInventory = true;
    deps.Engine = std::shared_ptr<pos::Service>(
        pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, std::move(resolver)));
    kept = std::make_unique<benchsupport::BasketKeeping>(deps.Db, *deps.Engine);
    auto screen = benchsupport::CashierScreenHeaders(state, *deps.AuthSvc);
    if (!screen) return;
    headers = std::move(*screen);
    pages::salescreen::registerPOSAPI(router, deps, sale);
    pages::salescreen::registerBasket(router, deps);
    pages::tender::registerTender(router, deps, sale);
    server = std::make_unique<http::testing::TestServer>(
        pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, router.AsHandler())));
    ok = true;
  }
  ~tillServer() {
    server.reset();
    kept.reset();
    l10n::ResetI18nForTest();
  }

  // The cash tender of the basket; false (the benchmark stopped) unless its receipt came back.
  bool tender(benchmark::State& state) {
    auto res = client.Do("POST", server->url("/api/pos/tender"), "method=cash&amount=0", headers);
    if (res.status != 200 || res.body.find("receipt-view") == std::string::npos) {
      state.SkipWithError(("tender answered " + std::to_string(res.status)).c_str());
      return false;
    }
    return true;
  }

  bool ok = false;
  pages::Deps deps;
  // The basket kept on disk as the till keeps it.
  std::unique_ptr<benchsupport::BasketKeeping> kept;
  pages::SaleServices sale;
  std::unique_ptr<eventbus::EventBus> bus;
  auth::Router router;
  std::unique_ptr<http::testing::TestServer> server;
  http::testing::CurlClient client;
  std::vector<std::string> headers;
};

void BM_TenderOverHTTP(benchmark::State& state) {
  auto fx = Books(state);
  if (!fx) return;
  Context ctx;
  tillServer till(state, *fx, std::make_shared<tenItems>());
  if (!till.ok) return;
  pages::Deps& deps = till.deps;
  auto rows_fx = benchref::StockedBooks(state, kLines);
  if (!rows_fx) return;
  benchref::BooksSale rows(kLines, /*two_legs=*/false, kRowsStampedNow);
  benchsupport::PairedTiming timing;
  double tender_cpu = 0, rows_cpu = 0;
  // The till's first tender registers the till in its books (its register's
  // row and setting, two commits of their own), once in the database's
  // life: made before the counts, as a till in a shop made it long ago.
  for (int i = 0; i < kLines; ++i) deps.Engine->Scan("I" + std::to_string(i));
  if (!till.tender(state)) return;
  // Receipts still printing only slow what follows; the timing begins after.
  (void)deps.AsyncWork.WaitFor(std::chrono::minutes(1));
  const Stored before = stored(fx->db());
  uint64_t tender_syncs = 0, tender_checkpoint_syncs = 0, most_syncs = 0, one_sync = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kLines; ++i) deps.Engine->Scan("I" + std::to_string(i));
    state.ResumeTiming();
    double cpu0 = processCPU();
    const dbtest::DiskCounts disk0 = dbtest::CountsOf(fx->path());
    if (!timing.Measured([&] { return till.tender(state); })) return;
    const dbtest::DiskCounts disk1 = dbtest::CountsOf(fx->path());
    tender_syncs += disk1.Syncs - disk0.Syncs;
    tender_checkpoint_syncs += disk1.CheckpointSyncs - disk0.CheckpointSyncs;
    most_syncs = std::max(most_syncs, disk1.Syncs - disk0.Syncs);
    one_sync += disk1.Syncs - disk0.Syncs == 1 ? 1 : 0;
    double cpu1 = processCPU();
    tender_cpu += cpu1 - cpu0;
    if (auto st = timing.Reference([&] { return rows.Write(ctx, rows_fx->db()); }); !st) {
      return state.SkipWithError(st.error().message().c_str());
    }
    rows_cpu += processCPU() - cpu1;
  }
  timing.Report(state, "tender", "rows", "tender_over_rows");
  state.counters["rate_vs_rows"] = 1 / state.counters["tender_over_rows"];
  // The same ratio in the CPU the whole process spent on each side (the
  // server's threads and the client's), steadier on a loaded machine than
  // the wall clock, which also counts the waits for a core.
  state.counters["cpu_rate_vs_rows"] = rows_cpu / tender_cpu;
  // Receipts still printing only slow what follows; the figures are taken.
  (void)deps.AsyncWork.WaitFor(std::chrono::minutes(1));
  const Stored after = stored(fx->db());
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_per_sale"] = static_cast<double>(after.rows_bytes - before.rows_bytes) / n;
  state.counters["audit_bytes_per_sale"] = static_cast<double>(after.audit - before.audit) / n;
  state.counters["index_bytes_per_sale"] = static_cast<double>(after.index_bytes - before.index_bytes) / n;
  state.counters["rows_per_sale"] = static_cast<double>(after.rows - before.rows) / n;
  // The till's database's disk syncs within the tender's answer, asked for
  // by its writes (the tender's commit, and any other write of the till in
  // that time: the kept basket's), the most in one tender and the share of
  // tenders with exactly one; apart, those of a checkpoint of its log that
  // runs beside in that time (on the pool's checkpointer, woken by a commit
  // that filled the log; the tender does not wait for it). The reference's
  // database, its own, is not counted.
  state.counters["syncs_per_tender"] = static_cast<double>(tender_syncs) / n;
  state.counters["syncs_most_in_a_tender"] = static_cast<double>(most_syncs);
  state.counters["tenders_with_one_sync"] = static_cast<double>(one_sync) / n;
  state.counters["checkpoint_syncs_per_tender"] = static_cast<double>(tender_checkpoint_syncs) / n;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TenderOverHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole sale as the sale screen makes it, on a till of 20,000 items
// (benchsupport::FillCatalogue) beside the ten stocked ones it sells: ten
// barcode scans from a scanner, each naming the basket's render the page
// shows ("X-CV-Basket-Rev"), through the store's code index kept as the
// server keeps it, then the cash tender; against the same sale's rows in one
// transaction (benchref::BooksSale) on a database of the same items. The
// aim: at least 0.3 times the rows' rate ("rate_vs_rows"), the goal beyond
// 0.5. The scans' and the tender's shares are reported apart, and the
// eleven requests as bare round trips (untimed, "round_trips_us"): the rate
// the sale could have over them with no server work at all
// ("floor_rate_vs_rows").
void BM_WholeSaleOverHTTP(benchmark::State& state) {
  auto fx = Books(state);
  auto rows_fx = Books(state);
  if (!fx || !rows_fx) return;
  Context ctx;
  std::vector<std::string> codes;
  for (int i = 0; i < kLines; ++i) {
    codes.push_back(benchsupport::EAN13(500000000000 + i));
    for (auto* d : {&fx->db(), &rows_fx->db()}) {
      if (auto r = d->Exec(ctx, "INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES (?, ?, 1)", codes.back(),
                           "item-" + std::to_string(i));
          !r) {
        return state.SkipWithError(r.error().message().c_str());
      }
    }
  }
  for (auto* d : {&fx->db(), &rows_fx->db()}) {
    if (auto st = benchsupport::FillCatalogue(*d, 20'000); !st) return state.SkipWithError(st.error().message().c_str());
  }
  tilegrid::ButtonStore buttons(fx->db());
  tillServer till(state, *fx, std::make_shared<tilegrid::PriceResolverAdapter>(buttons));
  if (!till.ok) return;
  auto [index_ctx, stop_index] = WithCancel(Context());
  std::thread index([&fx, ctx = index_ctx] { catalog::KeepCodeIndex(ctx, fx->db()); });
  struct joiner {
    CancelFunc stop;
    std::thread& t;
    ~joiner() {
      stop();
      t.join();
    }
  } join_index{stop_index, index};
  benchref::BooksSale rows(kLines, /*two_legs=*/false, kRowsStampedNow);
  benchsupport::PairedTiming timing;
  // What the sale's eleven requests cost as bare round trips over the same
  // loopback with the same client, to a handler answering a few bytes: the
  // floor under the sale that no server work can go below.
  http::testing::TestServer bare([](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "text/plain");
    w.Write("ok").Ignore("only the time it takes is measured");
  });
  double round_trips_us = 0;
  std::string shown;  // the basket's render on the page
  double scans_us = 0, sale_cpu = 0, rows_cpu = 0;
  auto scan = [&](const std::string& code) {
    std::vector<std::string> headers = till.headers;
    if (!shown.empty()) headers.push_back("X-CV-Basket-Rev: " + shown);
    auto res = till.client.Do("POST", till.server->url("/api/pos/scan"), "src=scanner&code=" + code, headers);
    if (res.status != 200 || res.body.find("basket-toast") != std::string::npos) return false;
    shown = benchsupport::BasketRenderOf(res.body);
    return true;
  };
  // The screen's first basket, as a fresh page shows it.
  shown = benchsupport::BasketRenderOf(till.client.Do("GET", till.server->url("/ui/basket"), "", till.headers).body);
  // The till's first sale registers the till in its books and its first
  // scan writes the enabled symbologies' defaults, once in the database's
  // life: made before the counts, as a till in a shop made it long ago.
  for (const std::string& code : codes) {
    if (!scan(code)) return state.SkipWithError("a scan failed");
  }
  if (!till.tender(state)) return;
  shown = benchsupport::BasketRenderOf(till.client.Do("GET", till.server->url("/ui/basket"), "", till.headers).body);
  // Receipts still printing only slow what follows; the timing begins after.
  (void)till.deps.AsyncWork.WaitFor(std::chrono::minutes(1));
  uint64_t sale_syncs = 0, sale_checkpoint_syncs = 0;
  for (auto _ : state) {
    const double cpu0 = processCPU();
    const dbtest::DiskCounts disk0 = dbtest::CountsOf(fx->path());
    const bool sold = timing.Measured([&] {
      const auto t0 = std::chrono::steady_clock::now();
      for (const std::string& code : codes) {
        if (!scan(code)) return false;
      }
      scans_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      return till.tender(state);
    });
    if (!sold) return state.SkipWithError("a scan or the tender failed");
    const dbtest::DiskCounts disk1 = dbtest::CountsOf(fx->path());
    sale_syncs += disk1.Syncs - disk0.Syncs;
    sale_checkpoint_syncs += disk1.CheckpointSyncs - disk0.CheckpointSyncs;
    const double cpu1 = processCPU();
    sale_cpu += cpu1 - cpu0;
    if (auto st = timing.Reference([&] { return rows.Write(ctx, rows_fx->db()); }); !st) {
      return state.SkipWithError(st.error().message().c_str());
    }
    rows_cpu += processCPU() - cpu1;
    // The page after the receipt: a new sale's empty basket.
    state.PauseTiming();
    shown = benchsupport::BasketRenderOf(till.client.Do("GET", till.server->url("/ui/basket"), "", till.headers).body);
    const auto t0 = std::chrono::steady_clock::now();
    // The bare round trips: only their time counts.
    for (int k = 0; k <= kLines; ++k) (void)till.client.Do("POST", bare.url("/"), "src=scanner&code=" + codes[0], till.headers);
    round_trips_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  timing.Report(state, "sale", "rows", "sale_over_rows");
  state.counters["rate_vs_rows"] = 1 / state.counters["sale_over_rows"];
  state.counters["cpu_rate_vs_rows"] = rows_cpu / sale_cpu;
  const double n = static_cast<double>(state.iterations());
  state.counters["scans_us"] = scans_us / n;
  state.counters["tender_us"] = state.counters["sale_us"] - scans_us / n;
  state.counters["round_trips_us"] = round_trips_us / n;
  state.counters["floor_rate_vs_rows"] = state.counters["rows_us"] / (round_trips_us / n);
  // Ten scans and a tender: the tender's sync, and any the scans' kept basket made.
  state.counters["syncs_per_sale"] = static_cast<double>(sale_syncs) / n;
  state.counters["checkpoint_syncs_per_sale"] = static_cast<double>(sale_checkpoint_syncs) / n;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeSaleOverHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
    l.ItemID = "item-" + std::to_string(i);
    l.Name = "Item " + std::to_string(i);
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

// Approves every sale at once with the device's evidence; acknowledges starts.
const char* kApprovingSigner = R"(
#include <stdio.h>
#include <string.h>
static char in[1 << 16];
int main(int argc, char **argv) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  if (argc > 1 && strcmp(argv[1], "fiscal.sign.start") == 0) {
    puts("{\"status\":\"acknowledged\",\"tx_id\":\"tx-1\"}");
  } else {
    puts("{\"status\":\"approved\",\"tse\":{\"transaction_number\":41,\"signature_counter\":907,"
         "\"serial_number\":\"TSE-SN-1\",\"signature\":\"MEUCIQsig==\"},"
         "\"receipt\":{\"qr_payload\":\"V0;till-7;Kassenbeleg-V1\"}}");
  }
  return 0;
}
)";

// The signing plug-in installed and loaded; an empty text when it could not be.
std::string installSigner(const Context& ctx, dbtest::FreshDB& fx, std::unique_ptr<wasmrt::WasmRuntime>& rt) {
  std::string err;
  std::string module = wasm::testing::WasiC(kApprovingSigner, &err);
  if (!err.empty()) return "compile the signer: " + err;
  paths::SetDataDir(fx.dir());
  for (std::string sql : {
           std::string("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
                       "min_pos_version, api_version, published_at) VALUES ('signer', '1.0.0', 'Signer', 'wasm', "
                       "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', "
                       "'2026-01-01T00:00:00Z')"),
           std::string("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) "
                       "VALUES ('signer', 'Signer', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')"),
           std::string("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES "
                       "('signer/start', 'signer', 'fiscal.sign.start', 'run'), "
                       "('signer/ask', 'signer', 'fiscal.sign.ask', 'run')"),
           std::string("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
                       "('signer/events', 'signer', 'events:receive', 1)")}) {
    if (auto r = fx.db().Exec(ctx, sql); !r) return r.error().message();
  }
  auto dir = std::filesystem::path(paths::Plugins()) / "signer" / "1.0.0";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plugin.wasm", std::ios::binary) << module;
  rt = std::make_unique<wasmrt::WasmRuntime>(paths::Plugins());
  rt->Sync(ctx, std::shared_ptr<db::DB>(&fx.db(), [](db::DB*) {}));
  return rt->Loaded("signer") ? "" : "the signer did not load";
}

// The tender of BM_TenderOverHTTP with the fiscal rules in force: in
// Germany with the signer, or in a country without obligations.
void fiscalTender(benchmark::State& state, bool germany) {
  auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  if (!cat) return state.SkipWithError(cat.error().message().c_str());
  l10n::InitI18n(*cat, "en");
  auto fx = Books(state);
  if (!fx) return;
  Context ctx;
  pages::Deps deps;
  pages::SaleServices sale;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  deps.Settings = std::make_shared<settings::Store>(fx->db());
  deps.AuthSvc = auth::NewService(fx->db());
  sale.Fiscal = pages::signing::NewMarketFiscalGate();
  eventbus::EventBus& bus = eventbus::SharedBus(deps.Db);
  sale.PaymentBus = eventbus::PaymentBusOver(bus);
  sale.Signer = pages::signing::NewBusSigner(bus, deps.Db, nullptr, nullptr);
  std::unique_ptr<wasmrt::WasmRuntime> rt;
  if (germany) {
    if (std::string err = installSigner(ctx, *fx, rt); !err.empty()) return state.SkipWithError(err.c_str());
    for (auto [k, v] : {std::pair{"fiscal.system_of_record", "1"}, {"fiscal.signing_device_configured.de", "true"}}) {
      if (!deps.Settings->Set(ctx, k, v)) return state.SkipWithError("posture not stored");
    }
  }
  deps.State.Country = germany ? "DE" : "GB";
  deps.State.TaxInclusive = true;
  deps.State.Currency = "EUR";
  deps.State.AllowNegativeInventory = true;
  deps.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
      pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 1900}, std::make_shared<tenItems>()));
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
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kLines; ++i) deps.Engine->Scan("I" + std::to_string(i));
    state.ResumeTiming();
    auto res = client.Do("POST", server.url("/api/pos/tender"), "method=cash&amount=0", headers);
    if (res.status != 200 || res.body.find("receipt-view") == std::string::npos ||
        (germany && res.body.find("receipt-tse") == std::string::npos)) {
      return state.SkipWithError(("tender answered " + std::to_string(res.status) + " without its receipt").c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Receipts still printing only slow what follows; the figures are taken.
  (void)deps.AsyncWork.WaitFor(std::chrono::minutes(2));
  rt.reset();
  bus.ResetSubscribers();
  l10n::ResetI18nForTest();
}

void BM_TenderSignedInGermany(benchmark::State& state) { fiscalTender(state, true); }
void BM_TenderWithoutFiscalObligations(benchmark::State& state) { fiscalTender(state, false); }
BENCHMARK(BM_TenderSignedInGermany)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TenderWithoutFiscalObligations)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace cv
