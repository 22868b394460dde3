// Outright deletion of an item nothing in the books refers to.
#include "internal/catalog/item_delete.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/text.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_reads.h"

namespace cv::catalog {

namespace {

// The item's variants, of any state, as a sub-query on ?1.
#define VARIANTS_OF_ITEM "(SELECT id FROM item_variants WHERE item_id = ?1)"
// A held sale's payload that names the item or one of its variants.
#define HELD_NAMES_ITEM(table)                                                                   \
  "EXISTS (SELECT 1 FROM " table " h WHERE h.payload LIKE '%\"item_id\":\"' || ?1 || '\"%' "      \
  "OR EXISTS (SELECT 1 FROM item_variants v WHERE v.item_id = ?1 "                               \
  "AND h.payload LIKE '%\"variant_id\":\"' || v.id || '\"%'))"
// Looks at the whole shop's vouchers, not at those sold as this item: one active voucher blocks
// the deletion of any item of type gift_voucher, and items of other types are unaffected.
#define OPEN_VOUCHERS \
  "EXISTS (SELECT 1 FROM items WHERE id = ?1 AND item_type = 'gift_voucher') AND EXISTS (SELECT 1 FROM vouchers WHERE status = 'active')"

// One refusal test: sql takes the item id as ?1 and yields 0 or 1, and a 1 refuses the deletion
// with reason. Message maps the reason to a text, so a new entry needs a branch there.
struct check {
  const char* reason;
  const char* sql;
};
// In the order their reasons are reported.
constexpr check kChecks[] = {
    {"stock_history",
     "SELECT EXISTS (SELECT 1 FROM stock_movements WHERE quantity <> 0 AND (item_id = ?1 OR variant_id IN " VARIANTS_OF_ITEM
     ")) OR EXISTS (SELECT 1 FROM stock_movements_archive WHERE item_id = ?1 OR variant_id IN " VARIANTS_OF_ITEM ")"},
    {"archived_shrinkage", "SELECT EXISTS (SELECT 1 FROM shrinkage_events_archive WHERE item_id = ?1)"},
    {"archived_age_check", "SELECT EXISTS (SELECT 1 FROM age_verifications_archive WHERE item_id = ?1)"},
    {"quick_button", "SELECT EXISTS (SELECT 1 FROM shortcut_buttons WHERE item_id = ?1)"},
    {"open_basket", "SELECT " HELD_NAMES_ITEM("held_sales") " OR " HELD_NAMES_ITEM("held_sales_archive")},
    {"open_vouchers", "SELECT " OPEN_VOUCHERS},
};

// The delete repeats every reference check in its own statement, so nothing
// that came to refer to the item after the checks is left dangling.
constexpr const char* kGuardedDelete =
    "DELETE FROM items WHERE id = ?1"
    " AND NOT EXISTS (SELECT 1 FROM sale_lines WHERE item_id = ?1 OR variant_id IN " VARIANTS_OF_ITEM ")"
    " AND NOT EXISTS (SELECT 1 FROM stock_movements WHERE item_id = ?1 OR variant_id IN " VARIANTS_OF_ITEM ")"
    " AND NOT EXISTS (SELECT 1 FROM sale_lines_archive WHERE item_id = ?1 OR variant_id IN " VARIANTS_OF_ITEM ")"
    " AND NOT EXISTS (SELECT 1 FROM stock_movements_archive WHERE item_id = ?1 OR variant_id IN " VARIANTS_OF_ITEM ")"
    " AND NOT EXISTS (SELECT 1 FROM age_verifications WHERE item_id = ?1)"
    " AND NOT EXISTS (SELECT 1 FROM age_verifications_archive WHERE item_id = ?1)"
    " AND NOT EXISTS (SELECT 1 FROM shrinkage_events WHERE item_id = ?1)"
    " AND NOT EXISTS (SELECT 1 FROM shrinkage_events_archive WHERE item_id = ?1)"
    " AND NOT " HELD_NAMES_ITEM("held_sales") " AND NOT " HELD_NAMES_ITEM("held_sales_archive") " AND NOT (" OPEN_VOUCHERS
    ")";

std::mutex g_guard_mu;
LiveBasketGuard g_guard;

// Collects the item's variants and puts them to a copy of the installed guard. The copy lets the
// guard run outside the lock, so a slow guard does not hold up SetLiveBasketGuard, and a guard
// that calls it does not deadlock.
Result<bool> inLiveBasket(const Context& ctx, db::Querier& q, const std::string& id) {
  LiveBasketGuard guard;
  {
    std::lock_guard lock(g_guard_mu);
    guard = g_guard;
  }
  if (!guard) return false;
  std::vector<std::string> variants;
  auto rows = q.Query(ctx, "SELECT id FROM item_variants WHERE item_id = ?", id);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string v;
    if (auto st = rows->Scan(v); !st) return Fail(st.error());
    variants.push_back(std::move(v));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  // An error of the guard passes through, and deleteUnusedItemTx treats it as a failed deletion,
  // not as "not in a basket".
  return guard(ctx, id, variants);
}

// The writes, inside the savepoint.
Status detachAndDelete(const Context& ctx, db::Querier& q, const std::string& id, ItemDeleteResult& res) {
  {
    // Counted before the update below: once item_id is NULL the rows can no longer be traced to
    // this item. A category without rows gives no group and leaves its count at 0.
    auto rows = q.Query(ctx, "SELECT reason_category, COUNT(*) FROM shrinkage_events WHERE item_id = ? GROUP BY 1", id);
    if (!rows) return Fail(Wrap(rows.error(), "delete item: count shrinkage"));
    while (rows->Next()) {
      std::string cat;
      int64_t n = 0;
      if (auto st = rows->Scan(cat, n); !st) return Fail(Wrap(st.error(), "delete item: count shrinkage"));
      if (cat == "void") res.Voids = n;
      if (cat == "comp") res.Comps = n;
      if (cat == "waste") res.Wastes = n;
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "delete item: count shrinkage"));
  }
  // These rows stay as history without the item. kGuardedDelete refuses while a shrinkage event or
  // ID check still names the item, so both updates must come before it.
  if (auto r = q.Exec(ctx, "UPDATE shrinkage_events SET item_id = NULL WHERE item_id = ?", id); !r) {
    return Fail(Wrap(r.error(), "delete item: detach shrinkage"));
  }
  auto checks = q.Exec(ctx, "UPDATE age_verifications SET item_id = NULL WHERE item_id = ?", id);
  if (!checks) return Fail(Wrap(checks.error(), "delete item: detach ID checks"));
  res.IDChecks = checks->rows_affected;
  // Movements of zero do not count as history in kChecks, but kGuardedDelete refuses on a live
  // movement of whatever quantity, so they have to go first. One with a non-zero quantity that
  // arrived after the checks stays and stops the delete.
  if (auto r = q.Exec(ctx,
                      "DELETE FROM stock_movements WHERE quantity = 0 AND (item_id = ?1 OR variant_id IN " VARIANTS_OF_ITEM
                      ")",
                      id);
      !r) {
    return Fail(Wrap(r.error(), "delete item: zero movements"));
  }
  // The sub-query finds variants through item_variants, so these rows are removed while the item
  // and its variants still exist.
  for (const char* sql : {"DELETE FROM inventory WHERE item_id = ?1 OR variant_id IN " VARIANTS_OF_ITEM,
                          "DELETE FROM price_history WHERE item_id = ?1 OR variant_id IN " VARIANTS_OF_ITEM}) {
    if (auto r = q.Exec(ctx, sql, id); !r) return Fail(Wrap(r.error(), "delete item: children"));
  }
  auto del = q.Exec(ctx, kGuardedDelete, id);
  if (!del) return Fail(Wrap(del.error(), "delete item"));
  // No row deleted means that a reference turned up after the checks or that the item is already
  // gone. The statement cannot tell which condition held, so the refusal carries "stock_history"
  // for all of them; being an error, it also makes the savepoint undo the detaching above.
  if (del->rows_affected != 1) return Fail(NewItemInUseError("stock_history"));
  return Ok();
}

// Loads the item, lets the hook and the live basket object, then counts sales and walks kChecks;
// the first objection ends the deletion. Apart from the hook and the guard these steps only read,
// so the savepoint opens for the writes alone.
Result<ItemDeleteResult> deleteUnusedItemTx(const Context& ctx, db::Querier& q, const std::string& id,
                                            const ItemDeleteRepo::Hook& hook) {
  ItemDeleteResult res;
  auto name = db::QueryOptional<std::string>(ctx, q, "SELECT name FROM items WHERE id = ?", id);
  if (!name) return Fail(Wrap(name.error(), "delete item: load"));
  if (!*name) {
    res.AlreadyDeleted = true;
    return res;
  }
  res.Name = **name;
  if (hook) {
    if (auto st = hook(q); !st) return Fail(st.error());
  }
  // A line in a basket still being rung up would lose its item under it.
  auto basket = inLiveBasket(ctx, q, id);
  if (!basket) return Fail(Wrap(basket.error(), "delete item: open_basket"));
  if (*basket) return Fail(NewItemInUseError("open_basket"));
  // Counts sales, not lines: two lines of s1 with one each of s2 and s3 give 3. UNION ALL may
  // repeat a sale that has lines in both tables; the outer DISTINCT settles that.
  auto sales = q.QueryRow(ctx,
                          "SELECT COUNT(DISTINCT sale_id) FROM ("
                          "SELECT sale_id FROM sale_lines WHERE item_id = ?1 OR variant_id IN " VARIANTS_OF_ITEM
                          " UNION ALL SELECT sale_id FROM sale_lines_archive WHERE item_id = ?1 OR variant_id IN "
                          VARIANTS_OF_ITEM ")",
                          id)
                   .Get<int64_t>();
  if (!sales) return Fail(Wrap(sales.error(), "delete item: sales"));
  if (*sales > 0) return Fail(NewItemInUseError("sold", *sales));
  for (const auto& c : kChecks) {
    auto hit = q.QueryRow(ctx, c.sql, id).Get<int64_t>();
    if (!hit) return Fail(Wrap(hit.error(), fmt::format("delete item: {}", c.reason)));
    if (*hit) return Fail(NewItemInUseError(c.reason));
  }
  // res is filled by reference inside the savepoint and is returned only if the savepoint
  // succeeds.
  auto st = db::WithSavepoint(ctx, q, "delete_unused_item", [&]() { return detachAndDelete(ctx, q, id, res); });
  if (!st) return Fail(st.error());
  return res;
}

std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

}  // namespace

