// A sale's status after it was written, and where a replayed sale came from.
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {

const Error ErrSaleNotFound("sale not found");
const Error ErrSaleStatusChangedConcurrently("sale status changed concurrently");

Result<std::string> SalesRepo::SaleStatus(const Context& ctx, db::Querier& q, std::string_view sale_id) const {
  std::string status;
  auto st = q.QueryRow(ctx, "SELECT status FROM sales WHERE id = ?", sale_id).Scan(status);
  if (!st && Is(st.error(), db::ErrNoRows)) {
    return Fail(Errorw(fmt::format("sale status: {}: {}", ErrSaleNotFound.message(), sale_id), {ErrSaleNotFound}));
  }
  if (!st) return Fail(Wrap(st.error(), "sale status"));
  return status;
}

Status SalesRepo::UpdateSaleStatus(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                   std::string_view expected, std::string_view status) const {
  return db::InTx(ctx, q, [&](db::Querier& tx) -> Status {
    // The time is read once the write lock is ours: a close taking its mark
    // under the lock once the wall clock has passed its bound thus never
    // misses a void that carries a time inside its window.
    std::string now = FormatRFC3339UTC(clock::Now());
    // A void belongs to the shift open on the sale's register as it is made,
    // as a sale does to the one open as it was written.
    auto r = tx.Exec(ctx,
                     "UPDATE sales SET status = ?1, "
                     "voided_at = CASE WHEN ?1 = 'voided' THEN ?2 ELSE voided_at END, "
                     "voided_local_date = CASE WHEN ?1 = 'voided' THEN date(?2, 'localtime') "
                     "ELSE voided_local_date END, "
                     "void_shift_id = CASE WHEN ?1 = 'voided' THEN (SELECT sh.id FROM shifts sh "
                     "WHERE sh.register_id = sales.register_id AND sh.closed_at IS NULL) ELSE void_shift_id END "
                     "WHERE id = ?3 AND status = ?4",
                     status, now, sale_id, expected);
    if (!r) return Fail(Wrap(r.error(), "update sale status"));
    if (r->rows_affected > 0) return Ok();
    // Nothing changed: either there is no such sale or someone moved it first.
    auto current = SaleStatus(ctx, tx, sale_id);
    if (!current) return Fail(Wrap(current.error(), "update sale status"));
    return Fail(Errorw(fmt::format("update sale status: {}: {}", ErrSaleStatusChangedConcurrently.message(), sale_id),
                       {ErrSaleStatusChangedConcurrently}));
  });
}

Result<bool> SalesRepo::SaleExists(const Context& ctx, db::Querier& q, std::string_view sale_id) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM sales WHERE id = ?", sale_id).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "sale exists"));
  return *n > 0;
}

Result<std::optional<bool>> SalesRepo::SaleOfTill(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                                  std::string_view till_id) const {
  auto rows = q.Query(ctx,
                      "SELECT s.till_id = ?1 OR (s.till_id <> '' AND EXISTS (SELECT 1 FROM till_former_ids f WHERE "
                      "f.till_id = ?1 AND f.former_id = s.till_id) AND NOT EXISTS (SELECT 1 FROM tills t WHERE t.id = "
                      "s.till_id)) FROM sales s WHERE s.id = ?2",
                      till_id, sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "sale of till"));
  std::optional<bool> out;
  if (rows->Next()) {
    int64_t own = 0;
    if (auto st = rows->Scan(own); !st) return Fail(Wrap(st.error(), "sale of till"));
    out = own != 0;
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sale of till"));
  return out;
}

Result<std::optional<SaleMaker>> SalesRepo::MadeBy(const Context& ctx, db::Querier& q,
                                                   std::string_view sale_id) const {
  auto rows = q.Query(ctx,
                      "SELECT s.till_id, COALESCE((SELECT t.name FROM tills t WHERE t.id = s.till_id), "
                      "(SELECT t.name FROM till_former_ids f JOIN tills t ON t.id = f.till_id WHERE f.former_id = "
                      "s.till_id ORDER BY t.name LIMIT 1), "
                      "(SELECT NULLIF(r.name, '') FROM retired_tills r WHERE r.id = s.till_id), "
                      "(SELECT NULLIF(m.origin_till_name, '') FROM mirror_sales m WHERE m.id = s.id), '') "
                      "FROM sales s WHERE s.id = ?",
                      sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "sale maker"));
  std::optional<SaleMaker> out;
  if (rows->Next()) {
    SaleMaker m;
    if (auto st = rows->Scan(m.TillID, m.TillName); !st) return Fail(Wrap(st.error(), "sale maker"));
    out = std::move(m);
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sale maker"));
  return out;
}

Result<int64_t> SalesRepo::CountCompletedSales(const Context& ctx, db::Querier& q) const {
  return q.QueryRow(ctx, "SELECT COUNT(*) FROM sales WHERE status IN ('completed', 'voided')").Get<int64_t>();
}

Status SalesRepo::SetSaleProvenance(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                    std::string_view till_id, std::string_view created_at) const {
  // Only a real change writes, so the sales mirror logs nothing for a sale
  // that already carries both values.
  auto r = q.Exec(ctx,
                  "UPDATE sales SET till_id = ?1, created_at = ?2, local_date = COALESCE(date(?2, 'localtime'), '') "
                  "WHERE id = ?3 AND (till_id IS NOT ?1 OR created_at IS NOT ?2)",
                  till_id, created_at, sale_id);
  if (!r) return Fail(Wrap(r.error(), "set provenance"));
  return Ok();
}

}  // namespace cv::sales
