/*
 * Builds the tiles of the sale screen from saved shortcut rows and catalogue items, and writes
 * changes of their order and visibility. The whole grid is the saved rows in stored order,
 * followed by tiles for items without a row; the reorder methods work on indexes into that list.
 * They load the grid, deal the wanted codes into the slots those tiles already hold, and pass the
 * full order to updateOrderWith, which writes it. loadPage reads one page of tiles without
 * building the whole grid. In the tile loads, a failed side look-up such as prices or icons leaves
 * a plainer tile and a warning instead of failing the load.
 */
#include "internal/tilegrid/button_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_map>

#include "catimport/barcode/barcode.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/search_fold.h"

namespace cv::tilegrid {

const Error ErrSharedTileCode(
    "two sale-screen tiles share a code in this category; give the items distinct SKUs or barcodes first");
const Error ErrNoKnownQuickButtonCodes("no known quick-button codes");
const Error ErrNoCategoryTiles("none of these items has a sale-screen tile");
const Error ErrButtonLabelItemRequired("label and itemId are required");
const Error ErrButtonCodeOrItemRequired("code or itemId is required");
const Error ErrButtonItemNotFound("item not found for code");
const Error ErrButtonItemIDRequired("itemId is required");

namespace {

const Error ErrCodeNotOfItem("the code belongs to another item");

// Shared by the whole process, not by one store. Relaxed ordering is enough because the number
// stands alone and no other data is published through it.
std::atomic<uint64_t> all_item_reads{0};

// The made-up code of an item without a usable barcode or SKU: id "42" gives "item:42". Add
// compares typed codes with this form, so both uses must keep the same prefix.
std::string itemCode(std::string_view id) { return "item:" + std::string(id); }

}  // namespace

// Takes the code twice, quoted inside the message and plain in the detail, so that a caller can
// get at it without parsing text. ErrSharedTileCode goes along as the cause.
Error SharedLayoutCodeError(std::string_view code) {
  return Errorw(fmt::format("barcode {} is used by two sale-screen tiles on this till — give the items distinct "
                            "SKUs or barcodes first",
                            Quote(code)),
                {ErrSharedTileCode})
      .WithDetail(sharedLayoutCodeError{std::string(code)});
}

// Keeps a pointer to db and does not own it, so db must outlive the store.
ButtonStore::ButtonStore(db::DB& db, Options options)
    : db_(&db), opts_(std::move(options)), posRepo_(db), settingsRepo_(db) {}

// Without a Warn callback the message is dropped and the caller carries on with its fallback just
// the same.
void ButtonStore::warn(std::string_view text) const {
  if (opts_.Warn) opts_.Warn(text);
}

// Only the first barcode of the list is looked at. An empty list is passed on as no barcode, since
// front() on an empty vector is undefined.
std::string resolvableTileCode(const std::vector<std::string>& barcodes, std::string_view sku,
                               std::string_view item_id, const std::vector<std::string>& enabled) {
  return resolvableTileCodeOfFirst(
      barcodes.empty() ? std::nullopt : std::optional<std::string_view>(barcodes.front()), sku, item_id, enabled);
}

// Tries the barcode first, but just when it matches an enabled symbology, then the SKU, then the
// made-up item code. With a barcode that does not match and SKU "A7" the tile gets "A7"; with no
// SKU either, item 42 gets "item:42". The result is therefore never empty, and it can change when
// the enabled symbologies change.
std::string resolvableTileCodeOfFirst(std::optional<std::string_view> first_barcode, std::string_view sku,
                                      std::string_view item_id, const std::vector<std::string>& enabled) {
  if (first_barcode && !first_barcode->empty() && barcode::Shared().Match(enabled, *first_barcode)) {
    return std::string(*first_barcode);
  }
  if (!sku.empty()) return std::string(sku);
  return itemCode(item_id);
}

// An empty set can mean that nothing is weighed, that there was nothing to ask, or that the read
// failed; failed tells the last case apart. It is reset on entry, so a caller may not use one flag
// to collect several calls. op does nothing but name the caller in the warning.
std::set<std::string> ButtonStore::weighedOf(const Context& ctx, std::string_view op,
                                             const std::vector<std::string>& ids, bool& failed) const {
  failed = false;
  if (!opts_.WithCatalogue || ids.empty()) return {};
  auto weighed = catalogRepo_.WeighedItemIDs(ctx, *db_, ids);
  if (!weighed) {
    warn(fmt::format("ui: {} weighed items failed, those tiles show their price without a unit: {}", op,
                     weighed.error().message()));
    failed = true;
    return {};
  }
  return std::move(*weighed);
}

// Works like weighedOf, but asks for the icons of all items at once instead of a list of ids.
// Without the catalogue option it returns an empty map and does not count that as a failure.
std::map<std::string, std::string> ButtonStore::itemIcons(const Context& ctx, std::string_view op,
                                                          bool& failed) const {
  failed = false;
  if (!opts_.WithCatalogue) return {};
  auto icons = catalogRepo_.ItemIcons(ctx, *db_);
  if (!icons) {
    warn(fmt::format("ui: {} item icons failed, icon-only tiles fall back to no picture: {}", op,
                     icons.error().message()));
    failed = true;
    return {};
  }
  return std::move(*icons);
}

uint64_t AllItemReadsSoFar() { return all_item_reads.load(std::memory_order_relaxed); }

// Makes one tile for each listed item that was not removed from the sale screen. Hidden items stay
// in, marked Hidden, because they hold a place in the grid. Only a failed item list fails the
// call; the other reads fall back to plainer tiles and set Degraded, which callers must check
// where a partial picture would do harm.
Result<GridLoad> ButtonStore::loadAllActive(const Context& ctx) const {
  // Counted before the read starts, so reads that fail are included.
  all_item_reads.fetch_add(1, std::memory_order_relaxed);
  auto items = catalogRepo_.ListGridItems(ctx, *db_);
  if (!items) return Fail(items.error());
  GridLoad out;

  // If the look-up fails, both sets stay empty, so removed items get a tile again and hidden ones
  // lose their mark until a later load succeeds.
  catalog::SellScreenStateSets states;
  if (auto s = catalogRepo_.SellScreenStates(ctx, *db_)) {
    states = std::move(*s);
  } else {
    warn(fmt::format("ui: load all-active items sell-screen-flag lookup failed, every item falls back to visible: {}",
                     s.error().message()));
    out.Degraded = true;
  }
  std::vector<catalogtypes::ItemInput> kept;
  kept.reserve(items->size());
  for (auto& it : *items) {
    // Moves the items out, so the list in items must not be used after this loop.
    if (!states.Removed.contains(it.ID)) kept.push_back(std::move(it));
  }

  std::unordered_map<std::string, std::string> barcodes;
  if (auto b = catalogRepo_.ItemFirstBarcodes(ctx, *db_)) {
    barcodes = std::move(*b);
  } else {
    warn(fmt::format("ui: load all-active items barcodes failed, tiles fall back to SKU/synthesized code: {}",
                     b.error().message()));
    out.Degraded = true;
  }
  std::map<std::string, std::string> thumbs;
  if (auto t = catalogRepo_.ItemThumbnails(ctx, *db_)) {
    thumbs = std::move(*t);
  } else {
    warn(fmt::format("ui: load all-active items thumbnails failed, tiles fall back to no image: {}",
                     t.error().message()));
    out.Degraded = true;
  }
  bool icons_failed = false;
  auto icons = itemIcons(ctx, "load all-active", icons_failed);
  out.Degraded = out.Degraded || icons_failed;

  // Which items have choices, variants and a price in force: each one read
  // of every row, where look-ups per item (in batches) were most of the read.
  std::set<std::string> with_mods, with_variants;
  std::unordered_map<std::string, int64_t> prices;
  if (opts_.WithModifiers) {
    if (auto m = modRepo_.ItemIDsWithModifiers(ctx, *db_)) {
      with_mods = std::move(*m);
    } else {
      warn(fmt::format("ui: load all-active items-with-modifiers failed for a batch of {} item(s), those tiles "
                       "fall back to plain add-to-basket: {}",
                       kept.size(), m.error().message()));
      out.Degraded = true;
    }
  }
  if (opts_.WithCatalogue) {
    if (auto v = catalogRepo_.ItemIDsWithVariants(ctx, *db_)) {
      with_variants = std::move(*v);
    } else {
      warn(fmt::format("ui: load all-active items-with-variants failed for a batch of {} item(s), those tiles "
                       "fall back to parent-price add: {}",
                       kept.size(), v.error().message()));
      out.Degraded = true;
    }
    if (auto p = catalogRepo_.ItemPricesInForce(ctx, *db_)) {
      prices = std::move(*p);
    } else {
      warn(fmt::format("ui: load all-active current prices failed for a batch of {} item(s), those tiles fall "
                       "back to raw base_price: {}",
                       kept.size(), p.error().message()));
      out.Degraded = true;
    }
  }

  auto enabled = settingsRepo_.EnabledBarcodeSymbologies(ctx, *db_);
  if (enabled.err) out.Degraded = true;
  // A static empty list gives the reference below something to bind to that outlives the loop when
  // no symbology list came back.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& symbologies = enabled.ids ? *enabled.ids : kNone;

  out.Buttons.reserve(kept.size());
  for (const auto& it : kept) {
    Button b;
    b.Label = it.Name;
    auto bc = barcodes.find(it.ID);
    // An item without a barcode entry goes in as nullopt and gets its SKU or item code. The view
    // points into the barcodes map, which stays unchanged while the tiles are built.
    b.Code = resolvableTileCodeOfFirst(
        bc == barcodes.end() ? std::nullopt : std::optional<std::string_view>(bc->second), it.SKU, it.ID, symbologies);
    b.ItemID = it.ID;
    auto th = thumbs.find(it.ID);
    auto ic = icons.find(it.ID);
    b.ImageURL = ItemThumb(th == thumbs.end() ? "" : th->second, ic == icons.end() ? "" : ic->second);
    auto pr = prices.find(it.ID);
    // Tests whether a price was found, not its value, so a price in force of 0 still wins over the
    // base price.
    b.Price = pr == prices.end() ? it.BasePrice : pr->second;
    b.HasModifiers = with_mods.contains(it.ID);
    b.HasVariants = with_variants.contains(it.ID);
    b.Weighed = it.IsWeighed;
    b.CategoryID = it.CategoryID.value_or("");
    b.Color = it.Color;
    b.Hidden = states.Hidden.contains(it.ID);
    out.Buttons.push_back(std::move(b));
  }
  return out;
}

// Leaves out the hidden tiles and gives up the Degraded flag. The reorder code needs both, so it
// goes through loadAllActive instead.
Result<std::vector<Button>> ButtonStore::LoadAllActive(const Context& ctx) const {
  auto all = loadAllActive(ctx);
  if (!all) return Fail(all.error());
  std::erase_if(all->Buttons, [](const Button& b) { return b.Hidden; });
  return std::move(all->Buttons);
}

// Puts the saved rows first, in stored order, and then the implicit tiles whose item has no row.
// Rows for A and B with implicit tiles B and C give A, B, C. An item with two rows keeps both
// tiles. Only a failure to read the rows fails the call.
Result<GridLoad> ButtonStore::loadWith(const Context& ctx, const std::vector<Button>& implicit) const {
  auto rows = repo_.LoadGridButtons(ctx, *db_);
  if (!rows) return Fail(Wrap(rows.error(), "load_grid_buttons"));
  GridLoad out;
  std::vector<std::string> ids;
  // Serves twice: here it keeps an item with several rows from being asked about repeatedly, and
  // at the end it decides which implicit tiles are left out.
  std::set<std::string> seen;
  for (const auto& r : *rows) {
    // Rows without an item id are not looked up, but they still become tiles below with their
    // stored price.
    if (!r.ItemID.empty() && seen.insert(r.ItemID).second) ids.push_back(r.ItemID);
  }
  std::set<std::string> with_mods, with_variants;
  std::map<std::string, int64_t> prices;
  std::map<std::string, std::string> icons;
  if (!ids.empty()) {
    if (opts_.WithModifiers) {
      if (auto m = modRepo_.ItemIDsWithModifiers(ctx, *db_, ids)) {
        with_mods = std::move(*m);
      } else {
        warn(fmt::format("ui: load items-with-modifiers failed, every tile falls back to plain add-to-basket: {}",
                         m.error().message()));
        out.Degraded = true;
      }
    }
    if (opts_.WithCatalogue) {
      if (auto v = catalogRepo_.ItemIDsWithVariants(ctx, *db_, ids)) {
        with_variants = std::move(*v);
      } else {
        warn(fmt::format("ui: load items-with-variants failed, every tile falls back to parent-price add: {}",
                         v.error().message()));
        out.Degraded = true;
      }
      if (auto p = catalogRepo_.ItemCurrentPrices(ctx, *db_, ids)) {
        prices = std::move(*p);
      } else {
        warn(fmt::format("ui: load item current prices failed, every tile falls back to raw base_price: {}",
                         p.error().message()));
        out.Degraded = true;
      }
    }
  }
  bool icons_failed = false;
  icons = itemIcons(ctx, "load quick-button", icons_failed);
  out.Degraded = out.Degraded || icons_failed;
  bool weighed_failed = false;
  std::set<std::string> weighed = weighedOf(ctx, "load quick-button", ids, weighed_failed);
  out.Degraded = out.Degraded || weighed_failed;

  for (const auto& r : *rows) {
    Button b;
    b.Label = r.Label;
    b.Code = r.Barcode;
    b.ItemID = r.ItemID;
    auto ic = icons.find(r.ItemID);
    b.ImageURL = ItemThumb(r.ImageURL, ic == icons.end() ? "" : ic->second);
    auto pr = prices.find(r.ItemID);
    // The price in force replaces the one stored with the row; the stored one remains when the
    // look-up found nothing or failed.
    b.Price = pr == prices.end() ? r.Price : pr->second;
    b.HasModifiers = with_mods.contains(r.ItemID);
    b.HasVariants = with_variants.contains(r.ItemID);
    b.Weighed = weighed.contains(r.ItemID);
    b.CategoryID = r.CategoryID;
    b.Color = r.Color;
    b.Hidden = r.Hidden;
    b.QuickButton = true;
    out.Buttons.push_back(std::move(b));
  }
  for (const auto& b : implicit) {
    // Hidden rows are in seen as well, so an item whose quick button is hidden does not come back
    // as a second, implicit tile.
    if (!seen.contains(b.ItemID)) out.Buttons.push_back(b);
  }
  return out;
}

// Drops the Degraded flag of loadWith; a caller that must know about failed look-ups has to use
// LoadGrid.
Result<std::vector<Button>> ButtonStore::LoadWith(const Context& ctx, const std::vector<Button>& implicit) const {
  auto g = loadWith(ctx, implicit);
  if (!g) return Fail(g.error());
  return std::move(g->Buttons);
}

// A failed read of the items is only warned about, and the result then holds the saved rows alone.
// Hidden tiles are included, so indexes into this list are places in the full grid and not places
// on the visible screen.
Result<std::vector<Button>> ButtonStore::Load() const {
  Context ctx = Context::Background();
  std::vector<Button> implicit;
  if (auto all = loadAllActive(ctx)) {
    implicit = std::move(all->Buttons);
  } else {
    warn(fmt::format("ui: load all-active items for implicit quick buttons failed, sell screen falls back to "
                     "explicit shortcut_buttons rows only: {}",
                     all.error().message()));
  }
  return LoadWith(ctx, implicit);
}

Result<std::vector<SearchResult>> ButtonStore::SearchItems(const Context& ctx, std::string_view query, int offset,
                                                           int limit) const {
  auto hits = posRepo_.SearchItemsForShortcuts(ctx, *db_, query, offset, limit);
  if (!hits) return Fail(hits.error());
  std::vector<SearchResult> out;
  out.reserve(hits->size());
  for (auto& h : *hits) {
    out.push_back({.ItemID = std::move(h.ItemID), .Name = std::move(h.Name), .Barcode = std::move(h.Barcode),
                   .SKU = std::move(h.SKU), .Image = std::move(h.Image)});
  }
  return out;
}

// Builds tiles in the order of the hits; a limit of zero or less becomes 20. Hidden and removed
// items are returned too, with their flags set, so the caller decides what to offer. The result
// has no Degraded flag, so failed side look-ups show up in the warnings alone.
Result<std::vector<Button>> ButtonStore::SearchSellable(const Context& ctx, std::string_view query, int limit) const {
  auto hits = posRepo_.SearchItemsForShortcuts(ctx, *db_, query, 0, limit > 0 ? limit : 20);
  if (!hits) return Fail(hits.error());
  std::vector<std::string> ids;
  for (const auto& h : *hits) ids.push_back(h.ItemID);
  std::set<std::string> with_mods, with_variants;
  std::map<std::string, int64_t> prices;
  if (!ids.empty() && opts_.WithModifiers) {
    if (auto m = modRepo_.ItemIDsWithModifiers(ctx, *db_, ids)) {
      with_mods = std::move(*m);
    } else {
      warn(fmt::format("ui: search-sellable items-with-modifiers failed, every result falls back to plain "
                       "add-to-basket: {}",
                       m.error().message()));
    }
  }
  if (!ids.empty() && opts_.WithCatalogue) {
    if (auto v = catalogRepo_.ItemIDsWithVariants(ctx, *db_, ids)) {
      with_variants = std::move(*v);
    } else {
      warn(fmt::format("ui: search-sellable items-with-variants failed, every result falls back to parent-price "
                       "add: {}",
                       v.error().message()));
    }
    if (auto p = catalogRepo_.ItemCurrentPrices(ctx, *db_, ids)) {
      prices = std::move(*p);
    } else {
      warn(fmt::format("ui: search-sellable current prices failed, every result falls back to raw base_price: {}",
                       p.error().message()));
    }
  }
  auto enabled = settingsRepo_.EnabledBarcodeSymbologies(ctx, *db_);
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& symbologies = enabled.ids ? *enabled.ids : kNone;
  // Stays empty when the look-up fails, and then no result is marked Hidden or Removed.
  catalog::SellScreenStateSets states;
  if (auto s = catalogRepo_.SellScreenStates(ctx, *db_)) {
    states = std::move(*s);
  } else {
    warn(fmt::format("ui: search-sellable sell-screen-flag lookup failed, no result offers add-to-quick-buttons: {}",
                     s.error().message()));
  }
  bool icons_failed = false;
  auto icons = itemIcons(ctx, "search-sellable", icons_failed);
  bool weighed_failed = false;
  std::set<std::string> weighed = weighedOf(ctx, "search-sellable", ids, weighed_failed);

  std::vector<Button> out;
  for (const auto& h : *hits) {
    Button b;
    b.Label = h.Name;
    std::vector<std::string> codes;
    // Leaves the list empty for an item without a barcode, so the code falls through to the SKU or
    // the item code.
    if (!h.Barcode.empty()) codes.push_back(h.Barcode);
    b.Code = resolvableTileCode(codes, h.SKU, h.ItemID, symbologies);
    b.ItemID = h.ItemID;
    auto ic = icons.find(h.ItemID);
    b.ImageURL = ItemThumb(h.Image, ic == icons.end() ? "" : ic->second);
    auto pr = prices.find(h.ItemID);
    b.Price = pr == prices.end() ? h.BasePrice : pr->second;
    b.HasModifiers = with_mods.contains(h.ItemID);
    b.HasVariants = with_variants.contains(h.ItemID);
    b.Weighed = weighed.contains(h.ItemID);
    b.Color = h.Color;
    b.Hidden = states.Hidden.contains(h.ItemID);
    b.Removed = states.Removed.contains(h.ItemID);
    out.push_back(std::move(b));
  }
  return out;
}

// Passes on label, code and item id only; price, colour, flags and the other fields of a button
// are ignored. It runs on a background context, so a caller cannot cancel it.
Status ButtonStore::Save(const std::vector<Button>& buttons) const {
  std::vector<catalog::ShortcutButton> rows;
  rows.reserve(buttons.size());
  for (const auto& b : buttons) rows.push_back({.Label = b.Label, .Barcode = b.Code, .ItemID = b.ItemID});
  return repo_.SaveButtons(Context::Background(), *db_, rows);
}

// Takes the present grid and the wanted order. Tiles that come from items have no row to reorder,
// so rows are prepared for them first, but only as far as the last place that changes. With grid A
// B C D and codes B A C D, the last change is at index 1, so B and A need rows while C and D can
// stay as they are.
Status ButtonStore::updateOrderWith(const Context& ctx, const std::vector<Button>& grid,
                                    const std::vector<std::string>& codes, db::Querier* q) const {
  // A given q carries both the look-ups and the write of this method; null means the store's own
  // database.
  db::Querier& w = q ? *q : static_cast<db::Querier&>(*db_);
  std::optional<size_t> last;
  for (size_t i = 0; i < codes.size(); ++i) {
    // Overwritten on each mismatch, so it ends at the highest changed index. A code beyond the end
    // of the grid counts as a change.
    if (i >= grid.size() || grid[i].Code != codes[i]) last = i;
  }
  std::vector<catalog::ShortcutButton> add;
  if (last) {
    std::unordered_map<std::string, int> count;
    for (const auto& b : grid) ++count[b.Code];
    for (size_t i = 0; i <= *last; ++i) {
      // A code names a tile here, so one held by two tiles can't say which of them should move.
      // This is refused before anything is written. Shared codes after the last change do not
      // matter and are let through.
      if (count[codes[i]] > 1) return Fail(SharedLayoutCodeError(codes[i]));
    }
    std::vector<std::string> head(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(*last + 1));
    auto existing = repo_.ExistingBarcodes(ctx, w, head);
    if (!existing) return Fail(existing.error());
    std::set<std::string> prepared;
    for (const auto& code : head) {
      // Skips codes that already have a row, and a code listed twice is prepared once.
      if (existing->contains(code) || !prepared.insert(code).second) continue;
      auto line = posRepo_.ResolveShortcutLine(ctx, w, code);
      // A code that resolves to no item gets no new row, and the reorder goes on without it.
      if (!line || line->ItemID.empty()) continue;
      add.push_back({.Barcode = code, .ItemID = line->ItemID});
    }
  }
  // Also runs when nothing moved, with an empty add list. The whole order is handed over, not just
  // the changed head.
  return repo_.MaterializeAndReorder(ctx, w, add, codes);
}

// Takes codes as the full order and does not redeal them, so a partial list belongs in
// UpdateOrderSubset.
Status ButtonStore::UpdateOrder(const Context& ctx, const std::vector<std::string>& codes) const {
  auto grid = Load();
  if (!grid) return Fail(grid.error());
  return updateOrderWith(ctx, *grid, codes);
}

// Reorders the named tiles among the slots they already hold and leaves the others where they are.
// With grid A B C D and codes D, B, the slots are 3 and 1, sorted 1 and 3, which gives A D C B.
// Unknown and repeated codes are ignored; if none is left, the result is nullopt. Otherwise it is
// as long as the grid.
std::optional<std::vector<std::string>> redealIntoSlots(const std::vector<Button>& grid,
                                                        const std::vector<std::string>& codes) {
  std::unordered_map<std::string, size_t> first;
  // try_emplace keeps the first index of a code, so of two tiles sharing one, the earlier gives up
  // its slot.
  for (size_t i = 0; i < grid.size(); ++i) first.try_emplace(grid[i].Code, i);
  std::vector<std::string> taken;
  std::vector<size_t> slots;
  std::set<std::string> seen;
  for (const auto& c : codes) {
    auto it = first.find(c);
    if (it == first.end() || !seen.insert(c).second) continue;
    taken.push_back(c);
    slots.push_back(it->second);
  }
  if (taken.empty()) return std::nullopt;
  // Sorts the slots but not taken: the first wanted code must land in the earliest free slot. Both
  // lists have the same length because they grow together above.
  std::sort(slots.begin(), slots.end());
  std::vector<std::string> out;
  out.reserve(grid.size());
  for (const auto& b : grid) out.push_back(b.Code);
  for (size_t i = 0; i < slots.size(); ++i) out[slots[i]] = taken[i];
  return out;
}

// Lets a caller that sees part of the grid reorder that part. Fails when no code is known, which
// includes an empty list.
Status ButtonStore::UpdateOrderSubset(const Context& ctx, const std::vector<std::string>& codes) const {
  auto grid = Load();
  if (!grid) return Fail(grid.error());
  auto full = redealIntoSlots(*grid, codes);
  if (!full) return Fail(ErrNoKnownQuickButtonCodes);
  return updateOrderWith(ctx, *grid, *full);
}

// Works with item ids instead of codes. An item with several tiles in the category moves with all
// of them, kept in their present order. The result tells how many items were applied and whether
// anything was written.
Result<CategoryOrderResult> ButtonStore::UpdateCategoryOrder(const Context& ctx, std::string_view category_id,
                                                             const std::vector<std::string>& item_ids,
                                                             db::Querier* q) const {
  auto grid = Load();
  if (!grid) return Fail(grid.error());
  std::vector<std::string> cat_codes;
  std::map<std::string, std::vector<std::string>> codes_of;
  std::unordered_map<std::string, int> count;
  // Counts over the whole grid, not just the category, because a tile elsewhere with the same code
  // makes the move just as unclear.
  for (const auto& b : *grid) ++count[b.Code];
  for (const auto& b : *grid) {
    if (b.CategoryID != category_id) continue;
    cat_codes.push_back(b.Code);
    codes_of[b.ItemID].push_back(b.Code);
  }
  for (const auto& c : cat_codes) {
    // Checked for each tile of the category, even those that were not asked to move, since any of
    // them can be shifted by the new order.
    if (count[c] > 1) return Fail(ErrSharedTileCode);
  }
  std::vector<std::string> wanted;
  std::set<std::string> used;
  int applied = 0;
  for (const auto& id : item_ids) {
    auto it = codes_of.find(id);
    // Unknown ids and repeats are passed over. The first code is enough to spot a repeat, because
    // an item's codes are added together and no code in this category is shared.
    if (it == codes_of.end() || used.contains(it->second.front())) continue;
    for (const auto& c : it->second) {
      used.insert(c);
      wanted.push_back(c);
    }
    ++applied;
  }
  if (applied == 0) return Fail(ErrNoCategoryTiles);
  // Tiles that were not named follow the named ones in their old order: with a, b, c in the
  // category and only c asked for, the order becomes c, a, b.
  for (const auto& c : cat_codes) {
    if (!used.contains(c)) wanted.push_back(c);
  }
  auto full = redealIntoSlots(*grid, wanted);
  std::vector<std::string> current;
  for (const auto& b : *grid) current.push_back(b.Code);
  // An order equal to the present one skips the write and reports no change, still with the number
  // of items applied.
  if (!full || *full == current) return CategoryOrderResult{applied, false};
  if (auto st = updateOrderWith(ctx, *grid, *full, q); !st) return Fail(st.error());
  return CategoryOrderResult{applied, true};
}

// Gives each item its place in the grid: saved rows first, then items without a row, leaving out
// removed ones. Hidden items count, because they hold places too. Unlike the tile loads, a failed
// state look-up fails the call, since a wrong set of removed items would shift the places after
// it.
Result<std::map<std::string, int64_t>> ButtonStore::TilePositions(const Context& ctx) const {
  auto rows = repo_.LoadGridButtons(ctx, *db_);
  if (!rows) return Fail(rows.error());
  std::map<std::string, int64_t> out;
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& id = (*rows)[i].ItemID;
    // An item with several rows gets the place of its first one.
    if (!id.empty()) out.try_emplace(id, static_cast<int64_t>(i));
  }
  auto items = catalogRepo_.ListItems(ctx, *db_);
  if (!items) return Fail(items.error());
  auto states = catalogRepo_.SellScreenStates(ctx, *db_);
  if (!states) return Fail(states.error());
  // Starts at the number of rows and not of items found, as rows without an item or with a
  // repeated one take places too. Rows for A, A, B give A place 0, B place 2 and the next item
  // place 3.
  int64_t next = static_cast<int64_t>(rows->size());
  for (const auto& it : *items) {
    if (out.contains(it.ID) || states->Removed.contains(it.ID)) continue;
    out.emplace(it.ID, next++);
  }
  return out;
}

