/*
 * Answers the sale screen's button grid, its popups and searches, and the designer that edits the
 * grid, all as HTML fragments. List sends edit mode straight to renderEdit, editPage or
 * hiddenMore, and otherwise runs renderGrid through serveSellScreen under a key from
 * sellScreenKey. The bool a render callback returns says whether its output may be kept: a failed
 * or degraded read still draws what it can but returns false. renderGrid tries the cheap counted
 * path first in the two tile modes and reads the whole grid if that path could not draw. The
 * changing calls make one store call, then answer with either the changed event or an error.
 */
#include "internal/pages/salescreen/buttons_http.h"

#include <charconv>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/catalogtypes/item_color.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/errors.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::salescreen {

namespace {

// Handed to the "buttons" template by each full render as BadgeItemPH and BadgeLabelPH, so the
// template takes the exact text from here.
constexpr std::string_view kBadgeItemPH = "__cv_item_id__";
constexpr std::string_view kBadgeLabelPH = "__cv_item_label__";

// Gives back an owned copy, so callers can store it in an ask or hold it while rendering without
// leaning on the request's query text.
std::string firstQuery(http::Request& r, std::string_view key) { return std::string(r.query().Get(key)); }

// A whole number of at least 0; anything else reads as 0.
size_t offsetOf(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end check refuses trailing text:
  // "24" gives 24, while "24x" gives 0. A number too large for int64_t sets ec and also gives 0,
  // and "-3" parses but fails the sign check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) return 0;
  return static_cast<size_t>(v);
}

tmpl::Value vms(std::vector<tilegrid::ButtonVM> v) { return tmpl::Value(std::move(v)); }

// The all-items grid's tiles of a page; a category chip's carry their
// places on the whole grid.
std::vector<tilegrid::ButtonVM> allItemsVMs(const tilegrid::TilePage& page) {
  std::vector<tilegrid::ButtonVM> out = tilegrid::ToVM(page.Buttons);
  // Both bounds are checked because the two lists need not be the same length. A tile with no
  // matching entry in Positions keeps the Pos that ToVM gave it.
  for (size_t i = 0; i < out.size() && i < page.Positions.size(); ++i) out[i].Pos = page.Positions[i];
  return out;
}

bool anyVisible(const std::vector<tilegrid::CategoryGroup>& groups) {
  for (const auto& g : groups) {
    // A group counts as visible through its descendants too: a parent with no buttons of its own
    // still makes the grid non-empty when a nested child has one. An empty list of groups gives
    // false.
    if (g.VisibleButtons() > 0 || anyVisible(g.Children)) return true;
  }
  return false;
}

void succeed(http::ResponseWriter& w) {
  // The header has to be set before WriteHeader sends the status line and headers. htmx reads
  // HX-Trigger and fires the named event in the browser, which is how the page learns of the
  // change; the body stays empty.
  w.header().Set("HX-Trigger", std::string(kButtonsChangedEvent));
  w.WriteHeader(200);
}

bool parseFormOr400(http::ResponseWriter& w, http::Request& r) {
  if (auto st = r.ParseForm(); !st) {
    // The 400 has been written by the time false is returned, so a caller must stop there and
    // write nothing more.
    http::PlainError(w, st.error().message(), 400);
    return false;
  }
  return true;
}

}  // namespace

std::string chipKey(std::string_view chip) {
  // Serves both as a cache key part and as List's test of an asked-for category, with "" meaning
  // no chip. "drinks" gives "chip:drinks"; "a/b" or an id of more than 64 characters gives "". An
  // empty chip passes the loop and gives "chip:", which stays distinct from the "" of "all".
  if (chip == "all" || chip.size() > 64) return "";
  for (char c : chip) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return "";
  }
  return "chip:" + std::string(chip);
}

void writeButtonsError(http::ResponseWriter& w, std::string_view locale) {
  // Content type and status must come before the body, since the first write sends the headers.
  // The translated text is escaped because it is put straight into markup.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(400);
  w.Write("<div class=\"error\">" + tmpl::HTMLEscapeString(l10n::T(locale, "designer.error.server").str()) + "</div>")
      .Ignore("the client hung up; there is no one left to answer");
}

namespace {

// A write the store refused: the full disk's storage text, else the error fragment.
void writeButtonsFailure(http::ResponseWriter& w, http::Request& r, std::string_view locale, std::string_view what,
                         const Error& err) {
  // A true result means the response has been written, so nothing may follow it. That is why this
  // check comes before the general error fragment.
  if (answerIfNoSpace(w, r, err, "buttons")) return;
  logging::L().Infof("[buttons] {}: {}", what, err);
  writeButtonsError(w, locale);
}

}  // namespace

std::string ButtonsHTTP::effectiveMode() const {
  // The designer draws in the strip mode whatever the till is set to, and an unset mode falls back
  // to the same one.
  if (EditMode || BrowsingMode.empty()) return std::string(kModeStripOverflow);
  return BrowsingMode;
}

