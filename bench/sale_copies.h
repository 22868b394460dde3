#pragma once
// Books of many sales without ringing each one up: the rows a few sales
// left (rung through the real program or its sale engine) copied in SQL, in
// one transaction, each copy a few minutes before the one after it, with
// its own ids and receipt numbers. Header-only.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/db/db.h"

namespace cv::benchsupport {

// Tables and their rows so far: the highest rowid, or for a table without
// rowids (kByCopiedSale) its rows of the copied sales, found by sale_id. In
// the order they refer to each other.
using TableRowids = std::vector<std::pair<std::string, int64_t>>;
inline constexpr int64_t kByCopiedSale = -1;

// How the copies differ from the rows they copy.
struct CopyShape {
  int64_t seconds_apart = 300;  // each copy this much before the one after it
  // The copy's number as a text id's and a receipt's suffix, zero-padded to
  // this many digits (0: as it is), so that each copied row's copies follow
  // one another in their indexes as the till's own ordered ids do.
  int pad = 0;
};

// The rows each table gained since `before`, copied `copies` times. A text
// column holding the id of a copied row (the sale's, a line's, ...), a
// receipt number or a tracking token gets "-<copy>" added; a time ("..._at",
// RFC 3339 UTC) and a local date move back shape.seconds_apart a copy.
// Everything else (items, locations, the cashier) stays.
inline Status CopySaleRows(db::DB& d, const TableRowids& before, int copies, CopyShape shape = {}) {
  Context ctx;
  const std::string number = shape.pad > 0 ? fmt::format("printf('%0{}d', c.i)", shape.pad) : std::string("c.i");
  auto copied = [](const std::string& table, int64_t rowid) {
    return rowid == kByCopiedSale ? fmt::format("{}.sale_id IN (SELECT v FROM copied_ids)", table)
                                  : fmt::format("{}.rowid > {}", table, rowid);
  };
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
      if (rowid == kByCopiedSale) continue;
      if (auto r = tx.Exec(ctx, fmt::format("INSERT OR IGNORE INTO copied_ids SELECT id FROM {0} WHERE {1}", table,
                                            copied(table, rowid)));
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
          const std::string shift = fmt::format("'-' || (c.i * {}) || ' seconds'", shape.seconds_apart);
          if (name.ends_with("_at")) {
            exprs.push_back(fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', {0}, {1}) END",
                                        name, shift));
          } else if (name.ends_with("local_date")) {
            exprs.push_back(fmt::format("CASE WHEN {0} IS NULL OR {0} = '' THEN {0} ELSE date({0}, {1}) END", name, shift));
          } else if (type == "TEXT" && (name == "receipt_no" || name == "tracking_token")) {
            exprs.push_back(fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE {0} || '-' || {1} END", name, number));
          } else if (type == "TEXT") {
            exprs.push_back(fmt::format("CASE WHEN {0} IN (SELECT v FROM copied_ids) THEN {0} || '-' || {1} ELSE {0} END",
                                        name, number));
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
      const std::string order = rowid == kByCopiedSale ? "c.i DESC" : fmt::format("c.i DESC, {}.rowid", table);
      if (auto r = tx.Exec(ctx, fmt::format("INSERT INTO {0} ({1}) SELECT {2} FROM {0}, copies c WHERE {3} ORDER BY {4}",
                                            table, cols, vals, copied(table, rowid), order));
          !r) {
        return Fail(Wrap(r.error(), "copy " + table));
      }
    }
    if (auto r = tx.Exec(ctx, "DROP TABLE temp.copied_ids"); !r) return Fail(r.error());
    if (auto r = tx.Exec(ctx, "DROP TABLE temp.copies"); !r) return Fail(r.error());
    return Ok();
  });
}

}  // namespace cv::benchsupport
