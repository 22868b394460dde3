/*
 * Reads one scope of the ledger into a map and applies batches of changes to it. A path's miss
 * count and first-miss time build up over successive batches until a Record clears them.
 */
#include "internal/syncstore/asset_ledger.h"

#include "internal/db/db.h"
#include "internal/db/sql_reads.h"

namespace cv::syncstore {

Result<std::map<std::string, SyncAssetLedgerRow>> SyncAssetLedgerRepo::List(const Context& ctx, db::Querier& q,
                                                                             std::string_view scope) const {
  // The table holds NULL for a path that is still listed, and the row type shows that as 0.
  auto rows = db::collectRows<SyncAssetLedgerRow>(
      ctx, q,
      "SELECT path, size, mod, COALESCE(unreferenced_since, 0), unreferenced_misses FROM sync_asset_ledger WHERE "
      "scope = ?",
      {db::Value(scope)}, "list sync asset ledger", "scan sync asset ledger",
      [](db::Rows& r, SyncAssetLedgerRow& e) { return r.Scan(e.Path, e.Size, e.Mod, e.UnreferencedSince, e.Misses); });
  if (!rows) return Fail(rows.error());
  std::map<std::string, SyncAssetLedgerRow> out;
  for (auto& r : *rows) {
    // The key is a copy of its own because the row, Path included, is then moved into the map.
    std::string p = r.Path;
    out[p] = std::move(r);
  }
  return out;
}

// The order is record, miss, delete, so a path named in all three lists ends up deleted, and one
// in the first two ends with a single miss. An error returns before Commit.
Status SyncAssetLedgerRepo::Apply(const Context& ctx, db::Querier& q, std::string_view scope,
                                  const SyncAssetLedgerBatch& b) const {
  if (b.Record.empty() && b.Miss.empty() && b.Delete.empty()) return Ok();
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "apply sync asset ledger"));
  // The time is reset to NULL, not 0: the COALESCE in the miss update would keep a stored 0 and
  // never take the new time.
  for (const auto& r : b.Record) {
    auto e = tx->Exec(ctx,
                      "INSERT INTO sync_asset_ledger (scope, path, size, mod, unreferenced_since, unreferenced_misses) "
                      "VALUES (?, ?, ?, ?, NULL, 0) ON CONFLICT (scope, path) DO UPDATE SET size = excluded.size, mod "
                      "= excluded.mod, unreferenced_since = NULL, unreferenced_misses = 0",
                      scope, r.Path, r.Size, r.Mod);
    if (!e) return Fail(Wrap(e.error(), "record sync asset"));
  }
  // Only the first miss sets the time: misses at 1000 and 2000 leave 1000 and a count of 2. A path
  // without a row matches nothing and is no error.
  for (const auto& p : b.Miss) {
    auto e = tx->Exec(ctx,
                      "UPDATE sync_asset_ledger SET unreferenced_misses = unreferenced_misses + 1, unreferenced_since = "
                      "COALESCE(unreferenced_since, ?) WHERE scope = ? AND path = ?",
                      b.MissAt, scope, p);
    if (!e) return Fail(Wrap(e.error(), "mark sync asset unreferenced"));
  }
  for (const auto& p : b.Delete) {
    auto e = tx->Exec(ctx, "DELETE FROM sync_asset_ledger WHERE scope = ? AND path = ?", scope, p);
    if (!e) return Fail(Wrap(e.error(), "delete sync asset ledger row"));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "apply sync asset ledger"));
  return Ok();
}

}  // namespace cv::syncstore