// Label and item id must be non-blank after trimming. A blank code is replaced by the item code,
// and that form needs no look-up because it is built from the item's own id.
Status ButtonStore::Add(const Button& b) const {
  std::string label(TrimSpace(b.Label)), code(TrimSpace(b.Code)), item(TrimSpace(b.ItemID));
  if (label.empty() || item.empty()) return Fail(ErrButtonLabelItemRequired);
  Context ctx = Context::Background();
  if (code.empty()) {
    code = itemCode(item);
  } else if (code != itemCode(item)) {
    // A code that sells another item would re-point that item's tile (the
    // code is the row's key) and every later tap of it would sell this one.
    auto line = posRepo_.ResolveShortcutLineDecodedExact(ctx, *db_, code);
    // A code that resolves to nothing is refused with the same error as one that belongs to
    // another item.
    if (!line || line->Line.ItemID != item) return Fail(ErrCodeNotOfItem);
  }
  return repo_.AddButton(ctx, *db_, {.Label = label, .Barcode = code, .ItemID = item});
}

// The item id decides when it is given, and the code is not even looked at then. A code is only
// the way to find the item, so the removal applies to the item and not to a single row.
Status ButtonStore::Remove(std::string_view code, std::string_view item_id) const {
  Context ctx = Context::Background();
  std::string item(TrimSpace(item_id));
  if (item.empty()) {
    std::string_view c = TrimSpace(code);
    if (c.empty()) return Fail(ErrButtonCodeOrItemRequired);
    auto [found, ok] = repo_.ItemIDForBarcode(ctx, *db_, c);
    if (!ok) return Fail(ErrButtonItemNotFound);
    item = found;
  }
  return catalogRepo_.RemoveFromSellScreen(ctx, *db_, item);
}

