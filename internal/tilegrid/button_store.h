#pragma once
// The model of the sale screen's tile grid. Every active item is a tile: the
// shop's explicit quick buttons (table shortcut_buttons, in the order the shop
// arranged) first, then an implicit tile for every other active item in name
// order. The store loads that grid with prices, pictures and badges, records
// a new arrangement (turning implicit tiles into rows where a move needs
// them), hides, shows and removes items, searches items, and reads the
// counters by which caches and open sale screens notice catalogue changes.
//
// A ButtonStore holds only repository handles over one database: it may be
// copied and used from any thread. It writes no log: enrichment reads that
// fail fall back (no badge, base price, SKU or item code, no picture), mark
// the load degraded and are told to the warning sink its owner gives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/code_resolution.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/sell_screen_repo.h"
#include "internal/catalog/shortcuts_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/tilegrid/buttons.h"

namespace cv::db {
class DB;
class Querier;
}

namespace cv::tilegrid {

// The catalogue generation pair a cached fragment is valid for.
struct SellScreenVersion {
  int64_t Admin = 0;
  int64_t Sell = 0;
  bool operator==(const SellScreenVersion&) const = default;
};

// Two tiles of the grid carry the code, so a move cannot say which one it
// means. Is(err, ErrSharedTileCode) holds for it.
struct sharedLayoutCodeError {
  std::string code;
};
Error SharedLayoutCodeError(std::string_view code);

extern const Error ErrSharedTileCode;           // "two sale-screen tiles share a code in this category; …"
extern const Error ErrNoKnownQuickButtonCodes;  // "no known quick-button codes"
extern const Error ErrNoCategoryTiles;          // "none of these items has a sale-screen tile"
extern const Error ErrButtonLabelItemRequired;  // "label and itemId are required"
extern const Error ErrButtonCodeOrItemRequired; // "code or itemId is required"
extern const Error ErrButtonItemNotFound;       // "item not found for code"
extern const Error ErrButtonItemIDRequired;     // "itemId is required"

// A load's tiles and whether any enrichment read failed (then its tiles fell
// back, and nothing may be cached or applied from it).
struct GridLoad {
  std::vector<Button> Buttons;
  bool Degraded = false;
};

// One page of tiles and whether more follow it.
struct TilePage {
  std::vector<Button> Buttons;
  bool HasMore = false;
  bool Degraded = false;
  // Where each tile stands on the whole grid (hidden tiles counted), when
  // the page was asked with them; 0 each when they could not be read.
  std::vector<int64_t> Positions;
};

// What the cloud's copy of the quick-button layout depends on: the sale
// screen's generation, and the enabled symbologies that decide tile codes.
struct QuickButtonsReportVersion {
  int64_t Sell = 0;
  std::string Symbologies;  // ids joined by ","
  bool operator==(const QuickButtonsReportVersion&) const = default;
};

extern const Error ErrGridReadDegraded;  // "this till could not read its whole sale screen just now; …"

// The tiles a layout report lists, in grid order: not hidden, a code of 1 to
// 64 bytes that no earlier tile (hidden or not) holds, the first 500.
std::vector<const Button*> reportableTiles(const std::vector<Button>& grid);

struct CategoryOrderResult {
  int Applied = 0;
  bool Changed = false;
};

class ButtonStore {
 public:
  struct Options {
    bool WithModifiers = true;   // badge items with modifier groups
    bool WithCatalogue = true;   // variants, prices in force, icons
    bool WithSellScreen = true;  // the generation counters
    // Told every fallback an enrichment read caused; may be empty.
    std::function<void(std::string_view)> Warn;
  };
  explicit ButtonStore(db::DB& db) : ButtonStore(db, Options{}) {}
  ButtonStore(db::DB& db, Options options);

  // The full grid, hidden tiles included; without the implicit tiles (only
  // the explicit rows) when the items cannot be listed.
  Result<std::vector<Button>> Load() const;
  Result<std::vector<Button>> LoadWith(const Context& ctx, const std::vector<Button>& implicit) const;
  Result<GridLoad> loadWith(const Context& ctx, const std::vector<Button>& implicit) const;
  // Implicit tiles of all active items not removed; LoadAllActive leaves the
  // hidden ones out.
  Result<std::vector<Button>> LoadAllActive(const Context& ctx) const;
  Result<GridLoad> loadAllActive(const Context& ctx) const;

  Result<std::vector<SearchResult>> SearchItems(const Context& ctx, std::string_view query, int offset,
                                                int limit) const;
  // The sale screen's search; a limit of 0 or less means 20.
  Result<std::vector<Button>> SearchSellable(const Context& ctx, std::string_view query, int limit) const;

  Status Save(const std::vector<Button>& buttons) const;
  Status UpdateOrder(const Context& ctx, const std::vector<std::string>& codes) const;
  Status UpdateOrderSubset(const Context& ctx, const std::vector<std::string>& codes) const;
  // The grid is read on the handle; the new order is written through q when
  // given (the caller's transaction), else on the handle.
  Result<CategoryOrderResult> UpdateCategoryOrder(const Context& ctx, std::string_view category_id,
                                                  const std::vector<std::string>& item_ids,
                                                  db::Querier* q = nullptr) const;
  Result<std::map<std::string, int64_t>> TilePositions(const Context& ctx) const;

  Status Add(const Button& b) const;
  Status Remove(std::string_view code, std::string_view item_id) const;
  Status Hide(const Context& ctx, std::string_view item_id) const;
  Status Unhide(const Context& ctx, std::string_view item_id) const;
  Result<int64_t> UnhideAll(const Context& ctx) const;
  // A page of the items hidden from the grid, by name then id (the
  // designer's list of them, which a shop may make most of its catalogue).
  Result<catalog::HiddenPage> ListHidden(const Context& ctx, const catalog::HiddenPageAsk& ask) const;
  Status RemoveFromQuickButtons(const Context& ctx, std::string_view item_id) const;