std::string ButtonsHTTP::sellScreenKey(std::string_view kind, std::string_view param) const {
  // Whatever alters the drawn HTML apart from the catalogue belongs in this key: language,
  // currency, translations, the grant and the browsing mode. If one were left out, a grid drawn
  // for one setting could be served under another, such as unlocked buttons to a user without the
  // grant. Catalogue changes are covered by the version, which is passed to the cache beside the
  // key.
  return tilegrid::sellScreenKeyText({std::string(kind), std::string(param), Locale, l10n::ActiveCurrency().Code,
                            l10n::TranslationsVersion(), Granted ? "true" : "false", BrowsingMode});
}

bool ButtonsHTTP::serveSellScreen(http::ResponseWriter& w, const Context& ctx, const std::string& key,
                                  bool with_version, const RenderFunc& render) {
  // With no cache the render runs directly and gets an empty version, which the grid then carries
  // as its SellVersion. An empty header name in the call below stands for an answer without the
  // version header.
  if (!Cache) return render(w, "");
  return tilegrid::ServeAtVersion(w, ctx, *Cache, Store, key, with_version ? kSellVersionHeader : std::string_view(),
                                  render);
}

namespace {

}  // namespace

GridSource LoadGridSource(const Context& ctx, tilegrid::ButtonStore& store) {
  // The three reads fail separately: a failed one leaves its part empty and the rest of the grid
  // is still drawn. The result is then marked not cacheable, so a partial grid is not kept for
  // later requests.
  GridSource g;
  // A read cut short because its request or the till stopped says nothing
  // of the grid: only other failures are logged.
  auto failed = [&](std::string_view what, const Error& err) {
    if (!ctx.Done()) logging::L().Errorf("buttons list: {}: {}", what, err);
    // Cleared even when the context is done and nothing is logged, because a read that was cut
    // short left its part of the grid empty all the same.
    g.Cacheable = false;
  };
  if (auto a = store.loadAllActive(ctx)) {
    g.All = std::move(a->Buttons);
    g.Cacheable = g.Cacheable && !a->Degraded;
  } else {
    failed("load all-active items", a.error());
  }
  // Must follow the load above, since it works from g.All. If that load failed, it is given an
  // empty list.
  if (auto q = store.loadWith(ctx, g.All)) {
    g.Quick = std::move(q->Buttons);
    // Combined with the earlier value, so one degraded read is enough and a later good one cannot
    // turn Cacheable back on.
    g.Cacheable = g.Cacheable && !q->Degraded;
  } else {
    failed("load buttons", q.error());
  }
  if (auto c = store.LoadCategories(ctx)) {
    g.Categories = std::move(*c);
  } else {
    failed("load categories", c.error());
  }
  return g;
}

namespace {

tmpl::List itemColors() {
  tmpl::List colors;
  for (const auto& c : catalogtypes::kItemColors) {
    colors.push_back(tmpl::Map{{"Key", tmpl::Value(std::string(c.Key))},
                               {"Hex", tmpl::Value(std::string(c.Hex))},
                               {"MessageKey", tmpl::Value(std::string(c.MessageKey))}});
  }
  return colors;
}

// A page of the items hidden from the grid, for the designer to show again:
// its rows, whether more follow and where the next page starts.
tmpl::Map hiddenPage(const Context& ctx, tilegrid::ButtonStore& store, const catalog::HiddenPageAsk& ask) {
  // Stays empty if the read fails, and then gives no rows and HasMore as the type sets it by
  // default, so the designer still draws.
  catalog::HiddenPage page;
  if (auto h = store.ListHidden(ctx, ask)) {
    page = std::move(*h);
  } else if (!ctx.Done()) {
    logging::L().Errorf("buttons edit: load hidden items: {}", h.error());
  }
  tmpl::List rows;
  for (const auto& item : page.Items) {
    rows.push_back(tmpl::Map{{"ItemID", tmpl::Value(item.ItemID)}, {"Name", tmpl::Value(item.Name)}});
  }
  // The last row's name and id together mark where the next page starts; hiddenMore receives them
  // back as hidden_after_name and hidden_after. Using the pair rather than an offset keeps the
  // place when earlier items are shown again between two pages. An empty page gives an empty mark.
  const catalog::HiddenItem last = page.Items.empty() ? catalog::HiddenItem{} : page.Items.back();
  return tmpl::Map{{"Items", tmpl::Value(std::move(rows))},
                   {"HasMore", tmpl::Value(page.HasMore)},
                   {"AfterName", tmpl::Value(last.Name)},
                   {"AfterID", tmpl::Value(last.ItemID)}};
}

}  // namespace

