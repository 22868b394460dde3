// From a typed or scanned code to one priced sale line, what else a scanned
// code could be, and the catalogue searches of the sale screen.
#include "internal/catalog/code_resolution.h"

#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/code_index.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/search_fold.h"
#include "internal/db/sql_batch.h"
#include "internal/db/sql_like.h"
#include "internal/iconid/icon_library.h"
#include "internal/promotions/promotions_repo.h"

namespace cv::catalog {

namespace {

// The candidate row every look-up fills before the line is built.
struct shortcutPriceRow {
  // The fields from here to Label stand in the order of the columns in CV_ITEM_ROW and
  // CV_VARIANT_ROW, and the scans below list them in that same order. A column added to the rows
  // has to be added at the same place in every scan. VariantID stays empty for an item, which is
  // how later steps tell an item from a variant.
  std::string ItemID;
  std::string ItemName;
  std::string VariantID;
  std::string Variant;
  std::string SKU;
  int64_t Price = 0;  // the item's base price or the variant's price
  std::optional<std::string> Image;
  std::string Icon;
  // NULL together with TaxCodeID when the item has no tax code, since both come through the outer
  // join; the line then gets rate 0 and an empty tax code. The rate is in basis points, so 1900 is
  // 19 percent.
  std::optional<int64_t> TaxRateBP;
  std::optional<std::string> TaxCodeID;
  std::optional<int64_t> IsWeighed;
  std::optional<int64_t> AgeRestricted;
  std::optional<std::string> ItemType;
  std::optional<std::string> Label;
  // The price in force as read with the row (NULL: none), when it was.
  bool InForceRead = false;
  std::optional<int64_t> InForce;
};

// The item's side of every candidate: picture, icon, tax, weighing, age and
// type, through the outer join "LEFT JOIN tax_codes tc ON tc.id = i.tax_code_id".
#define CV_ITEM_SIDE                                                                                 \
  "(SELECT im.path FROM item_images im WHERE im.item_id = i.id AND im.role = 'thumbnail' LIMIT 1), " \
  "COALESCE(i.icon, ''), tc.rate_basis_points, tc.id, i.is_weighed, i.age_restricted, i.item_type"
// An outer join, so an item without a tax code still yields its row; an inner join would make such
// an item impossible to find by any code.
#define CV_TAX_JOIN " LEFT JOIN tax_codes tc ON tc.id = i.tax_code_id"

// Item candidates: (item id, name, variant id, variant name, SKU, price, item
// side, label).
#define CV_ITEM_ROW "SELECT i.id, i.name, '', '', '', i.base_price, " CV_ITEM_SIDE ", NULL"
// Fourteen columns as in CV_ITEM_ROW, so one scan reads either kind. Name, id and price are the
// variant's, while picture, icon, tax, weighing, age and type still come from its item through the
// alias i, which each query using the macro must provide.
#define CV_VARIANT_ROW "SELECT i.id, i.name, v.id, v.name, '', v.price, " CV_ITEM_SIDE ", NULL"

// Unlike the other look-ups it reads a real label, the button's own, in the last column where they
// put NULL. A button of an inactive item finds nothing.
constexpr std::string_view kByShortcut =
    "SELECT i.id, i.name, '', '', '', i.base_price, " CV_ITEM_SIDE
    ", sb.label FROM shortcut_buttons sb JOIN items i ON i.id = sb.item_id" CV_TAX_JOIN
    " WHERE sb.barcode = ? AND i.is_active = 1";
constexpr std::string_view kByItemID = CV_ITEM_ROW " FROM items i" CV_TAX_JOIN " WHERE i.id = ? AND i.is_active = 1";
constexpr std::string_view kBySKU = CV_ITEM_ROW " FROM items i" CV_TAX_JOIN " WHERE i.sku = ? AND i.is_active = 1";
// Both the variant and its item must be active: switching off an item takes all its variants out
// of reach without touching their own flags.
constexpr std::string_view kByVariantSKU =
    CV_VARIANT_ROW " FROM item_variants v JOIN items i ON i.id = v.item_id" CV_TAX_JOIN
                   " WHERE v.sku = ? AND v.is_active = 1 AND i.is_active = 1";
// A contains-match reads every item anyway; "+" keeps the planner from
// reaching each row through the index on is_active, which costs half as much
// again over a large catalogue.
constexpr std::string_view kByName = CV_ITEM_ROW " FROM items i" CV_TAX_JOIN
                                                 " WHERE i.name LIKE ? ESCAPE '\\' AND +i.is_active = 1 "
                                                 "ORDER BY i.name LIMIT 1";
constexpr std::string_view kByVariantName =
    CV_VARIANT_ROW " FROM item_variants v JOIN items i ON i.id = v.item_id" CV_TAX_JOIN
                   " WHERE v.name LIKE ? ESCAPE '\\' AND v.is_active = 1 AND i.is_active = 1 "
                   "ORDER BY v.name LIMIT 1";

// The row an indexed code names, with its price in force in the same read.
const std::string& itemByIDPriced() {
  // Put together on the first call and kept for the life of the process; the initialisation of a
  // local static is safe across threads. The price in force goes after the label as a fifteenth
  // column, so scanRow, which reads fourteen, does not fit this statement and rowByID scans for
  // itself.
  static const std::string sql = std::string(CV_ITEM_ROW ", ") + std::string(kItemPriceInForceSQL) +
                                 " FROM items i" CV_TAX_JOIN " WHERE i.id = ? AND i.is_active = 1";
  return sql;
}
const std::string& variantByIDPriced() {
  static const std::string sql = std::string(CV_VARIANT_ROW ", ") + std::string(kVariantPriceInForceSQL) +
                                 " FROM item_variants v JOIN items i ON i.id = v.item_id" CV_TAX_JOIN
                                 " WHERE v.id = ? AND v.is_active = 1 AND i.is_active = 1";
  return sql;
}

// The barcode tiers, lowest first: a variant's code, then an item's, equal
// to the decoded key (?1); tiers 3 and 4 the same for the full code (?2).
#define CV_VARIANT_CODE(tier, param)                                                \
  "SELECT " tier " AS tier, i.id, i.name, v.id, v.name, '', v.price, " CV_ITEM_SIDE \
  ", NULL FROM variant_barcodes vb JOIN item_variants v ON v.id = vb.variant_id "   \
  "JOIN items i ON i.id = v.item_id" CV_TAX_JOIN " WHERE vb.barcode = " param       \
  " AND v.is_active = 1 AND i.is_active = 1"
// The tier is pasted in as a literal and becomes the first column, ahead of the usual fourteen.
// The numbered parameter lets both halves of a union share one bound value, so kByKey takes one
// argument and kByKeyOrCode two.
#define CV_ITEM_CODE(tier, param)                                                                           \
  "SELECT " tier " AS tier, i.id, i.name, '', '', '', i.base_price, " CV_ITEM_SIDE                          \
  ", NULL FROM item_barcodes ib JOIN items i ON i.id = ib.item_id" CV_TAX_JOIN " WHERE ib.barcode = " param \
  " AND i.is_active = 1"

// Used when the decoded key is the code itself. The ORDER BY is what makes a variant win over an
// item with the same barcode: UNION ALL alone promises no order, and LIMIT 1 would then take
// whichever row came first.
constexpr std::string_view kByKey =
    "SELECT * FROM (" CV_VARIANT_CODE("1", "?1") " UNION ALL " CV_ITEM_CODE("2", "?1") ") ORDER BY tier LIMIT 1";
// Used when decoding changed the code, as with a scale label. All matches on the key come before
// any on the full code, so an item under the key (tier 2) beats a variant stored under the full
// code (tier 3).
constexpr std::string_view kByKeyOrCode = "SELECT * FROM (" CV_VARIANT_CODE("1", "?1") " UNION ALL " CV_ITEM_CODE(
    "2", "?1") " UNION ALL " CV_VARIANT_CODE("3", "?2") " UNION ALL " CV_ITEM_CODE("4", "?2") ") ORDER BY tier LIMIT 1";

#undef CV_ITEM_CODE
#undef CV_VARIANT_CODE
#undef CV_VARIANT_ROW
#undef CV_ITEM_ROW
#undef CV_TAX_JOIN
#undef CV_ITEM_SIDE

// Reads the fourteen columns without a tier or a price in force, and so leaves InForceRead false;
// rowPrice then asks the price history itself.
Status scanRow(db::Rows& rows, shortcutPriceRow& r) {
  return rows.Scan(r.ItemID, r.ItemName, r.VariantID, r.Variant, r.SKU, r.Price, r.Image, r.Icon, r.TaxRateBP,
                   r.TaxCodeID, r.IsWeighed, r.AgeRestricted, r.ItemType, r.Label);
}

// The one row of a look-up; nothing when there is none. Failures come back
// for the caller to ignore or log.
template <class... A>
Result<std::optional<shortcutPriceRow>> lookUp(const Context& ctx, db::Querier& db, std::string_view sql,
                                               const A&... args) {
  auto rows = db.Query(ctx, sql, args...);
  if (!rows) return Fail(rows.error());
  // Next returns false both at the end of the rows and on a failure, so Err is what separates "no
  // such row" (an empty optional) from an error.
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return Fail(st.error());
    return std::optional<shortcutPriceRow>();
  }
  shortcutPriceRow r;
  if (auto st = scanRow(*rows, r); !st) return Fail(st.error());
  return std::optional<shortcutPriceRow>(std::move(r));
}

// A look-up whose failure counts as no match.
template <class... A>
std::optional<shortcutPriceRow> quietLookUp(const Context& ctx, db::Querier& db, std::string_view sql,
                                            const A&... args) {
  // The error is dropped so that resolving goes on with the next step: a failed read of the quick
  // buttons, for one, still lets the code match as a SKU.
  auto r = lookUp(ctx, db, sql, args...);
  return r ? std::move(*r) : std::nullopt;
}

// The active variant's or item's row by its id, priced; nothing when it is
// not there or cannot be read.
std::optional<shortcutPriceRow> rowByID(const Context& ctx, db::Querier& db, bool variant, const std::string& id) {
  // The statement checks the active flags again although the index was built from active rows, so
  // an id that no longer names an active row gives nothing, and the caller moves on to its next
  // candidate.
  auto rows = db.Query(ctx, variant ? variantByIDPriced() : itemByIDPriced(), id);
  if (!rows || !rows->Next()) return std::nullopt;
  shortcutPriceRow r;
  if (!rows->Scan(r.ItemID, r.ItemName, r.VariantID, r.Variant, r.SKU, r.Price, r.Image, r.Icon, r.TaxRateBP,
                  r.TaxCodeID, r.IsWeighed, r.AgeRestricted, r.ItemType, r.Label, r.InForce)) {
    return std::nullopt;
  }
  // Tells rowPrice that the history has been asked already. Without it an empty InForce, meaning
  // no price in force, would look like one not yet read and cost a second query.
  r.InForceRead = true;
  return r;
}

// The tiers through the index: the same order as the tables' look-up.
std::optional<std::pair<int64_t, shortcutPriceRow>> indexedTierLookUp(const Context& ctx, db::Querier& db,
                                                                      const CodeIndex& index, std::string_view key,
                                                                      std::string_view raw) {
  struct probe {
    int64_t tier;
    bool variant;
    std::string_view code;
  };
  const probe probes[] = {{1, true, key}, {2, false, key}, {3, true, raw}, {4, false, raw}};
  // When the key equals the code, tiers 3 and 4 would only repeat 1 and 2, so two probes are
  // enough. Otherwise the order is variant by key, item by key, variant by full code, item by full
  // code.
  for (size_t i = 0; i < (key == raw ? 2 : 4); ++i) {
    const probe& p = probes[i];
    auto id = p.variant ? index.VariantBarcode(p.code) : index.ItemBarcode(p.code);
    if (!id) continue;
    // A code found in the index whose row cannot be read does not end the search; the next tier is
    // tried, as the union in the tables' look-up would pass over a row that fails its conditions.
    if (auto row = rowByID(ctx, db, p.variant, std::string(*id))) return std::make_pair(p.tier, std::move(*row));
  }
  return std::nullopt;
}

// The tiers' rows carry their tier first.
std::optional<std::pair<int64_t, shortcutPriceRow>> tierLookUp(const Context& ctx, db::Querier& db,
                                                               std::string_view key, std::string_view raw) {
  // The choice between the two statements mirrors the two or four probes of indexedTierLookUp, and
  // both functions return the same tier numbers. A change to the tiers has to be made in both, or
  // a code would resolve differently with and without the index.
  auto rows = key == raw ? db.Query(ctx, kByKey, key) : db.Query(ctx, kByKeyOrCode, key, raw);
  if (!rows || !rows->Next()) return std::nullopt;
  int64_t tier = 0;
  shortcutPriceRow r;
  if (!rows->Scan(tier, r.ItemID, r.ItemName, r.VariantID, r.Variant, r.SKU, r.Price, r.Image, r.Icon, r.TaxRateBP,
                  r.TaxCodeID, r.IsWeighed, r.AgeRestricted, r.ItemType, r.Label)) {
    return std::nullopt;
  }
  return std::make_pair(tier, std::move(r));
}

// "<item> - <variant>" for a variant with a name.
void nameVariant(shortcutPriceRow& r) {
  // Changes the row in place, so it may run once per row: a second call would turn "Tea - Large"
  // into "Tea - Large - Large". It has to come before toShortcutLine, which copies the name.
  if (!r.VariantID.empty() && !r.Variant.empty()) r.ItemName = r.ItemName + " - " + r.Variant;
}

// The price in force of the candidate. Every candidate was read active, so
// its stored price is what the price in force falls back to; a failed
// history read falls back to it as well.
int64_t rowPrice(const Context& ctx, db::Querier& db, const shortcutPriceRow& r) {
  // With a stored price of 500, an InForce of 450 gives 450 and an empty one gives 500. Rows from
  // rowByID end here without a further query.
  if (r.InForceRead) return r.InForce.value_or(r.Price);
  auto in_force = r.VariantID.empty() ? lookupPriceHistory(ctx, db, PriceOwner::kItem, r.ItemID)
                                      : lookupPriceHistory(ctx, db, PriceOwner::kVariant, r.VariantID);
  // Two tests for two layers: the first is that the history could be read, the second that it
  // holds a price. If either fails, the stored price is used.
  if (in_force && *in_force) return **in_force;
  return r.Price;
}

std::string lineImage(const shortcutPriceRow& r) { return iconid::ShownPicture(r.Image.value_or(""), r.Icon); }

// The line's SKU is the text the caller passes, not a column of the row: the code as given for
// barcodes, quick buttons and "item:" codes, the trimmed text for matches by SKU or name. NULL
// columns become empty text, 0 or false here, so a line carries no optional values from the row.
ShortcutLine toShortcutLine(std::string_view code, int64_t price, const shortcutPriceRow& r) {
  ShortcutLine l;
  l.SKU = std::string(code);
  l.Name = r.ItemName;
  l.ItemID = r.ItemID;
  l.VariantID = r.VariantID;
  l.ItemType = r.ItemType.value_or("");
  l.Price = price;
  l.TaxRateBP = r.TaxRateBP.value_or(0);
  l.TaxCodeID = r.TaxCodeID.value_or("");
  l.IsWeighed = r.IsWeighed.value_or(0) == 1;
  l.AgeRestricted = r.AgeRestricted.value_or(0) == 1;
  l.HasVariant = !r.VariantID.empty();
  if (r.Label && !r.Label->empty()) l.Label = *r.Label;
  l.ImageURL = lineImage(r);
  return l;
}

}  // namespace