// Hide and Unhide set the same flag to opposite values, and both refuse an id that is blank after
// trimming.
Status ButtonStore::Hide(const Context& ctx, std::string_view item_id) const {
  std::string_view id = TrimSpace(item_id);
  if (id.empty()) return Fail(ErrButtonItemIDRequired);
  return catalogRepo_.SetSellScreenHidden(ctx, *db_, id, true);
}

Status ButtonStore::Unhide(const Context& ctx, std::string_view item_id) const {
  std::string_view id = TrimSpace(item_id);
  if (id.empty()) return Fail(ErrButtonItemIDRequired);
  return catalogRepo_.SetSellScreenHidden(ctx, *db_, id, false);
}

Result<int64_t> ButtonStore::UnhideAll(const Context& ctx) const { return catalogRepo_.UnhideAllSellScreen(ctx, *db_); }

Result<catalog::HiddenPage> ButtonStore::ListHidden(const Context& ctx, const catalog::HiddenPageAsk& ask) const {
  return catalogRepo_.ListSellScreenHidden(ctx, *db_, ask);
}

// Makes the same catalogue call as Remove, but accepts no code in place of the id and runs on the
// caller's context.
Status ButtonStore::RemoveFromQuickButtons(const Context& ctx, std::string_view item_id) const {
  std::string_view id = TrimSpace(item_id);
  if (id.empty()) return Fail(ErrButtonItemIDRequired);
  return catalogRepo_.RemoveFromSellScreen(ctx, *db_, id);
}

