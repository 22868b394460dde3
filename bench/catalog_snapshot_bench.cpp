// The whole-catalogue reads: the snapshot the cloud upload copies and the
// barcode map the button grid draws from, over 10,000 items with 30,000
// codes, each beside the same rows read by plain SELECTs without assembly
// (the target: at most three times the reference).
#include <benchmark/benchmark.h>

#include <memory>

#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv {
namespace {

// Times two whole-catalogue reads of CatalogRepo against plain SELECTs. Catalogue() fills one
// database on its first call and keeps it for the rest of the process, so the four benchmarks
// share it and must only read from it. Each fetches it before its timed loop, which keeps the
// filling out of the figures. The reference benchmarks send their SQL through ReadPlain, which
// copies columns and builds no records, so the gap within a pair shows what assembly costs.
constexpr int kItems = 10'000;

// 10,000 items in 20 categories, two codes each; every other item has a
// variant with two codes (30,000 codes in all); five modifier groups on the
// categories, a direct link on every tenth item and an opt-out on every
// thirtieth.
dbtest::FreshDB& Catalogue() {
  // The initialiser of a static local runs once, on the first call. The fx inside the lambda is a
  // separate local that hides the static one until it is returned into it.
  static std::unique_ptr<dbtest::FreshDB> fx = [] {
    auto fx = dbtest::FreshDB::MustMake();
    Context ctx;
    // All rows go in through one transaction, which spares a commit for each of the tens of
    // thousands of inserts. The first failing insert returns its error out of the lambda and ends
    // the filling.
    auto st = db::WithTx(ctx, fx->db(), [&](db::Tx& tx) -> Status {
      // Reduces the result of an insert to a Status, so that each call below can test it and
      // return it unchanged.
      auto exec = [&](std::string_view sql, const auto&... args) -> Status {
        auto r = tx.Exec(ctx, sql, args...);
        if (!r) return Fail(r.error());
        return Ok();
      };
      for (int g = 0; g < 5; ++g) {
        if (auto s = exec("INSERT INTO item_modifier_groups (id, name) VALUES (?, ?)", fmt::format("g{}", g),
                          fmt::format("Group {}", g));
            !s) {
          return s;
        }
      }
      for (int c = 0; c < 20; ++c) {
        if (auto s = exec("INSERT INTO categories (id, name) VALUES (?, ?)", fmt::format("c{}", c),
                          fmt::format("Category {}", c));
            !s) {
          return s;
        }
        // Groups repeat every five categories: c0, c5, c10 and c15 all link to g0. Both ends of
        // the link must exist already, hence groups first, then categories.
        if (auto s =
                exec("INSERT INTO category_modifier_group_links (category_id, group_id, sort_order) VALUES (?, ?, 0)",
                     fmt::format("c{}", c), fmt::format("g{}", c % 5));
            !s) {
          return s;
        }
      }
      for (int i = 0; i < kItems; ++i) {
        std::string id = fmt::format("item-{:05}", i);
        // 7919 shares no factor with 10,000, so the names are a permutation of the item numbers:
        // item 1 is "Item 07919" and item 2 is "Item 05838". Sorting by name therefore can't
        // simply follow insertion order. A different kItems must stay free of that factor, or
        // names repeat.
        if (auto s = exec("INSERT INTO items (id, sku, name, base_price, category_id) VALUES (?, ?, ?, ?, ?)", id,
                          fmt::format("SKU-{:05}", i), fmt::format("Item {:05}", (i * 7919) % kItems), 100 + i % 900,
                          fmt::format("c{}", i % 20));
            !s) {
          return s;
        }
        for (int b = 0; b < 2; ++b) {
          // The code is 4, then b, then the item number in ten digits: item 3 gets 400000000003
          // and 410000000003. Variant codes below start with 5, so the two sets never share a
          // code.
          if (auto s = exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES (?, ?, ?)",
                            fmt::format("4{}{:010}", b, i), id, b == 0);
              !s) {
            return s;
          }
        }
        if (i % 2 == 0) {
          std::string v = "v-" + id;
          if (auto s = exec("INSERT INTO item_variants (id, item_id, name, price) VALUES (?, ?, 'Large', 200)", v, id);
              !s) {
            return s;
          }
          for (int b = 0; b < 2; ++b) {
            if (auto s = exec("INSERT INTO variant_barcodes (barcode, variant_id) VALUES (?, ?)",
                              fmt::format("5{}{:010}", b, i), v);
                !s) {
              return s;
            }
          }
        }
        // These items sit in c0 or c10, whose categories link to g0, so the direct link to g1 adds
        // a second group instead of repeating the category's own.
        if (i % 10 == 0) {
          if (auto s = exec("INSERT INTO item_modifier_group_links (item_id, group_id) VALUES (?, 'g1')", id); !s) {
            return s;
          }
        }
        // Item 30 is in c10, which links to g0, so the opt-out names a group that the item's
        // category really carries. Choosing another group here would leave opt-outs with nothing
        // to act on.
        if (i % 30 == 0) {
          if (auto s = exec("INSERT INTO item_modifier_group_opt_outs (item_id, group_id) VALUES (?, 'g0')", id); !s) {
            return s;
          }
        }
      }
      return Ok();
    });
    // A half-filled catalogue would give figures that look valid, so a failure stops the whole
    // process.
    if (!st) {
      fmt::print(stderr, "catalogue fixture: {}\n", st.error());
      std::abort();
    }
    return fx;
  }();
  return *fx;
}

