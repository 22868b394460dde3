// The customer receipt of a stored 30-line sale paid in two payments: built
// from the sale and rendered as ESC/POS, against reading the same sale whole
// through the sale detail read, alternating one of each per iteration. The
// read is the part of the receipt's work no receipt can go without (the
// sale, its lines and its payments); the build adds the shop's settings, the
// texts and the layout, and the render the printer's bytes. Target:
// receipt_over_read at most 3.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/paired_timing.h"
#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/print/render.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"

namespace cv {
namespace {

struct Shop {
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  pages::Deps deps;
};

std::unique_ptr<Shop> ThirtyLineSale(benchmark::State& state) {
  static const bool catalogues = [] {
    auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
    if (cat) l10n::InitI18n(*cat, "en");
    return static_cast<bool>(cat);
  }();
  auto shop = std::make_unique<Shop>();
  Context ctx;
  db::DB& db = shop->fx->db();
  shop->deps.Db = std::shared_ptr<db::DB>(&db, [](db::DB*) {});
  sales::SalesRepo repo;
  auto check = [&](const auto& r, const char* what) {
    if (!r) state.SkipWithError((std::string(what) + ": " + r.error().message()).c_str());
    return static_cast<bool>(r);
  };
  if (!catalogues) state.SkipWithError("catalogues");
  bool ok = check(db.Exec(ctx, "INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 350)"), "item") &&
            check(db.Exec(ctx, "INSERT OR REPLACE INTO settings (key, value) VALUES ('receipt.header1', 'Corner Shop'), "
                               "('receipt.show_sku', 'true'), ('store.name', 'Corner Shop')"),
                  "settings");
  auto sale = sales::salestest::Sale("s1", "R-000001", 30 * 350);
  ok = ok && check(repo.InsertSale(ctx, db, sale), "sale");
  std::vector<sales::SaleLineRow> lines;
  for (int i = 0; i < 30; ++i) {
    auto l = sales::salestest::Line("l" + std::to_string(i), "s1", i + 1);
    l.Name = "Line item number " + std::to_string(i + 1);
    l.SKU = "SKU-" + std::to_string(i);
    l.UnitPrice = l.TotalAfterTax = 350;
    lines.push_back(l);
  }
  ok = ok && check(repo.InsertSaleLinesBatch(ctx, db, lines), "lines") &&
       check(repo.InsertPayment(ctx, db, sales::salestest::Payment("p1", "s1", "card", 5000)), "card") &&
       check(repo.InsertPayment(ctx, db, sales::salestest::Payment("p2", "s1", "cash", 5500)), "cash");
  return shop;
}

void BM_ReceiptAgainstSaleRead(benchmark::State& state) {
  auto shop = ThirtyLineSale(state);
  Context ctx;
  sales::SaleDetailRepo repo;
  benchsupport::PairedTiming t;
  for (auto _ : state) {
    const bool built = t.Measured([&] {
      auto doc = pages::papers::customerReceiptDoc(ctx, shop->deps, "R-000001", "");
      if (doc) benchmark::DoNotOptimize(print::Render(*doc));
      return static_cast<bool>(doc);
    });
    const bool read = t.Reference([&] {
      auto d = repo.GetSaleDetail(ctx, shop->fx->db(), "R-000001");
      benchmark::DoNotOptimize(d);
      return d && *d;
    });
    if (!built || !read) return state.SkipWithError("the receipt or the read failed");
  }
  t.Report(state, "receipt", "read", "receipt_over_read");
}
BENCHMARK(BM_ReceiptAgainstSaleRead);

}  // namespace
}  // namespace cv
