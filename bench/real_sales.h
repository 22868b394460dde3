#pragma once
// Books of many real sales for the start benchmarks, without ringing each one
// up: one sale rung through the real program's sale screen (every row it
// leaves: its header, lines, payment, stock movements and the 22 audit rows
// of a ten-line sale), then copied in SQL, each copy five minutes before the
// one after it, with its own ids, receipt number and tracking token.
// Header-only.

#include <fmt/format.h>
#include <malloc.h>

#include <utility>
#include <random>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "tests/reliability/harness.h"

namespace cv::benchsupport {

// The tables a cash sale of stock-tracked items writes into and their rows so
// far (the highest rowid), read from the folder's database beside the
// running program.
// In the order they refer to each other.
using TableRowids = std::vector<std::pair<std::string, int64_t>>;
inline TableRowids SaleTablesRowids(const std::string& data) {
  static const char* kTables[] = {"sales", "sale_lines", "payments", "stock_movements", "audit_log"};
  TableRowids out;
  auto d = db::OpenReadOnly(data + "/corvane-pos.db");
  if (!d) return out;
  for (const char* t : kTables) {
    out.emplace_back(t, 0);
    out.back().second = (*d)->QueryRow(Context(), fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", t))
                 .Get<int64_t>()
                 .value_or(0);
  }
  (*d)->Close();
  return out;
}

// The rows each table gained since `before` (SaleTablesRowids), copied
// `copies` times. A text column holding the id of a copied row (the sale's,
// a line's, ...), a receipt number or a tracking token gets "-<copy>" added;
// a time ("..._at", RFC 3339 UTC) and a local date move back five minutes a
// copy. Everything else (items, locations, the cashier) stays.
inline Status CopySaleRows(db::DB& d, const TableRowids& before, int copies) {
  Context ctx;
  return db::WithTx(ctx, d, [&](db::Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "CREATE TEMP TABLE copied_ids (v TEXT PRIMARY KEY)"); !r) return Fail(r.error());
    if (auto r = tx.Exec(ctx, "CREATE TEMP TABLE copies (i INTEGER PRIMARY KEY)"); !r) return Fail(r.error());
    if (auto r = tx.Exec(ctx,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                         "INSERT INTO copies SELECT i FROM n",
                         copies);
        !r) {
      return Fail(r.error());
    }
    for (const auto& [table, rowid] : before) {
      if (auto r = tx.Exec(ctx, fmt::format("INSERT OR IGNORE INTO copied_ids SELECT id FROM {} WHERE rowid > ?", table),
                           rowid);
          !r) {
        return Fail(r.error());
      }
    }
    for (const auto& [table, rowid] : before) {
      std::vector<std::string> columns, exprs;
      {
        auto info = tx.Query(ctx, fmt::format("SELECT name, type FROM pragma_table_info('{}')", table));
        if (!info) return Fail(info.error());
        while (info->Next()) {
          std::string name, type;
          if (auto st = info->Scan(name, type); !st) return st;
          columns.push_back(name);
          const std::string shift = "'-' || (c.i * 300) || ' seconds'";
          if (name.ends_with("_at")) {
            exprs.push_back(fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', {0}, {1}) END",
                                        name, shift));
          } else if (name.ends_with("local_date")) {
            exprs.push_back(fmt::format("CASE WHEN {0} IS NULL OR {0} = '' THEN {0} ELSE date({0}, {1}) END", name, shift));
          } else if (type == "TEXT" && (name == "receipt_no" || name == "tracking_token")) {
            exprs.push_back(fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE {0} || '-' || c.i END", name));
          } else if (type == "TEXT") {
            exprs.push_back(
                fmt::format("CASE WHEN {0} IN (SELECT v FROM copied_ids) THEN {0} || '-' || c.i ELSE {0} END", name));
          } else {
            exprs.push_back(name);
          }
        }
      }
      std::string cols, vals;
      for (size_t i = 0; i < columns.size(); ++i) {
        cols += (i ? ", " : "") + columns[i];
        vals += (i ? ", " : "") + exprs[i];
      }
      if (auto r = tx.Exec(ctx,
                           fmt::format("INSERT INTO {0} ({1}) SELECT {2} FROM {0}, copies c WHERE {0}.rowid > ? "
                                       "ORDER BY c.i DESC, {0}.rowid",
                                       table, cols, vals),
                           rowid);
          !r) {
        return Fail(Wrap(r.error(), "copy " + table));
      }
    }
    if (auto r = tx.Exec(ctx, "DROP TABLE temp.copied_ids"); !r) return Fail(r.error());
    if (auto r = tx.Exec(ctx, "DROP TABLE temp.copies"); !r) return Fail(r.error());
    return Ok();
  });
}

// A seeded data folder whose books hold `sales` real ten-line cash sales (one
// rung up through the program, the rest its copies) and the session of its
// first administrator; `error` is "" once all of it stands. The folder goes
// with the object.
struct TillWithSales {
  TillWithSales(http::testing::CurlClient& client, const std::string& name, int sales) : till(client, name) {
    if (!till.error.empty()) {
      error = till.error;
      return;
    }
    session = till.session;
    auto before = SaleTablesRowids(till.data);
    reliability::Register reg(client, till.base(), till.session);
    std::mt19937 rng(1);
    if (!reg.Scan(10, rng) || reg.Tender().status != 200) {
      error = "the sale was not rung up";
      return;
    }
    if (!till.till->stop()) {
      error = "the program did not stop";
      return;
    }
    till.till.reset();
    auto d = db::Open(till.data + "/corvane-pos.db");
    if (!d) {
      error = d.error().message();
      return;
    }
    if (auto st = CopySaleRows(**d, before, sales - 1); !st) error = st.error().message();
    (*d)->Close();
    // The copies' pages and temporary tables leave this process's heap
    // holding some 500 MB at 100,000 sales. Every start of the program after
    // this is a fork of this process, whose cost grows with its resident
    // pages: give the freed memory back, so that a timed start weighs the
    // program and not the size of the books this process wrote.
    ::malloc_trim(0);
  }
  reliability::SignedInTill till;
  std::string session, error;
};

}  // namespace cv::benchsupport