// Every row of a query stepped and its text columns copied, nothing joined.
size_t ReadPlain(db::DB& db, std::string_view sql) {
  Context ctx;
  auto rows = db.Query(ctx, sql);
  size_t n = 0;
  // Holds every copied value until the query is done, so the reference pays for string allocation
  // and for the growth of the vector too.
  std::vector<std::string> keep;
  // A query that fails skips the loop and gives a count of 0.
  while (rows && rows->Next()) {
    const auto& st = rows->stmt();
    for (int c = 0; c < st.ColumnCount(); ++c) keep.emplace_back(st.Text(c));
    ++n;
  }
  // Without this the compiler could treat the copies as unused and drop the work being timed.
  benchmark::DoNotOptimize(keep);
  return n;
}

void BM_CatalogSnapshotItems(benchmark::State& state) {
  auto& db = Catalogue().db();
  Context ctx;
  catalog::CatalogRepo repo;
  for (auto _ : state) {
    auto snap = repo.CatalogSnapshotItems(ctx, db);
    if (!snap) state.SkipWithError(snap.error().message().c_str());
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_CatalogSnapshotItems)->Unit(benchmark::kMillisecond);

// The same rows in the same order as the snapshot's queries, stepped and
// copied without building records.
void BM_CatalogSnapshotReference(benchmark::State& state) {
  auto& db = Catalogue().db();
  for (auto _ : state) {
    // The ORDER BY clauses are part of the reference: without them it would skip the sorting and
    // make the snapshot look slower by comparison.
    size_t n =
        ReadPlain(db,
                  "SELECT id, name, sku, base_price, category_id, color, is_active, is_weighed, stock_untracked, "
                  "age_restricted, item_type, icon, net_quantity_value, net_quantity_unit, sell_screen_removed, "
                  "sell_screen_hidden FROM items ORDER BY is_active DESC, name, id");
    n += ReadPlain(db, "SELECT item_id, barcode FROM item_barcodes ORDER BY item_id, is_primary DESC, barcode");
    n += ReadPlain(db,
                   "SELECT l.item_id, l.group_id FROM item_modifier_group_links l JOIN item_modifier_groups g "
                   "ON g.id = l.group_id ORDER BY l.item_id, l.sort_order, g.name");
    // Reads the item links a second time, now for active groups only; the query before it takes
    // them whatever the group's state.
    n += ReadPlain(db,
                   "SELECT l.item_id, l.group_id FROM item_modifier_group_links l JOIN item_modifier_groups g "
                   "ON g.id = l.group_id WHERE g.is_active = 1 ORDER BY l.item_id, l.sort_order, g.name");
    n += ReadPlain(db,
                   "SELECT l.category_id, l.group_id FROM category_modifier_group_links l JOIN item_modifier_groups g "
                   "ON g.id = l.group_id WHERE g.is_active = 1 ORDER BY l.category_id, l.sort_order, g.name");
    n += ReadPlain(db, "SELECT item_id, group_id FROM item_modifier_group_opt_outs ORDER BY item_id, group_id");
    n +=
        ReadPlain(db, "SELECT variant_id, barcode FROM variant_barcodes ORDER BY variant_id, is_primary DESC, barcode");
    n += ReadPlain(db, "SELECT item_id, id, name, COALESCE(sku, ''), price, is_active FROM item_variants");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CatalogSnapshotReference)->Unit(benchmark::kMillisecond);

void BM_ItemBarcodes(benchmark::State& state) {
  auto& db = Catalogue().db();
  Context ctx;
  catalog::CatalogRepo repo;
  for (auto _ : state) {
    auto codes = repo.ItemBarcodes(ctx, db);
    if (!codes) state.SkipWithError(codes.error().message().c_str());
    benchmark::DoNotOptimize(codes);
  }
}
BENCHMARK(BM_ItemBarcodes)->Unit(benchmark::kMillisecond);

// Reads item_barcodes alone, which is 20,000 rows of the fixture; the 10,000 variant codes are not
// part of this reference.
void BM_ItemBarcodesReference(benchmark::State& state) {
  auto& db = Catalogue().db();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ReadPlain(db, "SELECT item_id, barcode FROM item_barcodes ORDER BY item_id, is_primary DESC, barcode"));
  }
}
BENCHMARK(BM_ItemBarcodesReference)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