std::optional<TileSource> LoadTileSource(const Context& ctx, tilegrid::ButtonStore& store) {
  // Gives nothing when the counts or the categories cannot be read, which sends renderGrid to the
  // full read. A failed look for a quick button is milder: the source is still returned, with
  // AnyQuickShown left unset.
  TileSource t;
  if (auto shown = store.ShownCountsByCategory(ctx)) {
    t.Shown = std::move(*shown);
  } else {
    if (!ctx.Done()) logging::L().Warnf("buttons list: count the shown items, reading every item instead: {}", shown.error());
    return std::nullopt;
  }
  if (auto c = store.LoadCategories(ctx)) {
    t.Categories = std::move(*c);
  } else {
    if (!ctx.Done()) logging::L().Errorf("buttons list: load categories: {}", c.error());
    return std::nullopt;
  }
  // Without a tile, the grid still shows (empty) when a quick button does:
  // one whose category is hidden stands outside every category.
  if (tilegrid::BuildCategoryTilesFromCounts(t.Shown, t.Categories).empty()) {
    // AnyQuickShown has three states: true, false and unset. Unset means either that there were
    // tiles and nobody asked, or that the look failed; renderFromCounts tells these apart by
    // whether it has tiles.
    if (auto q = store.AnyShownQuickButton(ctx)) {
      t.AnyQuickShown = *q;
    } else if (!ctx.Done()) {
      logging::L().Errorf("buttons list: load buttons: {}", q.error());
    }
  }
  return t;
}

bool ButtonsHTTP::renderFromCounts(http::ResponseWriter& w, const Context& ctx, std::string chip,
                                   const std::string& sell_version, bool& drawn) {
  // Two separate results leave this method. drawn says the response has been started, so the
  // caller must not write another grid; the return value says whether what was written may be
  // kept. Returning false with drawn still false means nothing was written.
  drawn = false;
  std::optional<TileSource> read;
  if (!Tiles) read = LoadTileSource(ctx, Store);
  // A source loaded beforehand in Tiles is used in place of a fresh read. src only points at it or
  // at the local read, so both must outlive the render.
  const TileSource* src = Tiles ? Tiles.get() : (read ? &*read : nullptr);
  if (!src) return false;
  std::vector<tilegrid::CategoryTileVM> tiles = tilegrid::BuildCategoryTilesFromCounts(src->Shown, src->Categories);
  // With at least one tile the quick button does not matter and an unset value is harmless. With
  // no tiles and an unset value, the grid is drawn as empty but not kept.
  bool any = !tiles.empty() || src->AnyQuickShown.value_or(false);
  // A quick button that could not be looked for may have been there.
  bool cacheable = !tiles.empty() || src->AnyQuickShown.has_value();
  const std::string mode = effectiveMode();
  std::vector<tilegrid::ButtonVM> all_buttons;
  bool all_more = false, chip_filtered = false;
  if (mode == kModeAllFilterChips) {
    // Comes before the page read because it may reset chip to "all" and clear cacheable; the page
    // must be read for the chip that is really shown.
    chip_filtered = chooseChip(tiles, chip, cacheable);
    bool page_cacheable = true;
    all_buttons = firstAllItemsPage(ctx, chip, chip_filtered, all_more, page_cacheable);
    cacheable = cacheable && page_cacheable;
    any = any || !all_buttons.empty();
  } else {
    chip = "all";
  }
  // Set before rendering, because a render that fails may already have sent part of the page. The
  // caller would otherwise draw a second grid after it.
  drawn = true;
  // Taken before all_buttons is moved into the data. A first page of 40 tiles gives 40, the offset
  // at which AllMore carries on.
  int64_t next_offset = static_cast<int64_t>(all_buttons.size());
  tmpl::Map data{
      {"SellVersion", tmpl::Value(sell_version)},
      {"Locked", tmpl::Value(!Granted)},
      {"BadgeItemPH", tmpl::Value(std::string(kBadgeItemPH))},
      {"BadgeLabelPH", tmpl::Value(std::string(kBadgeLabelPH))},
      {"Groups", tmpl::Value(std::vector<tilegrid::CategoryGroup>{})},
      {"AllButtons", vms(std::move(all_buttons))},
      {"AllHasMore", tmpl::Value(all_more)},
      {"AllNextOffset", tmpl::Value(next_offset)},
      {"BrowsingMode", tmpl::Value(mode)},
      {"CategoryTiles", tmpl::Value(std::move(tiles))},
      {"Chip", tmpl::Value(chip)},
      {"ChipFiltered", tmpl::Value(chip_filtered)},
      {"EditMode", tmpl::Value(false)},
      {"SyncUnreachable", tmpl::Value(false)},
      {"AdminCategories", tmpl::Value(std::vector<tilegrid::DesignerCategoryVM>{})},
      {"ItemColors", tmpl::Value(tmpl::List{})},
      {"AnyVisible", tmpl::Value(any)},
  };
  if (auto st = View->Render(w, "buttons", tmpl::Value(std::move(data))); !st) {
    logging::L().Warnf("buttons list: render: {}", st.error());
    return false;
  }
  return cacheable;
}

