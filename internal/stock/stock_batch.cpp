// A whole sale's stock inside the sale's transaction: the balances of all its
// keys, which of its items are tracked, and all its movements, each in a few
// statements whatever the number of lines.
#include <set>

#include "internal/db/db.h"
#include "internal/db/sql_batch.h"
#include "internal/stock/stock_internal.h"
#include "internal/stock/stock_repo.h"

namespace cv::stock {

namespace {

// Each key binds three values, so a statement takes a third of the bound-value limit. The division
// rounds down, which keeps a full chunk within the limit: a limit of 100 would give 33 keys and 99
// values.
constexpr size_t kKeysPerRead = db::kMaxBoundValues / 3;

const stockWriteTexts kBatchTexts{"insert stock movements batch", "update inventory", "insert inventory batch",
                                  "insert audit batch"};

// Reads one flag per id of ids into out under the key make(id); select_one
// reads the flag of one id (db::UnionOfLookups).
template <class MakeKey>
Status readTrackFlags(const Context& ctx, db::Querier& q, std::string_view select_one,
                      std::span<const std::string> ids, std::string_view read_ctx, std::string_view scan_ctx,
                      std::map<StockTrackKey, bool>& out, MakeKey make) {
  // Walks ids in slices of at most kMaxLookupsPerStatement, with the last slice taking what is
  // left. An empty ids runs no statement and leaves out as it was.
  for (size_t at = 0; at < ids.size(); at += db::kMaxLookupsPerStatement) {
    size_t n = std::min(db::kMaxLookupsPerStatement, ids.size() - at);
    std::vector<db::Value> args(ids.begin() + at, ids.begin() + at + n);
    // The statement is built for exactly n lookups, so its text must be made again for a shorter
    // last slice to match the n values in args.
    std::string sql = db::UnionOfLookups(select_one, n);
    auto rows = q.Query(ctx, sql, args);
    if (!rows) return Fail(Wrap(rows.error(), read_ctx));
    while (rows->Next()) {
      std::string id;
      int64_t untracked = 0;
      if (auto st = rows->Scan(id, untracked); !st) return Fail(Wrap(st.error(), scan_ctx));
      // A flag other than 1 reads as tracked. An id with no row adds nothing to out, so a missing
      // key means "not found" and is a different answer from false.
      out[make(std::move(id))] = untracked == 1;
    }
    // Asked after the loop so that a read broken off part way is reported instead of passing for a
    // short list of flags.
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), read_ctx));
  }
  return Ok();
}

// The balances of keys (each read once), or only those below zero.
Result<StockQuantities> balancesOf(const Context& ctx, db::Querier& q, std::span<const StockKey> keys,
                                   bool below_zero) {
  StockQuantities out;
  std::vector<StockKey> distinct;
  std::set<StockKey> seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    // All keys are checked before the first statement runs, and the message counts them from 1. A
    // key with neither id passes here, unlike in UntrackedByKey, and matches balances whose two id
    // columns are both NULL.
    if (!keys[i].ItemID.empty() && !keys[i].VariantID.empty()) {
      return Fail(Errorf("stock key {}: cannot specify both itemID and variantID", i + 1));
    }
    // The set tells whether a key was seen and the vector keeps the order of first sight. A sale
    // with three lines of one item thus binds that key once.
    if (seen.insert(keys[i]).second) distinct.push_back(keys[i]);
  }
  for (size_t at = 0; at < distinct.size(); at += kKeysPerRead) {
    size_t n = std::min(kKeysPerRead, distinct.size() - at);
    // The keys as a table joined to the balances: the same match as the
    // key conditions joined by OR, at half the planning cost.
    std::string sql = fmt::format(
        "WITH k (location_id, item_id, variant_id) AS (VALUES {}) "
        "SELECT i.location_id, COALESCE(i.item_id, ''), COALESCE(i.variant_id, ''), COALESCE(i.quantity, 0) "
        "FROM k JOIN inventory i ON i.location_id = k.location_id AND i.item_id IS k.item_id "
        "AND i.variant_id IS k.variant_id{}",
        db::PlaceholderGroups(static_cast<int>(n), 3), below_zero ? " WHERE COALESCE(i.quantity, 0) < 0" : "");
    // The values must go in the order of k's columns, location, item, variant, one group per key,
    // because the placeholders are filled by position.
    std::vector<db::Value> args;
    args.reserve(n * 3);
    for (size_t i = at; i < at + n; ++i) {
      const StockKey& k = distinct[i];
      args.emplace_back(k.LocationID);
      // The unused id is bound as NULL, not as an empty string. The join compares with IS, which
      // matches NULL to NULL where = would not, so an item's key finds the row whose variant_id is
      // NULL.
      args.push_back(k.ItemID.empty() ? db::Value() : db::Value(k.ItemID));
      args.push_back(k.VariantID.empty() ? db::Value() : db::Value(k.VariantID));
    }
    auto rows = q.Query(ctx, sql, args);
    if (!rows) return Fail(Wrap(rows.error(), "read inventory batch"));
    while (rows->Next()) {
      StockKey k;
      double qty = 0;
      if (auto st = rows->Scan(k.LocationID, k.ItemID, k.VariantID, qty); !st) {
        return Fail(Wrap(st.error(), "scan inventory batch"));
      }
      // Keys without an inventory row get no entry. In the below-zero read a balance of zero or
      // more has none either, so there a missing key says nothing about whether a row exists.
      out.emplace(std::move(k), qty);  // the first row read for a key wins
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "read inventory batch"));
  }
  return out;
}

}  // namespace