namespace {

// The barcode step, through the index when there is one.
ScannedLine scanLine(const Context& ctx, db::Querier& q, std::string_view code, std::span<const std::string> enabled,
                     const CodeIndex* index) {
  ScannedLine out;
  // There are three outcomes: no enabled symbology takes the code and both parts of the result
  // stay empty; it decodes but nothing carries it and only Decoded is set; or a row is found and
  // Line is set, with Decoded beside it for tiers 1 and 2.
  auto decoded = barcode::Shared().Match(enabled, code);
  if (!decoded) return out;
  auto hit = index ? indexedTierLookUp(ctx, q, *index, decoded->LookupKey, code)
                   : tierLookUp(ctx, q, decoded->LookupKey, code);
  if (!hit) {
    out.Decoded = std::move(*decoded);
    return out;
  }
  auto& [tier, row] = *hit;
  int64_t price = rowPrice(ctx, q, row);
  nameVariant(row);
  out.Line = toShortcutLine(code, price, row);
  // The full code stored as itself is an ordinary barcode: nothing embedded.
  if (tier <= 2) out.Decoded = std::move(*decoded);
  return out;
}

}  // namespace

ScannedLine CodeResolutionRepo::ResolveScanLine(const Context& ctx, db::Querier& q, std::string_view code,
                                                std::span<const std::string> enabled) const {
  // Passes no index, so this reads the barcode tables through whatever querier it is given, a
  // transaction included.
  return scanLine(ctx, q, code, enabled, nullptr);
}

