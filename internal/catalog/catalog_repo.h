#pragma once
// The catalogue store: items, prices and their history, variants, the
// category tree, tax codes, lookups and SKUs, in the one database.
//
// A CatalogRepo holds nothing: it may be copied freely and is safe to use from
// any thread. Every operation takes the request's context first and the
// querier it runs on right after it. Given a transaction, a write joins it and
// neither commits nor rolls it back (the writes that must not leave half of
// themselves in it undo their own part through a savepoint); given the pool, a
// write of more than one statement runs in one immediate transaction of its
// own, rolled back on every failure. A write that names a row that does not
// exist answers that record's not-found error.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/catalog/barcodes.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/item_pages.h"
#include "internal/catalog/items.h"
#include "internal/catalog/lookups.h"
#include "internal/catalog/variant_save.h"
#include "internal/catalog/retire.h"
#include "internal/catalog/skus.h"
#include "internal/catalog/snapshot.h"
#include "internal/catalog/sync_state.h"
#include "internal/catalog/tax_codes.h"
#include "internal/catalog/variants.h"
#include "internal/catalogtypes/catalogtypes.h"
#include "internal/db/db.h"

namespace cv::catalog {

class CatalogRepo {
 public:
  using ItemInput = catalogtypes::ItemInput;
  using VariantInput = catalogtypes::VariantInput;

  // --- Items: reads -----------------------------------------------------------

