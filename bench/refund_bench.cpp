// A refund on a till whose books have grown: a one-unit cash refund through
// "POST /api/refund" on the real server over loopback (its hold, the guard's
// reads, the return through CompleteSale with its stock events and audit
// row), its screen ("GET /refund/{receipt}"), the journal's receipt page of
// the refunded sale ("GET /journal/{receipt}") and the void of a fresh sale
// ("POST /api/pos/sale/status"), on books of 1,000, 100,000 and 1,000,000
// sales. Each is taken in turn, one of each per iteration, with its
// references in the same run:
// - reference 1, "rows": the rows the refund leaves (its hold, the return's
//   header, line, tax band, payment, link, stock movement with the balance
//   it moves, the receipt number, the sale writer's audit row and the
//   refund's, the stock event's row) inserted through the stores in one
//   transaction on the same books. The aim: the refund at least 0.4 times
//   their rate ("rate_vs_rows"), whatever the books hold.
// - reference 2, "small": the same refund, screen, page and void on a till
//   of 1,000 sales of the same shape, served beside it. The aim: each within
//   1.5 times ("*_over_small") on 1,000,000 sales.
// The syncs a refund makes are its commits ("syncs_per_refund", at most 2:
// the hold, then the return with everything written of it).
//
// And the write lock a refund holds: a 3-line cash tender through
// "/api/pos/tender" on the 1,000,000-sale till, its p99 taken alone and
// again while another connection refunds one sale after another (the aim:
// under 20 ms beside the refunds).
//
// The books: bench/grown_books.h.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/grown_books.h"
#include "bench/item_codes.h"
#include "bench/sale_copies.h"
#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/config/i18n.h"
#include "internal/db/commit_count.h"
#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/eventbus/bus.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/recover.h"
#include "internal/pages/refunds/journal.h"
#include "internal/pages/refunds/refund.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/tender/tender.h"
#include "internal/pos/returns.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/store.h"
#include "internal/stock/stock_repo.h"
#include "platform/http/testserver_test.h"

namespace cv {
namespace {

using namespace benchgrown;

// --- Reference 1: the refund's rows ----------------------------------------------

// The rows a one-unit cash refund of a sale leaves, through the stores in one
// transaction, linked to the pattern's card sale of copy k (which nobody
// refunds here, so no refund this benchmark makes reads them).
class refundRows {
 public:
  Status Write(const Context& ctx, db::DB& db, const std::string& original, const std::string& manager) {
    const std::string id = fmt::format("rows-{}-{}", run_, ++n_);
    const std::string at = FormatRFC3339UTC(clock::Now());
    return db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
      sales::RefundHold hold{.ID = id, .OriginalSaleID = original, .Method = "cash", .Total = kPrice,
                             .Lines = {{.ItemID = "item-1", .TaxRateBP = 2000, .Qty = 1, .UnitPrice = kPrice}},
                             .Bands = {{2000, kPrice - 50, 50, kPrice}}, .CreatedAt = at};
      auto put = sales::RefundHoldsRepo().Put(ctx, tx, hold);
      if (!put) return Fail(put.error());
      auto receipt = sales::SalesRepo().NextReceiptNo(ctx, tx);
      if (!receipt) return Fail(receipt.error());
      sales::InsertSaleParams p;
      p.SaleID = id;
      p.ReceiptNo = *receipt;
      p.SaleType = "return";
      p.Currency = "GBP";
      p.Subtotal = p.Total = kPrice;
      p.TaxTotal = 50;
      p.CreatedAt = at;
      p.SyncStatus = "synced";
      p.TenderType = "cash";
      p.CashierID = manager;
      p.RegisterID = "reg-1";
      p.Note = "refund of " + original;
      if (auto s = sales::SalesRepo().InsertSale(ctx, tx, p); !s) return s;
      sales::SaleLineRow l;
      l.ID = id + "-1";
      l.SaleID = id;
      l.LineNo = 1;
      l.ItemID = "item-1";
      l.Name = "Item 1";
      l.SKU = "SKU-1";
      l.Qty = 1;
      l.UnitPrice = kPrice;
      l.TaxRateBP = 2000;
      l.TaxAmount = 50;
      l.TotalBeforeTax = kPrice - 50;
      l.TotalAfterTax = kPrice;
      if (auto s = sales::SalesRepo().InsertSaleLinesBatch(ctx, tx, std::span(&l, 1)); !s) return s;
      const sales::TaxBand band{2000, kPrice - 50, 50, kPrice};
      if (auto s = sales::SalesRepo().InsertSaleTaxBands(ctx, tx, id, std::span(&band, 1)); !s) return s;
      stock::StockMovementInput move{.ItemID = "item-1", .LocationID = "loc_main", .SaleLineID = l.ID,
                                     .Type = "return", .Quantity = 1, .ActorID = manager};
      if (auto s = stock::StockRepo().RecordStockMovementsBatch(ctx, tx, std::span(&move, 1), nullptr); !s) {
        return Fail(s.error());
      }
      sales::InsertPaymentParams cash{.ID = id + "-p1", .SaleID = id, .MethodID = "cash", .Amount = kPrice,
                                      .Currency = "GBP", .TipRecipient = "employee", .PaidAt = at};
      if (auto s = sales::SalesRepo().InsertPayment(ctx, tx, cash); !s) return s;
      if (auto s = sales::SalesRepo().InsertSaleLink(ctx, tx, id + "-k", id, original, "return"); !s) return s;
      audit::AuditRepo audit;
      for (const auto& [entity, action] : {std::pair{id, "refund"}, std::pair{*receipt, "refund"},
                                           std::pair{std::string("stock.adjusted"), "event_published"}}) {
        if (auto s = audit.InsertAudit(ctx, tx, {.ActorID = manager, .EntityType = "sale", .EntityID = entity,
                                                 .Action = action, .CreatedAt = at},
                                       nlohmann::json{{"original", original}, {"amount", kPrice}, {"ts", at}});
            !s) {
          return s;
        }
      }
      return Ok();
    });
  }