bool ButtonsHTTP::chooseChip(const std::vector<tilegrid::CategoryTileVM>& tiles, std::string& chip,
                             bool& cacheable) const {
  // Returns whether the all-items grid is to be filtered, and changes both reference arguments
  // when the chip matches no tile. For example, a chip "x9" with tiles "a" and "b" becomes "all"
  // and returns false, and the grid drawn is not stored under the key of "x9".
  if (chip == "all") return false;
  for (const auto& t : tiles) {
    if (t.ID == chip) return true;
  }
  // A chip of no category shows "All", and is not kept as that chip's grid.
  chip = "all";
  cacheable = false;
  return false;
}

std::vector<tilegrid::ButtonVM> ButtonsHTTP::firstAllItemsPage(const Context& ctx, const std::string& chip,
                                                               bool filtered, bool& more, bool& cacheable) {
  more = false;
  // No category at all means every item, which differs from an empty category id, itself a filter.
  // The read starts at offset 0; AllMore fetches the pages after it with the same page size.
  auto page = Store.LoadAllItemsPage(ctx, filtered ? std::optional<std::string_view>(chip) : std::nullopt, 0,
                                     kAllItemsPage);
  if (!page) {
    if (!ctx.Done()) logging::L().Errorf("buttons list: load the all-items page: {}", page.error());
    // An empty page caused by a failed read looks like an empty catalogue, so it must not be
    // cached.
    cacheable = false;
    return {};
  }
  cacheable = !page->Degraded;
  more = page->HasMore;
  return allItemsVMs(*page);
}

bool ButtonsHTTP::renderGrid(http::ResponseWriter& w, const Context& ctx, std::string chip,
                             const std::string& sell_version) {
  std::string mode = effectiveMode();
  // Category tiles (and chips) show how many items each category holds, not
  // the items: drawn from a count of them, and the all-items grid from its
  // first page alone, so a catalogue of any size draws at once.
  if (mode == kModeCategoryTabs || mode == kModeAllFilterChips) {
    bool drawn = false;
    bool cacheable = renderFromCounts(w, ctx, chip, sell_version, drawn);
    // Reached without drawing when the counts could not be read; the full read below then draws
    // the same mode from the items themselves. chip was passed by value, so it is still the one
    // asked for.
    if (drawn) return cacheable;
  }
  // A source loaded beforehand is copied, so filling in AdminRows below leaves the shared one as
  // it was.
  GridSource src = Source ? *Source : LoadGridSource(ctx, Store);
  bool cacheable = src.Cacheable;

  bool tiles_mode = mode == kModeCategoryTabs || mode == kModeAllFilterChips;
  std::vector<tilegrid::CategoryTileVM> tiles;
  if (tiles_mode) {
    std::vector<tilegrid::Button> visible;
    for (const auto& b : src.All) {
      // Hidden items are dropped before counting, so a category's tile is built from the items
      // that are shown.
      if (!b.Hidden) visible.push_back(b);
    }
    tiles = tilegrid::BuildCategoryTiles(visible, src.Categories);
  }
  std::vector<tilegrid::ButtonVM> all_buttons;
  bool all_more = false;
  bool chip_filtered = false;
  if (mode == kModeAllFilterChips) {
    chip_filtered = chooseChip(tiles, chip, cacheable);
    bool page_cacheable = true;
    all_buttons = firstAllItemsPage(ctx, chip, chip_filtered, all_more, page_cacheable);
    cacheable = cacheable && page_cacheable;
  }

  std::map<std::string, int64_t> visible_counts;
  if (auto rows = Store.LoadCategoriesForAdmin(ctx)) {
    src.AdminRows = std::move(*rows);
    // Maps each category id to its number of shown items for BuildCategoryGroups. If the read
    // fails the map stays empty, and the groups are still built but not kept.
    for (const auto& row : src.AdminRows) visible_counts[row.ID] = row.VisibleItemCount;
  } else {
    logging::L().Errorf("buttons list: load categories for admin: {}", rows.error());
    cacheable = false;
  }
  std::vector<tilegrid::CategoryGroup> groups = tilegrid::BuildCategoryGroups(src.Quick, src.Categories, &visible_counts);
  tilegrid::stampLocked(groups, Granted);

  // Worked out here because groups is moved into the data below and could not be read afterwards.
  bool any = anyVisible(groups);
  int64_t next_offset = static_cast<int64_t>(all_buttons.size());
  tmpl::Map data{
      {"SellVersion", tmpl::Value(sell_version)},
      {"Locked", tmpl::Value(!Granted)},
      {"BadgeItemPH", tmpl::Value(std::string(kBadgeItemPH))},
      {"BadgeLabelPH", tmpl::Value(std::string(kBadgeLabelPH))},
      {"Groups", tmpl::Value(std::move(groups))},
      {"AllButtons", vms(std::move(all_buttons))},
      {"AllHasMore", tmpl::Value(all_more)},
      {"AllNextOffset", tmpl::Value(next_offset)},
      {"BrowsingMode", tmpl::Value(mode)},
      {"CategoryTiles", tmpl::Value(std::move(tiles))},
      {"Chip", tmpl::Value(chip)},
      {"ChipFiltered", tmpl::Value(chip_filtered)},
      {"EditMode", tmpl::Value(false)},
      {"SyncUnreachable", tmpl::Value(false)},
      {"AdminCategories", tmpl::Value(std::vector<tilegrid::DesignerCategoryVM>{})},
      {"ItemColors", tmpl::Value(tmpl::List{})},
      {"AnyVisible", tmpl::Value(any)},
  };
  if (auto st = View->Render(w, "buttons", tmpl::Value(std::move(data))); !st) {
    logging::L().Warnf("buttons list: render: {}", st.error());
    // A response cut short by a failed render must not be stored, whatever the reads said.
    return false;
  }
  return cacheable;
}

