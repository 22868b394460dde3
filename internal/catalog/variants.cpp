// Variant rows and their reads.
#include "internal/catalog/variants.h"

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/received_name.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/retired_name.h"
#include "internal/db/sql_lists.h"
#include "internal/db/sql_reads.h"
#include "internal/db/unique_violation.h"
#include "internal/db/uuid.h"

namespace cv::catalog {

namespace {

// Tries at inserting a variant under a generated SKU. A SKU given by the caller gets one try,
// since repeating it would clash again.
constexpr int kVariantSKUAttempts = 3;

// Picks one barcode per variant: a primary one first, then the lowest by text, and an empty string
// if there is none. With 222 and 111 and neither primary, it gives 111. The enclosing query must
// name item_variants v, because the subquery refers to v.id.
constexpr std::string_view kPrimaryBarcodeSQL =
    "COALESCE((SELECT vb.barcode FROM variant_barcodes vb WHERE vb.variant_id = v.id "
    "ORDER BY vb.is_primary DESC, vb.barcode LIMIT 1), '')";

// The active variants of one item by name, with the configured price or the
// price in force.
Result<std::vector<VariantView>> activeVariantsOf(const Context& ctx, db::Querier& db, std::string_view item_id,
                                                  bool in_force) {
  static const std::string configured = fmt::format(
      "SELECT v.id, v.name, v.price, TRIM(COALESCE(v.sku, '')), {} FROM item_variants v "
      "WHERE v.item_id = ? AND v.is_active = 1 ORDER BY v.name",
      kPrimaryBarcodeSQL);
  // Placeholders are filled in order, first the price and then the barcode. A variant with no
  // price in force falls back to the price on its own row. Both texts select the same columns in
  // the same order, so one Scan serves either.
  static const std::string for_sale = fmt::format(
      "SELECT v.id, v.name, COALESCE({}, v.price), TRIM(COALESCE(v.sku, '')), {} FROM item_variants v "
      "WHERE v.item_id = ? AND v.is_active = 1 ORDER BY v.name",
      kVariantPriceInForceSQL, kPrimaryBarcodeSQL);
  auto rows = db.Query(ctx, in_force ? for_sale : configured, item_id);
  if (!rows) return Fail(rows.error());
  std::vector<VariantView> out;
  while (rows->Next()) {
    VariantView v;
    if (auto st = rows->Scan(v.ID, v.Name, v.PriceMinor, v.SKU, v.Barcode); !st) return Fail(st.error());
    out.push_back(std::move(v));
  }
  // The loop also ends when reading fails, so without this check a list cut short would pass for a
  // complete one.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace

Result<std::string> generatedVariantSKU() {
  auto uuid = db::NewUUID();
  if (!uuid) return Fail(uuid.error());
  // The first eight characters of a UUID's text are the hexadecimal digits before its first
  // hyphen, so 3f2a9c1b-... becomes VAR-3F2A9C1B. Uniqueness is not checked here; CreateVariant
  // relies on the database refusing a duplicate and then draws again.
  std::string hex = uuid->substr(0, 8);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "VAR-" + hex;
}

// Checks the input before opening a transaction, then inserts the variant and, where stock is
// tracked, its inventory row, so that both are committed together. Returns the id, which is the
// caller's own or a fresh UUID if none was given.
Result<std::string> CatalogRepo::CreateVariant(const Context& ctx, db::Querier& q, const VariantInput& in) const {
  if (in.ItemID.empty()) return Fail(Error("item_id required"));
  if (in.Name.empty()) return Fail(Error("name required"));
  auto name = catalogrules::CheckCatalogName(in.Name);
  if (!name) return Fail(name.error());
  // Checked a second time because the name returned by the check is the one stored, and it may be
  // empty where the input was not.
  if (name->empty()) return Fail(Error("name required"));
  if (auto st = catalogrules::CheckCode(in.SKU); !st) return Fail(st.error());
  if (auto st = validatePriceMinor(in.Price); !st) return Fail(st.error());
  if (auto st = validateOptionalPriceMinor(in.CostPrice); !st) return Fail(st.error());
  std::string id = in.ID;
  if (id.empty()) {
    auto fresh = db::NewUUID();
    if (!fresh) return Fail(Wrap(fresh.error(), "insert variant"));
    id = std::move(*fresh);
  }
  // A SKU of nothing but spaces counts as missing and is replaced by a generated one.
  const bool generated = TrimUnicodeSpace(in.SKU).empty();
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "create variant: begin"));
  bool inserted = false;
  // Goes round again only after a clash on the SKU. In SQLite a refused INSERT undoes that
  // statement alone, so the transaction stays usable for the next try.
  for (int attempt = 0; attempt < (generated ? kVariantSKUAttempts : 1) && !inserted; ++attempt) {
    std::string sku = in.SKU;
    if (generated) {
      auto code = generatedVariantSKU();
      if (!code) return Fail(Wrap(code.error(), "insert variant"));
      sku = std::move(*code);
    }
    auto r = tx->Exec(ctx,
                      "INSERT INTO item_variants (id, item_id, sku, name, price, cost_price, is_active) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)",
                      id, in.ItemID, sku, *name, in.Price, in.CostPrice, in.IsActive);
    if (r) {
      inserted = true;
    } else if (!db::isUniqueViolation(r.error()) ||
               r.error().message().find("item_variants.sku") == std::string::npos) {
      return Fail(Wrap(r.error(), "insert variant"));
    }
  }
  // Reached when the caller's SKU is taken, or when all three generated ones were.
  if (!inserted) return Fail(ErrSKUInUse);
  // The foreign key has just proved the item exists.
  auto untracked = tx->QueryRow(ctx, "SELECT stock_untracked FROM items WHERE id = ?", in.ItemID).Get<bool>();
  if (!untracked) return Fail(Wrap(untracked.error(), "create variant: read stock tracking"));
  // An item whose stock is not tracked gets no inventory row for its variant. Otherwise the row is
  // made for the variant id, with the item argument left empty.
  if (!*untracked) {
    if (auto st = ensureInventoryRowExec(ctx, *tx, "", id); !st) return Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "create variant: commit"));
  return id;
}

