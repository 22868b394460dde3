// A barcode scan through "/api/pos/scan" on the real server over loopback,
// signed in, over a catalogue of 20,000 items with 40,000 codes: the route's
// questions, the code's one resolution, the line added and the basket's
// answer. It alternates, one of each per iteration, with its reference: a
// bare loopback round trip to a server over the same database whose handler
// runs the SQL look-up of the same code (barcode to priced item row) and
// answers a few bytes (BM_BarcodeScanOverHTTP, into a sale from its first
// line and into a basket of 30 lines). The aim: the scan's p50 at most 2.5
// times the reference's, and its p99 under 5 ms. A typed name through the
// same route is measured as well, a scan into 3 and into 300 lines (which
// should cost about the same), and what the first scan after a catalogue
// write pays: the code index built again, with the heap it holds.
//
// The basket is kept on disk by its keeper as the till keeps it
// (bench/basket_keeping.h), so the scans' figures carry its writes:
// BM_BarcodeScanOverHTTP counts the commits, the disk syncs its writes ask
// for (aim: none), apart those of the checkpoints the log's growth brings,
// and the bytes the database files were given, a scan.
//
// Each benchmark reports its p50 and p99 in microseconds; a sale is ten scans
// of items spread over the catalogue, then the basket is cleared or filled
// again (untimed). Every scan names the render its page shows, as the sale
// screen does.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/basket_keeping.h"
#include "bench/basket_render.h"
#include "bench/cashier_session.h"
#include "bench/catalogue.h"
#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/catalog/code_index.h"
#include "internal/config/i18n.h"
#include "internal/db/commit_count.h"
#include "internal/dbtest/sync_count.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/recover.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pos/service.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"
#include "platform/http/http.h"
#include "platform/http/testserver_test.h"
#include "platform/http/values.h"

