/*
 * Sums the inventory table into one total per item and variant, turns those totals into a fixed
 * JSON text and fingerprints it. ApplyStockLevels compares received totals with the local ones and
 * records a stock movement for each difference, then stores the version with a fingerprint of the
 * result. HeldVersion takes that fingerprint again later and gives the version back only while the
 * two agree. All of this rests on equal totals giving byte-identical JSON, so row order and number
 * format are part of the contract.
 */
#include "internal/syncstore/stock_bundle.h"

#include "internal/syncstore/plugins_bundle.h"

#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/sql_reads.h"
#include "internal/sales/quantities.h"
#include "internal/settings/replica.h"
#include "internal/stock/stock_repo.h"

namespace cv::syncstore {

namespace {

// The separator keeps pairs apart that would otherwise join to the same text, such as (ab, c) and
// (a, bc).
std::string keyOf(std::string_view item, std::string_view variant) {
  return std::string(item) + '\x1f' + std::string(variant);
}

}  // namespace

Result<std::vector<StockLevelRow>> dumpStock(const Context& ctx, db::Querier& q) {
  // One scan of the table, summed here: cheaper than grouping along the
  // index, which visits every row out of order.
  auto rows = q.Query(ctx, "SELECT COALESCE(item_id, ''), COALESCE(variant_id, ''), quantity FROM inventory");
  if (!rows) return Fail(Wrap(rows.error(), "dump stock"));
  // The ordered map fixes the order of the rows, whatever order the scan meets them in. The
  // fingerprint depends on that order, so an unordered map would make equal stocks look different.
  std::map<std::pair<std::string, std::string>, double> sums;
  std::string item, variant;
  double qty = 0;
  while (rows->Next()) {
    if (auto st = rows->Scan(item, variant, qty); !st) return Fail(Wrap(st.error(), "dump stock"));
    sums[{item, variant}] += qty;
  }
  // Next also ends the loop on a failure, so without this check a broken scan would pass for a
  // smaller stock.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  std::vector<StockLevelRow> out;
  out.reserve(sums.size());
  for (auto& [key, sum] : sums) out.push_back({key.first, key.second, sum});
  return out;
}

// Written by hand: the fingerprint of a large stock is taken on every poll.
void appendJSONString(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    // Bytes from 0x80 up are copied as they are, so UTF-8 text stays intact. The cast in the next
    // test is needed where char is signed: such a byte would be negative there and be escaped as a
    // control character.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string StockRowsJSON(const std::vector<StockLevelRow>& rows) {
  std::string out = "[";
  out.reserve(rows.size() * 48);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    out += i ? ",{" : "{";
    // An empty id leaves its field out altogether; ParseStockRows reads an absent field back as
    // empty.
    if (!r.ItemID.empty()) {
      out += "\"item_id\":";
      appendJSONString(out, r.ItemID);
      out += ',';
    }
    if (!r.VariantID.empty()) {
      out += "\"variant_id\":";
      appendJSONString(out, r.VariantID);
      out += ',';
    }
    out += "\"quantity\":";
    // A whole number keeps its ".0", as a JSON writer of reals does.
    char num[32];
    // 3 becomes 3.0 and 2.5 stays 2.5. The bound of 1e15 keeps the cast to int64_t within range;
    // larger values take the other branch, where to_chars writes the shortest text that reads back
    // as the same double.
    if (std::isfinite(r.Quantity) && r.Quantity == std::trunc(r.Quantity) && std::fabs(r.Quantity) < 1e15) {
      auto end = std::to_chars(num, num + sizeof num, static_cast<int64_t>(r.Quantity)).ptr;
      out.append(num, end);
      out += ".0";
    } else {
      out.append(num, std::to_chars(num, num + sizeof num, r.Quantity).ptr);
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::string StockFingerprint(const std::vector<StockLevelRow>& rows) { return BundleFingerprint(StockRowsJSON(rows)); }

Result<std::vector<StockLevelRow>> ParseStockRows(std::string_view json_text) {
  // With exceptions off, malformed text parses to a discarded value, which is no array, so it ends
  // in the same error as a JSON value of the wrong kind.
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (!j.is_array()) return Fail(Error("stock bundle: rows is not a list"));
  std::vector<StockLevelRow> out;
  for (const auto& e : j) {
    if (!e.is_object() || !e.contains("quantity") || !e["quantity"].is_number()) {
      return Fail(Error("stock bundle: a row without a quantity"));
    }
    StockLevelRow r;
    r.ItemID = e.value("item_id", "");
    r.VariantID = e.value("variant_id", "");
    r.Quantity = e["quantity"].get<double>();
    // The two are equal here only when both ids are empty or both hold the same text.
    if (r.ItemID.empty() == r.VariantID.empty()) return Fail(Error("stock bundle: a row must name an item or a variant"));
    out.push_back(std::move(r));
  }
  return out;
}

Result<int> SyncStockRepo::ApplyStockLevels(const Context& ctx, db::DB& db, const std::vector<StockLevelRow>& rows,
                                            std::string_view location_id, std::string_view version) const {
  int written = 0;
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    // Checked inside the transaction, so the role and the corrections are decided on the same
    // state of the database.
    if (auto r = settings::requireReplica(ctx, tx); !r) return r;
    auto local = dumpStock(ctx, tx);
    if (!local) return Fail(local.error());
    std::map<std::string, double> wanted;
    for (const auto& r : rows) wanted[keyOf(r.ItemID, r.VariantID)] = r.Quantity;
    // The pointers refer to elements of local and rows, so neither vector may change until the
    // corrections are written.
    std::vector<std::pair<const StockLevelRow*, double>> fixes;
    std::map<std::string, bool> seen;
    for (const auto& l : *local) {
      std::string key = keyOf(l.ItemID, l.VariantID);
      seen[key] = true;
      // A level the bundle does not name is wanted at zero: 4 on hand here and no row there gives
      // a correction of -4. With 2.5 wanted it would be -1.5.
      auto it = wanted.find(key);
      // In thousandths, as the ledger keeps balances: a binary fraction
      // between the two copies is no difference to correct.
      fixes.emplace_back(&l, sales::QtyOfThousandths(sales::QtyThousandths(it == wanted.end() ? 0.0 : it->second) -
                                                     sales::QtyThousandths(l.Quantity)));
    }
    // Levels this till has no inventory row for start from zero, so the whole wanted quantity is
    // the correction.
    for (const auto& r : rows) {
      if (!seen.contains(keyOf(r.ItemID, r.VariantID))) {
        fixes.emplace_back(&r, sales::QtyOfThousandths(sales::QtyThousandths(r.Quantity)));
      }
    }
    for (const auto& [row, change] : fixes) {
      if (change == 0) continue;
      stock::StockMovementInput m{.ItemID = row->ItemID, .VariantID = row->VariantID,
                                  .LocationID = std::string(location_id), .SaleLineID = "", .Type = "adjust",
                                  .Quantity = change, .CostPrice = 0, .Reason = "sync: match primary stock level",
                                  .ActorID = ""};
      // A failed movement ends the transaction with an error, which also undoes the corrections
      // recorded before it.
      if (auto mv = stock::StockRepo().RecordStockMovement(ctx, tx, m); !mv) {
        return Fail(Wrap(mv.error(), fmt::format("stock sync correction ({}/{})", row->ItemID, row->VariantID)));
      }
      ++written;
    }
    // The fingerprint comes from a second dump, not from the received rows: the sums here may
    // differ from those by a binary fraction that was left uncorrected, and HeldVersion compares
    // against this till's own sums.
    if (!version.empty()) {
      // The copy as it now stands, to tell a later drift from it.
      auto copy = dumpStock(ctx, tx);
      if (!copy) return Fail(copy.error());
      const std::string at = FormatRFC3339UTC(clock::Now());
      for (const auto& [key, value] : {std::pair<std::string_view, std::string>{"sync.stock_version", version},
                                       {"sync.stock_copy", StockFingerprint(*copy)}}) {
        auto r = tx.Exec(ctx,
                         "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
                         "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                         key, value, at);
        if (!r) return Fail(Wrap(r.error(), "stock sync: record version"));
      }
    }
    return Ok();
  });
  if (!st) {
    if (Is(st.error(), settings::ErrNotReplica)) return Fail(st.error());
    return Fail(Wrap(st.error(), "stock sync"));
  }
  return written;
}

Result<std::string> SyncStockRepo::HeldVersion(const Context& ctx, db::Querier& q) const {
  auto held = q.QueryRow(ctx,
                         "SELECT COALESCE((SELECT value FROM settings WHERE key = 'sync.stock_version'), ''), "
                         "COALESCE((SELECT value FROM settings WHERE key = 'sync.stock_copy'), '')");
  std::string version, copy;
  if (auto st = held.Scan(version, copy); !st) return Fail(Wrap(st.error(), "stock sync: held version"));
  // Both values are needed: a version without a fingerprint cannot be checked against the stock.
  if (version.empty() || copy.empty()) return std::string();
  auto rows = dumpStock(ctx, q);
  if (!rows) return Fail(rows.error());
  // A single total that moved since the last apply changes the fingerprint, and the version is
  // then withheld.
  if (StockFingerprint(*rows) != copy) return std::string();
  return version;
}

}  // namespace cv::syncstore
