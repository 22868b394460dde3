#pragma once
// The catalogue store's own routines, shared by its files and its tests and
// by nobody else: the field rules every writer applies, the price history,
// and the steps behind the item, category, lookup, SKU, tax-code and variant
// writes. Each runs on the querier it is given (the handle or the caller's
// transaction alike); none begins or ends a transaction unless it says so.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "catimport/barcode/barcode.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/variant_sku.h"
#include "internal/catalogtypes/catalogtypes.h"
#include "internal/db/db.h"
#include "internal/db/savepoint.h"
#include "internal/settings/settings_repo.h"

namespace cv::catalog {

// The SQL expression of the current time in the form the catalogue's
// updated_at columns hold (UTC, milliseconds).
inline constexpr std::string_view kStampNow = "strftime('%Y-%m-%d %H:%M:%f', 'now')";

// --- Field rules ---------------------------------------------------------------

// One rule per catalogue field, shared by every writer of that field, so a
// value accepted by one screen, import or directive is accepted by all.

inline constexpr int64_t kMaxPriceMinor = 999'999'999;
inline constexpr int64_t kMaxTaxRateBP = 10'000;

// Prices and costs: 0 to kMaxPriceMinor; ErrPriceOutOfRange otherwise.
Status validatePriceMinor(int64_t minor);
Status validateOptionalPriceMinor(const std::optional<int64_t>& minor);
// Tax rates: 0 to kMaxTaxRateBP; ErrTaxRateOutOfRange otherwise.
Status validateTaxRateBP(int64_t bp);

// Both parts of the net quantity absent, or a value above 0 with the unit "g",
// "ml" or "ea"; ErrInvalidNetQuantity otherwise.
Status validateNetQuantity(const catalogtypes::ItemInput& item);

// Empty reads as "standard"; only "standard" and "gift_voucher" (exactly)
// pass, anything else is ErrInvalidItemType.
Result<std::string> normalizeItemType(std::string_view type);

// NULL for an absent or empty text.
std::optional<std::string> nullIfEmpty(const std::optional<std::string>& s);
std::optional<std::string> nullIfEmpty(std::string_view s);
inline std::optional<std::string> nullIfEmpty(const std::string& s) { return nullIfEmpty(std::string_view(s)); }

// A present text trimmed of surrounding white space in place.
void trimIn(std::optional<std::string>& s);

// --- Price history -------------------------------------------------------------

// Price history and the price in force. A price change at time T ends every
// open row of the item (or variant) that started at or before T and appends
// one open row starting at T; rows starting later stay open and take over when
// they start. The price in force at a moment is the price of the row that has
// started and not ended (the latest start, then the one inserted last), else
// the configured price. Times are compared through datetime(), so texts with
// different offsets order correctly.

// Whose history a read or an append concerns; the column names come from
// this closed set only.
enum class PriceOwner { kItem, kVariant };

// The price of the owner's history row in force now; nothing without one.
// Errors come back unwrapped.
Result<std::optional<int64_t>> lookupPriceHistory(const Context& ctx, db::Querier& q, PriceOwner owner,
                                                  std::string_view id);

// Correlated sub-queries answering the price of the row in force now, NULL
// without one, for the item named i.id or the variant named v.id.
extern const std::string_view kItemPriceInForceSQL;
extern const std::string_view kVariantPriceInForceSQL;

// The price in force now of the variant (when variant_id is given) or the
// item, falling back to its configured price; nothing when the row does not
// exist. Errors: "lookup price_history: ...", "load configured price: ...".
Result<std::optional<int64_t>> resolveCurrentPriceExec(const Context& ctx, db::Querier& q, std::string_view item_id,
                                                       std::string_view variant_id);

// Errors: "close previous price: ...", "insert price_history: ...".
Status appendPriceHistoryItemExec(const Context& ctx, db::Querier& q, std::string_view item_id, int64_t price, Time at);
Status appendPriceHistoryVariantExec(const Context& ctx, db::Querier& q, std::string_view variant_id, int64_t price,
                                     Time at);

// Appends the change for the variant (when given) or the item; writes nothing
// when the price stays the same.
Status recordPriceChangeExec(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view variant_id,
                             int64_t old_price, int64_t new_price, Time at);

// --- Item writes ---------------------------------------------------------------

// Inserts the row of a new item, normalising item in place (item type, a
// generated SKU when the given one is blank). Errors: ErrInvalidNetQuantity,
// ErrInvalidItemType, ErrSKUInUse, "generate item sku: ...", "insert item: ...".
Status insertItemRow(const Context& ctx, db::Querier& q, catalogtypes::ItemInput& item);

// The zero stock row of an item or a variant (one of the ids empty) at the
// default location, creating ("loc_main", "Main") when the shop has none; a
// second call writes nothing. Errors: "find default location: ...", "create
// default location: ...", "insert inventory row: ...".
Status ensureInventoryRowExec(const Context& ctx, db::Querier& q, std::string_view item_id,
                              std::string_view variant_id);

// "id required", "name required" (an empty name), ErrInvalidNetQuantity.
Status validateItemUpdate(const catalogtypes::ItemInput& item);

// Rewrites the item's row from item (normalised in place); stored is the row
// as read in the same transaction, against which an unchanged name passes
// without the single-line rule. The stock row of a tracked item is ensured.
// Errors: those of validateItemUpdate, the name rule's, ErrPriceOutOfRange,
// ErrInvalidItemType, ErrSKUInUse, ErrItemNotFound, "update item: ...".
Status updateItemExec(const Context& ctx, db::Querier& q, catalogtypes::ItemInput& item,
                      const catalogtypes::ItemInput& stored);

// Errors: "id required", ErrItemNotFound, the database's as is.
Status setItemReorderLevelExec(const Context& ctx, db::Querier& q, std::string_view id, int level);

// Commits tx; a failure reads "<label>: commit: ...".
Status commitSetName(db::TxScope& tx, std::string_view label);

// --- Items ---------------------------------------------------------------------

// The item row by id in any active state; nothing when no row has the id.
// NULL description and colour read as empty; NULL keys and net quantity
// leave the optional fields absent. Errors: "get item: ...".
Result<std::optional<catalogtypes::ItemInput>> getItemExec(const Context& ctx, db::Querier& q, std::string_view id);

// --- Categories ----------------------------------------------------------------

// Active items directly in the category (not those of sub-categories).
// Errors: "count active items for category: ...".
Result<int64_t> activeItemCountForCategory(const Context& ctx, db::Querier& q, std::string_view category_id);

// Retires (refused with ErrCategoryHasItems while it directly holds active
// items) or revives a category. ErrCategoryNotFound for an unknown id.
Status setCategoryActiveExec(const Context& ctx, db::Querier& q, std::string_view id, bool active);

// Replaces the category's modifier-group links and kitchen-station routes
// inside the caller's transaction; absent lists stay untouched. Every check
// runs before the first write. Links to retired groups are kept after the
// requested ones.
Result<CategoryLinks> writeCategoryLinksTx(const Context& ctx, db::Querier& tx, std::string_view category_id,
                                           const std::optional<std::vector<std::string>>& group_ids,
                                           const std::optional<std::vector<std::string>>& station_ids);

// Name (trimmed, required), colour (blank clears it) and, when given, the
// hidden flag. Errors: ErrCategoryNameRequired, ErrCategoryNotFound, "update
// category: ...".
Status updateCategoryRowExec(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                             std::string_view color, std::optional<bool> hidden);

// --- Lookups -------------------------------------------------------------------

std::string_view lookupTableName(LookupTable t);

// The category named name (trimmed; ASCII letters compared without case)
// under the parent (empty: at top level), retired ones included; the first the
// database yields. A blank name finds nothing without a query. Errors: "find
// category under: ...".
Result<std::optional<std::string>> findCategoryIDUnderExec(const Context& ctx, db::Querier& q, std::string_view name,
                                                           std::string_view parent_id);

// The id of the category found by findCategoryIDUnderExec, or of a new one
// under the parent; a blank name answers an empty id. Errors: the single-line
// rule's, "find category: ...", "create category: ...".
Result<std::string> ensureCategoryUnderExec(const Context& ctx, db::Querier& q, std::string_view name,
                                            std::string_view parent_id);

// --- Retirement ----------------------------------------------------------------

// Retires an active item and, with it, its active variants. ErrItemNotFound
// when no active item has the id; "deactivate item: ..." otherwise.
Status deactivateItemTx(const Context& ctx, db::Querier& q, std::string_view item_id);

// Carries an item's change of active flag to its variants: retiring it
// retires its active variants and marks them retired with it; reviving it
// revives exactly those. Errors: "retire variants with item: ...", "revive
// variants with item: ...".
Status cascadeItemActiveToVariants(const Context& ctx, db::Querier& q, std::string_view item_id, bool was_active,
                                   bool now_active);

// --- SKU numbering -------------------------------------------------------------

// The next free code for a new item of the category (absent or blank: none).
Result<std::string> nextItemSKU(const Context& ctx, db::Querier& q, const std::optional<std::string>& category_id,
                                const SKUSet* reserved);

// The category's plain numbering continued, or nothing when it has none (or
// its next number no longer fits 7 digits). Errors: "sku numeric pattern...".
Result<std::optional<std::string>> nextNumericCategorySKU(const Context& ctx, db::Querier& q,
                                                          std::string_view category_id, const SKUSet* reserved);

// Errors: "sku prefix sequence...", "sku prefix <p>: no free number after <n>".
Result<std::string> nextPrefixedSKU(const Context& ctx, db::Querier& q, std::string_view prefix,
                                    const SKUSet* reserved);

// Errors: "sku taken: ...".
Result<bool> skuTaken(const Context& ctx, db::Querier& q, std::string_view code, const SKUSet* reserved);

// Up to three characters of the name (letters upper-cased, accents dropped,
// digits kept); "ITEM" when fewer than two or none is a letter.
std::string skuPrefixFromName(std::string_view name);

// The state of one bulk numbering run: every taken code loaded once, so the
// codes it hands out never collide with each other. One caller, one call.
class skuPlanner {
 public:
  // A code for an item of the category (absent or blank: none).
  Result<std::string> next(const Context& ctx, const std::optional<std::string>& category_id);
  // Records a handed-out code.
  void take(const std::optional<std::string>& category_id, const std::string& code);

