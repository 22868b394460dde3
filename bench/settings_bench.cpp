// The enabled barcode symbologies are read on every scan: served from the
// handle's cache, the read should cost about what a plain read-locked map
// look-up of the same list costs (target: at most twice).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/dbtest/fresh_db.h"
#include "internal/settings/settings_repo.h"

namespace {

void BM_EnabledBarcodeSymbologiesCached(benchmark::State& state) {
  auto fx = cv::dbtest::FreshDB::MustMake();
  cv::settings::SettingsRepo repo(fx->db());
  cv::Context ctx;
  if (auto first = repo.EnabledBarcodeSymbologies(ctx, fx->db()); first.err) {
    state.SkipWithError(first.err->message().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = repo.EnabledBarcodeSymbologies(ctx, fx->db());
    benchmark::DoNotOptimize(got.ids->size());
  }
}
BENCHMARK(BM_EnabledBarcodeSymbologiesCached);

// The reference: one shared lock, one map look-up, one shared list handed out.
void BM_ReadLockedMapLookup(benchmark::State& state) {
  std::shared_mutex mu;
  std::map<uint64_t, std::shared_ptr<const std::vector<std::string>>> lists;
  lists[1] = std::make_shared<const std::vector<std::string>>(cv::settings::DefaultEnabledBarcodeSymbologyIDs());
  for (auto _ : state) {
    std::shared_ptr<const std::vector<std::string>> got;
    {
      std::shared_lock lock(mu);
      auto it = lists.find(1);
      if (it != lists.end()) got = it->second;
    }
    benchmark::DoNotOptimize(got->size());
  }
}
BENCHMARK(BM_ReadLockedMapLookup);

}  // namespace
