/*
 * Stores a till's outgoing voucher reservations in voucher_reservations_out, and finds redemptions
 * left without a sale in the voucher ledger. A row begins as 'reserving' through Record, may turn
 * to 'release' through MarkRelease, and is deleted by Forget or ForgetSale; Pending lists the rows
 * that need settling. The functions run on the caller's Querier and open no transaction, so the
 * caller decides what is stored together with them.
 */
#include "internal/vouchers/reservations_out.h"

#include "internal/db/db.h"

namespace cv::vouchers {

// One row per voucher and sale. A retry overwrites it, turning 'release' back into 'reserving' and
// replacing the time, so its age for Pending counts from the latest attempt.
Status VoucherReservationsOutRepo::Record(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                          std::string_view sale_id, int64_t amount_minor, Time at,
                                          std::string_view actor_id) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO voucher_reservations_out (voucher_id, sale_id, amount_minor, state, created_at, "
                  "actor_id) VALUES (?, ?, ?, 'reserving', ?, ?) ON CONFLICT (voucher_id, sale_id) DO UPDATE SET "
                  "amount_minor = excluded.amount_minor, state = 'reserving', created_at = excluded.created_at, "
                  "actor_id = excluded.actor_id",
                  voucher_id, sale_id, amount_minor, FormatRFC3339UTC(at), actor_id);
  if (!r) return Fail(Wrap(r.error(), "record voucher reservation"));
  return Ok();
}

// A pair without a row is not an error: the number of rows changed is not looked at. The same
// holds for both deletes below.
Status VoucherReservationsOutRepo::MarkRelease(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                               std::string_view sale_id) const {
  auto r = q.Exec(ctx, "UPDATE voucher_reservations_out SET state = 'release' WHERE voucher_id = ? AND sale_id = ?",
                  voucher_id, sale_id);
  if (!r) return Fail(Wrap(r.error(), "mark voucher reservation for release"));
  return Ok();
}

Status VoucherReservationsOutRepo::Forget(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                          std::string_view sale_id) const {
  auto r = q.Exec(ctx, "DELETE FROM voucher_reservations_out WHERE voucher_id = ? AND sale_id = ?", voucher_id,
                  sale_id);
  if (!r) return Fail(Wrap(r.error(), "forget voucher reservation"));
  return Ok();
}

// Matches on the sale alone, so one call clears the rows of several vouchers, in either state.
Status VoucherReservationsOutRepo::ForgetSale(const Context& ctx, db::Querier& q, std::string_view sale_id) const {
  auto r = q.Exec(ctx, "DELETE FROM voucher_reservations_out WHERE sale_id = ?", sale_id);
  if (!r) return Fail(Wrap(r.error(), "forget the sale's voucher reservations"));
  return Ok();
}

// A row marked 'release' is listed whatever its age, a 'reserving' one only if older than
// stale_before. julianday compares moments, not text.
Result<std::vector<OutgoingReservation>> VoucherReservationsOutRepo::Pending(const Context& ctx, db::Querier& q,
                                                                             Time stale_before) const {
  auto rows = q.Query(ctx,
                      "SELECT o.voucher_id, o.sale_id, o.amount_minor, EXISTS (SELECT 1 FROM sales s WHERE s.id = "
                      "o.sale_id), o.actor_id FROM voucher_reservations_out o WHERE o.state = 'release' OR "
                      "julianday(o.created_at) < julianday(?) ORDER BY o.created_at, o.voucher_id",
                      FormatRFC3339UTC(stale_before));
  if (!rows) return Fail(Wrap(rows.error(), "list voucher reservations"));
  std::vector<OutgoingReservation> out;
  while (rows->Next()) {
    OutgoingReservation o;
    if (auto st = rows->Scan(o.VoucherID, o.SaleID, o.AmountMinor, o.SaleStored, o.ActorID); !st) {
      return Fail(Wrap(st.error(), "scan voucher reservation"));
    }
    out.push_back(std::move(o));
  }
  // The loop also ends when reading fails; without this check a partial list would pass for the
  // whole.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate voucher reservations"));
  return out;
}

// A recent redemption is left out, as its sale may still arrive. The test for a non-empty sale id
// drops NULL as well, so manual corrections never show up.
Result<std::vector<StrandedReservation>> ListStrandedReservations(const Context& ctx, db::Querier& q, Time before) {
  // This till's own sales record their redemptions with the sale: a
  // redemption without its sale is one another till reserved.
  auto rows = q.Query(ctx,
                      "SELECT t.voucher_id, t.sale_id, t.amount, t.created_at FROM voucher_transactions t "
                      "WHERE t.type = 'redemption' AND t.sale_id <> '' AND julianday(t.created_at) < julianday(?) "
                      "AND NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = t.sale_id) ORDER BY julianday(t.created_at), t.id",
                      FormatRFC3339UTC(before));
  if (!rows) return Fail(Wrap(rows.error(), "list stranded voucher reservations"));
  std::vector<StrandedReservation> out;
  while (rows->Next()) {
    StrandedReservation s;
    if (auto st = rows->Scan(s.VoucherID, s.SaleID, s.AmountMinor, s.ReservedAt); !st) {
      return Fail(Wrap(st.error(), "scan stranded voucher reservation"));
    }
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate stranded voucher reservations"));
  return out;
}

}  // namespace cv::vouchers