namespace {

// A page of one category's tiles as the designer draws them: in edit form,
// their badges only for a user who may use them.
std::vector<tilegrid::ButtonVM> editTiles(const tilegrid::TilePage& page, bool granted) {
  std::vector<tilegrid::ButtonVM> out = tilegrid::ToVM(page.Buttons);
  for (auto& b : out) {
    b.Editing = true;
    b.Locked = !granted;
  }
  return out;
}

}  // namespace

void ButtonsHTTP::renderEdit(http::ResponseWriter& w, const Context& ctx) {
  // The tabs are the sale screen's category tiles, counted from the
  // categories' rows (every category's shown items) and one look for an item
  // of none: no read of every item, whatever the catalogue's size.
  std::vector<catalog::CategoryAdminRow> admin;
  if (auto rows = Store.LoadCategoriesForAdmin(ctx)) {
    // Failed reads here are logged and leave their part empty. There is no cacheable flag to keep,
    // because the designer is drawn afresh each time.
    admin = std::move(*rows);
  } else {
    logging::L().Errorf("buttons edit: load categories for admin: {}", rows.error());
  }
  std::vector<catalog::CategoryNode> categories;
  if (auto c = Store.LoadCategories(ctx)) {
    categories = std::move(*c);
  } else {
    logging::L().Errorf("buttons edit: load categories: {}", c.error());
  }
  std::map<std::string, int64_t> shown;
  for (const auto& row : admin) shown[row.ID] += row.VisibleItemCount;
  if (auto any = Store.AnyShownWithoutCategory(ctx)) {
    // The empty id stands for items of no category. The 1 records that there is such an item, not
    // how many: with 37 of them the value is still 1, which is enough to ask for a tab. The tab
    // data below carries no count, so the figure is not shown.
    if (*any) shown[""] += 1;
  } else {
    logging::L().Errorf("buttons edit: look for items of no category: {}", any.error());
  }
  std::vector<tilegrid::CategoryTileVM> tabs = tilegrid::BuildCategoryTilesFromCounts(shown, categories);

  // The first tab's first page is drawn now; every other tab's panel holds
  // the control that asks for its first page once the tab is shown.
  tmpl::List groups;
  for (size_t i = 0; i < tabs.size(); ++i) {
    const auto& t = tabs[i];
    tmpl::Map g{{"ID", tmpl::Value(t.ID)},
                {"Name", tmpl::Value(t.Name)},
                {"Color", tmpl::Value(t.Color)},
                {"Loaded", tmpl::Value(i == 0)},
                {"Buttons", vms({})},
                {"HasMore", tmpl::Value(false)},
                {"NextOffset", tmpl::Value(int64_t{0})}};
    // With three tabs this makes one page read; the other two go out with Loaded false, no tiles
    // and offset 0. If the read fails, the first tab is still marked as loaded and shows no tiles.
    if (i == 0) {
      tilegrid::TilePage page;
      if (auto p = Store.LoadDesignerPage(ctx, t.ID, 0, kDesignerTilesPage)) {
        page = std::move(*p);
      } else if (!ctx.Done()) {
        logging::L().Errorf("buttons edit: load the first page: {}", p.error());
      }
      g["NextOffset"] = tmpl::Value(static_cast<int64_t>(page.Buttons.size()));
      g["HasMore"] = tmpl::Value(page.HasMore);
      g["Buttons"] = vms(editTiles(page, Granted));
    }
    groups.push_back(std::move(g));
  }

  std::vector<tilegrid::DesignerCategoryVM> designer;
  for (const auto& row : admin) {
    // Color is the resolved colour to draw, while StoredColor keeps the row's own value beside it.
    // The node needs just the id and the stored colour for this.
    catalog::CategoryNode node{.ID = row.ID, .Color = row.Color};
    designer.push_back({.ID = row.ID,
                        .Name = row.Name,
                        .Color = tilegrid::resolveCategoryColor(node),
                        .StoredColor = row.Color,
                        .IsActive = row.IsActive,
                        .ItemCount = row.ItemCount,
                        .ButtonCount = row.VisibleItemCount,
                        .Thumb = tilegrid::CategoryThumb(row.ImagePath, row.Icon),
                        .UpdatedAt = row.UpdatedAt});
  }
  // With no name or id to start after, this asks for the first page of hidden items; hiddenMore
  // asks for the rest.
  tmpl::Map hidden = hiddenPage(ctx, Store, {.Limit = kDesignerHiddenPage});
  tmpl::Map data{
      {"SellVersion", tmpl::Value(std::string())},
      {"Locked", tmpl::Value(!Granted)},
      {"BadgeItemPH", tmpl::Value(std::string(kBadgeItemPH))},
      {"BadgeLabelPH", tmpl::Value(std::string(kBadgeLabelPH))},
      {"Groups", tmpl::Value(std::vector<tilegrid::CategoryGroup>{})},
      {"EditGroups", tmpl::Value(std::move(groups))},
      {"AllButtons", vms({})},
      {"AllHasMore", tmpl::Value(false)},
      {"AllNextOffset", tmpl::Value(int64_t{0})},
      {"BrowsingMode", tmpl::Value(effectiveMode())},
      {"CategoryTiles", tmpl::Value(std::vector<tilegrid::CategoryTileVM>{})},
      {"Chip", tmpl::Value(std::string("all"))},
      {"ChipFiltered", tmpl::Value(false)},
      {"EditMode", tmpl::Value(true)},
      {"SyncUnreachable", tmpl::Value(SyncUnreachable)},
      {"AdminCategories", tmpl::Value(std::move(designer))},
      {"ItemColors", tmpl::Value(itemColors())},
      {"Hidden", tmpl::Value(std::move(hidden))},
      {"AnyVisible", tmpl::Value(!tabs.empty())},
  };
  View->Render(w, "buttons", tmpl::Value(std::move(data))).Ignore("a broken panel shows as cut short");
}

