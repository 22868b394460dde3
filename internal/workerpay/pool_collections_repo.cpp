/*
 * Stores and reads pool collections through the querier passed in, so a caller decides which
 * connection or transaction they run on. The insert computes local_date once, and the list and the
 * total filter on that same column, so both cover the same rows for the same dates. Database
 * errors come back wrapped with the name of the operation.
 */
#include "internal/workerpay/pool_collections_repo.h"

#include "internal/db/errors.h"

namespace cv::workerpay {

Status YuzdeUsuluPoolRepo::InsertYuzdeUsuluPoolCollection(const Context& ctx, db::Querier& q,
                                                          const YuzdeUsuluPoolCollection& c) const {
  // ?3 is bound once and used twice, as the stored stamp and as the source of the local date. A
  // stamp SQLite cannot read as a date gives NULL, stored as '', which sorts before every date and
  // so falls in no range.
  auto r = q.Exec(ctx,
                  "INSERT INTO yuzde_usulu_pool_collections (id, amount_minor, collected_at, basis_note, recorded_by, "
                  "local_date) VALUES (?1, ?2, ?3, ?4, ?5, COALESCE(date(?3, 'localtime'), ''))",
                  c.ID, c.AmountMinor, c.CollectedAt, c.BasisNote, c.RecordedBy);
  if (!r) return Fail(Wrap(r.error(), "insert yuzde usulu pool collection"));
  return Ok();
}

Result<std::vector<YuzdeUsuluPoolCollection>> YuzdeUsuluPoolRepo::ListYuzdeUsuluPoolCollections(
    const Context& ctx, db::Querier& q, std::string_view from, std::string_view to) const {
  // Both ends are included. A bound that date() cannot read becomes NULL and matches no row,
  // giving an empty list, not an error.
  auto rows = q.Query(ctx,
                      "SELECT id, recorded_by, collected_at, basis_note, amount_minor FROM yuzde_usulu_pool_collections "
                      "WHERE local_date BETWEEN date(?) AND date(?) ORDER BY collected_at DESC",
                      from, to);
  if (!rows) return Fail(Wrap(rows.error(), "list yuzde usulu pool collections"));
  std::vector<YuzdeUsuluPoolCollection> out;
  while (rows->Next()) {
    YuzdeUsuluPoolCollection c;
    // Scan fills by position, so this order must follow the SELECT list.
    if (auto st = rows->Scan(c.ID, c.RecordedBy, c.CollectedAt, c.BasisNote, c.AmountMinor); !st) {
      return Fail(Wrap(st.error(), "list yuzde usulu pool collections: scan"));
    }
    out.push_back(std::move(c));
  }
  // Next also returns false on a failure; without this check a list cut short would pass for a
  // complete one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list yuzde usulu pool collections"));
  return out;
}

Result<int64_t> YuzdeUsuluPoolRepo::YuzdeUsuluPoolCollectionsTotal(const Context& ctx, db::Querier& q,
                                                                   std::string_view from, std::string_view to) const {
  // SUM over no rows is NULL, which COALESCE turns into 0 so that it reads as an integer.
  auto total = q.QueryRow(ctx,
                          "SELECT COALESCE(SUM(amount_minor), 0) FROM yuzde_usulu_pool_collections "
                          "WHERE local_date BETWEEN date(?) AND date(?)",
                          from, to)
                   .Get<int64_t>();
  if (!total) return Fail(Wrap(total.error(), "yuzde usulu pool collections total"));
  return *total;
}

Result<std::optional<YuzdeUsuluPoolCollection>> YuzdeUsuluPoolRepo::GetYuzdeUsuluPoolCollection(
    const Context& ctx, db::Querier& q, std::string_view id) const {
  YuzdeUsuluPoolCollection c;
  auto st = q.QueryRow(ctx,
                       "SELECT id, recorded_by, collected_at, basis_note, amount_minor FROM yuzde_usulu_pool_collections "
                       "WHERE id = ?",
                       id)
                .Scan(c.ID, c.RecordedBy, c.CollectedAt, c.BasisNote, c.AmountMinor);
  if (st) return std::optional<YuzdeUsuluPoolCollection>(std::move(c));
  // No row is an ordinary answer here, an empty optional; other failures are returned as errors.
  if (Is(st.error(), db::ErrNoRows)) return std::optional<YuzdeUsuluPoolCollection>();
  return Fail(Wrap(st.error(), "get yuzde usulu pool collection"));
}

}  // namespace cv::workerpay
