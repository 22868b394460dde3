// The configuration report of every check-in at its caps (1,000 categories,
// 500 modifier groups, 500 option sets): built, encoded and hashed by its
// gate, against building and encoding the same rows without the gate in the
// same run. The gate aims at no more than 1.5 times the plain encoding.
#include <benchmark/benchmark.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "internal/catalog/modifier_repo.h"
#include "internal/cloud/directives/config_report.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv {
namespace {

struct Shop {
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
};

std::unique_ptr<Shop> AtTheCaps() {
  auto shop = std::make_unique<Shop>();
  Context ctx;
  db::DB& d = shop->fx->db();
  shop->deps.Db = std::shared_ptr<db::DB>(&d, [](db::DB*) {});
  shop->deps.Settings = std::make_shared<settings::Store>(d);
  auto st = db::WithTx(ctx, d, [&](db::Tx& tx) -> Status {
    for (int c = 0; c < 1000; ++c) {
      if (auto r = tx.Exec(ctx, "INSERT INTO categories (id, name, sort_order, color) VALUES (?, ?, ?, '#336699')",
                           fmt::format("cat-{:04}", c), fmt::format("Category {}", c), c);
          !r) {
        return Fail(r.error());
      }
    }
    for (int s = 0; s < 500; ++s) {
      if (auto r = tx.Exec(ctx, "INSERT INTO option_sets (id, name) VALUES (?, ?)", fmt::format("os-{:03}", s),
                           fmt::format("Size {}", s));
          !r) {
        return Fail(r.error());
      }
      for (int v = 0; v < 4; ++v) {
        if (auto r = tx.Exec(ctx, "INSERT INTO option_set_values (id, option_set_id, value, sort_order) VALUES (?, ?, ?, ?)",
                             fmt::format("osv-{:03}-{}", s, v), fmt::format("os-{:03}", s), fmt::format("V{}", v), v);
            !r) {
          return Fail(r.error());
        }
      }
    }
    for (int g = 0; g < 500; ++g) {
      catalog::ModifierGroupSave save{.ID = fmt::format("mg-{:03}", g), .Create = true, .Name = fmt::format("Extras {}", g)};
      std::vector<catalog::ModifierOption> options;
      for (int o = 0; o < 5; ++o) options.push_back({.ID = fmt::format("mo-{:03}-{}", g, o), .Name = fmt::format("Option {}", o), .PriceDeltaMinor = 50 * o, .IsActive = true});
      save.Options = std::move(options);
      save.AttachCategoryIDs = {fmt::format("cat-{:04}", g), fmt::format("cat-{:04}", g + 500)};
      if (auto r = catalog::ModifierRepo().SaveGroup(ctx, tx, save); !r) return Fail(r.error());
    }
    return Ok();
  });
  if (!st) throw std::runtime_error(st.error().message());
  return shop;
}

void BM_ConfigReportThroughTheGate(benchmark::State& state) {
  auto shop = AtTheCaps();
  Context ctx;
  clouddirectives::configReportGate gate;
  for (auto _ : state) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    gate.add(ctx, shop->deps, record);
    gate.commit(true);  // unchanged from here on: built and hashed, then held back
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_ConfigReportThroughTheGate)->Unit(benchmark::kMillisecond);

void BM_ConfigReportEncodedOnly(benchmark::State& state) {
  auto shop = AtTheCaps();
  Context ctx;
  for (auto _ : state) {
    auto report = clouddirectives::remoteConfigReport(ctx, shop->deps);
    std::string text = report ? report->dump() : std::string();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ConfigReportEncodedOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