std::optional<ResolvedLine> CodeResolutionRepo::resolveShortcutLineDecoded(const Context& ctx, db::Querier& q,
                                                                           std::string_view code,
                                                                           bool allow_name) const {
  // The index serves reads on the handle itself; inside a transaction the
  // tables may hold what no committed counter tells of yet.
  std::shared_ptr<const CodeIndex> index;
  // The shared pointer is held until the function returns because the ids taken from the index are
  // views into it; a rebuild meanwhile cannot pull them away. When the index is null, every step
  // below reads the tables.
  if (&q == static_cast<db::Querier*>(db_)) index = CurrentCodeIndex(ctx, *db_);
  std::optional<ResolvedLine> found = resolveThrough(ctx, q, code, allow_name, index.get());
  // Set for items only, and only when an index could answer. Otherwise the flag keeps its default,
  // so a reader cannot take its absence as proof that coded variants exist.
  if (found && index && found->Line.VariantID.empty() && !found->Line.ItemID.empty()) {
    found->NoCodedVariants = !index->HasCodedVariants(found->Line.ItemID);
  }
  return found;
}

std::optional<ResolvedLine> CodeResolutionRepo::resolveThrough(const Context& ctx, db::Querier& q,
                                                               std::string_view code, bool allow_name,
                                                               const CodeIndex* index) const {
  // A settings failure leaves the default symbologies beside it.
  settings::SettingsRepo::EnabledSymbologies enabled = settings_.EnabledBarcodeSymbologies(ctx, q);
  ScannedLine scanned = scanLine(ctx, q, code, *enabled.ids, index);
  // The order of the steps decides what an ambiguous code means: barcode, quick button, "item:"
  // id, item SKU, variant SKU, then name. A code that is both a barcode and a SKU sells what the
  // barcode names.
  if (scanned.Line) return ResolvedLine{std::move(*scanned.Line), std::move(scanned.Decoded)};

  std::optional<shortcutPriceRow> quick;
  // The index holds just the button codes, so it saves the statement for codes that are no button,
  // and a hit still reads the row from the table. The code is compared as given, before any
  // trimming.
  if (!index || index->QuickButton(code)) quick = quietLookUp(ctx, q, kByShortcut, code);
  if (auto& row = quick) {
    int64_t price = rowPrice(ctx, q, *row);
    ShortcutLine line = toShortcutLine(code, price, *row);
    if (!line.Label.empty()) line.Name = line.Label;
    return ResolvedLine{std::move(line), {}};
  }

  if (code.starts_with("item:")) {
    // Cuts off the five characters of the prefix, so "item:42" looks up the id "42". Whatever
    // comes of it is final: an unknown or inactive id, or a failed read, returns nothing and does
    // not go on to SKUs and names.
    std::string_view id = code.substr(5);
    auto row = lookUp(ctx, q, kByItemID, id);
    if (!row) return std::nullopt;
    if (!*row) return std::nullopt;
    return ResolvedLine{toShortcutLine(code, rowPrice(ctx, q, **row), **row), {}};
  }

  // From here on surrounding space is ignored. Text of nothing but space stops here, since a
  // contains-match on empty text would fit any name.
  std::string_view trimmed = TrimUnicodeSpace(code);
  if (trimmed.empty()) return std::nullopt;

  std::optional<shortcutPriceRow> row;
  if (!index) {
    row = quietLookUp(ctx, q, kBySKU, trimmed);
  } else if (auto id = index->ItemSKU(trimmed)) {
    row = rowByID(ctx, q, false, std::string(*id));
  }
  if (!row) {
    // Reached also when the index named an item whose row could not be read, so a variant with the
    // same SKU gets its turn.
    if (!index) {
      row = quietLookUp(ctx, q, kByVariantSKU, trimmed);
    } else if (auto id = index->VariantSKU(trimmed)) {
      row = rowByID(ctx, q, true, std::string(*id));
    }
    if (row) {
      row->SKU = std::string(trimmed);
      nameVariant(*row);
    }
  }
  if (row) return ResolvedLine{toShortcutLine(trimmed, rowPrice(ctx, q, *row), *row), {}};

  if (!allow_name) return std::nullopt;
  // What a cashier types matches as itself: "%" or "_" never ring up an
  // arbitrary item. The index finds the first name holding the text; a row
  // it names that cannot be read sends the match to the tables.
  std::optional<std::string_view> named;
  bool variant = false;
  if (index) {
    // Items go before variants whatever their names: a variant is considered only if no active
    // item's name holds the text.
    named = index->FirstItemNamed(trimmed);
    if (!named) {
      named = index->FirstVariantNamed(trimmed);
      variant = named.has_value();
    }
    if (named) row = rowByID(ctx, q, variant, std::string(*named));
  }
  // The tables are searched without an index or when the named row could not be read. If an index
  // is there and names nothing, that answer stands and the costly scan over all names is saved.
  if (!index || (named && !row)) {
    std::string pattern = db::LikeContains(trimmed);
    row = quietLookUp(ctx, q, kByName, pattern);
    if (!row) {
      row = quietLookUp(ctx, q, kByVariantName, pattern);
      variant = row.has_value();
    }
  }
  if (row) {
    if (variant) {
      nameVariant(*row);
    } else if (row->ItemName.empty()) {
      row->ItemName = std::string(trimmed);
    }
  }
  if (!row) return std::nullopt;
  // The last value marks a match by name, which the exact look-ups above do not set, so a caller
  // can tell a guess from typed text apart from a code that fits exactly.
  return ResolvedLine{toShortcutLine(trimmed, rowPrice(ctx, q, *row), *row), {}, true};
}