// Overwrites the whole variant, unlike the patch in SaveVariant: name, price, cost and active
// state are all taken from the input, and only an empty SKU means keep the stored one. The stored
// values are read in the same transaction, so the comparisons below are against the row being
// replaced.
Status CatalogRepo::UpdateVariant(const Context& ctx, db::Querier& q, const VariantInput& in) const {
  if (in.ID.empty()) return Fail(Error("id required"));
  if (in.Name.empty()) return Fail(Error("name required"));
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "update variant: begin"));
  std::string stored;
  int64_t stored_price = 0;
  std::optional<int64_t> stored_cost;
  if (auto st = tx->QueryRow(ctx, "SELECT name, price, cost_price FROM item_variants WHERE id = ?", in.ID)
                    .Scan(stored, stored_price, stored_cost);
      !st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(ErrVariantNotFound);
    return Fail(Wrap(st.error(), "update variant"));
  }
  // Like the name, a price stored before the range rule passes unchanged.
  if (in.Price != stored_price) {
    if (auto st = validatePriceMinor(in.Price); !st) return st;
  }
  // Two missing costs compare equal and skip the check. A missing cost against a stored 700 is a
  // change, and the UPDATE then clears the cost, so a caller that wants to keep it must send it
  // back.
  if (in.CostPrice != stored_cost) {
    if (auto st = validateOptionalPriceMinor(in.CostPrice); !st) return st;
  }
  auto name = checkReceivedName(stored, in.Name);
  if (!name) return Fail(name.error());
  if (name->empty()) return Fail(Error("name required"));
  // Must come before the UPDATE. A lookup made afterwards could already see the new price on the
  // row, and the change from old to new would be lost to the price history.
  auto prev = resolveCurrentPriceExec(ctx, *tx, "", in.ID);
  if (!prev) return Fail(Wrap(prev.error(), "update variant"));
  // SQLite evaluates the right-hand sides against the row as it was, so is_active = ?5 compares
  // the old state with the new one. A variant that is off and marked as retired with its item
  // keeps the mark when saved as off again, and loses it when switched on. Numbered parameters let
  // the SKU and the state be used several times while being bound once.
  auto r = tx->Exec(ctx,
                    "UPDATE item_variants SET sku = CASE WHEN ?1 = '' THEN sku ELSE ?1 END, name = ?2, price = ?3, "
                    "cost_price = ?4, retired_with_item = CASE WHEN is_active = ?5 THEN retired_with_item ELSE 0 END, "
                    "is_active = ?5, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?6",
                    in.SKU, *name, in.Price, in.CostPrice, in.IsActive, in.ID);
  if (!r) {
    if (db::isUniqueViolation(r.error())) return Fail(ErrSKUInUse);
    return Fail(Wrap(r.error(), "update variant"));
  }
  // The outer Result has already been checked; this asks whether it holds a price. With no earlier
  // price there is no change to record.
  if (*prev) {
    if (auto st = recordPriceChangeExec(ctx, *tx, "", in.ID, **prev, in.Price, clock::Now()); !st) {
      return Fail(Wrap(st.error(), "update variant: record price change"));
    }
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "update variant: commit"));
  return Ok();
}

