// The voucher list with a search text that few vouchers match: the whole
// table of 20,000 vouchers is read newest first and folded row by row.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv {
namespace {

constexpr int kVouchers = 20000;

// 20,000 vouchers with holder labels; three of them name "Ødegård".
std::unique_ptr<dbtest::FreshDB> Vouchers(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto st = db::WithTx(ctx, fx->db(), [&](db::Tx& tx) -> Status {
    for (int i = 0; i < kVouchers; ++i) {
      std::string holder = i % 7000 == 3 ? fmt::format("Ødegård {}", i) : fmt::format("Customer {:05}", i);
      if (auto r = tx.Exec(ctx,
                           "INSERT INTO vouchers (id, holder_label, original_amount, balance, currency, created_at) "
                           "VALUES (?, ?, 5000, ?, 'GBP', ?)",
                           fmt::format("99{:011}", i), holder, 5000 - i % 5000,
                           fmt::format("2026-03-{:02}T{:02}:{:02}:00Z", 1 + i / 1440 % 28, i / 60 % 24, i % 60));
          !r) {
        return Fail(r.error());
      }
    }
    return Ok();
  });
  if (!st) state.SkipWithError(st.error().message().c_str());
  return fx;
}

void BM_ListVouchersSearchMatchingFew(benchmark::State& state) {
  auto fx = Vouchers(state);
  Context ctx;
  vouchers::VoucherRepo repo;
  size_t found = 0;
  for (auto _ : state) {
    auto rows = repo.ListVouchers(ctx, fx->db(), {.Query = "ØDEGÅRD", .Limit = 201});
    if (!rows) {
      state.SkipWithError(rows.error().message().c_str());
      break;
    }
    found = rows->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_ListVouchersSearchMatchingFew)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cv