std::optional<ShortcutLine> CodeResolutionRepo::ResolveShortcutLine(const Context& ctx, db::Querier& q,
                                                                    std::string_view code) const {
  auto r = resolveShortcutLineDecoded(ctx, q, code, true);
  if (!r) return std::nullopt;
  return std::move(r->Line);
}

std::optional<ResolvedLine> CodeResolutionRepo::ResolveShortcutLineDecoded(const Context& ctx, db::Querier& q,
                                                                           std::string_view code) const {
  return resolveShortcutLineDecoded(ctx, q, code, true);
}

std::optional<ResolvedLine> CodeResolutionRepo::ResolveShortcutLineDecodedExact(const Context& ctx, db::Querier& q,
                                                                                std::string_view code) const {
  // Passing false stops after the SKU steps, so a code that is merely part of some name finds
  // nothing.
  return resolveShortcutLineDecoded(ctx, q, code, false);
}

Result<ScanKinds> CodeResolutionRepo::ScanCodeKinds(const Context& ctx, db::Querier& q, std::string_view code,
                                                    std::string_view customer_id) const {
  // Built once; the promotion condition is inserted as an argument, so its own text is not read as
  // a format string. The three questions are independent and more than one may be true. A row
  // always comes back, so an error here is a real failure and not a missing code.
  static const std::string sql = fmt::format(
      "SELECT EXISTS (SELECT 1 FROM vouchers WHERE id = ?1), EXISTS (SELECT 1 FROM promotions WHERE {}), "
      "EXISTS (SELECT 1 FROM sales WHERE receipt_no = ?1)",
      promotions::kUsablePromotionWhere);
  ScanKinds k;
  auto st = q.QueryRow(ctx, sql, TrimUnicodeSpace(code), db::NullIfEmpty(customer_id))
                .Scan(k.Voucher, k.Promotion, k.Receipt);
  if (!st) return Fail(Wrap(st.error(), "scan code kinds"));
  return k;
}