void ButtonsHTTP::editPage(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  const std::string category = firstQuery(r, "category");
  // The offset is the NextOffset of the page before it. From offset 60, a page of 25 tiles gives
  // 85 for the next request; a failed read gives no tiles and the same offset back.
  const size_t offset = offsetOf(r.query().Get("offset"));
  tilegrid::TilePage page;
  if (auto p = Store.LoadDesignerPage(ctx, category, offset, kDesignerTilesPage)) {
    page = std::move(*p);
  } else if (!ctx.Done()) {
    logging::L().Errorf("buttons edit: load a page: {}", p.error());
  }
  tmpl::Map data{{"Buttons", vms(editTiles(page, Granted))},
                 {"HasMore", tmpl::Value(page.HasMore)},
                 {"NextOffset", tmpl::Value(static_cast<int64_t>(offset + page.Buttons.size()))},
                 {"ID", tmpl::Value(category)}};
  View->Render(w, "designer-tiles-more-fragment", tmpl::Value(std::move(data)))
      .Ignore("a broken page shows as cut short");
}

void ButtonsHTTP::hiddenMore(http::ResponseWriter& w, http::Request& r) {
  // Takes the two halves of the mark that hiddenPage gave with the last page and uses the same
  // limit, so the pages follow on from each other.
  catalog::HiddenPageAsk ask{.AfterName = firstQuery(r, "hidden_after_name"),
                             .AfterID = firstQuery(r, "hidden_after"),
                             .Limit = kDesignerHiddenPage};
  View->Render(w, "designer-hidden-more-fragment", tmpl::Value(hiddenPage(r.context(), Store, ask)))
      .Ignore("a broken page shows as cut short");
}

void ButtonsHTTP::List(http::ResponseWriter& w, http::Request& r) {
  if (EditMode) {
    // Edit mode goes uncached, a page at a time.
    if (r.query().Has("hidden_after")) {
      hiddenMore(w, r);
    } else if (r.query().Has("offset")) {
      editPage(w, r);
    } else {
      renderEdit(w, r.context());
    }
    return;
  }
  std::string chip = "all";
  // Other modes ignore the category, so their requests share one key whatever the query says.
  if (BrowsingMode == kModeAllFilterChips && r.query().Has("category")) {
    std::string asked = firstQuery(r, "category");
    // An id that chipKey refuses falls back to "all" and so shares the plain grid's entry, which
    // keeps unchecked query text out of the key. A well-formed id of no category gets its own key,
    // and chooseChip then marks that grid as not to be kept.
    if (!chipKey(asked).empty()) chip = asked;
  }
  std::string key = sellScreenKey("list", chipKey(chip));
  // The answer is written either way; whether it was cacheable is the cache's own business.
  (void)serveSellScreen(w, r.context(), key, true, [&](http::ResponseWriter& out, const std::string& sell) {
    return renderGrid(out, r.context(), chip, sell);
  });
}