Result<std::vector<catalog::CategoryNode>> ButtonStore::LoadCategories(const Context& ctx) const {
  return catalogRepo_.ListActiveCategories(ctx, *db_);
}

Result<TilePage> ButtonStore::LoadCategoryPage(const Context& ctx, std::string_view category_id,
                                               std::string_view filter, size_t offset, size_t limit) const {
  return loadPage(ctx, {.category = category_id, .filter = filter, .offset = offset, .limit = limit});
}

// Asks for hidden tiles as well; they come back with Hidden set.
Result<TilePage> ButtonStore::LoadDesignerPage(const Context& ctx, std::string_view category_id, size_t offset,
                                               size_t limit) const {
  return loadPage(ctx, {.category = category_id, .offset = offset, .limit = limit, .hidden = true});
}

// Without a category the page holds items alone, without quick buttons, and Positions is not
// filled in.
Result<TilePage> ButtonStore::LoadAllItemsPage(const Context& ctx, std::optional<std::string_view> category,
                                               size_t offset, size_t limit) const {
  return loadPage(ctx, {.category = category, .offset = offset, .limit = limit, .places = category.has_value()});
}

// Treats the page as a window over two lists laid end to end: the matching quick buttons, filtered
// in memory, and the other items, paged by the database. With 5 quick buttons, offset 4 and limit
// 3 take the last quick button and then 2 items from item offset 0; the next page, at offset 7,
// starts at item offset 2.
Result<TilePage> ButtonStore::loadPage(const Context& ctx, const pageQuery& page) const {
  const size_t offset = page.offset, limit = page.limit;
  // Filter and labels go through the same folding, so they are compared in one form. An empty
  // filter matches each label.
  const std::string folded = db::SearchFold(TrimUnicodeSpace(page.filter));
  auto holds = [&](std::string_view label) { return folded.empty() || db::SearchFold(label).find(folded) != std::string::npos; };

  // A category's tiles: its quick buttons first (an item's first row is its
  // tile, and the filter then looks at that tile), then its other items.
  // Every item: the items alone, each under its own name.
  CategoryScope scope;
  std::vector<catalog::ShortcutButton> rows;
  std::vector<size_t> quick;  // indexes into rows
  if (page.category) {
    auto categories = catalogRepo_.ListActiveCategories(ctx, *db_);
    if (!categories) return Fail(Wrap(categories.error(), "load categories"));
    scope = categoryScope(*categories, *page.category);
    auto loaded = repo_.LoadGridButtons(ctx, *db_);
    if (!loaded) return Fail(Wrap(loaded.error(), "load quick buttons"));
    rows = std::move(*loaded);
    // Holds views into the ids in rows, so rows must not be changed while it is in use.
    std::set<std::string_view> placed;
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // The insert stands last on purpose: a row skipped as hidden or outside the category does
      // not claim its item, so a later row of that item can still become its tile.
      if ((r.Hidden && !page.hidden) || !scope.Holds(r.CategoryID) || !placed.insert(r.ItemID).second) continue;
      if (holds(r.Label)) quick.push_back(i);
    }
  }
  // Keeps the indexes next to the row pointers because the index is also the tile's place in the
  // grid, which is needed for Positions at the end.
  std::vector<size_t> page_row_at;
  for (size_t i = offset; i < quick.size() && page_row_at.size() < limit; ++i) page_row_at.push_back(quick[i]);
  std::vector<const catalog::ShortcutButton*> page_rows;
  for (size_t i : page_row_at) page_rows.push_back(&rows[i]);
  // Can't go below zero, as the loop above stops at limit. When quick buttons fill the page this
  // is 0, and the query below still asks for one item to learn whether more follow.
  const size_t need = limit - page_rows.size();
  // One more than the page needs says whether another follows.
  auto items = catalogRepo_.GridItemsPage(
      ctx, *db_,
      {.Every = !page.category,
       .WithHidden = page.hidden,
       .CategoryIDs = std::vector<std::string>(scope.IDs.begin(), scope.IDs.end()),
       .Outside = scope.Outside,
       .Folded = folded,
       .Offset = static_cast<int64_t>(offset > quick.size() ? offset - quick.size() : 0),
       .Limit = static_cast<int64_t>(need + 1)});
  if (!items) return Fail(Wrap(items.error(), "load items"));
  TilePage out;
  // Either quick buttons remain past this window or the extra item came back. That extra item is
  // cut off next, before the id lists are built, so it is neither looked up nor shown.
  out.HasMore = offset + limit < quick.size() || items->size() > need;
  if (items->size() > need) items->resize(need);

  // The lists are kept apart because the sources differ: rows bring their own picture but need
  // icons and the weighed flag looked up, while items bring those two and need thumbnails.
  // Modifiers, variants and prices are asked for both.
  std::vector<std::string> ids, row_ids, item_ids;
  for (const auto* r : page_rows) row_ids.push_back(r->ItemID);
  for (const auto& it : *items) item_ids.push_back(it.ID);
  ids = row_ids;
  ids.insert(ids.end(), item_ids.begin(), item_ids.end());
  // One place for the failed look-ups of this page: it warns, marks the page Degraded and lets the
  // tiles be built from defaults.
  auto fallback = [&](std::string_view what, std::string_view then, const Error& err) {
    warn(fmt::format("ui: load tile page {} failed, those tiles fall back to {}: {}", what, then, err.message()));
    out.Degraded = true;
  };
  std::set<std::string> with_mods, with_variants;
  std::map<std::string, int64_t> prices;
  std::map<std::string, std::string> thumbs, icons;
  if (!ids.empty() && opts_.WithModifiers) {
    if (auto m = modRepo_.ItemIDsWithModifiers(ctx, *db_, ids)) {
      with_mods = std::move(*m);
    } else {
      fallback("items-with-modifiers", "plain add-to-basket", m.error());
    }
  }
  if (!ids.empty() && opts_.WithCatalogue) {
    if (auto v = catalogRepo_.ItemIDsWithVariants(ctx, *db_, ids)) {
      with_variants = std::move(*v);
    } else {
      fallback("items-with-variants", "parent-price add", v.error());
    }
    if (auto p = catalogRepo_.ItemCurrentPrices(ctx, *db_, ids)) {
      prices = std::move(*p);
    } else {
      fallback("current prices", "raw base_price", p.error());
    }
    if (auto i = catalogRepo_.ItemIconsFor(ctx, *db_, row_ids)) {
      icons = std::move(*i);
    } else {
      fallback("item icons", "no picture", i.error());
    }
  }
  if (!item_ids.empty()) {
    if (auto t = catalogRepo_.ItemThumbnailsFor(ctx, *db_, item_ids)) {
      thumbs = std::move(*t);
    } else {
      fallback("thumbnails", "no image", t.error());
    }
  }
  bool weighed_failed = false;
  std::set<std::string> weighed = weighedOf(ctx, "load tile page", row_ids, weighed_failed);
  out.Degraded = out.Degraded || weighed_failed;
  auto enabled = settingsRepo_.EnabledBarcodeSymbologies(ctx, *db_);
  if (enabled.err) out.Degraded = true;
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& symbologies = enabled.ids ? *enabled.ids : kNone;

  // Returns a copy, so a temporary can be passed as the default without leaving a dangling
  // reference.
  auto found = [](const auto& map, const std::string& id, auto otherwise) {
    auto at = map.find(id);
    return at == map.end() ? otherwise : at->second;
  };
  for (const auto* r : page_rows) {
    out.Buttons.push_back({.Label = r->Label,
                           .Code = r->Barcode,
                           .ItemID = r->ItemID,
                           .ImageURL = ItemThumb(r->ImageURL, found(icons, r->ItemID, std::string())),
                           .Price = found(prices, r->ItemID, r->Price),
                           .HasModifiers = with_mods.contains(r->ItemID),
                           .HasVariants = with_variants.contains(r->ItemID),
                           .Weighed = weighed.contains(r->ItemID),
                           .CategoryID = r->CategoryID,
                           .Color = r->Color,
                           .QuickButton = true,
                           .Hidden = r->Hidden});
  }
  for (const auto& it : *items) {
    // The icon comes with the item here, but it is used only with the catalogue option, in line
    // with itemIcons, which gives no icons without it.
    out.Buttons.push_back({.Label = it.Name,
                           .Code = resolvableTileCodeOfFirst(it.FirstBarcode, it.SKU, it.ID, symbologies),
                           .ItemID = it.ID,
                           .ImageURL = ItemThumb(found(thumbs, it.ID, std::string()),
                                                 opts_.WithCatalogue ? it.Icon : std::string()),
                           .Price = found(prices, it.ID, it.BasePrice),
                           .HasModifiers = with_mods.contains(it.ID),
                           .HasVariants = with_variants.contains(it.ID),
                           .Weighed = it.IsWeighed,
                           .CategoryID = it.CategoryID,
                           .Color = it.Color,
                           .Hidden = it.Hidden});
  }
  // Positions runs parallel to Buttons: entry i is the place of tile i in the whole grid, not on
  // this page.
  if (page.places) {
    // The grid holds every quick button (hidden ones too), then the items
    // without one.
    out.Positions.assign(out.Buttons.size(), 0);
    // The index into all rows is used, so rows that were filtered out still count: the first match
    // may well have place 6.
    for (size_t i = 0; i < page_row_at.size(); ++i) out.Positions[i] = static_cast<int64_t>(page_row_at[i]);
    if (auto places = catalogRepo_.GridItemPlaces(ctx, *db_, *items)) {
      for (size_t i = 0; i < places->size(); ++i) {
        // Item places start after the last row: with 10 rows, an item place of 3 becomes 13. The
        // entries are taken to be in the order of items.
        out.Positions[page_row_at.size() + i] = static_cast<int64_t>(rows.size()) + (*places)[i];
      }
    } else {
      // The item tiles keep the 0 assigned above, and Degraded tells the caller not to rely on it.
      fallback("grid places", "place 0", places.error());
    }
  }
  return out;
}

