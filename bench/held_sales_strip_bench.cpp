// Held sales through the main till, with the real programs: the sale
// screen's parked-orders strip on an additional till while its main till is
// up, down and black-holed (the link through the tests' fault proxy),
// against the same strip rendered from the till's own rows; and the main
// till's "/api/sync/held-sales" with 500 rows against reading those rows
// from its database, and the same list written again after a change. Each
// strip case reports its 99th percentile and what it adds to the local
// render's, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>

#include "internal/db/db.h"
#include "internal/heldsales/held_sales_repo.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/soak/fault_proxy.h"
#include "tests/support/files.h"

namespace cv {
namespace {

using e2e::Encode;
using e2e::Till;

constexpr const char* kPin = "2468";

struct Fleet {
  testsupport::TempDir dir{"bench-held-strip"};
  Till main{dir.path() + "/main"}, other{dir.path() + "/other"};
  std::unique_ptr<soak::FaultProxy> link;
  std::string bearer;
  bool ok = false;

  Fleet() {
    main.Start();
    main.SetUp("Bench Cafe", "Front", kPin);
    link = std::make_unique<soak::FaultProxy>(main.Port());
    e2e::joinByCode(main, other, "Bar", "https://127.0.0.1:" + std::to_string(link->port()));
    // Signed in or not, the strip's checks below tell.
    (void)other.Do("POST", "/api/auth/login", Encode({{"pin", kPin}}));
    ok = !::testing::Test::HasFailure();
    bearer = testsupport::ReadFile(other.Dir() + "/secrets/sync-bearer");
    AddHeld(0, 20);
  }
  // Held orders first..last-1 on the main till, as other tills park them.
  void AddHeld(int first, int last) {
    ok = ok && main.Exec(fmt::format(
                   "WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
                   "INSERT OR IGNORE INTO held_sales (id, label, payload, total_minor, line_count, created_at, updated_at) "
                   "SELECT 'bench-' || i, 'Table ' || i, '{{\"lines\":[{{\"item_id\":\"item-' || i || "
                   "'\",\"qty\":2}}]}}', 450 + i, 2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), "
                   "strftime('%Y-%m-%dT%H:%M:%SZ', 'now') FROM n",
                   first, last));
  }
};

Fleet& fleet() {
  static Fleet f;  // its tills stop when the program ends
  return f;
}

double& localP99() {
  static double ms = 0;
  return ms;
}

// Times each GET of the strip; the 99th percentile goes out as a counter.
void strip(benchmark::State& state, Till& till, soak::Fault fault) {
  Fleet& f = fleet();
  if (!f.ok) return state.SkipWithError("the fleet did not form");
  f.link->Set(fault);
  std::vector<double> ms;
  for (auto _ : state) {
    auto at = std::chrono::steady_clock::now();
    auto r = till.Do("GET", "/ui/parked-orders");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
    // With the main till away the till shows its own orders only.
    if (r.status != 200 || (fault == soak::Fault::kPass && r.body.find("Table 19") == std::string::npos)) {
      f.link->Set(soak::Fault::kPass);
      return state.SkipWithError("the strip lacks the main till's orders");
    }
  }
  f.link->Set(soak::Fault::kPass);
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["p99_ms"] = p99;
  if (&till == &f.main) localP99() = p99;
  else state.counters["added_p99_ms"] = p99 - localP99();
}

// The reference: the main till's own strip, from its own rows.
void BM_StripLocalOnly(benchmark::State& s) { strip(s, fleet().main, soak::Fault::kPass); }
// Targets: at most 300 ms added with the main till up, 900 ms black-holed.
void BM_StripMainUp(benchmark::State& s) { strip(s, fleet().other, soak::Fault::kPass); }
void BM_StripMainDown(benchmark::State& s) { strip(s, fleet().other, soak::Fault::kRefuse); }
void BM_StripMainBlackHoled(benchmark::State& s) { strip(s, fleet().other, soak::Fault::kBlackHole); }
BENCHMARK(BM_StripLocalOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_StripMainUp)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_StripMainDown)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_StripMainBlackHoled)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The reference of the list route: the 500 rows read from the main till's database.
void BM_ReadHeld500(benchmark::State& state) {
  Fleet& f = fleet();
  f.AddHeld(20, 500);
  auto d = db::OpenReadOnly(f.main.DB());
  if (!f.ok || !d) return state.SkipWithError(d ? "the rows were not added" : d.error().message().c_str());
  for (auto _ : state) {
    auto rows = heldsales::HeldSalesRepo().List(Context(), **d);
    if (!rows || rows->size() != 500) {
      return state.SkipWithError(rows ? fmt::format("{} rows", rows->size()).c_str() : rows.error().message().c_str());
    }
    benchmark::DoNotOptimize(rows);
  }
  (*d)->Close();
}
BENCHMARK(BM_ReadHeld500)->UseRealTime()->Unit(benchmark::kMillisecond);

// GETs of a sync route of the main till as the additional till, over one
// kept-alive TLS connection (as a till's peer client keeps it), so the
// handshake is not what is measured.
// before, when given, runs untimed ahead of each GET.
void syncGet(benchmark::State& state, const std::string& path, const std::string& expect,
             const std::function<void()>& before = nullptr) {
  Fleet& f = fleet();
  CURL* c = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(f.main.Port()) + path;
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + f.bearer).c_str());
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    if (before) {
      state.PauseTiming();
      before();
      state.ResumeTiming();
    }
    body.clear();
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || body.find(expect) == std::string::npos) {
      state.SkipWithError(("the list answered " + std::to_string(status)).c_str());
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}
// Target: at most twice the read.
void BM_SyncHeldSalesList500(benchmark::State& s) { syncGet(s, "/api/sync/held-sales", "bench-499"); }
BENCHMARK(BM_SyncHeldSalesList500)->UseRealTime()->Unit(benchmark::kMillisecond);
// The same list after a change of one row before each GET, so none is the
// text written for the one before (reported, no target of its own).
void BM_SyncHeldSalesList500AfterAChange(benchmark::State& s) {
  Fleet& f = fleet();
  int n = 0;
  syncGet(s, "/api/sync/held-sales", "bench-499", [&] {
    f.ok = f.ok && f.main.Exec(fmt::format("UPDATE held_sales SET total_minor = {} WHERE id = 'bench-0'", ++n));
  });
}
BENCHMARK(BM_SyncHeldSalesList500AfterAChange)->UseRealTime()->Unit(benchmark::kMillisecond);
// What any sync GET costs: the tables list of a shop without tables.
void BM_SyncEmptyList(benchmark::State& s) { syncGet(s, "/api/sync/tables", "\"data\":[]"); }
BENCHMARK(BM_SyncEmptyList)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
