// Void holds of other tills' voids.
#include "internal/sales/void_holds_repo.h"

#include "internal/sales/till_lineage.h"

namespace cv::sales {

// A single upsert both decides and writes, with no read before it. A repeat by the same till keeps
// the first created_at and the higher ask: held at 7 and asked again at 5, it stays at 7.
Result<bool> VoidHoldsRepo::Put(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                std::string_view till_id, std::string_view at, int64_t ask) const {
  // A hold the till took under a former id is its own: it takes it over.
  auto r = q.Exec(ctx,
                  fmt::format("INSERT INTO void_holds (sale_id, till_id, created_at, ask) VALUES (?1, ?2, ?3, ?4) "
                              "ON CONFLICT (sale_id) DO UPDATE SET ask = MAX(void_holds.ask, excluded.ask), "
                              "till_id = excluded.till_id WHERE {}",
                              OfTillSQL("void_holds.till_id", 2)),
                  sale_id, till_id, at, ask);
  if (!r) return Fail(Wrap(r.error(), "put void hold"));
  // An insert or an accepted update counts one row. Zero means the WHERE of the conflict clause
  // turned the update away, so the holder is read for the answer.
  if (r->rows_affected > 0) return true;
  auto holder = HolderOf(ctx, q, sale_id);
  if (!holder) return Fail(holder.error());
  return *holder && **holder == till_id;
}

Result<std::optional<VoidHold>> VoidHoldsRepo::Get(const Context& ctx, db::Querier& q,
                                                   std::string_view sale_id) const {
  VoidHold h;
  auto st = q.QueryRow(ctx, "SELECT sale_id, till_id, created_at, ask FROM void_holds WHERE sale_id = ?", sale_id)
                .Scan(h.SaleID, h.TillID, h.CreatedAt, h.Ask);
  // No row is an ordinary answer, so it is told apart before other errors are wrapped.
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<VoidHold>();
  if (!st) return Fail(Wrap(st.error(), "void hold"));
  return std::optional<VoidHold>(std::move(h));
}

// An empty text inside the optional is a real holder, this till itself, and differs from no value.
Result<std::optional<std::string>> VoidHoldsRepo::HolderOf(const Context& ctx, db::Querier& q,
                                                           std::string_view sale_id) const {
  std::string till;
  auto st = q.QueryRow(ctx, "SELECT till_id FROM void_holds WHERE sale_id = ?", sale_id).Scan(till);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
  if (!st) return Fail(Wrap(st.error(), "void hold"));
  return std::optional<std::string>(std::move(till));
}

Result<bool> VoidHoldsRepo::Release(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                    std::string_view till_id, int64_t ask) const {
  // With a hold at ask 7, releasing at 5 deletes nothing, while 7 or 0 deletes it. The 2 given to
  // OfTillSQL is the position at which till_id is bound, so the two must move together.
  auto r = q.Exec(ctx,
                  fmt::format("DELETE FROM void_holds WHERE sale_id = ?1 AND {} AND (?3 = 0 OR ask <= ?3)",
                              OfTillSQL("till_id", 2)),
                  sale_id, till_id, ask);
  if (!r) return Fail(Wrap(r.error(), "release void hold"));
  return r->rows_affected > 0;
}

Result<std::vector<VoidHold>> VoidHoldsRepo::List(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT sale_id, till_id, created_at, ask FROM void_holds ORDER BY created_at, sale_id");
  if (!rows) return Fail(Wrap(rows.error(), "list void holds"));
  std::vector<VoidHold> out;
  while (rows->Next()) {
    VoidHold h;
    if (auto st = rows->Scan(h.SaleID, h.TillID, h.CreatedAt, h.Ask); !st) {
      return Fail(Wrap(st.error(), "scan void hold"));
    }
    out.push_back(std::move(h));
  }
  // Next also ends the loop on a failed read; without this check a partial list would pass as
  // complete.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list void holds"));
  return out;
}

// Unlike Release, this checks neither till nor ask. A sale without a hold still gives Ok, so a
// repeat does no harm.
Status VoidHoldsRepo::Done(const Context& ctx, db::Querier& q, std::string_view sale_id) const {
  auto r = q.Exec(ctx, "DELETE FROM void_holds WHERE sale_id = ?", sale_id);
  if (!r) return Fail(Wrap(r.error(), "void hold done"));
  return Ok();
}

}  // namespace cv::sales