// Switches the variant off whatever its state, so a repeated call succeeds too. It also clears the
// retired_with_item mark, which makes this a switch-off in its own right rather than one that came
// with the item.
Status CatalogRepo::DeactivateVariant(const Context& ctx, db::Querier& q, std::string_view id) const {
  if (id.empty()) return Fail(Error("variantID required"));
  auto r = q.Exec(ctx,
                  "UPDATE item_variants SET is_active = 0, retired_with_item = 0, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') "
                  "WHERE id = ?",
                  id);
  if (!r) return Fail(Wrap(r.error(), "deactivate variant"));
  // The WHERE clause matches on the id alone, and SQLite counts matched rows even if their values
  // stay the same, so zero means the id is unknown.
  if (r->rows_affected == 0) return Fail(ErrVariantNotFound);
  return Ok();
}

// Groups the active variants of the whole catalogue by item, with the configured price rather than
// the one in force. An item without active variants has no entry in the map. Rows arrive sorted by
// name across all items, so each item's list is in name order as well. The SKU is not read and
// stays empty in these views.
Result<std::map<std::string, std::vector<VariantView>>> CatalogRepo::ItemVariants(const Context& ctx,
                                                                                  db::Querier& q) const {
  static const std::string sql = fmt::format(
      "SELECT v.item_id, v.id, v.name, v.price, {} FROM item_variants v WHERE v.is_active = 1 ORDER BY v.name",
      kPrimaryBarcodeSQL);
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::vector<VariantView>> out;
  while (rows->Next()) {
    std::string item;
    VariantView v;
    if (auto st = rows->Scan(item, v.ID, v.Name, v.PriceMinor, v.Barcode); !st) return Fail(st.error());
    out[std::move(item)].push_back(std::move(v));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<VariantView>> CatalogRepo::ItemVariantsFor(const Context& ctx, db::Querier& q,
                                                              std::string_view item_id) const {
  return activeVariantsOf(ctx, q, item_id, false);
}

// Differs from ItemVariantsFor only in the price: for a variant configured at 1500 while 1400 is
// in force, this gives 1400 and the other 1500.
Result<std::vector<VariantView>> CatalogRepo::ItemVariantsForSale(const Context& ctx, db::Querier& q,
                                                                  std::string_view item_id) const {
  return activeVariantsOf(ctx, q, item_id, true);
}

// Returns the subset of the given ids that are weighed items. Unknown ids are simply absent from
// the result, and the set absorbs repeated ones. The ids are queried in chunks, since SQLite
// limits the bound parameters of a statement.
Result<std::set<std::string>> CatalogRepo::WeighedItemIDs(const Context& ctx, db::Querier& q,
                                                          std::span<const std::string> ids) const {
  std::set<std::string> out;
  auto st = db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    auto rows = q.Query(ctx, "SELECT id FROM items WHERE id IN (" + p.text + ") AND is_weighed = 1", p.args);
    if (!rows) return Fail(Wrap(rows.error(), "weighed item ids"));
    while (rows->Next()) {
      std::string id;
      if (auto s = rows->Scan(id); !s) return Fail(Wrap(s.error(), "scan weighed item id"));
      out.insert(std::move(id));
    }
    if (auto s = rows->Err(); !s) return Fail(Wrap(s.error(), "weighed item ids"));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

namespace {

// Items with an active variant a scan can name (a SKU or a barcode); {} narrows to some items.
constexpr std::string_view kWithVariants =
    "SELECT DISTINCT v.item_id FROM item_variants v WHERE v.is_active = 1{} AND (TRIM(COALESCE(v.sku, '')) <> '' "
    "OR EXISTS (SELECT 1 FROM variant_barcodes vb WHERE vb.variant_id = v.id))";

// Adds to the set without clearing it, so the chunked overload can collect all its queries into
// one result.
Status collectVariantOwners(db::Rows& rows, std::set<std::string>& out) {
  while (rows.Next()) {
    std::string id;
    if (auto s = rows.Scan(id); !s) return Fail(Wrap(s.error(), "scan item id with variants"));
    out.insert(std::move(id));
  }
  if (auto s = rows.Err(); !s) return Fail(Wrap(s.error(), "item ids with variants"));
  return Ok();
}

}  // namespace

Result<std::set<std::string>> CatalogRepo::ItemIDsWithVariants(const Context& ctx, db::Querier& q,
                                                               std::span<const std::string> ids) const {
  std::set<std::string> out;
  auto st = db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    // Only placeholders are formatted into the SQL; the ids themselves are bound through p.args.
    auto rows = q.Query(ctx, fmt::format(kWithVariants, " AND v.item_id IN (" + p.text + ")"), p.args);
    if (!rows) return Fail(Wrap(rows.error(), "item ids with variants"));
    return collectVariantOwners(*rows, out);
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::set<std::string>> CatalogRepo::ItemIDsWithVariants(const Context& ctx, db::Querier& q) const {
  static const std::string sql = fmt::format(kWithVariants, "");
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), "item ids with variants"));
  std::set<std::string> out;
  if (auto st = collectVariantOwners(*rows, out); !st) return Fail(st.error());
  return out;
}

// An unknown variant is a success holding no value, and an error means the query failed. Inactive
// variants are found too.
Result<std::optional<std::string>> CatalogRepo::ItemIDForVariant(const Context& ctx, db::Querier& q,
                                                                 std::string_view variant_id) const {
  auto item = db::QueryOptional<std::string>(ctx, q, "SELECT item_id FROM item_variants WHERE id = ?", variant_id);
  if (!item) return Fail(Wrap(item.error(), "item id for variant"));
  return item;
}

Result<bool> CatalogRepo::HasActiveVariants(const Context& ctx, db::Querier& q, std::string_view item_id) const {
  auto found =
      db::rowExists(ctx, q, "SELECT 1 FROM item_variants WHERE item_id = ? AND is_active = 1 LIMIT 1", item_id);
  if (!found) return Fail(Wrap(found.error(), "has active variants"));
  return *found;
}

// Builds the label text and code for one variant, active or not. An unknown id gives an empty
// optional, not an error. For Shirt with variant S, SKU SH-S and no barcode, the name is "Shirt S"
// and the code SH-S.
Result<std::optional<VariantLabel>> CatalogRepo::GetVariantLabel(const Context& ctx, db::Querier& q,
                                                                 std::string_view variant_id) const {
  static const std::string sql = fmt::format(
      "SELECT i.name, v.name, TRIM(COALESCE(v.sku, '')), COALESCE({}, v.price), {}, i.is_weighed "
      "FROM item_variants v JOIN items i ON i.id = v.item_id WHERE v.id = ?",
      kVariantPriceInForceSQL, kPrimaryBarcodeSQL);
  std::string item_name, variant_name, sku;
  VariantLabel l;
  auto st = q.QueryRow(ctx, sql, variant_id).Scan(item_name, variant_name, sku, l.PriceMinor, l.Code, l.IsWeighed);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<VariantLabel>();
    return Fail(st.error());
  }
  // Trimming the joined text removes the space left over when either name is empty.
  l.Name = std::string(TrimUnicodeSpace(item_name + " " + variant_name));
  // A barcode takes precedence over the SKU. If the variant has neither, the code stays empty.
  if (l.Code.empty()) l.Code = db::stripRetireMangle(sku, variant_id);
  return std::optional<VariantLabel>(std::move(l));
}