// Reasons are matched by text, and "open_basket" has no branch: it takes the last line, as would a
// reason not listed here.
std::string ItemInUseError::Message() const {
  if (Reason == "sold") {
    return Sales == 1 ? "sold once — deactivate it instead" : fmt::format("sold {} times — deactivate it instead", Sales);
  }
  if (Reason == "stock_history") return "it has stock history — deactivate it instead";
  if (Reason == "archived_shrinkage") {
    return "its voids, comps or wastes sit in an archived reset that can still be restored — deactivate it instead";
  }
  if (Reason == "archived_age_check") {
    return "its ID checks sit in an archived reset that can still be restored — deactivate it instead";
  }
  if (Reason == "quick_button") return "it is on a quick button — deactivate it instead";
  if (Reason == "open_vouchers") return "the shop has open gift vouchers — deactivate it instead";
  return "it is in an open basket — deactivate it instead";
}

Error NewItemInUseError(std::string reason, int64_t sales) {
  ItemInUseError e{std::move(reason), sales};
  // Built before e is moved into the detail, which would leave Reason unspecified.
  std::string msg = e.Message();
  return Error(std::move(msg)).WithDetail(std::move(e));
}

std::string ItemDeleteResult::DetachedNote() const {
  std::vector<std::string> parts;
  if (Voids > 0) parts.push_back(counted(Voids, "void", "voids"));
  if (Comps > 0) parts.push_back(counted(Comps, "comp", "comps"));
  if (Wastes > 0) parts.push_back(counted(Wastes, "waste", "wastes"));
  if (IDChecks > 0) parts.push_back(counted(IDChecks, "ID check", "ID checks"));
  if (parts.empty()) return "";
  return fmt::format("item deleted with {}", fmt::join(parts, ", "));
}

