// The configuration report of every check-in at its caps (1,000 categories,
// 500 modifier groups, 500 option sets) on a main till with 20 staff: built, encoded and hashed by its
// gate, which then finds the cloud has it already and holds it back, against
// the same report built from the same rows and encoded without the gate,
// alternating one of each per iteration. The reference does everything the
// gate does on a main till (the four lists, the staff beside them and the
// encoding of the whole) but the SHA-256 of the text and the ledger's
// compare, which are what the gate adds. Target: gate_over_encoding at most
// 1.5.
#include <benchmark/benchmark.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "bench/paired_timing.h"
#include "internal/auth/service.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/pages/clouddirectives/config_report.h"
#include "internal/pages/clouddirectives/shop_reports.h"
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
  shop->deps.AuthSvc = auth::NewService(d);
  for (int u = 0; u < 20; ++u) {
    auto id = shop->deps.AuthSvc->Repo().CreateUser(ctx, d, fmt::format("staff{:02}", u), fmt::format("Staff {}", u),
                                                     u == 0 ? "manager" : "cashier");
    if (!id) throw std::runtime_error(id.error().message());
  }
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

void BM_ConfigReportGateAgainstEncoding(benchmark::State& state) {
  auto shop = AtTheCaps();
  Context ctx;
  clouddirectives::configReportGate gate;
  if (!shop->deps.SyncPrimaryURL(ctx).empty()) return state.SkipWithError("expected a main till");
  // The first check-in carries the report; from then on the gate holds it back.
  nlohmann::ordered_json first = nlohmann::ordered_json::object();
  gate.add(ctx, shop->deps, first);
  gate.commit(true);
  if (!first.contains("categories") || !first.contains("users")) return state.SkipWithError("the gate sent no report");
  benchsupport::PairedTiming t;
  size_t bytes = 0;
  for (auto _ : state) {
    const bool held_back = t.Measured([&] {
      nlohmann::ordered_json record = nlohmann::ordered_json::object();
      gate.add(ctx, shop->deps, record);
      gate.commit(true);
      return record.empty();
    });
    if (!held_back) return state.SkipWithError("the gate sent an unchanged report");
    const bool encoded = t.Reference([&] {
      auto report = clouddirectives::remoteConfigReport(ctx, shop->deps);
      auto users = clouddirectives::remoteUsersReport(ctx, shop->deps);
      if (!report || !users) return false;
      (*report)["users"] = std::move(*users);
      std::string text = report->dump();
      bytes = text.size();
      benchmark::DoNotOptimize(text);
      return true;
    });
    if (!encoded) return state.SkipWithError("the report's rows could not be read");
  }
  t.Report(state, "gate", "encoding", "gate_over_encoding");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ConfigReportGateAgainstEncoding)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