namespace cv {
namespace {

using benchsupport::CatalogueBarcode;
using benchsupport::kCatalogueItems;

constexpr int kSaleLines = 10;

// Every database of the run is counted: the count starts before any opens.
[[maybe_unused]] const uint64_t kSyncsCounted = dbtest::SyncsSoFar();

// The items of the scans: spread over the catalogue, never two alike in a sale.
std::vector<int> scannedItems() {
  std::vector<int> out;
  for (int k = 0; k < 97; ++k) out.push_back((k * 7919 + 13) % kCatalogueItems);
  return out;
}

// p50 and p99 of the timed requests, in microseconds.
void reportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The bytes malloc holds for the program, the large blocks it maps included.
size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The CPU the whole process (client and server) has used, in microseconds:
// on a loaded machine steadier than the wall clock, which counts the waits
// for a core as well.
double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The reference's handler: the code's look-up in one statement over db,
// answered with its price.
http::Handler lookUpHandler(db::DB& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    Context ctx;
    r.ParseForm().Ignore("only the time it takes is measured");
    std::string id, name;
    int64_t price = 0;
    std::optional<int64_t> in_force;
    auto st = db.QueryRow(ctx,
                          "SELECT i.id, i.name, i.base_price, (SELECT ph.price FROM price_history ph "
                          "WHERE ph.item_id = i.id AND datetime(ph.starts_at) <= datetime('now') "
                          "AND (ph.ends_at IS NULL OR datetime(ph.ends_at) > datetime('now')) "
                          "ORDER BY datetime(ph.starts_at) DESC, ph.rowid DESC LIMIT 1) "
                          "FROM item_barcodes ib JOIN items i ON i.id = ib.item_id "
                          "WHERE ib.barcode = ? AND i.is_active = 1",
                          r.FormValue("code"))
                  .Scan(id, name, price, in_force);
    if (!st) {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Type", "text/plain");
    w.Write(std::to_string(in_force.value_or(price))).Ignore("only the time it takes is measured");
  };
}

struct scanServer {
  explicit scanServer(benchmark::State& state) {
    auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
    if (!cat) {
      state.SkipWithError(cat.error().message().c_str());
      return;
    }
    l10n::InitI18n(*cat, "en");
    fx = benchsupport::LargeCatalogue(state);
    deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
    deps.AuthSvc = auth::NewService(fx->db());
    deps.State.TaxInclusive = true;
    deps.State.Currency = "GBP";
    deps.State.AllowNegativeInventory = true;
    tilegrid::ButtonStore buttons(fx->db());
    deps.Engine = std::shared_ptr<pos::Service>(
        pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000},
                                    std::make_shared<tilegrid::PriceResolverAdapter>(buttons)));
    kept = std::make_unique<benchsupport::BasketKeeping>(deps.Db, *deps.Engine);
    auto screen = benchsupport::CashierScreenHeaders(state, *deps.AuthSvc);
    if (!screen) return;
    headers = std::move(*screen);
    pages::salescreen::registerPOSAPI(router, deps, sale);
    pages::salescreen::registerBasket(router, deps);
    server = std::make_unique<http::testing::TestServer>(
        pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, router.AsHandler())));
    ok = true;
  }
  ~scanServer() {
    if (keeper.joinable()) {
      cancel_keeper();
      keeper.join();
    }
    server.reset();
    kept.reset();
    l10n::ResetI18nForTest();
  }

  // The code index kept off the requests, as the server keeps it.
  void keepIndex() {
    auto [ctx, cancel] = WithCancel(Context());
    cancel_keeper = cancel;
    keeper = std::thread([this, ctx = ctx] { catalog::KeepCodeIndex(ctx, fx->db()); });
  }

  // One scan as the sale screen sends it, naming the render it shows; the
  // answer's render is shown next. False (the benchmark stopped) on a wrong answer.
  bool scan(benchmark::State& state, const std::string& code, std::vector<double>& us) {
    std::vector<std::string> h = headers;
    if (!shown.empty()) h.push_back("X-CV-Basket-Rev: " + shown);
    auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = processCPU();
    auto res = client.Do("POST", server->url("/api/pos/scan"), "src=scanner&code=" + http::QueryEscape(code), h);
    us.push_back(since(t0));
    cpu_us += processCPU() - cpu0;
    if (res.status != 200 || res.body.find("basket-toast") != std::string::npos) {
      state.SkipWithError(("scan of " + code + " answered " + std::to_string(res.status)).c_str());
      return false;
    }
    shown = benchsupport::BasketRenderOf(res.body);
    swapped += res.Header("HX-Reswap") == "none";
    answer_bytes += res.body.size();
    return true;
  }

  bool ok = false;
  std::unique_ptr<dbtest::FreshDB> fx;
  pages::Deps deps;
  // The basket kept on disk as the till keeps it, its writes among the scans'.
  std::unique_ptr<benchsupport::BasketKeeping> kept;
  pages::SaleServices sale;  // none: no payment plug-in, no readers
  auth::Router router;
  std::unique_ptr<http::testing::TestServer> server;
  http::testing::CurlClient client;
  std::vector<std::string> headers;
  std::string shown;  // the render the page shows
  CancelFunc cancel_keeper;
  std::thread keeper;
  int swapped = 0;     // answers that swapped in only what changed
  size_t answer_bytes = 0;
  double cpu_us = 0;  // the process's CPU over the timed scans
};

