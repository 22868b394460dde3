// A scan's change of the register basket kept on disk as the keeper keeps
// it (pos::BasketKeeper::Flush, the write its task makes a moment after a
// scan), each scan a new line: a sale scanned from its first line to its
// tenth, and one from its 101st line to its 200th. Against, in the same run
// and on a database of its own, the write the keeper made before its lines
// had rows of their own (the reference: the whole basket as one payload in
// kept_basket's row, through KeptBasketRepo::Keep in a transaction synced to
// the disk). Counters, a scan, each side, each on its own database: the
// bytes its files were given, the disk syncs its write asked for, apart
// those of a checkpoint of its log that ran beside in the write's time (on
// the pool's checkpointer), and the time. The aim: what a change writes bounded by the
// change (the same from 1-10 lines to 101-200) with no sync.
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

// A line as the till's catalogue resolves one: ids, picture and tax code as
// long as the real ones.
pos::BasketLine catalogueLine(int i) {
  const std::string code = fmt::format("50{:011d}", i);
  pos::BasketLine l = pos::postest::Item(code, fmt::format("Menu item number {} large", i), 250 + i, 2000);
  l.ItemID = fmt::format("0b7c4c3e-5a1d-4f6e-9c2b-{:012d}", i);
  l.VariantID = fmt::format("7d1f0a9e-3c4b-4e2a-8f6d-{:012d}", i);
  l.TaxCodeID = "vat-standard";
  l.ImageURL = fmt::format("/media/items/{}/thumb.webp", l.ItemID);
  return l;
}

void BM_KeptScan(benchmark::State& state) {
  const int first = static_cast<int>(state.range(0));
  const int last = static_cast<int>(state.range(1));
  auto fx = dbtest::FreshDB::MustMake();
  auto ref_fx = dbtest::FreshDB::MustMake();
  auto resolver = std::make_shared<pos::postest::MapResolver>();
  for (int i = 1; i <= last; ++i) resolver->Put(fmt::format("I{:04d}", i), catalogueLine(i));
  auto basket = std::shared_ptr<pos::Service>(
      pos::NewServiceWithResolver({.TaxInclusive = true, .TaxRateBasisPoints = 2000}, resolver));
  auto keeper = std::make_shared<pos::BasketKeeper>(std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {}));
  basket->KeepWith(keeper, 0);
  const Context ctx;
  const heldsales::KeptBasketRepo repo;
  int64_t seq = 0;
  // The basket as the scan before the first measured one left it, on both sides.
  auto refill = [&]() -> bool {
    basket->ResetBecause(std::string(pos::kAbandonCleared));
    for (int i = 1; i < first; ++i) basket->Scan(fmt::format("I{:04d}", i));
    keeper->Flush(*basket);
    auto kept = repo.Keep(ctx, ref_fx->db(), {.Seq = ++seq, .Payload = pos::MarshalSnapshot(basket->Snapshot())});
    return kept && *kept;
  };
  benchsupport::PairedTiming timing;
  uint64_t bytes = 0, ref_bytes = 0, syncs = 0, ref_syncs = 0, checkpoint_syncs = 0, ref_checkpoint_syncs = 0;
  int64_t n = 0;
  int next = last + 1;
  for (auto _ : state) {
    if (next > last) {
      state.PauseTiming();
      if (!refill()) return state.SkipWithError("the basket could not be filled");
      next = first;
      state.ResumeTiming();
    }
    basket->Scan(fmt::format("I{:04d}", next++));
    dbtest::DiskCounts c0 = dbtest::CountsOf(fx->path());
    timing.Measured([&] { keeper->Flush(*basket); });
    dbtest::DiskCounts c1 = dbtest::CountsOf(fx->path());
    bytes += c1.Written - c0.Written;
    syncs += c1.Syncs - c0.Syncs;
    checkpoint_syncs += c1.CheckpointSyncs - c0.CheckpointSyncs;

    heldsales::KeptBasket whole{.Seq = ++seq, .Payload = pos::MarshalSnapshot(basket->Snapshot())};
    c0 = dbtest::CountsOf(ref_fx->path());
    auto kept = timing.Reference([&] { return repo.Keep(ctx, ref_fx->db(), whole); });
    c1 = dbtest::CountsOf(ref_fx->path());
    ref_bytes += c1.Written - c0.Written;
    ref_syncs += c1.Syncs - c0.Syncs;
    ref_checkpoint_syncs += c1.CheckpointSyncs - c0.CheckpointSyncs;
    if (!kept || !*kept) return state.SkipWithError("the reference's write was not taken");
    ++n;
  }
  if (n == 0) return;
  timing.Report(state, "kept", "whole", "time_vs_whole");
  state.counters["bytes_per_scan"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.counters["whole_bytes_per_scan"] = static_cast<double>(ref_bytes) / static_cast<double>(n);
  state.counters["syncs_per_scan"] = static_cast<double>(syncs) / static_cast<double>(n);
  state.counters["whole_syncs_per_scan"] = static_cast<double>(ref_syncs) / static_cast<double>(n);
  state.counters["checkpoint_syncs_per_scan"] = static_cast<double>(checkpoint_syncs) / static_cast<double>(n);
  state.counters["whole_checkpoint_syncs_per_scan"] = static_cast<double>(ref_checkpoint_syncs) / static_cast<double>(n);
}
BENCHMARK(BM_KeptScan)->ArgNames({"from", "to"})->Args({1, 10})->Args({101, 200})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
