/*
 * Decides in SQL which items nothing refers to, and counts, lists, filters or deletes them. The
 * condition is built in one place, obsoleteRule, for an items row aliased i, and the four public
 * methods all paste it into their statements, so they agree on what is obsolete. Cleanup removes
 * dependent rows, items and writes the audit record in one transaction, so a failure at any step
 * undoes the rest.
 */
#include "internal/catalog/obsolete_items.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/sql_json.h"
#include "internal/db/sql_reads.h"
#include "internal/db/uuid.h"

namespace cv::catalog {

namespace {

// A parked basket names an item only through a member "item_id" with its id,
// or "variant_id" with the id of one of its variants.
std::string heldUse(std::string_view table) {
  // The outer parentheses keep the OR together as one term, because obsoleteRule puts NOT directly
  // in front of this text.
  return "(" + db::JSONTextMemberExists(table, "payload", "item_id", "= i.id") + " OR " +
         db::JSONTextMemberExists(table, "payload", "variant_id",
                                  "IN (SELECT v.id FROM item_variants v WHERE v.item_id = i.id)") +
         ")";
}

std::string lineUse(std::string_view table) {
  // The first EXISTS finds lines naming the item itself, the second finds lines that carry only a
  // variant id. The caller must wrap the result in parentheses, or its NOT would cover the first
  // EXISTS alone.
  return fmt::format(
      "EXISTS (SELECT 1 FROM {0} x WHERE x.item_id = i.id) OR EXISTS (SELECT 1 FROM {0} x JOIN item_variants v "
      "ON v.id = x.variant_id WHERE v.item_id = i.id)",
      table);
}

// The rule, over items named i; the two flags' form binds nothing.
std::string obsoleteRule(bool include_active) {
  // The "1" is a true condition that filters nothing, so that the terms below can all begin with
  // AND.
  std::string sql = include_active ? "1" : "i.is_active = 0";
  for (std::string_view t : {"sale_lines", "sale_lines_archive", "stock_movements", "stock_movements_archive"}) {
    sql += " AND NOT (" + lineUse(t) + ")";
  }
  // These tables are matched by item_id alone.
  for (std::string_view t :
       {"age_verifications", "age_verifications_archive", "shrinkage_events", "shrinkage_events_archive"}) {
    sql += fmt::format(" AND NOT EXISTS (SELECT 1 FROM {} x WHERE x.item_id = i.id)", t);
  }
  for (std::string_view t : {"held_sales", "held_sales_archive"}) {
    sql += " AND NOT " + heldUse(t);
  }
  // This term is not tied to a particular voucher: a single active one keeps every item of type
  // gift_voucher.
  sql += " AND NOT (i.item_type = 'gift_voucher' AND EXISTS (SELECT 1 FROM vouchers WHERE status = 'active'))";
  return sql;
}

}  // namespace

Result<int64_t> ObsoleteItemsRepo::CountObsoleteItems(const Context& ctx, db::Querier& q, bool include_active) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM items i WHERE " + obsoleteRule(include_active)).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count obsolete items"));
  return *n;
}

Result<std::vector<ObsoleteItem>> ObsoleteItemsRepo::ListObsoleteItems(const Context& ctx, db::Querier& q, int limit,
                                                                       bool include_active) const {
  if (limit < 1 || limit > kMaxObsoleteListLimit) limit = kDefaultObsoleteListLimit;
  return db::collectRows<ObsoleteItem>(
      ctx, q,
      "SELECT i.id, COALESCE(i.sku, ''), i.name FROM items i WHERE " + obsoleteRule(include_active) +
          " ORDER BY i.name LIMIT ?",
      {db::Value(int64_t{limit})}, "list obsolete items", "scan obsolete item",
      [](db::Rows& r, ObsoleteItem& it) { return r.Scan(it.ID, it.SKU, it.Name); });
}

// An item is tested with OR EXISTS instead of being joined to its variants, so an item given by
// its own id and by two of its variants still comes back once.
Result<std::vector<std::string>> ObsoleteItemsRepo::ObsoleteItemsAmong(const Context& ctx, db::Querier& q,
                                                                       std::span<const std::string> item_ids,
                                                                       std::span<const std::string> variant_ids,
                                                                       bool include_active) const {
  if (item_ids.empty() && variant_ids.empty()) return std::vector<std::string>{};
  // The ids travel as one JSON array each, so any number of them binds as
  // two values.
  auto rows = db::collectRows<std::string>(
      ctx, q,
      "SELECT i.id FROM items i WHERE (i.id IN (SELECT value FROM json_each(?1)) OR EXISTS (SELECT 1 FROM "
      "item_variants v WHERE v.item_id = i.id AND v.id IN (SELECT value FROM json_each(?2)))) AND " +
          obsoleteRule(include_active),
      {db::Value(nlohmann::json(std::vector<std::string>(item_ids.begin(), item_ids.end())).dump()),
       db::Value(nlohmann::json(std::vector<std::string>(variant_ids.begin(), variant_ids.end())).dump())},
      "obsolete items among", "scan obsolete item", [](db::Rows& r, std::string& id) { return r.Scan(id); });
  return rows;
}

Result<int64_t> ObsoleteItemsRepo::CleanupObsoleteItems(const Context& ctx, db::Querier& q, std::string_view actor_id,
                                                        std::string_view blocked_actor_id, bool include_active) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(tx.error());
  // The rule is evaluated afresh by each DELETE instead of from a saved id list. That works
  // because inventory and price_history play no part in it: removing their rows does not change
  // which items match.
  const std::string obsolete = "SELECT i.id FROM items i WHERE " + obsoleteRule(include_active);
  const std::string variants = "SELECT id FROM item_variants WHERE item_id IN (" + obsolete + ")";
  // These go before the items, since afterwards the subqueries would no longer find the owners.
  // The variant test catches rows that have a variant_id but no item_id.
  for (std::string_view table : {"inventory", "price_history"}) {
    auto r = tx->Exec(ctx, fmt::format("DELETE FROM {0} WHERE item_id IN ({1}) OR variant_id IN ({2})", table,
                                       obsolete, variants));
    if (!r) return Fail(Wrap(r.error(), "cleanup children"));
  }
  auto del = tx->Exec(ctx, "DELETE FROM items WHERE id IN (" + obsolete + ")");
  if (!del) return Fail(Wrap(del.error(), "cleanup items"));
  if (del->rows_affected == 0) return int64_t{0};  // the scope rolls back what it began
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  const std::string at = FormatRFC3339UTC(clock::Now());
  audit::AuditRecord rec{actor_id, "system", "catalog", "catalog_cleanup", at, *id};
  // Written through the same transaction as the deletes, so items never disappear without their
  // audit row.
  if (auto st = audit::AuditRepo().InsertAuditElevated(ctx, *tx, rec, blocked_actor_id,
                                                        nlohmann::json{{"items_deleted", del->rows_affected}});
      !st) {
    return Fail(st.error());
  }
  if (auto c = tx->Commit(); !c) return Fail(c.error());
  return del->rows_affected;
}

}  // namespace cv::catalog