// details must be a JSON object or null: nlohmann's operator[] with a string key turns null into
// an object and throws on other types. A zero count adds no key.
void ItemDeleteResult::AddDetachedToAudit(nlohmann::json& details) const {
  const std::string note = DetachedNote();
  if (note.empty()) return;
  if (Voids > 0) details["voids"] = Voids;
  if (Comps > 0) details["comps"] = Comps;
  if (Wastes > 0) details["wastes"] = Wastes;
  if (IDChecks > 0) details["id_checks"] = IDChecks;
  details["note"] = note;
}

Result<bool> ItemInLiveBasket(const Context& ctx, db::Querier& q, std::string_view item_id) {
  return inLiveBasket(ctx, q, std::string(item_id));
}

// Does not wait for a call that is already running on an earlier copy of the guard, so whatever
// that guard captured has to outlive such a call.
void SetLiveBasketGuard(LiveBasketGuard guard) {
  std::lock_guard lock(g_guard_mu);
  g_guard = std::move(guard);
}

Result<ItemDeleteResult> ItemDeleteRepo::DeleteUnusedItem(const Context& ctx, db::Querier& q, std::string_view id_in,
                                                          const Hook& hook) const {
  // Trimmed once here, so that the queries and the guard compare the bare id.
  const std::string id(TrimUnicodeSpace(id_in));
  if (id.empty()) return Fail(Error("missing id"));
  if (q.InTransaction()) return deleteUnusedItemTx(ctx, q, id, hook);
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "delete item: begin"));
  auto res = deleteUnusedItemTx(ctx, *tx, id, hook);
  // Leaving without Commit lets the scope roll back, the hook's writes included.
  if (!res || res->AlreadyDeleted) return res;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "delete item: commit"));
  return res;
}

Result<std::set<std::string>> ItemDeleteRepo::EverSoldItemIDs(const Context& ctx, db::Querier& q) const {
  // UNION drops repeats, and a line sold through a variant is traced to its item by the join.
  // Lines without an item_id are left out of the direct halves and reach the set through their
  // variant, if they have one.
  auto rows = q.Query(ctx,
                      "SELECT item_id FROM sale_lines WHERE item_id IS NOT NULL "
                      "UNION SELECT v.item_id FROM sale_lines l JOIN item_variants v ON v.id = l.variant_id "
                      "UNION SELECT item_id FROM sale_lines_archive WHERE item_id IS NOT NULL "
                      "UNION SELECT v.item_id FROM sale_lines_archive l JOIN item_variants v ON v.id = l.variant_id");
  if (!rows) return Fail(Wrap(rows.error(), "ever sold items"));
  std::set<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "ever sold items"));
    out.insert(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace cv::catalog
