// Writing a sale: the header, its lines and two payment legs in one
// transaction through SalesRepo, against the same rows inserted with plain
// prepared SQLite statements in one transaction on the same schema (the
// physical limit). Both run on a fresh migrated database file with the
// till's pragmas.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/books_reference.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"

namespace cv {
namespace {

using benchref::Books;
using benchref::kCreatedAt;
using benchref::LineTemplate;

// Only the line count is read here, so the argument is the size of the sale and the shared helper
// runs the whole timing loop.
void BM_SalesRepoWriteSale(benchmark::State& state) {
  benchref::RunSalesRepoWriteSale(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SalesRepoWriteSale)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The same rows through sqlite3 directly: statements prepared once, one line
// per statement, bound and stepped, inside BEGIN IMMEDIATE ... COMMIT.
struct Plain {
  sqlite3* db = nullptr;
  sqlite3_stmt* sale = nullptr;
  sqlite3_stmt* line = nullptr;
  sqlite3_stmt* payment = nullptr;
  // Statements go before their connection. Both calls accept null, so a Plain whose set-up stopped
  // halfway is still released properly.
  ~Plain() {
    for (auto* s : {sale, line, payment}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
  // The error text is not collected here; callers read it from the connection with sqlite3_errmsg.
  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool prepare(const char* sql, sqlite3_stmt** out) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) == SQLITE_OK;
  }
};

// An INSERT returns no rows, so SQLITE_DONE is its only success. The reset follows a failure too,
// because a statement must be reset before it can be bound again; its bindings stay in place.
bool step(sqlite3_stmt* st) {
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  return ok;
}

// SQLITE_TRANSIENT makes SQLite take its own copy. Callers pass temporaries such as
// std::to_string(n), which are gone before the statement is stepped.
void text(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
// No copy is made, so the pointer must stay valid until the parameter is bound again or the
// statement finalized; string literals do.
void text(sqlite3_stmt* st, int i, const char* v) { sqlite3_bind_text(st, i, v, -1, SQLITE_STATIC); }

void BM_PlainSQLiteWriteSale(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  auto fx = Books(state);
  if (!fx) return;
  fx->Close();
  Plain p;
  // The chain stops at the first failure, leaving its message on the connection. Foreign keys and
  // the busy timeout are settings of each connection, so they are set again here. Numbered
  // parameters let one bound value fill several columns: ?3 is both subtotal and total.
  if (sqlite3_open_v2(fx->path().c_str(), &p.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      !p.exec("PRAGMA busy_timeout = 5000") || !p.exec("PRAGMA foreign_keys = ON") ||
      !p.exec("PRAGMA journal_mode = WAL") || !p.exec("PRAGMA temp_store = 2") ||
      !p.prepare("INSERT INTO sales (id, receipt_no, status, sale_type, tender_type, offline, sync_status, "
                 "sync_attempts, cashier_id, currency, subtotal, discount_total, tax_total, total, rounding, "
                 "created_at, completed_at, till_id, service_charge_amount, order_type, service_charge_tax_basis_bp, "
                 "voucher_issue_total, local_date) VALUES (?1, ?2, 'completed', 'sale', 'split', 0, 'synced', 0, "
                 "'system', 'GBP', ?3, 0, ?4, ?3, 0, ?5, ?5, '', 0, '', 0, 0, COALESCE(date(?5, 'localtime'), ''))",
                 &p.sale) ||
      !p.prepare("INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, sku_snapshot, "
                 "barcode_snapshot, quantity, unit_price, line_discount, tax_rate_bp, tax_amount, total_before_tax, "
                 "total_after_tax, order_type, refund_of_line_id) "
                 "VALUES (?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)",
                 &p.line) ||
      !p.prepare("INSERT INTO payments (id, sale_id, method_id, amount, currency, change_given, tip_amount, "
                 "tip_recipient, masked_pan, paid_at, local_date) VALUES (?1, ?2, ?3, ?4, 'GBP', 0, 0, 'employee', ?5, "
                 "?6, COALESCE(date(?6, 'localtime'), ''))",
                 &p.payment)) {
    state.SkipWithError(sqlite3_errmsg(p.db));
    return;
  }
  const sales::SaleLineRow line = LineTemplate();
  int64_t n = 0;
  for (auto _ : state) {
    // The counter runs on across iterations, so each sale's id and receipt number are new to the
    // table.
    std::string sale_id = "s" + std::to_string(++n);
    bool ok = p.exec("BEGIN IMMEDIATE");
    text(p.sale, 1, sale_id);
    text(p.sale, 2, std::to_string(n));
    // Each line adds 300 to the total and 50 to the tax: ten lines give 3000 and 500.
    sqlite3_bind_int64(p.sale, 3, 300 * lines);
    sqlite3_bind_int64(p.sale, 4, 50 * lines);
    text(p.sale, 5, kCreatedAt);
    ok = ok && step(p.sale);
    for (int i = 0; ok && i < lines; ++i) {
      text(p.line, 1, sale_id + "-" + std::to_string(i + 1));
      text(p.line, 2, sale_id);
      sqlite3_bind_int64(p.line, 3, i + 1);
      text(p.line, 4, line.ItemID);
      text(p.line, 5, line.Name);
      text(p.line, 6, line.SKU);
      text(p.line, 7, line.Barcode);
      sqlite3_bind_double(p.line, 8, line.Qty);
      sqlite3_bind_int64(p.line, 9, line.UnitPrice);
      sqlite3_bind_int64(p.line, 10, line.LineDiscount);
      sqlite3_bind_int64(p.line, 11, line.TaxRateBP);
      sqlite3_bind_int64(p.line, 12, line.TaxAmount);
      sqlite3_bind_int64(p.line, 13, line.TotalBeforeTax);
      sqlite3_bind_int64(p.line, 14, line.TotalAfterTax);
      text(p.line, 15, line.OrderType);
      ok = step(p.line);
    }
    for (int leg = 0; ok && leg < 2; ++leg) {
      text(p.payment, 1, sale_id + (leg ? "-p2" : "-p1"));
      text(p.payment, 2, sale_id);
      text(p.payment, 3, leg ? "cash" : "card");
      sqlite3_bind_int64(p.payment, 4, leg ? 300 * lines - 200 : 200);
      if (leg) {
        // Bound explicitly, since a reset keeps old bindings and the cash leg would otherwise
        // repeat the card leg's number.
        sqlite3_bind_null(p.payment, 5);
      } else {
        text(p.payment, 5, "************4242");
      }
      text(p.payment, 6, kCreatedAt);
      ok = step(p.payment);
    }
    ok = ok && p.exec("COMMIT");
    // The transaction may still be open here; closing the connection in ~Plain rolls it back.
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(p.db));
      return;
    }
  }
  // One item is one whole sale, whatever its number of lines.
  state.SetItemsProcessed(state.iterations());
  state.counters["lines"] = lines;
}
// Same arguments and unit as the SalesRepo benchmark, so results compare size by size.
BENCHMARK(BM_PlainSQLiteWriteSale)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