Result<StockQuantities> StockRepo::CurrentQtyBatch(const Context& ctx, db::Querier& q,
                                                   std::span<const StockKey> keys) const {
  return balancesOf(ctx, q, keys, false);
}

// The sign test runs in SQL after COALESCE, so a NULL quantity counts as zero and is left out. An
// empty result means none of the keys has a negative balance.
Result<StockQuantities> StockRepo::BelowZeroBatch(const Context& ctx, db::Querier& q,
                                                  std::span<const StockKey> keys) const {
  return balancesOf(ctx, q, keys, true);
}

// Splits the keys into item ids and variant ids, since each kind has its own lookup, and merges
// both answers into one map. Keys whose item or variant does not exist are absent from the result.
Result<std::map<StockTrackKey, bool>> StockRepo::UntrackedByKey(const Context& ctx, db::Querier& q,
                                                                std::span<const StockTrackKey> keys) const {
  std::vector<std::string> items, variants;
  std::set<std::string> seen_items, seen_variants;
  for (size_t i = 0; i < keys.size(); ++i) {
    const StockTrackKey& k = keys[i];
    if (!k.ItemID.empty() && !k.VariantID.empty()) {
      return Fail(Errorf("stock track key {}: cannot specify both itemID and variantID", i + 1));
    }
    // A key with neither id would join neither list and vanish from the answer without a word, so
    // it is refused up front.
    if (k.ItemID.empty() && k.VariantID.empty()) {
      return Fail(Errorf("stock track key {}: itemID or variantID required", i + 1));
    }
    if (!k.ItemID.empty() && seen_items.insert(k.ItemID).second) items.push_back(k.ItemID);
    if (!k.VariantID.empty() && seen_variants.insert(k.VariantID).second) variants.push_back(k.VariantID);
  }
  std::map<StockTrackKey, bool> out;
  if (auto st = readTrackFlags(ctx, q, "SELECT id, stock_untracked FROM items WHERE id = ?", items,
                               "read item track flags", "scan item track flags", out,
                               [](std::string id) {
                                 return StockTrackKey{std::move(id), ""};
                               });
      !st) {
    return Fail(st.error());
  }
  // A variant has no flag of its own here: the lookup goes through item_variants to its item and
  // reports the item's flag under the variant's key. Variants of one item therefore get the same
  // answer.
  if (auto st = readTrackFlags(ctx, q,
                               "SELECT v.id, i.stock_untracked FROM item_variants v JOIN items i ON i.id = v.item_id "
                               "WHERE v.id = ?",
                               variants, "read variant track flags", "scan variant track flags", out,
                               [](std::string id) {
                                 return StockTrackKey{"", std::move(id)};
                               });
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<std::vector<std::string>> StockRepo::RecordStockMovementsBatch(const Context& ctx, db::Querier& q,
                                                                      std::span<const StockMovementInput> moves,
                                                                      const StockQuantities* known) const {
  // Tested before the transaction check, so an empty batch succeeds even outside a transaction.
  if (moves.empty()) return std::vector<std::string>();
  // The write spans several statements. Without a surrounding transaction, a failure in a later
  // one could leave the earlier ones in place.
  if (!q.InTransaction()) return Fail(Error("transaction required"));
  // Every movement is checked before any is written. The error names the first one refused,
  // counting from 1, so a bad third movement reads "stock movement 3".
  for (size_t i = 0; i < moves.size(); ++i) {
    if (auto refused = stockMovementRefusal(moves[i])) return Fail(Errorf("stock movement {}: {}", i + 1, *refused));
  }
  return writeStockMovements(ctx, q, moves, known, kBatchTexts);
}

// Reaches the movements through their sale lines, so one that carries no sale line of this sale is
// not returned. Rows come in rowid order, and the fields not selected, such as Reason and ActorID,
// keep their defaults.
Result<std::vector<StockMovementInput>> StockRepo::SaleLineMovements(const Context& ctx, db::Querier& q,
                                                                    std::string_view sale_id) const {
  auto rows = q.Query(ctx,
                      "SELECT COALESCE(m.item_id, ''), COALESCE(m.variant_id, ''), m.location_id, m.sale_line_id, "
                      "m.type, m.quantity FROM stock_movements m JOIN sale_lines l ON l.id = m.sale_line_id "
                      "WHERE l.sale_id = ? ORDER BY m.rowid",
                      sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "read sale stock movements"));
  std::vector<StockMovementInput> out;
  while (rows->Next()) {
    StockMovementInput m;
    // Scan fills by position, so this list and the SELECT's columns must change together.
    if (auto st = rows->Scan(m.ItemID, m.VariantID, m.LocationID, m.SaleLineID, m.Type, m.Quantity); !st) {
      return Fail(Wrap(st.error(), "scan sale stock movement"));
    }
    out.push_back(std::move(m));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "read sale stock movements"));
  return out;
}

}  // namespace cv::stock
