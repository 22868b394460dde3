// The sale's hot paths in the books: a scanned EAN-13 and a typed name
// resolved to a priced line over a large catalogue, a long sale read back
// whole, and the stock of a whole sale inside its transaction.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/catalogue.h"
#include "internal/base/time.h"
#include "internal/catalog/code_resolution.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/stock/stock_repo.h"

namespace cv {
namespace {

using benchsupport::EAN13;

// A scanned EAN-13 (the exact form, as the scanner path asks), a typed SKU
// and a typed name (every tier misses before the name match), each resolved
// to a priced line.
void BM_ResolveCode(benchmark::State& state) {
  struct Case {
    std::string label, code, item;
    bool exact;
  };
  const Case cases[] = {
      {"scanned EAN-13", EAN13(400000000000 + 2 * 12345 + 1), "item-12345", true},
      {"typed SKU", "SKU-12345", "item-12345", false},
      {"typed name", "item 12345", "", false},
  };
  const Case& c = cases[state.range(0)];
  auto fx = benchsupport::LargeCatalogue(state);
  catalog::CodeResolutionRepo repo(fx->db());
  Context ctx;
  for (auto _ : state) {
    auto r = c.exact ? repo.ResolveShortcutLineDecodedExact(ctx, fx->db(), c.code)
                     : repo.ResolveShortcutLineDecoded(ctx, fx->db(), c.code);
    if (!r || (!c.item.empty() && r->Line.ItemID != c.item)) {
      state.SkipWithError("not resolved");
      return;
    }
    benchmark::DoNotOptimize(r->Line.Price);
  }
  state.SetLabel(c.label);
}
BENCHMARK(BM_ResolveCode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// A sale of 200 lines, each with one modifier, two payments, a charge and a
// voucher issue.
void BM_GetSaleDetail200(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto st = db::WithTx(ctx, fx->db(), [&](db::Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 300)"); !r) {
      return Fail(r.error());
    }
    if (auto s = sales::SalesRepo().InsertSale(ctx, tx, sales::salestest::Sale("sale-1", "R-1", 60000)); !s) return s;
    std::vector<sales::SaleLineRow> lines;
    std::vector<sales::SaleLineModifierRow> mods;
    for (int i = 0; i < 200; ++i) {
      lines.push_back(sales::salestest::Line(fmt::format("l{}", i), "sale-1", i + 1));
      mods.push_back({fmt::format("m{}", i), fmt::format("l{}", i), "g", "o", "Milk", "Oat milk", 40});
    }
    if (auto s = sales::SalesRepo().InsertSaleLinesBatch(ctx, tx, lines); !s) return s;
    if (auto s = sales::SalesRepo().InsertSaleLineModifiersBatch(ctx, tx, mods); !s) return s;
    if (auto s = sales::SalesRepo().InsertSaleCharges(
            ctx, tx, "sale-1", std::vector<sales::SaleCharge>{{"service", "Service", 500, 2000, ""}});
        !s) {
      return s;
    }
    if (auto s = sales::SalesRepo().InsertPayment(ctx, tx, sales::salestest::Payment("p1", "sale-1", "card", 30000));
        !s)
      return s;
    if (auto s = sales::SalesRepo().InsertPayment(ctx, tx, sales::salestest::Payment("p2", "sale-1", "cash", 30000));
        !s)
      return s;
    for (const char* sql : {"INSERT INTO vouchers (id) VALUES ('V-1')",
                            "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) "
                            "VALUES ('vt', 'V-1', 'sale-1', 'issue', 2500)"}) {
      if (auto r = tx.Exec(ctx, sql); !r) return Fail(r.error());
    }
    return Ok();
  });
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto d = sales::SaleDetailRepo().GetSaleDetail(ctx, fx->db(), "R-1");
    if (!d || !*d || (*d)->Lines.size() != 200) {
      state.SkipWithError("sale detail");
      return;
    }
    benchmark::DoNotOptimize((*d)->Lines.data());
  }
}
BENCHMARK(BM_GetSaleDetail200)->Unit(benchmark::kMicrosecond);

// The stock of one sale of n lines (n distinct tracked items, each stocked),
// in the sale's transaction: balances, tracking flags, the shop's rule and
// the movements, committed.
void BM_SaleStockBatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto st = db::WithTx(ctx, fx->db(), [&](db::Tx& tx) -> Status {
    for (int i = 0; i < n; ++i) {
      std::string id = fmt::format("item-{}", i);
      if (auto r = tx.Exec(ctx, "INSERT INTO items (id, name, base_price) VALUES (?, 'Item', 100)", id); !r) {
        return Fail(r.error());
      }
      if (auto r = tx.Exec(ctx,
                           "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES (?, ?, 'loc_main', 1e9)",
                           "inv-" + id, id);
          !r) {
        return Fail(r.error());
      }
    }
    return Ok();
  });
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  std::vector<stock::StockMovementInput> moves;
  std::vector<stock::StockKey> keys;
  std::vector<stock::StockTrackKey> track;
  for (int i = 0; i < n; ++i) {
    stock::StockMovementInput m;
    m.ItemID = fmt::format("item-{}", i);
    m.LocationID = "loc_main";
    m.Type = "sale";
    m.Quantity = -1;
    moves.push_back(m);
    keys.push_back(m.Key());
    track.push_back({m.ItemID, ""});
  }
  for (auto _ : state) {
    auto s = db::WithTx(ctx, fx->db(), [&](db::Tx& tx) -> Status {
      auto have = stock::StockRepo().CurrentQtyBatch(ctx, tx, keys);
      if (!have) return Fail(have.error());
      auto untracked = stock::StockRepo().UntrackedByKey(ctx, tx, track);
      if (!untracked) return Fail(untracked.error());
      if (auto c = stock::CheckSaleStock(moves, *have); !c) return c;
      auto ids = stock::StockRepo().RecordStockMovementsBatch(ctx, tx, moves, &*have);
      if (!ids) return Fail(ids.error());
      return Ok();
    });
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
  }
  state.counters["lines"] = n;
}
BENCHMARK(BM_SaleStockBatch)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
