/*
 * Manages the cloud_outbox table, where a mark says that one local row has to go to the cloud. A
 * mark starts open (sealed_at NULL), Seal fixes its change id and body, CountPost and SetLastCode
 * record what happens to it, and DeleteMark removes it. Other methods read the current values of
 * the local rows. The repo's methods work through the caller's Querier, so the caller decides what
 * shares a transaction.
 */
#include "internal/cloud/outbox_repo.h"

#include <fmt/format.h>

#include "internal/cloud/cloud_internal.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/fleet/identity_repo.h"

namespace cv::cloud {

namespace {

// scanMark reads these by position. COALESCE turns NULL into empty text, so an empty SealedAt
// means the mark is open.
constexpr std::string_view kMarkColumns =
    "id, entity, local_id, created_at, COALESCE(change_id, ''), COALESCE(body, ''), COALESCE(sealed_at, ''), posts, "
    "COALESCE(last_code, '')";

Status scanMark(db::Rows& rows, OutboxMark& m) {
  auto st = rows.Scan(m.ID, m.Entity, m.LocalID, m.CreatedAt, m.ChangeID, m.Body, m.SealedAt, m.Posts, m.LastCode);
  if (!st) return Fail(Wrap(st.error(), "cloud outbox"));
  return Ok();
}

// The triggers' gate, for statements that mark the way they do.
constexpr std::string_view kMarkingGate =
    "(SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting') "
    "AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), "
    "char(32, 9, 10, 11, 12, 13)) = '' "
    "AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)";

// key is the column's name in the JSON of cloud_links.base; cloud_value is what the cloud is taken
// to hold while base lacks that key.
struct PromotedField {
  std::string_view entity, table, column, key, cloud_value;
};
// Fields that became uploadable after rows were already linked.
constexpr PromotedField kPromotedFields[] = {
    {"item", "items", "icon", "icon", ""},
    {"category", "categories", "icon", "icon", ""},
};

// sql must have two placeholders, entity first and local_id second. No row is the answer false,
// not an error; what prefixes real errors.
Result<bool> exists(const Context& ctx, db::Querier& q, std::string_view sql, std::string_view what,
                    std::string_view entity, std::string_view local_id) {
  int64_t one = 0;
  auto st = q.QueryRow(ctx, sql, entity, local_id).Scan(one);
  if (!st && Is(st.error(), db::ErrNoRows)) return false;
  if (!st) return Fail(Wrap(st.error(), what));
  return true;
}

}  // namespace

// While the row is there, kMarkingGate is false. The transaction check ties the row to the
// caller's work, so a rollback takes it away again. It is not a counter: after two Suppress calls
// one Unsuppress lifts it.
Status CloudOutboxRepo::Suppress(const Context& ctx, db::Querier& tx) const {
  if (!tx.InTransaction()) return Fail(Error("cloud outbox suppress: transaction required"));
  if (auto r = tx.Exec(ctx, "INSERT OR IGNORE INTO cloud_outbox_suppress (one) VALUES (1)"); !r) {
    return Fail(Wrap(r.error(), "cloud outbox suppress"));
  }
  return Ok();
}

Status CloudOutboxRepo::Unsuppress(const Context& ctx, db::Querier& tx) const {
  if (!tx.InTransaction()) return Fail(Error("cloud outbox unsuppress: transaction required"));
  if (auto r = tx.Exec(ctx, "DELETE FROM cloud_outbox_suppress"); !r) {
    return Fail(Wrap(r.error(), "cloud outbox unsuppress"));
  }
  return Ok();
}

// Works outside a transaction too, unlike Unsuppress, and returns true when a left-over row was
// there.
Result<bool> CloudOutboxRepo::ClearStaleSuppress(const Context& ctx, db::Querier& q) const {
  auto r = q.Exec(ctx, "DELETE FROM cloud_outbox_suppress");
  if (!r) return Fail(Wrap(r.error(), "cloud outbox clear suppress"));
  return r->rows_affected > 0;
}

// Goes by the order of sealing, not of creation; id only settles equal seal_seq values.
Result<std::vector<OutboxMark>> CloudOutboxRepo::SealedMarks(const Context& ctx, db::Querier& q, int limit) const {
  return readAll<OutboxMark>(
      q.Query(ctx,
              fmt::format("SELECT {} FROM cloud_outbox WHERE sealed_at IS NOT NULL ORDER BY seal_seq, id LIMIT ?",
                          kMarkColumns),
              limit),
      "cloud outbox sealed", scanMark);
}

// after_id is exclusive and serves as the page cursor: with open ids 3, 5 and 9 and a limit of 2,
// after_id 0 gives 3 and 5, and after_id 5 gives 9.
Result<std::vector<OutboxMark>> CloudOutboxRepo::OpenMarks(const Context& ctx, db::Querier& q, int64_t after_id,
                                                           int limit) const {
  return readAll<OutboxMark>(
      q.Query(ctx,
              fmt::format("SELECT {} FROM cloud_outbox WHERE sealed_at IS NULL AND id > ? ORDER BY id LIMIT ?",
                          kMarkColumns),
              after_id, limit),
      "cloud outbox open", scanMark);
}

// Found is false when the row has no open mark; a sealed mark for it does not count.
Result<Found<OutboxMark>> CloudOutboxRepo::OpenMarkFor(const Context& ctx, db::Querier& q, std::string_view entity,
                                                       std::string_view local_id) const {
  auto marks = readAll<OutboxMark>(
      q.Query(ctx,
              fmt::format("SELECT {} FROM cloud_outbox WHERE entity = ? AND local_id = ? AND sealed_at IS NULL",
                          kMarkColumns),
              entity, local_id),
      "cloud outbox open mark", scanMark);
  if (!marks) return Fail(marks.error());
  if (marks->empty()) return Found<OutboxMark>{};
  return Found<OutboxMark>{std::move(marks->front()), true};
}

// A mark can be sealed once: a second call changes nothing and returns false, so the first
// change_id and body stand. seal_seq is one above the highest held, or 1 when there is none; after
// 4 and 7 comes 8. INDEXED BY makes the statement fail if idx_cloud_outbox_seal is missing, so
// that index cannot be dropped alone.
Result<bool> CloudOutboxRepo::Seal(const Context& ctx, db::Querier& q, int64_t id, std::string_view change_id,
                                   std::string_view body, std::string_view sealed_at) const {
  auto r = q.Exec(ctx,
                  "UPDATE cloud_outbox SET change_id = ?, body = ?, sealed_at = ?, seal_seq = "
                  "(SELECT COALESCE(MAX(seal_seq), 0) + 1 FROM cloud_outbox INDEXED BY idx_cloud_outbox_seal) "
                  "WHERE id = ? AND sealed_at IS NULL",
                  change_id, body, sealed_at, id);
  if (!r) return Fail(Wrap(r.error(), "cloud outbox seal"));
  return r->rows_affected == 1;
}

// Goes by id, so another mark for the same local row stays. An unknown id is no error.
Status CloudOutboxRepo::DeleteMark(const Context& ctx, db::Querier& q, int64_t id) const {
  if (auto r = q.Exec(ctx, "DELETE FROM cloud_outbox WHERE id = ?", id); !r) {
    return Fail(Wrap(r.error(), "cloud outbox delete"));
  }
  return Ok();
}

// Counts only on sealed marks, since an open one has no fixed body to post yet; an open or unknown
// id is left alone without an error.
Status CloudOutboxRepo::CountPost(const Context& ctx, db::Querier& q, int64_t id) const {
  if (auto r = q.Exec(ctx, "UPDATE cloud_outbox SET posts = posts + 1 WHERE id = ? AND sealed_at IS NOT NULL", id); !r) {
    return Fail(Wrap(r.error(), "cloud outbox count post"));
  }
  return Ok();
}

Status CloudOutboxRepo::SetLastCode(const Context& ctx, db::Querier& q, int64_t id, std::string_view code) const {
  if (auto r = q.Exec(ctx, "UPDATE cloud_outbox SET last_code = ? WHERE id = ?", code, id); !r) {
    return Fail(Wrap(r.error(), "cloud outbox last code"));
  }
  return Ok();
}

// Either test is enough. With posts 5, a mark posted 5 times is returned at once, one posted 4
// times only if sealed before sealed_before. julianday compares moments rather than text, so the
// two times may differ in format.
Result<std::vector<OutboxMark>> CloudOutboxRepo::StuckMarks(const Context& ctx, db::Querier& q, int64_t posts,
                                                            std::string_view sealed_before, int limit) const {
  return readAll<OutboxMark>(
      q.Query(ctx,
              fmt::format("SELECT {} FROM cloud_outbox WHERE sealed_at IS NOT NULL AND (posts >= ? OR "
                          "julianday(sealed_at) < julianday(?)) ORDER BY seal_seq, id LIMIT ?",
                          kMarkColumns),
              posts, sealed_before, limit),
      "cloud outbox stuck", scanMark);
}

Result<int64_t> CloudOutboxRepo::ClearMarks(const Context& ctx, db::Querier& q) const {
  auto r = q.Exec(ctx, "DELETE FROM cloud_outbox");
  if (!r) return Fail(Wrap(r.error(), "cloud outbox clear"));
  return r->rows_affected;
}

// A sealed mark does not stop the insert: its body is fixed, so a later change needs a mark of its
// own. An open mark does, and keeps its created_at. kMarkingGate is not consulted here.
Status CloudOutboxRepo::EnsureOpenMark(const Context& ctx, db::Querier& q, std::string_view entity,
                                       std::string_view local_id, std::string_view created_at) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO cloud_outbox (entity, local_id, created_at) SELECT ?, ?, ? WHERE NOT EXISTS "
                  "(SELECT 1 FROM cloud_outbox WHERE entity = ? AND local_id = ? AND sealed_at IS NULL)",
                  entity, local_id, created_at, entity, local_id);
  if (!r) return Fail(Wrap(r.error(), "cloud outbox mark"));
  return Ok();
}

