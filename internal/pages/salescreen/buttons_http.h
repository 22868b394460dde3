#pragma once
// The HTTP side of the sale screen's tile grid: one record per request whose
// methods read the grid through the button store, render it through the
// template renderer (the grid and the category popup by way of the fragment
// cache) and answer the grid's small mutations. The route layer checks rights,
// forwards writes of a following till and writes audit rows; a mutation here
// reports its success by its result.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/catalog/categories.h"
#include "internal/pages/salescreen/grid_renderer.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/sell_screen_cache.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages::salescreen {

inline constexpr std::string_view kModeCategoryTabs = "category_tabs";
inline constexpr std::string_view kModeAllFilterChips = "all_filter_chips";
inline constexpr std::string_view kModeStripOverflow = "strip_overflow";
inline constexpr std::string_view kSellVersionHeader = "X-CV-Sell-Version";
inline constexpr std::string_view kButtonsChangedEvent = "buttons-changed";
// The all-items grid's page size, and a category popup's, which pages the
// same way.
inline constexpr size_t kAllItemsPage = 200;
inline constexpr size_t kCategoryItemsPage = kAllItemsPage;
// The designer's edit-mode panel draws a category's tiles this many at a
// time (its window shows 12 to 15 at 1024×768 and 1280×800), the next page
// asked for as the end of the loaded ones scrolls into view.
inline constexpr size_t kDesignerTilesPage = 16;
// Its list of the items hidden from the grid, this many at a time, the next
// page asked for with its "show more" control.
inline constexpr size_t kDesignerHiddenPage = 16;
// The sale screen's search answers at most this many hits.
inline constexpr int kSellSearchLimit = 30;

// What the grid is drawn from; a load that failed leaves its part empty and
// the grid uncacheable.
struct GridSource {
  std::vector<tilegrid::Button> All;
  std::vector<tilegrid::Button> Quick;
  std::vector<catalog::CategoryNode> Categories;
  std::vector<catalog::CategoryAdminRow> AdminRows;
  bool Cacheable = true;
};
GridSource LoadGridSource(const Context& ctx, tilegrid::ButtonStore& store);

// What a grid of category tiles is drawn from: how many items each category
// id shows, the categories, and whether a quick button shows (read only
// when no category shows an item). Nothing when a read failed: the grid is
// then drawn from every item.
struct TileSource {
  std::map<std::string, int64_t> Shown;
  std::vector<catalog::CategoryNode> Categories;
  std::optional<bool> AnyQuickShown;
};
std::optional<TileSource> LoadTileSource(const Context& ctx, tilegrid::ButtonStore& store);

struct ButtonsHTTP {
  tilegrid::ButtonStore Store;
  std::shared_ptr<TplRenderer> View;
  std::string BrowsingMode;
  bool Granted = false;
  bool EditMode = false;
  bool SyncUnreachable = false;
  std::shared_ptr<tilegrid::SellScreenCache> Cache;  // may be absent
  std::string Locale;
  // The items read once for several renders (the start's warm-up); read by
  // each render when absent.
  std::shared_ptr<const GridSource> Source;
  // The same for a grid of category tiles.
  std::shared_ptr<const TileSource> Tiles;

  void List(http::ResponseWriter& w, http::Request& r);
  // The grid for chip "all" in memory, for the sale page's first paint:
  // stored, or rendered now (waiting for a render of it already running).
  std::pair<std::string, bool> ListFragment(http::Request& r);
  std::pair<std::string, bool> ListFragmentIn(const Context& ctx);
  // The same only when it is stored: never renders, never waits.
  std::pair<std::string, bool> StoredListFragment(const Context& ctx);
  void CategoryItems(http::ResponseWriter& w, http::Request& r);
  void AllMore(http::ResponseWriter& w, http::Request& r);
  void Search(http::ResponseWriter& w, http::Request& r);

  bool Add(http::ResponseWriter& w, http::Request& r);
  bool Remove(http::ResponseWriter& w, http::Request& r);
  bool Hide(http::ResponseWriter& w, http::Request& r);
  bool Unhide(http::ResponseWriter& w, http::Request& r);
  bool RemoveFromQuickButtons(http::ResponseWriter& w, http::Request& r);
  std::pair<int64_t, bool> UnhideAll(http::ResponseWriter& w, http::Request& r);

  std::string sellScreenKey(std::string_view kind, std::string_view param) const;
  // render writes to the writer it is given and answers whether the result may
  // be cached; sell_version is the counter's text ("" when unknown).
  using RenderFunc = std::function<bool(http::ResponseWriter&, const std::string& sell_version)>;
  bool serveSellScreen(http::ResponseWriter& w, const Context& ctx, const std::string& key, bool with_version,
                       const RenderFunc& render);
  // Renders "buttons" for the chip; answers whether it may be cached.
  bool renderGrid(http::ResponseWriter& w, const Context& ctx, std::string chip, const std::string& sell_version);
  // The category tiles (or chips and the all-items grid's first page for the
  // chip) from how many items each category shows; drawn says whether it
  // drew them (a failed count leaves them to renderGrid's read of every
  // item). Answers whether the grid may be cached.
  bool renderFromCounts(http::ResponseWriter& w, const Context& ctx, std::string chip,
                        const std::string& sell_version, bool& drawn);
  // Whether the chip names one of the tiles; else it becomes "all" and the
  // grid is not to be kept.
  bool chooseChip(const std::vector<tilegrid::CategoryTileVM>& tiles, std::string& chip, bool& cacheable) const;
  std::vector<tilegrid::ButtonVM> firstAllItemsPage(const Context& ctx, const std::string& chip, bool filtered,
                                                    bool& more, bool& cacheable);
  std::string effectiveMode() const;
  // The designer's copy: the category tabs from the categories' counts, the
  // first tab's first page of tiles, the category list and the hidden items.
  void renderEdit(http::ResponseWriter& w, const Context& ctx);
  // A later page of one category's tiles in the designer's copy (query
  // "category", "offset").
  void editPage(http::ResponseWriter& w, http::Request& r);
  // A later page of the designer's list of hidden items.
  void hiddenMore(http::ResponseWriter& w, http::Request& r);
};

// The chip's part of the cache key: "" for "all" and for a chip that is not
// 1–64 ASCII letters, digits, "_" or "-"; else "chip:<chip>".
std::string chipKey(std::string_view chip);
// The failure fragment of a mutation: 400, <div class="error">…</div>.
void writeButtonsError(http::ResponseWriter& w, std::string_view locale);

}  // namespace cv::pages::salescreen