Result<std::map<std::string, int64_t>> ButtonStore::ShownCountsByCategory(const Context& ctx) const {
  return catalogRepo_.SellScreenShownCounts(ctx, *db_);
}

Result<bool> ButtonStore::AnyShownWithoutCategory(const Context& ctx) const {
  return catalogRepo_.AnyShownWithoutCategory(ctx, *db_);
}

Result<bool> ButtonStore::AnyShownQuickButton(const Context& ctx) const {
  return repo_.AnyShownGridButton(ctx, *db_);
}

Result<std::vector<catalog::CategoryAdminRow>> ButtonStore::LoadCategoriesForAdmin(const Context& ctx) const {
  return catalogRepo_.ListCategoriesForAdmin(ctx, *db_);
}

Status ButtonStore::SetItemCategory(const Context& ctx, std::string_view item_id, std::string_view category_id) const {
  return catalogRepo_.SetItemCategory(ctx, *db_, item_id, category_id);
}

// Has three outcomes: an error when the read fails, an empty optional when the option is off or no
// version came back, and otherwise the pair of numbers. Callers must test both layers.
Result<std::optional<tilegrid::SellScreenVersion>> ButtonStore::SellScreenVersion(const Context& ctx) const {
  if (!opts_.WithSellScreen) return std::optional<tilegrid::SellScreenVersion>();
  auto v = sellRepo_.SellScreenVersion(ctx, *db_);
  if (!v) return Fail(Wrap(v.error(), "sell screen version"));
  if (!*v) return std::optional<tilegrid::SellScreenVersion>();
  return std::optional<tilegrid::SellScreenVersion>(tilegrid::SellScreenVersion{(*v)->Admin, (*v)->Sell});
}