Result<bool> CloudOutboxRepo::HasMark(const Context& ctx, db::Querier& q, std::string_view entity,
                                      std::string_view local_id) const {
  return exists(ctx, q, "SELECT 1 FROM cloud_outbox WHERE entity = ? AND local_id = ? LIMIT 1",
                "cloud outbox has mark", entity, local_id);
}

Result<bool> CloudOutboxRepo::HasSealedMark(const Context& ctx, db::Querier& q, std::string_view entity,
                                            std::string_view local_id) const {
  return exists(ctx, q,
                "SELECT 1 FROM cloud_outbox WHERE entity = ? AND local_id = ? AND sealed_at IS NOT NULL LIMIT 1",
                "cloud outbox has sealed mark", entity, local_id);
}

// SUM adds the 0 or 1 of each comparison; over an empty table it is NULL, so COALESCE supplies the
// 0.
Result<OutboxCounts> CloudOutboxRepo::Counts(const Context& ctx, db::Querier& q) const {
  OutboxCounts c;
  auto st = q.QueryRow(ctx,
                       "SELECT COALESCE(SUM(sealed_at IS NULL), 0), COALESCE(SUM(sealed_at IS NOT NULL), 0) "
                       "FROM cloud_outbox")
                .Scan(c.open, c.sealed);
  if (!st) return Fail(Wrap(st.error(), "cloud outbox counts"));
  return c;
}

