// The sales copy: a feed page of 500 changes against reading the same sales
// with LoadMirrorSales, alternating one of each (target: at most twice as
// long, "feed_over_load"), and the adoption of
// 100,000 copied sales with the longest write-lock hold of one batch reported
// (target: at most 50 ms a batch), and the copy's statistics over 1,000,000
// copied sales (a line and a payment each) against a count of one table
// (target: at most twice as long).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/paired_timing.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/replication/mirror.h"
#include "internal/salesmirror/repo.h"

namespace {

// 500 sales of two lines and one payment each, logged while the copy is on.
struct shop {
  // Owned here, and the shop that Main() builds is never deleted, so the database stays open for
  // the whole process.
  std::unique_ptr<cv::dbtest::FreshDB> fx = cv::dbtest::FreshDB::MustMake();
  // The ids of the seeded sales, in seeding order. They must be spelled exactly as seedSales
  // spells them, since LoadMirrorSales is asked for these strings.
  std::vector<std::string> ids;
};

// Writes the sales numbered from to from + n - 1. The item and the settings have to be in the
// database first, as Main() does it, because the sales are to be logged as they are written.
void seedSales(cv::db::DB& db, int from, int n) {
  cv::Context ctx;
  // One transaction around the whole loop: without it every insert would commit on its own, four
  // commits a sale.
  db.Exec(ctx, "BEGIN").Ignore("the bench's own set-up; a failure shows in its figures");
  for (int i = from; i < from + n; ++i) {
    // Padded to seven digits so that text order is number order: sale 42 is "s0000042", with
    // receipt number "B-s0000042".
    std::string id = fmt::format("s{:07}", i);
    db.Exec(ctx,
            "INSERT INTO sales (id, receipt_no, till_id, local_date, subtotal, total, created_at) "
            "VALUES (?, ?, 'till-b', '2026-03-14', 500, 500, '2026-03-14 10:00:00')",
            id, "B-" + id)
        .Ignore("the bench's own set-up; a failure shows in its figures");
    // Two lines of 250 add up to the sale's total of 500, which the single payment below also
    // covers.
    for (int l = 1; l <= 2; ++l) {
      db.Exec(ctx,
              "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, "
              "line_discount, tax_rate_bp, tax_amount, total_before_tax, total_after_tax, order_type) "
              "VALUES (?, ?, ?, 'item-1', 'Tea', 1, 250, 0, 0, 0, 250, 250, '')",
              fmt::format("{}-l{}", id, l), id, l)
          .Ignore("the bench's own set-up; a failure shows in its figures");
    }
    db.Exec(ctx,
            "INSERT INTO payments (id, sale_id, method_id, amount, currency, change_given, paid_at, "
            "tip_amount, tip_recipient, local_date) VALUES (?, ?, 'cash', 500, 'GBP', 0, "
            "'2026-03-14 10:00:00', 0, 'employee', '2026-03-14')",
            id + "-p", id)
        .Ignore("the bench's own set-up; a failure shows in its figures");
  }
  db.Exec(ctx, "COMMIT").Ignore("the bench's own set-up; a failure shows in its figures");
}

// n copied sales from another till, two lines and one payment each, written
// in bulk: the rows the adoption takes over, without a statement per row to
// set them up.
void seedCopy(cv::db::DB& db, int n) {
  cv::Context ctx;
  db.Exec(ctx, "BEGIN").Ignore("the bench's own set-up; a failure shows in its figures");
  // The recursion starts at 0 and stops at n - 1, so n = 3 gives s0000000 to s0000002; n = 0 would
  // still give one sale, as the first row is unconditional. The times step by a second and repeat
  // every 3,600 sales: i = 3725 gives minute 62 % 60 = 2 and second 5, so 10:02:05.
  db.Exec(ctx,
          "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?) INSERT INTO "
          "mirror_sales (id, src_seq, epoch, origin_till_id, receipt_no, status, sale_type, tender_type, "
          "currency, subtotal, discount_total, tax_total, total, rounding, service_charge_amount, "
          "service_charge_tax_basis_bp, voucher_issue_total, offline, created_at, local_date, received_at) "
          "SELECT printf('s%07d', i), 1, 'e', 'till-b', printf('B-s%07d', i), 'completed', 'sale', 'cash', "
          "'GBP', 500, 0, 0, 500, 0, 0, 0, 0, 0, printf('2026-03-14 10:%02d:%02d', i / 60 % 60, i % 60), "
          "'2026-03-14', 'x' FROM k",
          n)
      .Ignore("the bench's own set-up; a failure shows in its figures");
  db.Exec(ctx,
          "INSERT INTO mirror_sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, "
          "line_discount, tax_rate_bp, tax_amount, total_before_tax, total_after_tax, order_type) "
          "SELECT s.id || '-l' || l.n, s.id, l.n, 'item-1', 'Tea', 1, 250, 0, 0, 0, 250, 250, '' "
          "FROM mirror_sales s, (SELECT 1 AS n UNION ALL SELECT 2) l ORDER BY s.id, l.n")
      .Ignore("the bench's own set-up; a failure shows in its figures");
  db.Exec(ctx,
          "INSERT INTO mirror_payments (id, sale_id, method_id, amount, currency, change_given, paid_at, "
          "tip_amount, tip_recipient, local_date) SELECT id || '-p', id, 'cash', 500, 'GBP', 0, "
          "'2026-03-14 10:00:00', 0, 'employee', '2026-03-14' FROM mirror_sales ORDER BY id")
      .Ignore("the bench's own set-up; a failure shows in its figures");
  db.Exec(ctx, "COMMIT").Ignore("the bench's own set-up; a failure shows in its figures");
}

// Built on the first call and shared from then on, so FeedPage and LoadSales read the same rows.
// Both call it before their timing loops, which keeps the seeding out of the figures.
shop& Main() {
  static shop* s = [] {
    auto* out = new shop;
    cv::Context ctx;
    auto& db = out->fx->db();
    db.Exec(ctx, "INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 250)")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    // Set before seedSales runs, so that the copy is on when the sales are written. The epoch 'e'
    // is also the one FeedPage passes.
    db.Exec(ctx,
            "INSERT INTO settings (key, value) VALUES ('sales_mirror.enabled', '1'), "
            "('sales_mirror.epoch', 'e')")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    seedSales(db, 0, 500);
    // The same format and range as the seedSales call above; a change to one needs the same change
    // to the other.
    for (int i = 0; i < 500; ++i) out->ids.push_back(fmt::format("s{:07}", i));
    return out;
  }();
  return *s;
}

// Alternates one feed page with one LoadMirrorSales of the same sales.
void FeedPage(benchmark::State& state) {
  auto& s = Main();
  cv::replication::MirrorAcks acks;
  // own_id and own_name are the values LoadMirrorSales gets below, so both sides of the comparison
  // work for the same till.
  cv::replication::MirrorServe serve{.requester = "till-c", .epoch = "e", .own_id = "main", .own_name = "Front"};
  cv::salesmirror::SalesMirrorRepo repo(s.fx->db());
  cv::benchsupport::PairedTiming t;
  for (auto _ : state) {
    // Each iteration times one of each, so a slow spell of the machine falls on both sides and
    // disturbs their ratio less than two separate runs would.
    t.Measured([&] {
      auto a = cv::replication::ServeMirrorFeed(cv::Context(), s.fx->db(), acks, serve, "e", "0", "500");
      benchmark::DoNotOptimize(a.json.size());
    });
    t.Reference([&] {
      auto m = repo.LoadMirrorSales(cv::Context(), s.ids, "main", "Front");
      benchmark::DoNotOptimize(m->size());
    });
  }
  t.Report(state, "feed", "load", "feed_over_load");
}

// The reference half of FeedPage by itself, timed by the benchmark library instead of
// PairedTiming.
void LoadSales(benchmark::State& state) {
  auto& s = Main();
  cv::salesmirror::SalesMirrorRepo repo(s.fx->db());
  for (auto _ : state) {
    auto m = repo.LoadMirrorSales(cv::Context(), s.ids, "main", "Front");
    benchmark::DoNotOptimize(m->size());
  }
}

// Adoption changes the database, so each iteration seeds a new one while the clock is paused; only
// the adoption is meant to count.
void AdoptCopy(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = cv::dbtest::FreshDB::MustMake();
    cv::Context ctx;
    fx->db()
        .Exec(ctx, "INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 250)")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    seedCopy(fx->db(), static_cast<int>(state.range(0)));
    state.ResumeTiming();
    cv::salesmirror::AdoptCounts n;
    double longest = 0, total = 0;
    int batches = 0;
    // The callback receives one duration a batch. Batches of 10, 20 and 30 ms would give a longest
    // of 30 and a mean of 20.
    cv::salesmirror::SalesMirrorRepo(fx->db())
        .AdoptCopy(ctx, n,
                   [&](cv::Time::duration d) {
                     const double ms = std::chrono::duration<double, std::milli>(d).count();
                     longest = std::max(longest, ms);
                     total += ms;
                     ++batches;
                   })
        .Ignore("the bench's own set-up; a failure shows in its figures");
    // Guards the division when no batch was reported. Counters are assigned, not added up, so with
    // several iterations the last one's values would stand.
    state.counters["mean_batch_ms"] = batches ? total / batches : 0;
    state.counters["adopted"] = static_cast<double>(n.Adopted);
    state.counters["longest_batch_ms"] = longest;
  }
}

