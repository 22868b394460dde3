#include "internal/heldsales/kept_basket_repo.h"

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/heldsales/held_sales_repo.h"

namespace cv::heldsales {

Result<bool> KeptBasketRepo::Keep(const Context& ctx, db::Querier& q, const KeptBasket& k) const {
  auto r = q.Exec(ctx,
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
  return r->rows_affected == 1;
}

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
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "read the kept basket"));
  return out;
}

Status KeptBasketRepo::Settle(const Context& ctx, db::Querier& q, int64_t seq) const {
  // Also without a row: a write of the sold basket may still be on its way.
  auto r = q.Exec(ctx,
                  "INSERT INTO kept_basket (id, seq, kept_at) VALUES (1, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                  "seq = max(kept_basket.seq, excluded.seq), payload = '', holder = '', origin_id = '', "
                  "origin_label = '', origin_created_at = '', origin_claimed = 0, origin_primary_synced = 0, tender = '', "
                  "kept_at = excluded.kept_at",
                  seq, heldSaleTimeText(clock::Now()));
  if (!r) return Fail(Wrap(r.error(), "settle the kept basket"));
  return Ok();
}

Status KeptBasketRepo::Drop(const Context& ctx, db::Querier& q) const {
  auto r = q.Exec(ctx, "DELETE FROM kept_basket");
  if (!r) return Fail(Wrap(r.error(), "drop the kept basket"));
  return Ok();
}

}  // namespace cv::heldsales