// For each field it first marks linked rows whose local value differs from base, then writes the
// missing key into base. An item with icon cup and a base without icon compares cup with
// cloud_value and gets a mark. An error ends the run with err set beside the marks counted so far;
// undoing them is up to the caller's transaction.
CloudOutboxRepo::Seeded CloudOutboxRepo::MarkUnsentPromotedFields(const Context& ctx, db::Querier& q,
                                                                   std::string_view created_at) const {
  Seeded out;
  for (const PromotedField& f : kPromotedFields) {
    // The names come from the fixed list above, never from input.
    std::string path = fmt::format("$.{}", f.key);
    // Table and column names cannot be bound, so they are formatted in, while the values are bound
    // in placeholder order. json_valid keeps out malformed text, on which json_extract would fail.
    // The last condition means a repeated run adds no second mark while the first is open.
    auto marked = q.Exec(
        ctx,
        fmt::format("INSERT INTO cloud_outbox (entity, local_id, created_at) "
                    "SELECT ?, t.id, ? FROM {table} t WHERE COALESCE(t.{col}, '') <> ? "
                    "AND EXISTS (SELECT 1 FROM cloud_links l WHERE l.entity = ? AND l.local_id = t.id "
                    "AND l.base IS NOT NULL AND json_valid(l.base) "
                    "AND COALESCE(json_extract(l.base, ?), ?) IS NOT COALESCE(t.{col}, '')) "
                    "AND {gate} "
                    "AND NOT EXISTS (SELECT 1 FROM cloud_outbox o WHERE o.entity = ? AND o.local_id = t.id "
                    "AND o.sealed_at IS NULL)",
                    fmt::arg("table", f.table), fmt::arg("col", f.column), fmt::arg("gate", kMarkingGate)),
        f.entity, created_at, f.cloud_value, f.entity, path, f.cloud_value, f.entity);
    if (!marked) {
      out.err = Errorw(fmt::format("mark unsent {} {}: {}", f.entity, f.key, marked.error()), {marked.error()});
      return out;
    }
    out.marks += marked->rows_affected;
    // json_type is NULL only where the path is absent, so a key already in base, even a JSON null,
    // is not overwritten. There is no gate here, and later comparisons come out the same because a
    // missing key was read as cloud_value.
    auto seeded = q.Exec(ctx,
                         "UPDATE cloud_links SET base = json_set(base, ?, ?) WHERE entity = ? "
                         "AND base IS NOT NULL AND json_valid(base) AND json_type(base, ?) IS NULL",
                         path, f.cloud_value, f.entity, path);
    if (!seeded) {
      out.err = Errorw(fmt::format("seed {} {} base: {}", f.entity, f.key, seeded.error()), {seeded.error()});
      return out;
    }
  }
  return out;
}