// A copy of n sales, each with one line and one payment, written in bulk.
cv::db::DB& BigCopy(int64_t n) {
  // Only the first call's n counts: the static is filled once, and later calls get that same
  // database whatever they ask for.
  static std::unique_ptr<cv::dbtest::FreshDB> fx = [n] {
    auto out = cv::dbtest::FreshDB::MustMake();
    cv::Context ctx;
    auto& db = out->db();
    db.Exec(ctx, "BEGIN").Ignore("the bench's own set-up; a failure shows in its figures");
    // Counts from 1 to n, unlike seedCopy, and gives each sale its own src_seq. The dates cycle
    // through 400 days: i = 1 falls on 2025-01-02 and i = 400 back on 2025-01-01, so 1,000,000
    // sales put 2,500 on each day.
    db.Exec(ctx,
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) INSERT INTO "
            "mirror_sales (id, src_seq, epoch, origin_till_id, receipt_no, status, sale_type, tender_type, "
            "currency, subtotal, discount_total, tax_total, total, rounding, service_charge_amount, "
            "service_charge_tax_basis_bp, voucher_issue_total, offline, created_at, local_date, received_at) "
            "SELECT printf('s%07d', i), i, 'e', 'till-b', printf('B-%07d', i), 'completed', 'sale', 'cash', "
            "'GBP', 500, 0, 0, 500, 0, 0, 0, 0, 0, '2026-03-14 10:00:00', date('2025-01-01', '+' || (i % 400) "
            "|| ' days'), 'x' FROM k",
            n)
        .Ignore("the bench's own set-up; a failure shows in its figures");
    db.Exec(ctx,
            "INSERT INTO mirror_sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, "
            "unit_price, line_discount, tax_rate_bp, tax_amount, total_before_tax, total_after_tax, "
            "order_type) SELECT id || '-l', id, 1, 'item-1', 'Tea', 1, 500, 0, 0, 0, 500, 500, '' FROM "
            "mirror_sales")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    // The payment takes its sale's local_date, so the two tables agree on the day although paid_at
    // is the same for every row.
    db.Exec(ctx,
            "INSERT INTO mirror_payments (id, sale_id, method_id, amount, currency, change_given, paid_at, "
            "tip_amount, tip_recipient, local_date) SELECT id || '-p', id, 'cash', 500, 'GBP', 0, "
            "'2026-03-14 10:00:00', 0, 'employee', local_date FROM mirror_sales")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    db.Exec(ctx, "COMMIT").Ignore("the bench's own set-up; a failure shows in its figures");
    return out;
  }();
  return fx->db();
}

void CopyStats(benchmark::State& state) {
  // The database is built here, ahead of the loop, so the first benchmark to need it waits for the
  // seeding without timing it.
  cv::salesmirror::SalesMirrorRepo repo(BigCopy(state.range(0)));
  for (auto _ : state) {
    auto st = repo.CopyStats(cv::Context());
    benchmark::DoNotOptimize(st->BytesEstimate());
    state.counters["sales"] = static_cast<double>(st->Sales);
  }
}

// The yardstick for CopyStats. The two are not paired and no ratio is reported, so their times
// have to be compared by hand.
void CountOneTable(benchmark::State& state) {
  auto& db = BigCopy(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.QueryRow(cv::Context(), "SELECT count(*) FROM mirror_sales").Get<int64_t>());
  }
}

}  // namespace

// Keep this argument equal to CountOneTable's, since both share the one database BigCopy builds.
BENCHMARK(CopyStats)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(CountOneTable)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(FeedPage)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadSales)->Unit(benchmark::kMillisecond);
// A single iteration, because each one seeds 100,000 sales afresh before it adopts them.
BENCHMARK(AdoptCopy)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
