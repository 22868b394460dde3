/*
 * Looks up readable names for a batch of audit rows with a single query, not one per row. The row
 * ids are bound as parameters, the database joins each row to its sale, movement or item, and the
 * result is a map keyed by row id.
 */
#include "internal/audit/entity_labels.h"

#include <fmt/format.h>

#include <vector>

#include "internal/db/sql_batch.h"

namespace cv::audit {

Result<std::map<std::string, std::string>> EntityLabels(const Context& ctx, db::Querier& q,
                                                        std::span<const AuditEntry> rows) {
  std::map<std::string, std::string> out;
  std::vector<db::Value> ids;
  for (const auto& e : rows) {
    // These kinds must match the WHEN branches below; a kind added in one place only would get no
    // label.
    if (e.EntityType == "sale" || e.EntityType == "inventory" || e.EntityType == "item") ids.emplace_back(e.ID);
  }
  // Without ids the IN list would have nothing to hold, so no query is sent.
  if (ids.empty()) return out;
  const std::string sql = fmt::format(
      "SELECT a.id, CASE a.entity_type "
      "WHEN 'sale' THEN (SELECT s.receipt_no FROM sales s WHERE s.id = a.entity_id OR s.receipt_no = a.entity_id "
      "LIMIT 1) "
      "WHEN 'inventory' THEN (SELECT i.name || CASE WHEN COALESCE(v.name, '') = '' THEN '' "
      "ELSE ' (' || v.name || ')' END FROM stock_movements m LEFT JOIN item_variants v ON v.id = m.variant_id "
      "JOIN items i ON i.id = COALESCE(m.item_id, v.item_id) WHERE m.id = a.entity_id) "
      "WHEN 'item' THEN (SELECT i.name FROM items i WHERE i.id = a.entity_id) END "
      "FROM audit_log a WHERE a.id IN {}",
      db::PlaceholderGroups(1, static_cast<int>(ids.size())));
  auto r = q.Query(ctx, sql, ids);
  if (!r) return Fail(Wrap(r.error(), "audit entity labels"));
  while (r->Next()) {
    std::string id;
    std::optional<std::string> label;
    if (auto st = r->Scan(id, label); !st) return Fail(Wrap(st.error(), "scan audit entity label"));
    // A subquery that finds nothing gives NULL, hence the optional; such rows stay out of the map.
    if (label && !label->empty()) out.emplace(std::move(id), std::move(*label));
  }
  // Next() also ends the loop on a failure, so without this check a partial map would pass for a
  // complete one.
  if (auto st = r->Err(); !st) return Fail(Wrap(st.error(), "audit entity labels"));
  return out;
}

}  // namespace cv::audit