 private:
  friend Result<skuPlanner> loadSKUPlanner(const Context& ctx, db::Querier& q);
  struct numericMax {
    int64_t max = -1;
    size_t width = 0;
  };
  explicit skuPlanner(db::Querier& q) : q_(&q) {}
  void recordItemSKU(const std::string& category_id, const std::string& sku);
  numericMax& numericFor(const std::string& category_id);
  Result<std::string> prefixFor(const Context& ctx, const std::string& category_id);

  SKUSet taken_;
  std::map<std::string, std::vector<std::string>> by_category_;
  std::map<std::string, numericMax> numeric_;
  std::map<std::string, int64_t> prefix_;
  std::map<std::string, std::string> cat_name_;
  db::Querier* q_;
};

Result<skuPlanner> loadSKUPlanner(const Context& ctx, db::Querier& q);

// --- Tax codes -----------------------------------------------------------------

// The code with this rate and takeaway rate (absent matches only NULL;
// retired codes count; the smallest id wins), or a new one named "Imported
// 20%" or "Imported 20% (takeaway 5%)". A concurrent creation of the same code
// is absorbed by looking again. Errors: ErrTaxRateOutOfRange, "find tax code:
// ...", "create tax code: ...".
Result<FoundTaxCode> findOrCreateTaxCodeExec(const Context& ctx, db::Querier& q, int64_t rate_bp,
                                             std::optional<int64_t> takeaway_bp);

// --- Variants ------------------------------------------------------------------


// --- Barcodes ------------------------------------------------------------------

// What the registry made of a code against the shop's enabled symbologies
// (the default list when the settings could not be read; settings_err then
// says why).
struct BarcodeMatch {
  std::optional<barcode::Decoded> decoded;
  std::shared_ptr<const std::vector<std::string>> enabled;
  std::optional<Error> settings_err;
};
BarcodeMatch matchBarcode(const Context& ctx, db::Querier& q, const settings::SettingsRepo& settings,
                          std::string_view code);
// "EAN13, EAN8, ..." for the messages.
std::string joinEnabled(const BarcodeMatch& m);

// The one validator of a code's text, on every path that stores one: 1 to
// kMaxBarcodeBytes bytes, each 33..126. Errors: "barcode %q must be 1–64
// printable characters with no spaces".
Status validateBarcodeText(std::string_view code);

struct resolvedBarcode {
  std::string raw;
  std::string key;
  std::string typ;
};
// Trims, checks and matches a set of codes in order; two spellings of one
// key count as one code. owner starts the count message ("an item", "a
// variant", "a barcode row").
Result<std::vector<resolvedBarcode>> resolveBarcodeSet(const Context& ctx, db::Querier& q,
                                                       const settings::SettingsRepo& settings,
                                                       std::span<const std::string> codes, std::string_view owner);

// Brings an input to its stored form in place.
Status normalizeBarcodeInput(const Context& ctx, db::Querier& q, const settings::SettingsRepo& settings,
                             BarcodeInput& in);

// Refuses a key that an owner other than the target holds, in either table.
// target_type is "item" or "variant".
Status ensureBarcodeAvailable(const Context& ctx, db::Querier& q, std::string_view key, std::string_view target_type,
                              std::string_view target_id);
// The insert behind AddBarcode and AddNormalizedBarcodeTx, on q as given.
Status addBarcodeInTx(const Context& ctx, db::Querier& q, const BarcodeInput& in);

Result<bool> barcodeExistsExact(const Context& ctx, db::Querier& q, std::string_view code);
Result<std::optional<std::string>> itemIDForBarcodeExact(const Context& ctx, db::Querier& q, std::string_view code);
Result<bool> deleteBarcodeExact(const Context& ctx, db::Querier& q, std::string_view code);

// --- Item pictures ----------------------------------------------------------------

// Writes icon (NULL when empty; ErrItemNotFound, unwrapped, when no item has
// the id) and the thumbnail (upserted, or deleted for an empty path) on q as
// given. No trimming or checking of its own.
Status setItemPictureExec(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view path,
                          std::string_view icon);

// --- Savepoints ----------------------------------------------------------------

// fn's answer, its rows undone through the named savepoint of q's
// transaction when it fails.
template <class T, class F>
Result<T> inSavepoint(const Context& ctx, db::Querier& q, std::string_view name, F&& fn) {
  T out{};
  auto st = db::WithSavepoint(ctx, q, name, [&]() -> Status {
    auto r = fn();
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// --- Errors --------------------------------------------------------------------

Error categoryHasItems(int64_t count);

}  // namespace cv::catalog