// Follows the same rule as SellScreenVersion: no sell screen option means an empty optional and
// not an error.
Result<std::optional<int64_t>> ButtonStore::SellGeneration(const Context& ctx) const {
  if (!opts_.WithSellScreen) return std::optional<int64_t>();
  auto v = sellRepo_.SellGeneration(ctx, *db_);
  if (!v) return Fail(Wrap(v.error(), "sell screen generation"));
  return *v;
}

const Error ErrGridReadDegraded(
    "this till could not read its whole sale screen just now; try the layout again after its next check-in");

// Picks the tiles that take part in a reported layout, in grid order and at most 500: visible ones
// with a code of 1 to 64 bytes. The pointers lead into grid, so grid must outlive the result and
// stay unchanged.
std::vector<const Button*> reportableTiles(const std::vector<Button>& grid) {
  std::vector<const Button*> out;
  std::set<std::string_view> seen;
  for (const auto& b : grid) {
    // Noted before the other tests, so a hidden tile claims its code too, and a later visible tile
    // with the same code is not picked.
    const bool first = seen.insert(b.Code).second;
    if (out.size() >= 500) break;
    if (first && !b.Hidden && !b.Code.empty() && b.Code.size() <= 64) out.push_back(&b);
  }
  return out;
}

// Joins the sell generation with the enabled symbologies, because tile codes depend on both:
// turning a symbology off can switch a tile from barcode to SKU. Ids a and b give "a,b". Here a
// failed symbology read is an error, since a version built without it would look like a different
// setting.
Result<std::optional<QuickButtonsReportVersion>> ButtonStore::QuickButtonsReportVersion(const Context& ctx) const {
  auto sell = SellGeneration(ctx);
  if (!sell) return Fail(sell.error());
  if (!*sell) return std::optional<tilegrid::QuickButtonsReportVersion>();
  auto enabled = settingsRepo_.EnabledBarcodeSymbologies(ctx, *db_);
  if (enabled.err) return Fail(Wrap(*enabled.err, "enabled symbologies"));
  std::string joined;
  if (enabled.ids) {
    for (const auto& id : *enabled.ids) joined += (joined.empty() ? "" : ",") + id;
  }
  return std::optional(tilegrid::QuickButtonsReportVersion{**sell, joined});
}