 private:
  // Books worked in place keep the rows of earlier runs.
  const std::string run_ = FormatRFC3339Nano(clock::Now(), 0);
  int64_t n_ = 0;
};

// --- The benchmarks ----------------------------------------------------------------

double micros(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Times fn; adds its time to into. False (and the benchmark stopped) when it failed.
template <class Fn>
bool timed(double& into, Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = fn();
  into += micros(std::chrono::steady_clock::now() - t0);
  return ok;
}

// The refund, its screen, the receipt page and a void on books of
// state.range(0) sales, each in turn with the same on books of 1,000 and, for
// the refund, with its rows in one transaction.
void BM_RefundOnGrownBooks(benchmark::State& state) {
  till* big = tillOf(state, static_cast<int>(state.range(0)));
  std::unique_ptr<till> small_till = big ? smallTill(state) : nullptr;
  if (!small_till) return;
  till* small = small_till.get();
  Context ctx;
  http::testing::CurlClient big_client, small_client;
  refundRows rows;
  double refund_us = 0, small_refund_us = 0, rows_us = 0, page_us = 0, small_page_us = 0, receipt_us = 0,
         small_receipt_us = 0, void_us = 0, small_void_us = 0;
  uint64_t commits = 0;
  auto fail = [&](const std::string& what) { state.SkipWithError(what.c_str()); };
  // Each pair in turn, the side that goes first changing every iteration:
  // the first read after another connection's write reads the pages it
  // changed afresh.
  auto pair = [](bool big_first, auto&& big_side, auto&& small_side) {
    return big_first ? big_side() && small_side() : small_side() && big_side();
  };
  bool big_first = true;
  for (auto _ : state) {
    big_first = !big_first;
    const int k = big->next.fetch_add(1), j = small->next.fetch_add(1);
    // As the cashier goes: the sale's receipt page in the journal, its
    // refund screen, the refund. The first of them reads the sale's rows,
    // which on the million sales' books no earlier request brought into
    // memory, where the small till's books are in memory whole.
    if (!pair(big_first, [&] { return timed(receipt_us, [&] { return big->receiptPage(big_client, k); }); },
              [&] { return timed(small_receipt_us, [&] { return small->receiptPage(small_client, j); }); })) {
      return fail("a receipt page");
    }
    if (!pair(big_first, [&] { return timed(page_us, [&] { return big->refundPage(big_client, k); }); },
              [&] { return timed(small_page_us, [&] { return small->refundPage(small_client, j); }); })) {
      return fail("a refund screen");
    }
    const std::string original = copyID(big->card_sale, k);
    auto big_refund = [&] {
      const uint64_t before = db::CommitsSoFar();
      if (!timed(refund_us, [&] { return big->refund(big_client, k); })) return false;
      // What the refund left running is waited for before its commits are read.
      state.PauseTiming();
      (void)big->deps.AsyncWork.WaitFor(std::chrono::minutes(1));
      commits += db::CommitsSoFar() - before;
      state.ResumeTiming();
      return timed(rows_us, [&] {
        auto st = rows.Write(ctx, *big->books, original, big->manager);
        if (!st) big->last_error = st.error().message();
        return static_cast<bool>(st);
      });
    };
    if (!pair(big_first, big_refund, [&] { return timed(small_refund_us, [&] { return small->refund(small_client, j); }); })) {
      return fail(big->last_error + small->last_error);
    }
    state.PauseTiming();
    auto fresh = big->freshSale();
    auto small_fresh = small->freshSale();
    state.ResumeTiming();
    if (!fresh || !small_fresh) return fail("a fresh sale was not rung");
    if (!pair(big_first, [&] { return timed(void_us, [&] { return big->voidSale(big_client, *fresh); }); },
              [&] { return timed(small_void_us, [&] { return small->voidSale(small_client, *small_fresh); }); })) {
      return fail(big->last_error + small->last_error);
    }
  }
  const double n = static_cast<double>(state.iterations());
  auto report = [&](const std::string& name, double big_us, double small_us) {
    state.counters[name + "_us"] = big_us / n;
    state.counters["small_" + name + "_us"] = small_us / n;
    state.counters[name + "_over_small"] = big_us / small_us;
  };
  report("refund", refund_us, small_refund_us);
  report("page", page_us, small_page_us);
  report("receipt", receipt_us, small_receipt_us);
  report("void", void_us, small_void_us);
  state.counters["rows_us"] = rows_us / n;
  state.counters["rate_vs_rows"] = rows_us / refund_us;
  state.counters["syncs_per_refund"] = static_cast<double>(commits) / n;
  state.counters["sales"] = static_cast<double>(big->held);
  (void)big->deps.AsyncWork.WaitFor(std::chrono::minutes(1));
  (void)small->deps.AsyncWork.WaitFor(std::chrono::minutes(1));
}
BENCHMARK(BM_RefundOnGrownBooks)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
}