std::pair<std::string, bool> ButtonsHTTP::ListFragment(http::Request& r) { return ListFragmentIn(r.context()); }

std::pair<std::string, bool> ButtonsHTTP::ListFragmentIn(const Context& ctx) {
  // The designer is never handed out as a fragment. Otherwise the grid is rendered into memory
  // under the same key as List's "all" grid, so a stored copy can answer both.
  if (EditMode) return {"", false};
  tilegrid::bufferedResponse buf;
  bool ok = serveSellScreen(buf, ctx, sellScreenKey("list", ""), true,
                            [&](http::ResponseWriter& out, const std::string& sell) {
                              return renderGrid(out, ctx, "all", sell);
                            });
  tilegrid::CachedResponse resp = buf.Finish();
  // The pair's flag says whether the text may be used. A drawn grid is refused too when ok is
  // false, as when there is no cache and one of its reads failed.
  if (!ok || resp.Status != 200 || !resp.Body || resp.Body->empty()) return {"", false};
  return {*resp.Body, true};
}

std::pair<std::string, bool> ButtonsHTTP::StoredListFragment(const Context& ctx) {
  // Looks in the cache and renders nothing, so a miss simply gives false and the caller has to get
  // the grid another way. Without a cache there is nothing to look in.
  if (EditMode || !Cache) return {"", false};
  auto version = Store.SellScreenVersion(ctx);
  // The read can fail, or succeed and hold no version. In both cases there is no version to look
  // up by.
  if (!version || !*version) return {"", false};
  auto got = Cache->Get(sellScreenKey("list", ""), **version);
  if (!got || got->Status != 200 || !got->Body || got->Body->empty()) return {"", false};
  return {*got->Body, true};
}

void ButtonsHTTP::CategoryItems(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  const std::string id = firstQuery(r, "id");
  const std::string query(TrimSpace(r.query().Get("q")));
  // The tap asks for the popup; its load-more control asks for each page
  // after it with the offset, which then answers the page's tiles alone.
  const bool later = r.query().Has("offset");
  const size_t offset = offsetOf(r.query().Get("offset"));
  // Shared by the direct and the cached answer; it writes to the writer it is given, so the cached
  // path can pass its own. A failed read draws an empty page and returns false.
  auto render = [&](http::ResponseWriter& out) {
    bool cacheable = true;
    tilegrid::TilePage page;
    if (auto p = Store.LoadCategoryPage(ctx, id, query, offset, kCategoryItemsPage)) {
      page = std::move(*p);
      cacheable = !page.Degraded;
    } else {
      if (!ctx.Done()) logging::L().Errorf("buttons category items: {}", p.error());
      cacheable = false;
    }
    int64_t next = static_cast<int64_t>(offset + page.Buttons.size());
    tmpl::Map data{{"Buttons", vms(tilegrid::ToVM(page.Buttons))},
                   {"HasMore", tmpl::Value(page.HasMore)},
                   {"NextOffset", tmpl::Value(next)},
                   {"Category", tmpl::Value(id)},
                   {"Query", tmpl::Value(query)}};
    std::string_view name = later ? "category-more-fragment" : "category-items-fragment";
    if (auto st = View->Render(out, name, tmpl::Value(std::move(data))); !st) {
      logging::L().Warnf("buttons category items: render: {}", st.error());
      return false;
    }
    return cacheable;
  };
  // The tap's answer is the same for every cashier until the catalogue
  // changes; later pages and filtered ones are drawn each time, as the
  // all-items grid's pages are.
  if (later || !query.empty()) {
    // Drawn for this request only: whether it could be kept does not matter.
    (void)render(w);
    return;
  }
  // The answer is written either way; whether it was cacheable is the cache's own business.
  (void)serveSellScreen(w, ctx, sellScreenKey("category", id), false,
                        [&](http::ResponseWriter& out, const std::string&) { return render(out); });
}

void ButtonsHTTP::AllMore(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  size_t offset = offsetOf(r.query().Get("offset"));
  std::string category = firstQuery(r, "category");
  // A missing category and "all" both mean no filter. An empty category that is present does
  // filter, matching how firstAllItemsPage treats a chip with an empty id.
  bool filtered = r.query().Has("category") && category != "all";
  tilegrid::TilePage page;
  if (auto p = Store.LoadAllItemsPage(ctx, filtered ? std::optional<std::string_view>(category) : std::nullopt,
                                      offset, kAllItemsPage)) {
    page = std::move(*p);
  } else if (!ctx.Done()) {
    logging::L().Errorf("buttons all-more: {}", p.error());
  }
  // Counts on from the offset asked for: 80 with 40 tiles gives 120. If the read fails there are
  // no tiles and the offset stays where it was.
  int64_t next = static_cast<int64_t>(offset + page.Buttons.size());
  tmpl::Map data{{"Buttons", vms(allItemsVMs(page))},
                 {"HasMore", tmpl::Value(page.HasMore)},
                 {"NextOffset", tmpl::Value(next)},
                 {"Category", tmpl::Value(category)},
                 {"Filtered", tmpl::Value(filtered)}};
  View->Render(w, "all-more-fragment", tmpl::Value(std::move(data))).Ignore("a broken page shows as cut short");
}

