// ID checks at the till: which basket items need one, and the answer given.
#include <unordered_set>

#include "internal/db/db.h"
#include "internal/db/sql_batch.h"
#include "internal/db/uuid.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {

// Writes one answer as a new row. An empty sale, item or cashier id is stored as NULL, while the
// name, outcome and time go in as given, with no check here. An empty id gets a fresh UUID; a
// caller that passes its own decides the row's key.
Status SalesRepo::InsertAgeVerification(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                        std::string_view item_id, std::string_view item_name, std::string_view outcome,
                                        std::string_view cashier_id, std::string_view created_at,
                                        std::string_view id) const {
  std::string row_id(id);
  if (row_id.empty()) {
    auto u = db::NewUUID();
    if (!u) return Fail(Wrap(u.error(), "insert age_verifications"));
    row_id = std::move(*u);
  }
  auto r = q.Exec(ctx,
                  "INSERT INTO age_verifications (id, sale_id, item_id, item_name, outcome, cashier_id, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)",
                  row_id, db::NullIfEmpty(sale_id), db::NullIfEmpty(item_id), item_name, outcome,
                  db::NullIfEmpty(cashier_id), created_at);
  if (!r) return Fail(Wrap(r.error(), "insert age_verifications"));
  return Ok();
}

// Returns those of the given ids that exist in items and are marked age restricted. An unknown id
// is simply absent from the result, and an empty list gives an empty set without a query.
Result<std::set<std::string>> SalesRepo::AgeRestrictedItemIDs(const Context& ctx, db::Querier& q,
                                                              std::span<const std::string> item_ids) const {
  std::vector<db::Value> ids;
  // The views point into the caller's strings, which outlive this set.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : item_ids) {
    if (!id.empty() && seen.insert(id).second) ids.emplace_back(id);
  }
  std::set<std::string> out;
  // Long lists go out in slices: with a limit of 100, say, 250 ids would take three statements of
  // 100, 100 and 50.
  for (size_t at = 0; at < ids.size(); at += db::kMaxLookupsPerStatement) {
    size_t n = std::min(db::kMaxLookupsPerStatement, ids.size() - at);
    std::string sql = db::UnionOfLookups("SELECT id FROM items WHERE id = ? AND age_restricted = 1", n);
    auto rows = q.Query(ctx, sql, std::span<const db::Value>(ids.data() + at, n));
    if (!rows) return Fail(Wrap(rows.error(), "age restricted items"));
    while (rows->Next()) {
      std::string id;
      if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "scan age restricted item"));
      out.insert(std::move(id));
    }
    // The loop also ends when reading fails, so without this check a partial set would pass as the
    // full answer and a restricted item could go unnoticed.
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "age restricted items"));
  }
  return out;
}

}  // namespace cv::sales