// A tender on the books of a million sales, alone and while another
// connection refunds one sale after another: each tender's time, its p99.
void BM_TenderBesideRefunds(benchmark::State& state) {
  till* t = tillOf(state, static_cast<int>(state.range(0)));
  if (!t) return;
  http::testing::CurlClient client;
  constexpr int kTenders = 300;
  std::vector<double> alone, beside;
  std::atomic<int> refunds{0};
  for (auto _ : state) {
    alone.clear();
    beside.clear();
    for (int i = 0; i < kTenders; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!t->tender(client)) return state.SkipWithError(t->last_error.c_str());
      alone.push_back(micros(std::chrono::steady_clock::now() - t0));
    }
    std::atomic<bool> stop{false};
    std::string refund_error;
    std::thread refunding([&] {
      http::testing::CurlClient c;
      while (!stop.load()) {
        if (!t->refund(c, t->next.fetch_add(1))) {
          refund_error = t->last_error;
          return;
        }
        refunds.fetch_add(1);
      }
    });
    for (int i = 0; i < kTenders; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!t->tender(client)) break;
      beside.push_back(micros(std::chrono::steady_clock::now() - t0));
    }
    stop.store(true);
    refunding.join();
    if (!refund_error.empty()) return state.SkipWithError(refund_error.c_str());
    if (beside.size() < kTenders) return state.SkipWithError(t->last_error.c_str());
  }
  auto quantile = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))] / 1000;
  };
  state.counters["alone_p50_ms"] = quantile(alone, 0.5);
  state.counters["beside_p50_ms"] = quantile(beside, 0.5);
  state.counters["beside_p90_ms"] = quantile(beside, 0.9);
  state.counters["alone_p99_ms"] = p99(alone) / 1000;
  state.counters["beside_p99_ms"] = p99(beside) / 1000;
  state.counters["beside_max_ms"] = *std::max_element(beside.begin(), beside.end()) / 1000;
  state.counters["refunds_beside"] = refunds.load();
  state.counters["sales"] = static_cast<double>(t->held);
  (void)t->deps.AsyncWork.WaitFor(std::chrono::minutes(1));
}
BENCHMARK(BM_TenderBesideRefunds)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cv