Result<std::vector<catalogtypes::ItemInput>> CodeResolutionRepo::SearchActiveItems(const Context& ctx, db::Querier& q,
                                                                                   std::string_view query, int offset,
                                                                                   int limit) const {
  // One bound pattern serves name, SKU and barcodes. EXISTS keeps an item with several matching
  // barcodes to a single row, where a join would repeat it and upset the paging. A limit of 0 or
  // less becomes 20, and a negative offset becomes 0.
  auto rows = q.Query(ctx,
                      "SELECT i.id, COALESCE(i.sku, ''), i.name, COALESCE(i.description, ''), i.category_id, "
                      "i.brand_id, i.tax_code_id, i.unit, i.base_price, i.is_active, i.is_weighed FROM items i "
                      "WHERE i.is_active = 1 AND (i.name LIKE ?1 ESCAPE '\\' OR i.sku LIKE ?1 ESCAPE '\\' "
                      "OR EXISTS (SELECT 1 FROM item_barcodes b WHERE b.item_id = i.id "
                      "AND b.barcode LIKE ?1 ESCAPE '\\')) ORDER BY i.name LIMIT ?2 OFFSET ?3",
                      db::LikeContains(TrimUnicodeSpace(query)), limit > 0 ? limit : 20, std::max(offset, 0));
  if (!rows) return Fail(Wrap(rows.error(), "pos.search_active_items"));
  std::vector<catalogtypes::ItemInput> out;
  while (rows->Next()) {
    catalogtypes::ItemInput it;
    int64_t active = 0, weighed = 0;
    if (auto st = rows->Scan(it.ID, it.SKU, it.Name, it.Description, it.CategoryID, it.BrandID, it.TaxCodeID, it.Unit,
                             it.BasePrice, active, weighed);
        !st) {
      return Fail(Wrap(st.error(), "pos.search_active_items"));
    }
    it.IsActive = active == 1;
    it.IsWeighed = weighed == 1;
    out.push_back(std::move(it));
  }
  // The loop also ends when a read fails midway; without this check a cut-off list would pass for
  // the complete result.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "pos.search_active_items"));
  return out;
}