  // One page of the tiles a category's popup lists: its quick buttons first,
  // in the arranged order under their own labels, then its other items by
  // name; hidden tiles left out. The category's sub-categories count as its
  // own; "" lists the items of no category. A non-empty filter keeps the
  // tiles whose label holds it (both folded as the search folds them). Reads
  // the page's items only, whatever the catalogue's size.
  Result<TilePage> LoadCategoryPage(const Context& ctx, std::string_view category_id, std::string_view filter,
                                    size_t offset, size_t limit) const;
  // The same page as the designer's copy of the grid draws it: the hidden
  // tiles too, in their places (greyed there), none filtered out.
  Result<TilePage> LoadDesignerPage(const Context& ctx, std::string_view category_id, size_t offset,
                                    size_t limit) const;
  // One page of the all-items grid. Without a category (the chip "All"):
  // every shown item under its own name, by name, quick buttons' items too,
  // each as LoadCategoryPage draws an item. With one (a category's chip): the
  // category's tiles as its popup lists them, each with its place on the
  // whole grid. Reads the page's items only, as LoadCategoryPage does.
  Result<TilePage> LoadAllItemsPage(const Context& ctx, std::optional<std::string_view> category, size_t offset,
                                    size_t limit) const;
  Result<std::vector<catalog::CategoryNode>> LoadCategories(const Context& ctx) const;
  // What a grid of category tiles is drawn from instead of every item: how
  // many items each category id ("" for none) shows, and whether a quick
  // button shows.
  Result<std::map<std::string, int64_t>> ShownCountsByCategory(const Context& ctx) const;
  Result<bool> AnyShownQuickButton(const Context& ctx) const;
  Result<bool> AnyShownWithoutCategory(const Context& ctx) const;
  Result<std::vector<catalog::CategoryAdminRow>> LoadCategoriesForAdmin(const Context& ctx) const;
  // Moves an active item into an active category (out of every category for "").
  Status SetItemCategory(const Context& ctx, std::string_view item_id, std::string_view category_id) const;

  // Nothing (no error) when a counter row is missing or the store has no counters.
  Result<std::optional<tilegrid::SellScreenVersion>> SellScreenVersion(const Context& ctx) const;
  Result<std::optional<int64_t>> SellGeneration(const Context& ctx) const;
  // Nothing (no error) without a generation row or counters.
  Result<std::optional<tilegrid::QuickButtonsReportVersion>> QuickButtonsReportVersion(const Context& ctx) const;
  // The whole grid in order, hidden tiles included; degraded when a read fell back.
  Result<GridLoad> LoadGrid(const Context& ctx) const;
  // Reorders the reportable tiles as the codes say (every one, once, nothing
  // else); other tiles keep their slots. Answers the number of codes. The
  // grid is read on the handle; the order is written through q when given
  // (the caller's transaction), else on the handle.
  Result<int> ApplyReportedLayout(const Context& ctx, const std::vector<std::string>& codes,
                                  db::Querier* q = nullptr) const;
  // The zero time when no price change lies ahead.
  Result<Time> NextPriceBoundary(const Context& ctx) const;

  // The sale engine's code resolution over the same database.
  const catalog::CodeResolutionRepo& posRepo() const { return posRepo_; }
  db::DB& handle() const { return *db_; }

 private:
  void warn(std::string_view text) const;
  std::map<std::string, std::string> itemIcons(const Context& ctx, std::string_view op, bool& failed) const;
  // Of ids, the items sold by weight; none (and failed set) when the store fails.
  std::set<std::string> weighedOf(const Context& ctx, std::string_view op, const std::vector<std::string>& ids,
                                  bool& failed) const;
  Status updateOrderWith(const Context& ctx, const std::vector<Button>& grid, const std::vector<std::string>& codes,
                         db::Querier* q = nullptr) const;
  // What a page of tiles is cut from: every shown item (no category) or a
  // category's tiles; places asks for each tile's place on the whole grid.
  struct pageQuery {
    std::optional<std::string_view> category;
    std::string_view filter;
    size_t offset = 0;
    size_t limit = 0;
    bool places = false;
    bool hidden = false;  // the hidden tiles too
  };
  Result<TilePage> loadPage(const Context& ctx, const pageQuery& page) const;

  db::DB* db_;
  Options opts_;
  catalog::ShortcutsRepo repo_;
  catalog::CodeResolutionRepo posRepo_;
  catalog::ModifierRepo modRepo_;
  catalog::CatalogRepo catalogRepo_;
  settings::SettingsRepo settingsRepo_;
  catalog::SellScreenRepo sellRepo_;
};

// Reads of every active item (loadAllActive, the grid's fill) so far, by any
// store: for tests and benchmarks that count how often the grid is filled.
// Thread-safe.
uint64_t AllItemReadsSoFar();

// The code a tile sends: the first barcode when an enabled symbology accepts
// it, else the SKU, else "item:<id>".
std::string resolvableTileCode(const std::vector<std::string>& barcodes, std::string_view sku,
                               std::string_view item_id, const std::vector<std::string>& enabled);
// The same from the item's first barcode alone (none without barcodes).
std::string resolvableTileCodeOfFirst(std::optional<std::string_view> first_barcode, std::string_view sku,
                                      std::string_view item_id, const std::vector<std::string>& enabled);
// The grid's codes with the listed ones (on the grid, first time only)
// written in the given order into the slots they hold now; nothing when none is.
std::optional<std::vector<std::string>> redealIntoSlots(const std::vector<Button>& grid,
                                                        const std::vector<std::string>& codes);

}  // namespace cv::tilegrid
