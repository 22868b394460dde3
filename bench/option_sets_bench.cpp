// Generating an item's variants from two option sets of ten values each: the
// hundred combinations, their SKUs, stock rows and option links in one step.
#include <benchmark/benchmark.h>

#include <memory>

#include <fmt/format.h>

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv {
namespace {

// Builds the two option sets once per call, then gives every iteration a new item with both sets
// applied while the clock is stopped, so that the time covers GenerateVariants and the check of
// its count; the items pile up in one database for the whole call.
void BM_GenerateTenByTen(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  catalog::OptionSetRepo sets;
  std::string axes[2];
  for (int s = 0; s < 2; ++s) {
    auto id = sets.CreateOptionSet(ctx, fx->db(), s == 0 ? "Size" : "Colour");
    if (!id) return state.SkipWithError(id.error().message().c_str());
    axes[s] = *id;
    // Ten values for each set: S0 to S9, then C0 to C9.
    for (int v = 0; v < 10; ++v) {
      if (auto r = sets.AddOptionSetValue(ctx, fx->db(), *id, fmt::format("{}{}", s == 0 ? "S" : "C", v)); !r) {
        return state.SkipWithError(r.error().message().c_str());
      }
    }
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto item = catalog::CatalogRepo().CreateItem(
        ctx, fx->db(), {.Name = fmt::format("Shirt {}", n++), .BasePrice = 1500, .IsActive = true});
    if (!item) return state.SkipWithError(item.error().message().c_str());
    if (auto st = sets.ApplyOptionSetsToItem(ctx, fx->db(), *item, axes); !st) {
      return state.SkipWithError(st.error().message().c_str());
    }
    state.ResumeTiming();
    auto made = sets.GenerateVariants(ctx, fx->db(), *item);
    // 10 sizes × 10 colours = 100; any other count ends the run with an error, so a partial
    // generation never passes as a fast one.
    if (!made || *made != 100) return state.SkipWithError("generation did not make 100 variants");
  }
}
// With no fixed iteration count the library may call the function several times, each call on its
// own fresh database.
BENCHMARK(BM_GenerateTenByTen)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
