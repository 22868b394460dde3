// The database at boot and the search fold inside queries.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/db/search_fold.h"
#include "internal/db/sql_functions.h"
#include "internal/dbtest/fresh_db.h"

namespace cv {
namespace {

// A brand-new till: the file is created and every migration applied.
void BM_FreshOpenWithAllMigrations(benchmark::State& state) {
  db::RegisterSQLFunctions();
  dbtest::TempDir dir("cv-bench-db");
  int n = 0;
  for (auto _ : state) {
    std::string path = dir.Join("fresh-" + std::to_string(n++) + ".db");
    auto d = db::Open(path);
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    (*d)->Close();
    state.PauseTiming();
    d->reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FreshOpenWithAllMigrations)->Unit(benchmark::kMillisecond);

// Its reference in the same run: the same files' statements in one
// transaction on a new file, without the runner, its ledger or its checks.
void BM_AllMigrationStatementsInOneTransaction(benchmark::State& state) {
  db::RegisterSQLFunctions();
  auto files = db::loadMigrations();
  if (!files) return state.SkipWithError(files.error().message().c_str());
  dbtest::TempDir dir("cv-bench-db-ref");
  int n = 0;
  for (auto _ : state) {
    std::string path = dir.Join("ref-" + std::to_string(n++) + ".db");
    auto d = db::openRaw(path);
    if (!d) return state.SkipWithError(d.error().message().c_str());
    auto st = db::WithTx(Context(), **d, [&](db::Tx& tx) -> Status {
      for (const auto& m : *files) {
        if (auto s = db::execMigrationStatements(tx, m.Version, m.Name, m.SQL); !s) return s;
      }
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().message().c_str());
    (*d)->Close();
    state.PauseTiming();
    d->reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AllMigrationStatementsInOneTransaction)->Unit(benchmark::kMillisecond);

// Every later start: the ledger is read and each applied file's checksum proved.
void BM_ReopenWithChecksumVerification(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  fx->Close();
  for (auto _ : state) {
    auto d = db::Open(fx->path());
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    (*d)->Close();
  }
}
BENCHMARK(BM_ReopenWithChecksumVerification)->Unit(benchmark::kMillisecond);

// A name search that folds every row in SQL: 100,000 short names, one in ten
// with letters outside ASCII.
void BM_SearchFoldLike100k(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  db::DB& d = fx->db();
  Context ctx;
  d.Exec(ctx, "CREATE TABLE names (name TEXT NOT NULL)")
      .Ignore("the bench's own set-up; a failure shows in its figures");
  const char* stems[] = {"Flat White", "Espresso", "Croissant", "Bread Roll", "Orange Juice",
                         "Sparkling Water", "Bagel", "Muffin", "Tea", "Çay Bardağı"};
  auto st = db::WithTx(ctx, d, [&](db::Tx& tx) -> Status {
    for (int i = 0; i < 100000; ++i) {
      std::string name = std::string(stems[i % 10]) + " " + std::to_string(i);
      if (auto r = tx.Exec(ctx, "INSERT INTO names (name) VALUES (?)", name); !r) return Fail(r.error());
    }
    return Ok();
  });
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  std::string like = "%" + db::SearchFold("WHITE 9") + "%";
  int64_t found = 0;
  for (auto _ : state) {
    auto n = d.QueryRow(ctx, "SELECT COUNT(*) FROM names WHERE cv_search_fold(name) LIKE ?", like).Get<int64_t>();
    if (!n) {
      state.SkipWithError(n.error().message().c_str());
      return;
    }
    found = *n;
  }
  state.counters["matches"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_SearchFoldLike100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