  // Any active state; nothing when no row has the id.
  Result<std::optional<ItemInput>> GetItem(const Context& ctx, db::Querier& q, std::string_view id) const;
  // The active items, by name (byte order).
  Result<std::vector<ItemInput>> ListItems(const Context& ctx, db::Querier& q) const;
  // One page of the catalogue screen's list (item_pages.h): walks the active
  // items' index on the name to the page and stops after it.
  Result<ItemsPage> ListItemsPage(const Context& ctx, db::Querier& q, const ItemsPageQuery& page) const;
  // What the cards of the listed items show besides the record (item_pages.h),
  // in one read for them all; an id that names no item is left out.
  Result<std::map<std::string, ItemCard>> ItemCardsOf(const Context& ctx, db::Querier& q,
                                                      std::span<const std::string> ids) const;
  // The same with only what a grid of tiles is drawn from (id, SKU, name,
  // description, category, base price, weighed, item type, colour); every
  // other field keeps its default. A fraction of the full rows' read. Items
  // of one name come by id, as the grid's pages have them.
  Result<std::vector<ItemInput>> ListGridItems(const Context& ctx, db::Querier& q) const;
  Result<bool> ItemExists(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<std::optional<ItemLabel>> GetItemLabel(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<bool> HasActiveItems(const Context& ctx, db::Querier& q) const;
  Result<bool> HasOtherActiveItems(const Context& ctx, db::Querier& q, std::string_view id) const;
  // The category of each listed item that exists ("" for uncategorised).
  Result<std::map<std::string, std::string>> ItemCategoryIDs(const Context& ctx, db::Querier& q,
                                                             std::span<const std::string> ids) const;
  // Exactly this SKU, on any item.
  Result<bool> SKUExists(const Context& ctx, db::Querier& q, std::string_view sku) const;
  // Items whose SKU equals sku without regard to ASCII case (at most three).
  Result<SKUMatches> ItemsBySKU(const Context& ctx, db::Querier& q, std::string_view sku) const;
  // An active item of exactly this name.
  Result<std::optional<std::string>> FindActiveItemByName(const Context& ctx, db::Querier& q,
                                                          std::string_view name) const;
  // A missing item answers db::ErrNoRows.
  Result<int64_t> ItemCostPrice(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<int> ItemLeadTimeDays(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<int> ItemReorderLevel(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Every item, active first, then by name.
  Result<std::vector<ExportRow>> ExportRows(const Context& ctx, db::Querier& q) const;

  // --- Items: writes and prices --------------------------------------------

  // The new item's id. The item and the stock row of a tracked item are
  // written together or not at all.
  Result<std::string> CreateItem(const Context& ctx, db::Querier& q, ItemInput item) const;
  // A full update with the variant cascade and the price record; answers
  // whether the item was active before.
  Result<bool> UpdateItemReturningWasActive(const Context& ctx, db::Querier& q, ItemInput item) const;
  // False (no error) when no item has the id.
  Result<bool> UpdateItemPartial(const Context& ctx, db::Querier& q, std::string_view id, const ItemPatch& patch) const;
  // The id may name an item or an active variant.
  Status SetItemName(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name) const;
  Status SetItemPrice(const Context& ctx, db::Querier& q, std::string_view id, int64_t price) const;
  // The price in force of each listed item that exists.
  Result<std::map<std::string, int64_t>> ItemCurrentPrices(const Context& ctx, db::Querier& q,
                                                           std::span<const std::string> ids) const;
  // The price in force of every item that has one, from one grouped read of
  // the price history (an item without one sells at its base price): for a
  // screen drawn from the whole catalogue, where a look-up per item costs
  // more than the rest of its reads together.
  Result<std::unordered_map<std::string, int64_t>> ItemPricesInForce(const Context& ctx, db::Querier& q) const;
  Status SetItemCostPrice(const Context& ctx, db::Querier& q, std::string_view id, int64_t cost) const;
  Status SetItemLeadTimeDays(const Context& ctx, db::Querier& q, std::string_view id, int days) const;
  Status SetItemReorderLevel(const Context& ctx, db::Querier& q, std::string_view id, int level) const;

  // --- Items: retirement and sell-screen visibility ----------------------

  Status DeactivateItem(const Context& ctx, db::Querier& q, std::string_view id) const;
  Status SetSellScreenHidden(const Context& ctx, db::Querier& q, std::string_view id, bool hidden) const;
  // Also deletes the item's quick buttons.
  Status RemoveFromSellScreen(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<int64_t> UnhideAllSellScreen(const Context& ctx, db::Querier& q) const;
  // One page of the active items hidden from the grid (not removed), along
  // their own index: a read bounded by the page, however many are hidden.
  Result<HiddenPage> ListSellScreenHidden(const Context& ctx, db::Querier& q, const HiddenPageAsk& ask) const;
  Result<SellScreenStateSets> SellScreenStates(const Context& ctx, db::Querier& q) const;
  // How many active items each category id ("" for none) has on the sale
  // screen's grid, neither hidden from it nor removed: a grid of category
  // tiles from one grouped read instead of a read of every item.
  Result<std::map<std::string, int64_t>> SellScreenShownCounts(const Context& ctx, db::Querier& q) const;
  // Whether an active item of no category is on the sale screen's grid,
  // neither hidden from it nor removed (along the category index: the
  // designer's tabs without a count of every item).
  Result<bool> AnyShownWithoutCategory(const Context& ctx, db::Querier& q) const;
  // The query's page, by name (then id, so that pages never overlap): a
  // category's popup drawn from its own items whatever the catalogue's size.
  Result<std::vector<GridPageItem>> GridItemsPage(const Context& ctx, db::Querier& q,
                                                  const GridItemsPageQuery& page) const;
  // Where each of items (items of the grid without a quick button, in name
  // then id order, as GridItemsPage answers them) stands among all the grid's
  // items without a quick button, hidden ones included, in that order: its
  // place after the quick buttons on the whole grid. Counts along the index
  // of shown items up to the last of them, reading none of their rows.
  Result<std::vector<int64_t>> GridItemPlaces(const Context& ctx, db::Querier& q,
                                              const std::vector<GridPageItem>& items) const;
  // An empty category id makes the item uncategorised.
  Status SetItemCategory(const Context& ctx, db::Querier& q, std::string_view item_id,
                         std::string_view category_id) const;

  // --- Variants ----------------------------------------------------------

  // The variant and the stock row of a tracked parent are written together.
  Result<std::string> CreateVariant(const Context& ctx, db::Querier& q, const VariantInput& v) const;
  Status UpdateVariant(const Context& ctx, db::Querier& q, const VariantInput& v) const;
  Status DeactivateVariant(const Context& ctx, db::Querier& q, std::string_view id) const;
  // The patch save of one variant, all or nothing; barcodes are matched
  // against the shop's enabled symbologies read through settings.
  Result<VariantSaveResult> SaveVariant(const Context& ctx, db::Querier& q, const settings::SettingsRepo& settings,
                                        const VariantSave& req) const;
  // Switches an active variant off (clearing its retired-with-item mark);
  // false when no active variant has the id.
  Result<bool> DeactivateVariantIfActive(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Every active variant of every item, by name, with its configured price.
  Result<std::map<std::string, std::vector<VariantView>>> ItemVariants(const Context& ctx, db::Querier& q) const;
  // The item's active variants by name, with the configured price.
  Result<std::vector<VariantView>> ItemVariantsFor(const Context& ctx, db::Querier& q, std::string_view item_id) const;
  // The same with the price in force.
  Result<std::vector<VariantView>> ItemVariantsForSale(const Context& ctx, db::Querier& q,
                                                       std::string_view item_id) const;
  // The listed items sold by weight.
  Result<std::set<std::string>> WeighedItemIDs(const Context& ctx, db::Querier& q,
                                               std::span<const std::string> ids) const;
  // Of the given items, those with an active variant that has a SKU or a barcode.
  Result<std::set<std::string>> ItemIDsWithVariants(const Context& ctx, db::Querier& q,
                                                    std::span<const std::string> ids) const;
  // The same of every item, in one read.
  Result<std::set<std::string>> ItemIDsWithVariants(const Context& ctx, db::Querier& q) const;
  Result<std::optional<std::string>> ItemIDForVariant(const Context& ctx, db::Querier& q,
                                                      std::string_view variant_id) const;
  Result<bool> HasActiveVariants(const Context& ctx, db::Querier& q, std::string_view item_id) const;
  Result<std::optional<VariantLabel>> GetVariantLabel(const Context& ctx, db::Querier& q,
                                                      std::string_view variant_id) const;
  // Every variant of the item, active first, then by name.
  Result<std::vector<VariantEditView>> VariantsForItem(const Context& ctx, db::Querier& q,
                                                       std::string_view item_id) const;

  // --- Categories --------------------------------------------------------

  Result<std::vector<CategoryNode>> ListCategories(const Context& ctx, db::Querier& q) const;
  Result<std::vector<CategoryNode>> ListActiveCategories(const Context& ctx, db::Querier& q) const;
  Result<std::vector<CategoryAdminRow>> ListCategoriesForAdmin(const Context& ctx, db::Querier& q) const;
  Result<std::optional<CategoryPictureRow>> CategoryPicture(const Context& ctx, db::Querier& q,
                                                            std::string_view id) const;
  Result<std::string> CreateCategory(const Context& ctx, db::Querier& q, std::string_view name) const;
  Result<std::string> CreateCategoryWithColor(const Context& ctx, db::Querier& q, std::string_view name,
                                              std::string_view color) const;
  Result<std::string> CreateCategoryWithColorHidden(const Context& ctx, db::Querier& q, std::string_view name,
                                                    std::string_view color, bool hidden) const;
  // Any category of that name (ASCII case ignored), or a new top-level one;
  // a blank name answers an empty id.
  Result<std::string> EnsureCategory(const Context& ctx, db::Querier& q, std::string_view name) const;
  Status RenameCategory(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name) const;
  // Without a colour the stored colour is cleared; the hidden flag is kept.
  Status UpdateCategory(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                        std::string_view color) const;
  Status UpdateCategoryWithHidden(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                                  std::string_view color, std::optional<bool> hidden) const;
  // Writes both together, each NULL when blank.
  Status SetCategoryPicture(const Context& ctx, db::Querier& q, std::string_view id, std::string_view image_path,
                            std::string_view icon) const;
  Result<CategoryPatchResult> UpdateCategoryPartial(const Context& ctx, db::Querier& q, std::string_view id,
                                                    const CategoryPatch& patch) const;
  Status SetCategoryActive(const Context& ctx, db::Querier& q, std::string_view id, bool active) const;
  // The listed ids first, in order, then every other category in its current
  // order. Unknown ids are ignored (SetCategorySortOrder) or refused with
  // ErrCategoryNotFound before any write (SetCategorySortOrderKnown).
  Status SetCategorySortOrder(const Context& ctx, db::Querier& q, std::span<const std::string> ids) const;
  Status SetCategorySortOrderKnown(const Context& ctx, db::Querier& q, std::span<const std::string> ids) const;

  // --- Tax codes ---------------------------------------------------------

  // The active codes, highest rate first, then by name.
  Result<std::vector<TaxCodeView>> ListTaxCodes(const Context& ctx, db::Querier& q) const;
  Result<std::vector<TaxCodeView>> ListAllTaxCodes(const Context& ctx, db::Querier& q) const;
  Result<TaxCodeView> GetTaxCode(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<std::string> CreateTaxCode(const Context& ctx, db::Querier& q, std::string_view name, int64_t rate_bp,
                                    std::optional<int64_t> takeaway_bp) const;
  Status UpdateTaxCode(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name, int64_t rate_bp,
                       std::optional<int64_t> takeaway_bp, bool active) const;
  Result<FoundTaxCode> FindOrCreateTaxCode(const Context& ctx, db::Querier& q, int64_t rate_bp,
                                           std::optional<int64_t> takeaway_bp) const;
  // The standard and the reduced code set to a country's: the standard one
  // active at its rate; the reduced one active at its rate, or, where there
  // is none, switched off at the standard rate, so that nothing still put on
  // it sells at a rate the country does not have. Neither keeps a takeaway
  // rate. A name another code already has is not taken: that code keeps its
  // own. Both rows or neither: in q's transaction, or one of its own.
  Status SetStartingTaxCodes(const Context& ctx, db::Querier& q, const StartingTaxCodes& codes) const;
  // The validated create-or-update from optional fields; refused may be empty.
  Result<TaxCodeSaveResult> SaveTaxCode(const Context& ctx, db::Querier& q, const TaxRateRefused& refused,
                                        const TaxCodeSave& req) const;

  // --- Lookups and name matching ----------------------------------------

  Result<std::vector<Lookup>> ReadLookup(const Context& ctx, db::Querier& q, LookupTable table) const;
  Result<Lookup> GetLookup(const Context& ctx, db::Querier& q, LookupTable table, std::string_view id) const;
  Status ValidateLookup(const Context& ctx, db::Querier& q, LookupTable table, std::string_view id,
                        bool required) const;
  Result<std::string> EnsureCategoryUnder(const Context& ctx, db::Querier& q, std::string_view name,
                                          std::string_view parent_id) const;
  Result<std::optional<std::string>> FindCategoryUnder(const Context& ctx, db::Querier& q, std::string_view name,
                                                       std::string_view parent_id) const;
  Result<bool> ItemExistsByNameAndCategory(const Context& ctx, db::Querier& q, std::string_view item_name,
                                           std::string_view category_name, std::string_view subcategory_name) const;
  // Folded name -> the active items bearing it.
  Result<std::map<std::string, std::vector<std::string>>> ActiveItemIDsByName(const Context& ctx, db::Querier& q,
                                                                              std::span<const std::string> names) const;

  // --- SKUs --------------------------------------------------------------

  // Items whose SKU is NULL or blank.
  Result<int64_t> CountItemsMissingSKU(const Context& ctx, db::Querier& q) const;
  // What BackfillMissingItemSKUs would assign now; writes nothing.
  Result<std::vector<AssignedItemSKU>> PlanMissingItemSKUs(const Context& ctx, db::Querier& q) const;
  // Assigns the codes in one transaction; answers those actually assigned.
  Result<std::vector<AssignedItemSKU>> BackfillMissingItemSKUs(const Context& ctx, db::Querier& q) const;
  // The code a new item filed under the department (a top-level category) and
  // the category would get now, given the codes already previewed.
  Result<std::string> PreviewItemSKU(const Context& ctx, db::Querier& q, std::string_view department,
                                     std::string_view category, const SKUSet* reserved) const;

  // --- Price in force and price history ----------------------------------------

  // The price in force now of the variant or the item (exactly one id): its
  // history row in force, else its stored price while it is active.
  Result<int64_t> ResolveCurrentPrice(const Context& ctx, db::Querier& q, std::string_view item_id,
                                      std::string_view variant_id) const;
  // A dated price change in one transaction (the caller's, or its own): the open rows that have
  // begun by start end at start, and a new open row starts there.
  Status AppendPriceHistoryItem(const Context& ctx, db::Querier& q, std::string_view item_id, int64_t price,
                                Time start) const;
  Status AppendPriceHistoryVariant(const Context& ctx, db::Querier& q, std::string_view variant_id, int64_t price,
                                   Time start) const;

  // --- Barcodes (the operations that match codes are BarcodeRepo's) --------

  // Writes a resolved code to the item or to its variant; answers whether the
  // owner did not hold it before. With IsPrimary, the owner's other codes stop
  // being primary.
  Result<bool> PutBarcodeTx(const Context& ctx, db::Querier& q, const BarcodePut& put) const;
  // From the owner named only (the variant when one is named).
  Result<bool> DeleteOwnedBarcodeTx(const Context& ctx, db::Querier& q, std::string_view key, std::string_view item_id,
                                    std::string_view variant_id) const;
  // An input already in stored form (BarcodeRepo::NormalizeBarcode).
  Status AddNormalizedBarcodeTx(const Context& ctx, db::Querier& q, const BarcodeInput& in) const;
  // The exact code's owner, without the lookup-key fallback.
  Result<std::optional<BarcodeOwnerRef>> BarcodeOwner(const Context& ctx, db::Querier& q,
                                                      std::string_view code) const;
  // Every item's own codes, active or not, each list primary first, then by code.
  Result<std::map<std::string, std::vector<std::string>>> ItemBarcodes(const Context& ctx, db::Querier& q) const;
  // Each item's first barcode in ItemBarcodes' order (the primary one, else
  // the first by text): what a tile is coded by.
  Result<std::unordered_map<std::string, std::string>> ItemFirstBarcodes(const Context& ctx, db::Querier& q) const;
  Result<std::vector<std::string>> ItemBarcodesFor(const Context& ctx, db::Querier& q,
                                                   std::string_view item_id) const;
  Result<std::vector<ItemBarcode>> BarcodesForItem(const Context& ctx, db::Querier& q,
                                                   std::string_view item_id) const;
  // Active items with a SKU and no code of their own, by name.
  Result<std::vector<ItemNumberOnly>> ItemsWithoutBarcode(const Context& ctx, db::Querier& q) const;

  // --- Item pictures and icons ---------------------------------------------
  //
  // An item's picture is its thumbnail row (a photo, or a tile of the icon
  // library) and its icon id. Setting a photo keeps the icon, picking a tile
  // keeps a photo. Paths and ids only: the files are the screens' to write.

  // Exactly this path (empty: no thumbnail) and icon (empty: none).
  Status SetItemPicture(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view path,
                        std::string_view icon) const;
  // The path as thumbnail, the icon cleared.
  Status SetItemThumbnail(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view path) const;
  // Thumbnail and icon both removed; ErrItemNotFound for an unknown item.
  Status ClearItemThumbnail(const Context& ctx, db::Querier& q, std::string_view item_id) const;
  // A photo (never a library tile) as thumbnail; the icon stays, and a tile
  // it replaces becomes the icon when the item had none.
  Status SetItemPhoto(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view path) const;
  Status ClearItemPhoto(const Context& ctx, db::Querier& q, std::string_view item_id) const;
  // A library tile: beside a photo it becomes the icon (answer true);
  // otherwise it becomes the thumbnail and the icon is cleared.
  Result<bool> PickItemIcon(const Context& ctx, db::Querier& q, std::string_view item_id,
                            std::string_view tile_path) const;
  // The path as thumbnail only when the item has neither icon nor thumbnail.
  Status EnsureDefaultThumbnail(const Context& ctx, db::Querier& q, std::string_view item_id,
                                std::string_view path) const;
  // "" when the item has none.
  Result<std::string> ItemThumbnailFor(const Context& ctx, db::Querier& q, std::string_view item_id) const;
  Result<std::optional<std::string>> ItemThumbnailPath(const Context& ctx, db::Querier& q,
                                                       std::string_view item_id) const;
  // Item id -> thumbnail path of the listed items that have one.
  Result<std::map<std::string, std::string>> ItemThumbnailsFor(const Context& ctx, db::Querier& q,
                                                               std::span<const std::string> item_ids) const;
  Result<std::map<std::string, std::string>> ItemThumbnails(const Context& ctx, db::Querier& q) const;
  // Item id -> icon id of every item with one, active or not.
  Result<std::map<std::string, std::string>> ItemIcons(const Context& ctx, db::Querier& q) const;
  // The same of the listed items.
  Result<std::map<std::string, std::string>> ItemIconsFor(const Context& ctx, db::Querier& q,
                                                          std::span<const std::string> item_ids) const;
  // "" for none and for an unknown item.
  Result<std::string> ItemIcon(const Context& ctx, db::Querier& q, std::string_view item_id) const;

  // --- Catalogue snapshot --------------------------------------------------

  // Every item, active first, then by name and id; a fixed number of queries
  // whatever the catalogue's size. Writes nothing.
  Result<std::vector<SnapshotItem>> CatalogSnapshotItems(const Context& ctx, db::Querier& q) const;

  // --- Sync state, savepoints and edit stamps -----------------------------

  // The item as an incoming catalogue row compares with it; nothing when no
  // row has the id.
  Result<std::optional<catalog::SyncItemState>> SyncItemState(const Context& ctx, db::Querier& q,
                                                              std::string_view item_id) const;
  // The item holding the stored code itself or through a variant.
  Result<std::optional<std::string>> SyncBarcodeOwner(const Context& ctx, db::Querier& q,
                                                      std::string_view code) const;
  // The item with exactly this SKU, active or not.
  Result<std::optional<std::string>> SyncSKUOwner(const Context& ctx, db::Querier& q, std::string_view sku) const;
  Result<std::optional<ItemInput>> GetItemTx(const Context& ctx, db::Querier& q, std::string_view id) const;
  // The whole-item update of the synchronising callers: every field written,
  // the active flag carried to the variants, the price change recorded.
  // Errors: "update item: <id> not found" (wrapping ErrItemNotFound) and
  // those of UpdateItemReturningWasActive.
  Status UpdateItemTx(const Context& ctx, db::Querier& q, ItemInput item) const;
  // fn inside the named savepoint of q's transaction: its failure undoes its
  // own rows only and comes back unchanged. Names match ^[a-z_]{1,32}$.
  Status WithSavepoint(const Context& ctx, db::Querier& q, std::string_view name,
                       const std::function<Status()>& fn) const;
  // The edit stamp of one record: kind "item", "variant", "category",
  // "button" (by its code), "modifier_group" or "item_button" (the item's
  // first quick button). Nothing when the record does not exist.
  Result<std::optional<std::string>> CatalogUpdatedAt(const Context& ctx, db::Querier& q, std::string_view kind,
                                                      std::string_view id) const;
  // Item id -> edit stamp of every active item.
  Result<std::map<std::string, std::string>> ActiveItemUpdatedAts(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::catalog
