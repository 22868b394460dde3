/*
 * Stores one basket as a single row with id 1 plus one row per line, and lets the database decide
 * by change number which write wins. Keep writes the row first and touches the lines if that write
 * was taken; Get reads the row, then the lines. Settle blanks the row but leaves its number behind
 * as a floor for later writes. Drop removes the number as well, so the next Keep is taken whatever
 * its number.
 */
#include "internal/heldsales/kept_basket_repo.h"

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/heldsales/held_sales_repo.h"

namespace cv::heldsales {

Result<bool> KeptBasketRepo::Keep(const Context& ctx, db::Querier& q, const KeptBasket& k,
                                  const KeptLineChanges& lines) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "keep the basket"));
  // Without a row the insert goes through; with one, the closing WHERE makes an equal or older
  // number affect no rows. With 5 on disk, 4 and 5 change nothing and 6 overwrites.
  auto r = tx->Exec(ctx,
                    "INSERT INTO kept_basket (id, seq, payload, holder, origin_id, origin_label, origin_created_at, "
                    "origin_claimed, origin_primary_synced, tender, kept_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT (id) DO UPDATE SET seq = excluded.seq, payload = excluded.payload, "
                    "holder = excluded.holder, origin_id = excluded.origin_id, origin_label = excluded.origin_label, "
                    "origin_created_at = excluded.origin_created_at, origin_claimed = excluded.origin_claimed, "
                    "origin_primary_synced = excluded.origin_primary_synced, tender = excluded.tender, "
                    "kept_at = excluded.kept_at "
                    "WHERE excluded.seq > kept_basket.seq",
                    k.Seq, k.Payload, k.Holder, k.OriginID, k.OriginLabel, k.OriginCreatedAt, k.OriginClaimed,
                    k.OriginPrimarySynced, k.Tender, heldSaleTimeText(clock::Now()));
  if (!r) return Fail(Wrap(r.error(), "keep the basket"));
  // A newer change is on disk: its lines stand as it left them.
  if (r->rows_affected != 1) return false;
  // With the default argument Put is empty, so this leaves the basket without line rows.
  if (lines.Replace) {
    if (auto d = tx->Exec(ctx, "DELETE FROM kept_basket_lines"); !d) return Fail(Wrap(d.error(), "keep the basket"));
  }
  // Drops run before puts, so a place named in both ends up holding the line from Put.
  for (const int64_t ord : lines.Drop) {
    if (auto d = tx->Exec(ctx, "DELETE FROM kept_basket_lines WHERE ord = ?", ord); !d) {
      return Fail(Wrap(d.error(), "keep the basket"));
    }
  }
  for (const auto& l : lines.Put) {
    auto w = tx->Exec(ctx,
                      "INSERT INTO kept_basket_lines (ord, line_key, line) VALUES (?, ?, ?) ON CONFLICT (ord) "
                      "DO UPDATE SET line_key = excluded.line_key, line = excluded.line",
                      l.Ord, l.Key, l.Line);
    if (!w) return Fail(Wrap(w.error(), "keep the basket"));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "keep the basket"));
  return true;
}

// A settled basket still comes back as a row, with an empty Payload and its number, so a result
// does not by itself mean an open sale.
Result<std::optional<KeptBasket>> KeptBasketRepo::Get(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT seq, payload, holder, origin_id, origin_label, origin_created_at, origin_claimed, "
                      "origin_primary_synced, tender, kept_at FROM kept_basket WHERE id = 1");
  if (!rows) return Fail(Wrap(rows.error(), "read the kept basket"));
  std::optional<KeptBasket> out;
  if (rows->Next()) {
    KeptBasket k;
    if (auto st = rows->Scan(k.Seq, k.Payload, k.Holder, k.OriginID, k.OriginLabel, k.OriginCreatedAt,
                             k.OriginClaimed, k.OriginPrimarySynced, k.Tender, k.KeptAt);
        !st) {
      return Fail(Wrap(st.error(), "read the kept basket"));
    }
    out = std::move(k);
  }
  // Next also ends the loop on a failed read; without this check an error would pass for "no
  // basket".
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "read the kept basket"));
  if (!out) return out;
  auto lines = q.Query(ctx, "SELECT line_key, ord, line FROM kept_basket_lines ORDER BY ord");
  if (!lines) return Fail(Wrap(lines.error(), "read the kept basket's lines"));
  while (lines->Next()) {
    KeptLine l;
    if (auto st = lines->Scan(l.Key, l.Ord, l.Line); !st) return Fail(Wrap(st.error(), "read the kept basket's lines"));
    out->Lines.push_back(std::move(l));
  }
  if (auto st = lines->Err(); !st) return Fail(Wrap(st.error(), "read the kept basket's lines"));
  return out;
}

// Runs two statements without opening a transaction, so row and lines change together only inside
// the caller's. With 6 on disk, settling 7 leaves 7: a late Keep of 7 is refused and 8 is taken.
// With 8 on disk, settling 2 keeps 8, though the contents are blanked all the same.
Status KeptBasketRepo::Settle(const Context& ctx, db::Querier& q, int64_t seq) const {
  // Also without a row: a write of the sold basket may still be on its way.
  auto r = q.Exec(ctx,
                  "INSERT INTO kept_basket (id, seq, kept_at) VALUES (1, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                  "seq = max(kept_basket.seq, excluded.seq), payload = '', holder = '', origin_id = '', "
                  "origin_label = '', origin_created_at = '', origin_claimed = 0, origin_primary_synced = 0, tender = '', "
                  "kept_at = excluded.kept_at",
                  seq, heldSaleTimeText(clock::Now()));
  if (!r) return Fail(Wrap(r.error(), "settle the kept basket"));
  if (auto d = q.Exec(ctx, "DELETE FROM kept_basket_lines"); !d) return Fail(Wrap(d.error(), "settle the kept basket"));
  return Ok();
}

Status KeptBasketRepo::Drop(const Context& ctx, db::Querier& q) const {
  auto r = q.Exec(ctx, "DELETE FROM kept_basket");
  if (!r) return Fail(Wrap(r.error(), "drop the kept basket"));
  if (auto d = q.Exec(ctx, "DELETE FROM kept_basket_lines"); !d) return Fail(Wrap(d.error(), "drop the kept basket"));
  return Ok();
}

}  // namespace cv::heldsales