// Lists every variant of an item for editing, the inactive ones after the active. The price is the
// one in force, falling back to the configured one. A missing cost is shown as 0, so it can't be
// told from a cost of zero here.
Result<std::vector<VariantEditView>> CatalogRepo::VariantsForItem(const Context& ctx, db::Querier& q,
                                                                  std::string_view item_id) const {
  static const std::string sql = fmt::format(
      "SELECT v.id, v.name, TRIM(COALESCE(v.sku, '')), COALESCE({}, v.price), COALESCE(v.cost_price, 0), "
      "v.is_active, COALESCE(v.updated_at, '') FROM item_variants v WHERE v.item_id = ? "
      "ORDER BY v.is_active DESC, v.name",
      kVariantPriceInForceSQL);
  auto rows = q.Query(ctx, sql, item_id);
  if (!rows) return Fail(rows.error());
  std::vector<VariantEditView> out;
  while (rows->Next()) {
    VariantEditView v;
    if (auto st = rows->Scan(v.ID, v.Name, v.SKU, v.PriceMinor, v.CostMinor, v.IsActive, v.UpdatedAt); !st) {
      return Fail(st.error());
    }
    v.SKU = db::stripRetireMangle(v.SKU, v.ID);
    out.push_back(std::move(v));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  // Barcodes are read separately so that a variant with several, or none, still gives one entry in
  // the list.
  auto codes = q.Query(ctx,
                       "SELECT vb.variant_id, vb.barcode FROM variant_barcodes vb "
                       "JOIN item_variants v ON v.id = vb.variant_id WHERE v.item_id = ? "
                       "ORDER BY vb.is_primary DESC, vb.barcode",
                       item_id);
  if (!codes) return Fail(codes.error());
  while (codes->Next()) {
    std::string variant, code;
    if (auto st = codes->Scan(variant, code); !st) return Fail(st.error());
    // The rows are ordered by barcode rather than by variant, hence the lookup by id. Appending in
    // that order puts a variant's primary barcode first: primary 222 and secondary 111 become 222,
    // 111.
    for (auto& v : out) {
      if (v.ID == variant) v.Barcodes.push_back(code);
    }
  }
  if (auto st = codes->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace cv::catalog