// What the scan right after a catalogue write pays: the code index built
// again over the whole catalogue. Its heap is measured on the first build of
// the process (first in the run, before any other index exists).
void BM_CodeIndexRebuild(benchmark::State& state) {
  static std::unique_ptr<dbtest::FreshDB> fx = benchsupport::LargeCatalogue(state);
  static double first_MB = -1;
  Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto r = fx->db().Exec(ctx, "UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1"); !r) {
      return state.SkipWithError(r.error().message().c_str());
    }
    const size_t heap = heapInUse();
    state.ResumeTiming();
    auto index = catalog::CurrentCodeIndex(ctx, fx->db());
    if (!index) return state.SkipWithError("no code index");
    if (first_MB < 0) first_MB = (static_cast<double>(heapInUse()) - static_cast<double>(heap)) / (1 << 20);
  }
  state.counters["index_MB"] = first_MB;
}
BENCHMARK(BM_CodeIndexRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scan right after a catalogue write, as the server runs it: the index
// is built again by its keeper while the scan reads the tables, so the scan
// pays no rebuild (compare BM_CodeIndexRebuild).
void BM_FirstScanAfterACatalogueWrite(benchmark::State& state) {
  scanServer s(state);
  if (!s.ok) return;
  s.keepIndex();
  Context ctx;
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (n % kSaleLines == 0) s.deps.Engine->ResetBecause(std::string(pos::kAbandonCleared));
    // A price edit moves the counter, as every catalogue write does.
    if (auto r = s.fx->db().Exec(ctx, "UPDATE items SET base_price = base_price + 1 WHERE id = ?",
                                 benchsupport::CatalogueItemID(n % kCatalogueItems));
        !r) {
      return state.SkipWithError(r.error().message().c_str());
    }
    state.ResumeTiming();
    const int item = (n++ * 7919 + 13) % kCatalogueItems;
    if (!s.scan(state, CatalogueBarcode(item, item % 2), us)) return;
  }
  reportPercentiles(state, us);
  state.counters["index_builds"] = static_cast<double>(catalog::CodeIndexBuildsSoFar());
}
BENCHMARK(BM_FirstScanAfterACatalogueWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A scan into a basket that already holds 3 or 300 lines: the answer swaps
// in the new line and the totals, so the two should cost about the same
// (within 1.5 times). Each round starts from the basket shown whole, then
// scans ten more items.
void BM_ScanIntoBasket(benchmark::State& state) {
  scanServer s(state);
  if (!s.ok) return;
  const int held = static_cast<int>(state.range(0));
  auto code = [](int k) {
    const int item = (k * 7919 + 13) % kCatalogueItems;
    return CatalogueBarcode(item, item % 2);
  };
  auto refill = [&] {
    s.deps.Engine->ResetBecause(std::string(pos::kAbandonCleared));
    for (int k = 0; k < held; ++k)
      (void)s.deps.Engine->Scan(code(k));  // the bench's own set-up; a failure shows in its figures
    auto res = s.client.Do("GET", s.server->url("/ui/basket"), "", s.headers);
    s.shown = benchsupport::BasketRenderOf(res.body);
    return res.status == 200 && s.deps.Engine->Lines().size() == static_cast<size_t>(held);
  };
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    if (n % kSaleLines == 0) {
      state.PauseTiming();
      if (!refill()) return state.SkipWithError("the basket could not be filled");
      state.ResumeTiming();
    }
    if (!s.scan(state, code(held + n++ % kSaleLines), us)) return;
  }
  reportPercentiles(state, us);
  state.counters["cpu_us"] = s.cpu_us / n;
  state.counters["swapped"] = static_cast<double>(s.swapped) / n;
  state.counters["answer_bytes"] = static_cast<double>(s.answer_bytes) / n;
}
BENCHMARK(BM_ScanIntoBasket)->Arg(3)->Arg(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Typed by hand, so the name match stands behind the exact one; every name
// is found only by it.
void BM_TypedNameOverHTTP(benchmark::State& state) {
  scanServer s(state);
  if (!s.ok) return;
  std::vector<std::string> names;
  for (int i : scannedItems()) names.push_back(fmt::format("item {:05}", i));
  std::vector<double> us;
  size_t n = 0;
  for (auto _ : state) {
    if (n % kSaleLines == 0 && n > 0) {
      state.PauseTiming();
      s.deps.Engine->ResetBecause(std::string(pos::kAbandonCleared));
      state.ResumeTiming();
    }
    const std::string& name = names[n++ % names.size()];
    auto t0 = std::chrono::steady_clock::now();
    auto res = s.client.Do("POST", s.server->url("/api/pos/scan"), "code=" + http::QueryEscape(name), s.headers);
    us.push_back(since(t0));
    if (res.status != 200 || res.body.find("basket-toast") != std::string::npos) {
      return state.SkipWithError(("typed " + name + " answered " + std::to_string(res.status)).c_str());
    }
  }
  reportPercentiles(state, us);
}
BENCHMARK(BM_TypedNameOverHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The scan against its reference, alternating: from an empty basket (a
// sale of ten scans) or into a basket of `held` lines, refilled every ten
// scans (untimed). The reference asks the server over the same database with
// the same client, so both pay the same loopback and the same pages.
void BM_BarcodeScanOverHTTP(benchmark::State& state) {
  scanServer s(state);
  if (!s.ok) return;
  http::testing::TestServer reference(lookUpHandler(s.fx->db()));
  const std::vector<std::string> ref_headers{"Content-Type: application/x-www-form-urlencoded"};
  const int held = static_cast<int>(state.range(0));
  std::vector<std::string> codes;
  for (int i : scannedItems()) codes.push_back(CatalogueBarcode(i, i % 2));
  // The basket's lines before the sale's scans: items the scans never repeat.
  auto refill = [&] {
    s.deps.Engine->ResetBecause(std::string(pos::kAbandonCleared));
    for (int k = 0; k < held; ++k) {
      const int item = (k * 104729 + 7) % kCatalogueItems;
      (void)s.deps.Engine->Scan(CatalogueBarcode(item, 0));  // the bench's own set-up; a failure shows in its figures
    }
    auto res = s.client.Do("GET", s.server->url("/ui/basket"), "", s.headers);
    s.shown = benchsupport::BasketRenderOf(res.body);
    return res.status == 200;
  };
  std::vector<double> scan_us, ref_us;
  size_t n = 0;
  // A fresh database writes the enabled symbologies' defaults at its first
  // look-up of a code, once in its life: the counts are of a till past it.
  (void)s.deps.Engine->Scan(codes.back());
  s.deps.Engine->ResetBecause(std::string(pos::kAbandonCleared));
  const uint64_t commits = db::CommitsSoFar();
  const dbtest::DiskCounts disk = dbtest::CountsOf(s.fx->path());
  const uint64_t checkpoints = db::CheckpointsSoFar();
  for (auto _ : state) {
    if (n % kSaleLines == 0) {
      state.PauseTiming();
      if (!refill()) return state.SkipWithError("the basket could not be filled");
      state.ResumeTiming();
    }
    const std::string& code = codes[n++ % codes.size()];
    auto t0 = std::chrono::steady_clock::now();
    auto res = s.client.Do("POST", reference.url("/api/pos/scan"), "src=scanner&code=" + http::QueryEscape(code),
                           ref_headers);
    ref_us.push_back(since(t0));
    if (res.status != 200) return state.SkipWithError(("look-up answered " + std::to_string(res.status)).c_str());
    if (!s.scan(state, code, scan_us)) return;
  }
  if (s.deps.Engine->Lines().size() < static_cast<size_t>(held)) return state.SkipWithError("lines went missing");
  reportPercentiles(state, scan_us);
  std::vector<double> sorted = ref_us;
  std::sort(sorted.begin(), sorted.end());
  const double ref_p50 = sorted[sorted.size() / 2];
  state.counters["ref_p50_us"] = ref_p50;
  state.counters["ref_p99_us"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  state.counters["p50_ratio"] = state.counters["p50_us"] / ref_p50;
  state.counters["swapped"] = static_cast<double>(s.swapped) / static_cast<double>(n);
  state.counters["answer_bytes"] = static_cast<double>(s.answer_bytes) / static_cast<double>(n);
  state.counters["commits_per_scan"] = static_cast<double>(db::CommitsSoFar() - commits) / static_cast<double>(n);
  // The keeper's writes among them (the refills' too), and every sync and
  // byte of the till's database over the run: its writes' syncs, and apart
  // those of the checkpoints its log's growth brings (on the pool's
  // checkpointer, beside the scans).
  const dbtest::DiskCounts disk_after = dbtest::CountsOf(s.fx->path());
  state.counters["syncs_per_scan"] = static_cast<double>(disk_after.Syncs - disk.Syncs) / static_cast<double>(n);
  state.counters["checkpoint_syncs_per_scan"] =
      static_cast<double>(disk_after.CheckpointSyncs - disk.CheckpointSyncs) / static_cast<double>(n);
  state.counters["bytes_per_scan"] = static_cast<double>(disk_after.Written - disk.Written) / static_cast<double>(n);
  state.counters["checkpoints_per_scan"] =
      static_cast<double>(db::CheckpointsSoFar() - checkpoints) / static_cast<double>(n);
}
BENCHMARK(BM_BarcodeScanOverHTTP)->ArgName("held")->Arg(0)->Arg(30)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace cv