Result<catalogtypes::VariantInput> CodeResolutionRepo::LookupActiveVariant(const Context& ctx, db::Querier& q,
                                                                           std::string_view variant_id) const {
  if (TrimUnicodeSpace(variant_id).empty()) return Fail(Error("variantID required"));
  catalogtypes::VariantInput v;
  int64_t active = 0;
  auto st = q.QueryRow(ctx,
                       "SELECT id, item_id, COALESCE(sku, ''), name, price, cost_price, is_active "
                       "FROM item_variants WHERE id = ?",
                       variant_id)
                .Scan(v.ID, v.ItemID, v.SKU, v.Name, v.Price, v.CostPrice, active);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(Errorf("variant not found: {}", variant_id));
    return Fail(Wrap(st.error(), "pos.lookup_active_variant"));
  }
  // The flag is read and tested here instead of in the WHERE clause, so an inactive variant gets
  // an error of its own, distinct from one that does not exist.
  if (active != 1) return Fail(Errorf("variant inactive: {}", variant_id));
  v.IsActive = true;
  return v;
}

Result<std::vector<ShortcutSearchResult>> CodeResolutionRepo::SearchItemsForShortcuts(const Context& ctx,
                                                                                      db::Querier& q,
                                                                                      std::string_view query,
                                                                                      int offset, int limit) const {
  std::string_view trimmed = TrimUnicodeSpace(query);
  // Names are compared with both sides folded by the same rule, the query here and the column by
  // cv_search_fold in the statement, while SKU and barcodes use the LIKE pattern. The barcode
  // shown is the primary one if there is one, else another of the item's, else empty; it need not
  // be the one that matched. The limit falls back to 10.
  auto rows = q.Query(
      ctx,
      "SELECT i.id, i.name, COALESCE((SELECT b.barcode FROM item_barcodes b WHERE b.item_id = i.id "
      "ORDER BY b.is_primary DESC LIMIT 1), ''), COALESCE(i.sku, ''), "
      "COALESCE((SELECT im.path FROM item_images im WHERE im.item_id = i.id AND im.role = 'thumbnail' LIMIT 1), ''), "
      "COALESCE(i.color, ''), i.base_price FROM items i WHERE i.is_active = 1 AND ("
      "instr(cv_search_fold(i.name), ?1) > 0 OR i.sku LIKE ?2 ESCAPE '\\' OR EXISTS (SELECT 1 FROM item_barcodes b "
      "WHERE b.item_id = i.id AND b.barcode LIKE ?2 ESCAPE '\\')) ORDER BY i.name LIMIT ?3 OFFSET ?4",
      db::SearchFold(trimmed), db::LikeContains(trimmed), limit > 0 ? limit : 10, std::max(offset, 0));
  if (!rows) return Fail(rows.error());
  std::vector<ShortcutSearchResult> out;
  while (rows->Next()) {
    ShortcutSearchResult r;
    if (auto st = rows->Scan(r.ItemID, r.Name, r.Barcode, r.SKU, r.Image, r.Color, r.BasePrice); !st) {
      return Fail(st.error());
    }
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace cv::catalog
