// A change of the register basket kept on disk as the keeper keeps it
// (pos::BasketKeeper::Flush, the write its task makes a moment after a
// scan): a scan that raises one line of a basket of 10 lines and of one of
// 200, against, in the same run and on a database of its own, the write the
// keeper made before its lines had rows of their own (the whole basket as
// one payload in kept_basket's row, in a transaction synced to the disk).
// Counters: the bytes the database files were given and the disk syncs
// asked for, a change, each side; the time of each. What a change writes is
// to stay bounded by the change (flat from 10 lines to 200) with no sync.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "bench/paired_timing.h"
#include "internal/base/context.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/sync_count.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/pos/basket_keeper.h"
#include "internal/pos/hold.h"
#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"

namespace cv {
namespace {

// Every database of the run is counted: the count starts before any opens.
[[maybe_unused]] const uint64_t kSyncsCounted = dbtest::SyncsSoFar();

void BM_KeptChange(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  auto fx = dbtest::FreshDB::MustMake();
  auto ref_fx = dbtest::FreshDB::MustMake();
  auto resolver = std::make_shared<pos::postest::MapResolver>();
  auto basket = std::shared_ptr<pos::Service>(
      pos::NewServiceWithResolver({.TaxInclusive = true, .TaxRateBasisPoints = 2000}, resolver));
  auto keeper = std::make_shared<pos::BasketKeeper>(std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {}));
  basket->KeepWith(keeper, 0);
  for (int i = 0; i < lines; ++i) {
    const std::string code = fmt::format("I{:04d}", i);
    resolver->Put(code, pos::postest::Item(code, fmt::format("Menu item number {}", i), 250 + i, 2000));
    basket->Scan(code);
  }
  keeper->Flush(*basket);
  const Context ctx;
  const heldsales::KeptBasketRepo repo;
  benchsupport::PairedTiming timing;
  uint64_t bytes = 0, ref_bytes = 0, syncs = 0, ref_syncs = 0;
  int64_t seq = 0, n = 0;
  for (auto _ : state) {
    basket->Scan(fmt::format("I{:04d}", n % lines));
    uint64_t b0 = dbtest::WrittenSoFar(), s0 = dbtest::SyncsSoFar();
    timing.Measured([&] { keeper->Flush(*basket); });
    bytes += dbtest::WrittenSoFar() - b0;
    syncs += dbtest::SyncsSoFar() - s0;

    heldsales::KeptBasket whole{.Seq = ++seq, .Payload = pos::MarshalSnapshot(basket->Snapshot())};
    b0 = dbtest::WrittenSoFar();
    s0 = dbtest::SyncsSoFar();
    auto kept = timing.Reference([&] { return repo.Keep(ctx, ref_fx->db(), whole); });
    ref_bytes += dbtest::WrittenSoFar() - b0;
    ref_syncs += dbtest::SyncsSoFar() - s0;
    if (!kept || !*kept) return state.SkipWithError("the reference's write was not taken");
    ++n;
  }
  if (n == 0) return;
  timing.Report(state, "kept", "whole", "time_vs_whole");
  state.counters["bytes_per_change"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.counters["whole_bytes_per_change"] = static_cast<double>(ref_bytes) / static_cast<double>(n);
  state.counters["syncs_per_change"] = static_cast<double>(syncs) / static_cast<double>(n);
  state.counters["whole_syncs_per_change"] = static_cast<double>(ref_syncs) / static_cast<double>(n);
}
BENCHMARK(BM_KeptChange)->ArgName("lines")->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