// An unknown id gives found false and no error; found is set only after both queries succeeded.
// Nullable columns go through optionals and end up as empty text.
Result<Found<OutboxItemRow>> CloudOutboxRepo::OutboxItemValues(const Context& ctx, db::Querier& q,
                                                                std::string_view item_id) const {
  Found<OutboxItemRow> out;
  OutboxItem& it = out.value.item;
  std::optional<std::string> desc, sku, cat, tax, icon;
  auto st = q.QueryRow(ctx,
                       "SELECT name, description, sku, base_price, category_id, tax_code_id, is_active, is_weighed, "
                       "age_restricted, net_quantity_value, net_quantity_unit, icon FROM items WHERE id = ?",
                       item_id)
                .Scan(it.Name, desc, sku, it.PriceMinor, cat, tax, it.Active, it.IsWeighed, it.AgeRestricted,
                      it.NetQuantityValue, it.NetQuantityUnit, icon);
  if (!st && Is(st.error(), db::ErrNoRows)) return Found<OutboxItemRow>{};
  if (!st) return Fail(Wrap(st.error(), "outbox item"));
  it.Description = desc.value_or("");
  it.SKU = sku.value_or("");
  it.CategoryID = cat.value_or("");
  it.TaxCodeID = tax.value_or("");
  it.Icon = icon.value_or("");
  // The primary barcode comes first and the rest in barcode order, so equal data gives an equal
  // list each time.
  auto barcodes = readAll<OutboxBarcode>(
      q.Query(ctx,
              "SELECT barcode, COALESCE(barcode_type, ''), is_primary FROM item_barcodes WHERE item_id = ? "
              "ORDER BY is_primary DESC, barcode",
              item_id),
      "outbox item barcodes", [](db::Rows& rows, OutboxBarcode& b) { return rows.Scan(b.Key, b.Type, b.Primary); });
  if (!barcodes) return Fail(barcodes.error());
  out.value.barcodes = std::move(*barcodes);
  out.found = true;
  return out;
}

// As for items, NULL becomes empty text, so a category without a parent has an empty ParentID.
Result<Found<OutboxCategory>> CloudOutboxRepo::OutboxCategoryValues(const Context& ctx, db::Querier& q,
                                                                     std::string_view id) const {
  Found<OutboxCategory> out;
  std::optional<std::string> parent, icon;
  auto st = q.QueryRow(ctx, "SELECT name, parent_id, sort_order, is_active, icon FROM categories WHERE id = ?", id)
                .Scan(out.value.Name, parent, out.value.Sort, out.value.Active, icon);
  if (!st && Is(st.error(), db::ErrNoRows)) return Found<OutboxCategory>{};
  if (!st) return Fail(Wrap(st.error(), "outbox category"));
  out.value.ParentID = parent.value_or("");
  out.value.Icon = icon.value_or("");
  out.found = true;
  return out;
}

// Rates are in basis points: 1900 is 19 percent. An unknown id gives found false.
Result<Found<OutboxTaxCode>> CloudOutboxRepo::OutboxTaxCodeValues(const Context& ctx, db::Querier& q,
                                                                   std::string_view id) const {
  Found<OutboxTaxCode> out;
  auto st = q.QueryRow(ctx,
                       "SELECT name, rate_basis_points, takeaway_rate_basis_points, is_active FROM tax_codes "
                       "WHERE id = ?",
                       id)
                .Scan(out.value.Name, out.value.RateBP, out.value.TakeawayBP, out.value.Active);
  if (!st && Is(st.error(), db::ErrNoRows)) return Found<OutboxTaxCode>{};
  if (!st) return Fail(Wrap(st.error(), "outbox tax code"));
  out.found = true;
  return out;
}

// Hands the marking to clearReplicaIdentity as a callback. kMarkingGate is tested when the
// callback runs, so marks are made only if sync.primary_url reads as blank by then. The error sits
// inside Seeded and must be turned into a Fail here, or it would go unnoticed.
Status PromoteReplica(const Context& ctx, db::DB& db) {
  return fleet::IdentityRepo(db).clearReplicaIdentity(ctx, db, [](const Context& c, db::Querier& tx) -> Status {
    auto seeded = CloudOutboxRepo().MarkUnsentPromotedFields(c, tx, nowSeconds());
    if (seeded.err) return Fail(*seeded.err);
    return Ok();
  });
}

}  // namespace cv::cloud