void ButtonsHTTP::Search(http::ResponseWriter& w, http::Request& r) {
  std::string q(TrimSpace(r.query().Get("q")));
  std::vector<tilegrid::Button> results;
  // A blank search makes no store call and draws an empty result list. A failed search draws the
  // same and is told apart only in the log.
  if (!q.empty()) {
    if (auto hits = Store.SearchSellable(r.context(), q, kSellSearchLimit)) {
      results = std::move(*hits);
    } else {
      logging::L().Errorf("buttons search: {}", hits.error());
    }
  }
  tmpl::Map data{{"Results", vms(tilegrid::ToVM(results))}, {"Query", tmpl::Value(q)}};
  View->Render(w, "products-search-results", tmpl::Value(std::move(data))).Ignore("a broken page shows as cut short");
}

bool ButtonsHTTP::Add(http::ResponseWriter& w, http::Request& r) {
  // The returned bool tells the caller whether the button was stored. The response has been
  // written in either case, so the caller must not answer again.
  if (!parseFormOr400(w, r)) return false;
  tilegrid::Button b;
  b.ItemID = std::string(TrimSpace(r.form().Get("itemId")));
  b.Label = std::string(r.form().Get("label"));
  b.Code = std::string(r.form().Get("code"));
  if (auto st = Store.Add(b); !st) {
    writeButtonsFailure(w, r, Locale, "add", st.error());
    return false;
  }
  succeed(w);
  return true;
}

bool ButtonsHTTP::Remove(http::ResponseWriter& w, http::Request& r) {
  if (!parseFormOr400(w, r)) return false;
  // Both the code and the item id go to the store as the form sent them, without the blank-id
  // check that itemMutation makes.
  if (auto st = Store.Remove(r.form().Get("code"), r.form().Get("itemId")); !st) {
    writeButtonsFailure(w, r, Locale, "remove", st.error());
    return false;
  }
  succeed(w);
  return true;
}

namespace {

// The trimmed item id of the form, or the error fragment and nothing.
std::optional<std::string> itemIDOf(http::ResponseWriter& w, http::Request& r, std::string_view locale) {
  // Nothing returned means the answer has been sent: plain text with 400 for a form that cannot be
  // parsed, the translated error fragment for an id that is blank after trimming.
  if (!parseFormOr400(w, r)) return std::nullopt;
  std::string id(TrimSpace(r.form().Get("itemId")));
  if (id.empty()) {
    writeButtonsError(w, locale);
    return std::nullopt;
  }
  return id;
}

}  // namespace

namespace {

// Hide, Unhide and RemoveFromQuickButtons: a checked item id, one store call.
bool itemMutation(http::ResponseWriter& w, http::Request& r, std::string_view locale, std::string_view label,
                  const std::function<Status(const Context&, std::string_view)>& op) {
  auto id = itemIDOf(w, r, locale);
  if (!id) return false;
  // Nothing is written before the store answers, so a refusal can still choose its own status. The
  // changed event goes out only after success; the label is used for the log line.
  if (auto st = op(r.context(), *id); !st) {
    writeButtonsFailure(w, r, locale, label, st.error());
    return false;
  }
  succeed(w);
  return true;
}

}  // namespace

bool ButtonsHTTP::Hide(http::ResponseWriter& w, http::Request& r) {
  return itemMutation(w, r, Locale, "hide", [&](const Context& c, std::string_view id) { return Store.Hide(c, id); });
}

bool ButtonsHTTP::Unhide(http::ResponseWriter& w, http::Request& r) {
  return itemMutation(w, r, Locale, "unhide",
                      [&](const Context& c, std::string_view id) { return Store.Unhide(c, id); });
}

bool ButtonsHTTP::RemoveFromQuickButtons(http::ResponseWriter& w, http::Request& r) {
  return itemMutation(w, r, Locale, "remove-from-grid",
                      [&](const Context& c, std::string_view id) { return Store.RemoveFromQuickButtons(c, id); });
}

std::pair<int64_t, bool> ButtonsHTTP::UnhideAll(http::ResponseWriter& w, http::Request& r) {
  // Takes no input, so no form is parsed. The flag is kept apart from the count because 0 with
  // true is a success in which the store reported nothing to show again, while 0 with false is a
  // failure.
  auto n = Store.UnhideAll(r.context());
  if (!n) {
    writeButtonsFailure(w, r, Locale, "unhide-all", n.error());
    return {0, false};
  }
  succeed(w);
  return {*n, true};
}

}  // namespace cv::pages::salescreen