// Stricter than Load: a failed item read fails the call, and the Degraded flags of both halves are
// merged. This is the load to use where an incomplete grid must be noticed.
Result<GridLoad> ButtonStore::LoadGrid(const Context& ctx) const {
  auto implicit = loadAllActive(ctx);
  if (!implicit) return Fail(implicit.error());
  auto grid = loadWith(ctx, implicit->Buttons);
  if (!grid) return Fail(grid.error());
  grid->Degraded = grid->Degraded || implicit->Degraded;
  return grid;
}

// Accepts a layout only if it lists exactly the reportable tiles, each once, and then deals them
// into the slots they hold, so hidden and unreported tiles keep their places. The result is the
// number of codes, also when the order was already right.
Result<int> ButtonStore::ApplyReportedLayout(const Context& ctx, const std::vector<std::string>& codes,
                                             db::Querier* q) const {
  auto load = LoadGrid(ctx);
  if (!load) return Fail(load.error());
  // A degraded grid may carry other codes or lack hidden marks, so comparing the layout with it
  // could refuse a good one or move the wrong tile.
  if (load->Degraded) return Fail(ErrGridReadDegraded);
  const auto& grid = load->Buttons;
  // These sets hold views into the loaded grid and into codes, both of which stay unchanged to the
  // end of the method.
  std::set<std::string_view> reportable, hidden, listed;
  std::unordered_map<std::string_view, int> holders;
  for (const auto* b : reportableTiles(grid)) reportable.insert(b->Code);
  for (const auto& b : grid) {
    ++holders[b.Code];
    if (b.Hidden) hidden.insert(b.Code);
  }
  for (const auto& c : codes) {
    if (!listed.insert(c).second) return Fail(Errorf("duplicate barcode {} in the new layout", Quote(c)));
    if (reportable.contains(c)) continue;
    // Comes after the reportable test and only chooses the clearer message; either way the layout
    // is refused.
    if (hidden.contains(c)) {
      return Fail(Errorf("barcode {} is hidden on this till's sell screen — the layout lists visible quick buttons only",
                         Quote(c)));
    }
    return Fail(Errorf("barcode {} is not one of this till's quick buttons", Quote(c)));
  }
  // The loop above showed that each listed code is reportable; this one shows the reverse.
  // Together they make codes a permutation of the reportable tiles.
  for (const auto* b : reportableTiles(grid)) {
    if (!listed.contains(b->Code)) {
      return Fail(Errorf("the new layout is missing barcode {} — it must list every current quick button", Quote(b->Code)));
    }
  }
  auto full = redealIntoSlots(grid, codes);
  // At this point codes are known to be in the grid, so nullopt means that the list is empty and
  // there was nothing to report. The result is then 0, not an error.
  if (!full) return static_cast<int>(codes.size());
  std::optional<size_t> last;
  for (size_t i = 0; i < grid.size(); ++i) {
    if ((*full)[i] != grid[i].Code) last = i;
  }
  // Nothing moves, so the write is skipped.
  if (!last) return static_cast<int>(codes.size());
  for (size_t i = 0; i <= *last; ++i) {
    // Up to the last change, a code held by more than one tile is refused, and hidden holders
    // count. A shared code further down does not block the layout.
    if (holders[(*full)[i]] > 1) return Fail(SharedLayoutCodeError((*full)[i]));
  }
  if (auto st = updateOrderWith(ctx, grid, *full, q); !st) return Fail(st.error());
  return static_cast<int>(codes.size());
}

// Without the sell screen option this is an error, unlike the version reads above, because a plain
// Time has no way to say that there is none.
Result<Time> ButtonStore::NextPriceBoundary(const Context& ctx) const {
  if (!opts_.WithSellScreen) return Fail(Error("sell screen repo not configured"));
  auto t = sellRepo_.NextPriceBoundary(ctx, *db_);
  if (!t) return Fail(Wrap(t.error(), "next price boundary"));
  return *t;
}

}  // namespace cv::tilegrid
