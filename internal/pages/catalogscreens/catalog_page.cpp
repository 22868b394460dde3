// The catalogue page and its card fragments.
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/catalog_views.h"
#include "internal/catalogtypes/item_color.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/render/translate_mode.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/catalogscreens/catalog_backfill.h"
#include "internal/pages/catalogscreens/catalog_variants.h"
#include "internal/pages/catalogscreens/catalog_guards.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/render/shell.h"
#include "internal/pages/catalogscreens/item_photos.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/page_response.h"
#include "internal/pages/items_page.h"
#include "internal/pages/list_page.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/errors.h"
#include "internal/pages/catalogscreens/modifiers_page.h"
#include "internal/pages/catalogscreens/option_sets_page.h"
#include "internal/pages/catalogscreens/photo_cutout.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/shop_icons.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/buttons.h"
#include "internal/tilegrid/sell_screen_cache.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {


namespace {

// A page of cards is about one screen and a half of them: the next comes as
// the end of the list scrolls into view.
constexpr int64_t kCardsPage = 16;
// Holds the card, the list and the small fragments around them, so that a single card and a whole
// page are drawn from the same template file.
const std::string kRowFile = "ui/partials/catalog_row.html";

// What a card shows besides the item's own fields, keyed by item id. A missing entry is normal:
// catalogRowVM then shows an empty value, or the base price.
struct rowMaps {
  std::map<std::string, std::vector<std::string>> barcodes;
  std::map<std::string, std::vector<catalog::VariantView>> variants;
  std::map<std::string, std::string> thumbs, icons, stamps;
  std::map<std::string, int64_t> prices;
};

std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& c : codes) out += (out.empty() ? "" : ", ") + c;
  return out;
}

// One card: every field the editor needs rides on it.
tmpl::Value catalogRowVM(const catalogtypes::ItemInput& item, const rowMaps& m, bool oob) {
  // Returns a copy, or an empty value of the map's type when the id is absent, so the lookup never
  // adds an entry to the const maps.
  auto get = [](const auto& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? typename std::decay_t<decltype(map)>::mapped_type{} : it->second;
  };
  // The current price wins when one was read, even if it is 0; the base price stands in only when
  // the map has no entry.
  int64_t price = item.BasePrice;
  if (auto it = m.prices.find(item.ID); it != m.prices.end()) price = it->second;
  tmpl::List variants;
  for (const auto& v : get(m.variants, item.ID)) {
    variants.push_back(tmpl::Map{{"Name", tmpl::Value(v.Name)}, {"Barcode", tmpl::Value(v.Barcode)}});
  }
  std::vector<std::string> codes = get(m.barcodes, item.ID);
  // Absent optional values become empty text, so the editor's fields show blank. The net quantity
  // is sent as text for that reason: as a number, "none" would have to be shown as 0.
  return tmpl::Map{
      {"ID", tmpl::Value(item.ID)},
      {"Name", tmpl::Value(item.Name)},
      {"SKU", tmpl::Value(item.SKU)},
      {"UpdatedAt", tmpl::Value(get(m.stamps, item.ID))},
      {"Description", tmpl::Value(item.Description)},
      {"Unit", tmpl::Value(item.Unit)},
      {"IsWeighed", tmpl::Value(item.IsWeighed)},
      {"NetQuantityValue", tmpl::Value(item.NetQuantityValue ? std::to_string(*item.NetQuantityValue) : "")},
      {"NetQuantityUnit", tmpl::Value(item.NetQuantityUnit.value_or(""))},
      {"StockUntracked", tmpl::Value(item.StockUntracked)},
      {"AgeRestricted", tmpl::Value(item.AgeRestricted)},
      {"ItemType", tmpl::Value(item.ItemType.empty() ? std::string("standard") : item.ItemType)},
      {"CategoryID", tmpl::Value(item.CategoryID.value_or(""))},
      {"BrandID", tmpl::Value(item.BrandID.value_or(""))},
      {"TaxCodeID", tmpl::Value(item.TaxCodeID.value_or(""))},
      {"Color", tmpl::Value(item.Color)},
      {"Price", tmpl::Value(price)},
      {"IsSample", tmpl::Value(item.IsSampleData)},
      {"Barcodes", tmpl::Value(joined(codes))},
      {"Variants", tmpl::Value(std::move(variants))},
      // Versioned, so a replaced photo shows at once instead of the cached one.
      {"ImageURL", tmpl::Value(render::imgVersion(tilegrid::ItemThumb(get(m.thumbs, item.ID), get(m.icons, item.ID))))},
      {"OOB", tmpl::Value(oob)},
  };
}

// Appends one fragment to out and carries the status from call to call. After a failure the later
// calls do nothing, so callers can chain them and look at the status once, at the end.
void renderRowFragment(http::ResponseWriter& w, http::Request& r, std::string_view name, const tmpl::Value& data,
                       std::string& out, Status& st) {
  if (!st) return;
  auto text = renderPartialText(w, r, kRowFile, name, data);
  if (!text) {
    st = Fail(text.error());
    return;
  }
  out += *text;
}

// Brings the list on screen into line with what is stored now. An active item is drawn as an
// inserted or replaced card; an inactive or unknown one has its card deleted, unless an insert was
// asked for, when there is nothing to send.
Status writeCatalogRowOOB(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::string& id,
                          bool insert) {
  const Context& ctx = r.context();
  catalog::CatalogRepo repo;
  // Read back after the write instead of taken from the form, so the card shows what was really
  // stored.
  auto item = repo.GetItem(ctx, *deps.Db, id);
  if (!item) return Fail(item.error());
  std::string out;
  Status st = Ok();
  if (*item && (*item)->IsActive) {
    rowMaps m;
    auto codes = repo.ItemBarcodesFor(ctx, *deps.Db, id);
    if (!codes) return Fail(codes.error());
    m.barcodes[id] = *codes;
    auto variants = repo.ItemVariantsFor(ctx, *deps.Db, id);
    if (!variants) return Fail(variants.error());
    m.variants[id] = *variants;
    auto thumb = repo.ItemThumbnailPath(ctx, *deps.Db, id);
    if (!thumb) return Fail(thumb.error());
    // An item without a thumbnail gets no entry, and the card falls back on its icon.
    if (*thumb) m.thumbs[id] = **thumb;
    auto icon = repo.ItemIcon(ctx, *deps.Db, id);
    if (!icon) return Fail(icon.error());
    m.icons[id] = *icon;
    std::string one[] = {id};
    // The price and the time stamp are not needed to draw the card: if either cannot be read, the
    // base price or an empty stamp is shown. The reads above do end the work on failure.
    if (auto prices = repo.ItemCurrentPrices(ctx, *deps.Db, one)) m.prices = *prices;
    if (auto stamp = repo.CatalogUpdatedAt(ctx, *deps.Db, "item", id); stamp && *stamp) m.stamps[id] = **stamp;
    // A replacement is marked out-of-band on the card itself, while an insert leaves the mark off
    // and uses the insert fragment.
    tmpl::Value vm = catalogRowVM(**item, m, !insert);
    if (insert) {
      renderRowFragment(w, r, "catalog_row_insert_oob", vm, out, st);
      // If no other item is active, the list was showing its empty-list row, which has to go as
      // the first card arrives.
      auto others = repo.HasOtherActiveItems(ctx, *deps.Db, id);
      if (!others) return Fail(others.error());
      if (!*others) renderRowFragment(w, r, "catalog_empty_row_delete", {}, out, st);
    } else {
      renderRowFragment(w, r, "catalog_row_update_oob", vm, out, st);
    }
  } else if (!insert) {
    renderRowFragment(w, r, "catalog_row_delete", tmpl::Value(id), out, st);
    // The reverse case: with the last active item gone, the empty-list row has to come back.
    auto any = repo.HasActiveItems(ctx, *deps.Db);
    if (!any) return Fail(any.error());
    if (!*any) renderRowFragment(w, r, "catalog_empty_row_append_oob", {}, out, st);
  }
  // With nothing drawn, no header or body is written. What was drawn before a failed fragment is
  // still sent, and the status goes back to the caller for its log.
  if (!out.empty()) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(out).Ignore("the client hung up; there is no one left to answer");
  }
  return st;
}

// What the list is asked to show: the search, the category chip (its
// subtree) and the gap filter.
struct cardsFilter {
  std::string search;
  std::string category;
  int missing = 0;
};

// One page of the cards the filter keeps, from offset.
Result<catalog::ItemsPage> cardsPage(const Context& ctx, const Deps& deps, const cardsFilter& f, int64_t offset,
                                     const std::vector<catalog::CategoryNode>& active_categories) {
  // Offset counts cards, not pages, so the second page starts at 16.
  catalog::ItemsPageQuery q{.Search = f.search, .GapMask = f.missing, .Offset = offset, .Limit = kCardsPage};
  if (!f.category.empty()) {
    // A chip stands for its whole subtree, so its id is widened to the ids below it. Without a
    // chip CategoryIDs stays unset, and no item is left out for its category.
    tilegrid::CategoryScope scope = tilegrid::categoryScope(active_categories, f.category);
    q.CategoryIDs = std::vector<std::string>(scope.IDs.begin(), scope.IDs.end());
  }
  return catalog::CatalogRepo().ListItemsPage(ctx, *deps.Db, q);
}

// The banner naming the gap filter in force; "" without one.
std::string missingFilterKey(int mask) {
  // The mask has one bit for each gap: 1 barcode, 2 image, 4 price, 8 category. A mask with two or
  // more bits, such as 3 for barcode and image, gets the general message.
  switch (mask) {
    case 0: return {};
    case 1: return "catalog.missing.barcode";
    case 2: return "catalog.missing.image";
    case 4: return "catalog.missing.price";
    case 8: return "catalog.missing.category";
    default: return "catalog.missing.several";
  }
}

// The tables the editor's pickers choose from.
struct catalogLookups {
  std::vector<catalog::Lookup> categories, brands;
  std::vector<catalog::CategoryNode> active_categories;
  std::vector<catalog::TaxCodeView> tax_codes;
};

// All or nothing: the first table that cannot be read fails the whole call, since the editor would
// otherwise offer incomplete choices. Categories are read twice, once as plain choices and once as
// active nodes with their parents for the tree.
Result<catalogLookups> readCatalogLookups(const Context& ctx, const Deps& deps) {
  catalog::CatalogRepo repo;
  catalogLookups out;
  auto categories = repo.ReadLookup(ctx, *deps.Db, catalog::LookupTable::kCategories);
  if (!categories) return Fail(categories.error());
  out.categories = std::move(*categories);
  auto brands = repo.ReadLookup(ctx, *deps.Db, catalog::LookupTable::kBrands);
  if (!brands) return Fail(brands.error());
  out.brands = std::move(*brands);
  auto active_cats = repo.ListActiveCategories(ctx, *deps.Db);
  if (!active_cats) return Fail(active_cats.error());
  out.active_categories = std::move(*active_cats);
  auto tax_codes = repo.ListAllTaxCodes(ctx, *deps.Db);
  if (!tax_codes) return Fail(tax_codes.error());
  out.tax_codes = std::move(*tax_codes);
  return out;
}

// The count behind the missing-SKU banner; 0, logged, when it cannot be read.
int64_t itemsMissingSKU(const Context& ctx, const Deps& deps) {
  auto n = catalog::CatalogRepo().CountItemsMissingSKU(ctx, *deps.Db);
  if (n) return *n;
  logging::L().Warnf("[catalog] count items missing sku: {}", n.error());
  return 0;
}

// What the page's cards show besides their items, read in one go for them;
// a failure leaves it all empty (the prices at the base price).
rowMaps catalogRowMaps(const Context& ctx, const Deps& deps, const std::vector<catalogtypes::ItemInput>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(it.ID);
  rowMaps m;
  // An empty page needs no query for its cards.
  if (ids.empty()) return m;
  auto cards = catalog::CatalogRepo().ItemCardsOf(ctx, *deps.Db, ids);
  if (!cards) {
    logging::L().Warnf("[catalog] cards of a page of {} item(s), shown without their codes and pictures: {}",
                       ids.size(), cards.error());
    return m;
  }
  for (auto& [id, card] : *cards) {
    // The card is not used again after this loop, so its lists and texts are moved out, not
    // copied.
    m.barcodes[id] = std::move(card.Barcodes);
    m.variants[id] = std::move(card.Variants);
    m.thumbs[id] = std::move(card.Thumb);
    m.icons[id] = std::move(card.Icon);
    m.stamps[id] = std::move(card.UpdatedAt);
    // Set for each card that was read, so catalogRowVM uses this price over the item's base price.
    m.prices[id] = card.Price;
  }
  return m;
}

// The list's data: the page's cards, whether more follow and the control
// that asks for them, and the filter they answer (the page's script tells
// by it whether the list it holds is whole or the till's own answer).
tmpl::Map cardsData(const Context& ctx, const Deps& deps, const cardsFilter& f, int64_t offset,
                    const catalog::ItemsPage& page) {
  rowMaps m = catalogRowMaps(ctx, deps, page.Items);
  tmpl::List rows;
  // These cards are part of the list itself, so they are not marked out-of-band.
  for (const auto& it : page.Items) rows.push_back(catalogRowVM(it, m, false));
  // A gap filter alone does not count as searched; it travels separately as Missing.
  const bool searched = !f.search.empty() || !f.category.empty();
  // NextOffset is the start plus the cards really drawn: from 16 with 16 cards it is 32, from 32
  // with 5 cards it is 37. HasMore comes from the query, so a last page that happens to be full
  // does not ask for another.
  return tmpl::Map{{"Rows", tmpl::Value(std::move(rows))},
                   {"HasMore", tmpl::Value(page.HasMore)},
                   {"NextOffset", tmpl::Value(offset + static_cast<int64_t>(page.Items.size()))},
                   {"Query", tmpl::Value(f.search)},
                   {"Category", tmpl::Value(f.category)},
                   {"Missing", tmpl::Value(static_cast<int64_t>(f.missing))},
                   {"Searched", tmpl::Value(searched)}};
}

// Reduces the rows to the id and name a picker needs.
tmpl::List lookupChoices(const std::vector<catalog::Lookup>& in) {
  tmpl::List out;
  for (const auto& l : in) out.push_back(tmpl::Map{{"ID", tmpl::Value(l.ID)}, {"Name", tmpl::Value(l.Name)}});
  return out;
}

// The category filter's top-level choices and the tree the editor's picker
// draws. A category under a retired parent stands as a top-level one.
void addCategoryTree(tmpl::Map& data, const std::vector<catalog::CategoryNode>& active_cats) {
  // The ids are gathered first, because a child may come before its parent in the list and would
  // otherwise look like an orphan.
  std::set<std::string> active_ids;
  for (const auto& c : active_cats) active_ids.insert(c.ID);
  tmpl::List top_level;
  nlohmann::json nodes = nlohmann::json::array();
  // Taken by value because the parent id may be cleared below, and the caller's list must stay as
  // it was.
  for (auto c : active_cats) {
    // If "a" is retired and "b" hangs under it, "b" loses its parent and becomes a top-level
    // choice; a category under "b" keeps "b" as its parent, so the rest of the branch holds
    // together.
    if (!active_ids.contains(c.ParentID)) c.ParentID.clear();
    nodes.push_back({{"id", c.ID}, {"name", c.Name}, {"parentId", c.ParentID}});
    if (c.ParentID.empty()) top_level.push_back(tmpl::Map{{"ID", tmpl::Value(c.ID)}, {"Name", tmpl::Value(c.Name)}});
  }
  data.emplace("CategoryFilterOptions", tmpl::Value(std::move(top_level)));
  // The tree goes into the page's script as a value, not as text, so the template is told not to
  // quote it. Names come from users, which is why the JSON passes through scriptSafeJSON first.
  data.emplace("CategoryNodesJSON", tmpl::Value(tmpl::JS{scriptSafeJSON(nodes.dump())}));
}

// Codes that are no longer active are listed too, with their flag, so the page can tell them apart
// while an item may still carry one.
tmpl::List taxCodeChoices(const std::vector<catalog::TaxCodeView>& tax_codes) {
  tmpl::List taxes;
  for (const auto& t : tax_codes) {
    taxes.push_back(tmpl::Map{{"ID", tmpl::Value(t.ID)}, {"Name", tmpl::Value(t.Name)},
                              {"RateBP", tmpl::Value(t.RateBP)}, {"IsActive", tmpl::Value(t.IsActive)}});
  }
  return taxes;
}

// The choices come from the table of item colours in catalogtypes, so the picker needs no list of
// its own.
tmpl::List itemColorChoices() {
  tmpl::List colors;
  for (const auto& c : catalogtypes::kItemColors) {
    colors.push_back(tmpl::Map{{"Key", tmpl::Value(std::string(c.Key))}, {"Hex", tmpl::Value(std::string(c.Hex))},
                               {"MessageKey", tmpl::Value(std::string(c.MessageKey))}});
  }
  return colors;
}

// The list as the page first shows it. Unfiltered, its first page is the
// same for every manager until the catalogue changes, and is drawn most
// often (the items page opens on it): it is kept in the sale screen's cache,
// whose counters move on every write a card shows and whose entries end at
// the next price change; under a gap filter or translate mode it is drawn
// afresh.
Result<std::string> firstListHTML(http::ResponseWriter& w, http::Request& r, const Deps& deps, const cardsFilter& f,
                                  const std::string& locale) {
  const Context& ctx = r.context();
  // The cache's draw callback can only say yes or no, so the error itself is carried out through
  // this variable.
  std::optional<cv::Error> failed;
  auto draw = [&](http::ResponseWriter& out, const std::string&) {
    // The category tree is left empty because the page's own filter never names a category. A
    // caller that set one here would have it resolved against an empty tree.
    auto page = cardsPage(ctx, deps, f, 0, {});
    if (!page) {
      failed = page.error();
      return false;
    }
    // Rendered for the real request but written to the buffer, so the list can be kept and then
    // placed inside the page.
    auto html = renderPartialText(w, r, kRowFile, "catalog_list", tmpl::Value(cardsData(ctx, deps, f, 0, *page)));
    if (!html) {
      failed = html.error();
      return false;
    }
    out.Write(*html).Ignore("a buffer in memory");
    return true;
  };
  tilegrid::bufferedResponse buf;
  // The cache key below holds no gap mask, so a filtered list must not go through the cache: it
  // would be served as the full one. Translate mode draws different markup for the same key.
  if (f.missing != 0 || render::TranslateModeOn(&r)) {
    draw(buf, "");
  } else {
    // The key names what changes the text without a catalogue write: the language, the currency
    // and the version of the translations. Leaving one out would show cards in the wrong language
    // or currency.
    const std::string key = tilegrid::sellScreenKeyText(
        {"catalog-cards", "", locale, l10n::ActiveCurrency().Code, l10n::TranslationsVersion(), "true", ""});
    // Whether it was kept is the cache's business; a failed draw says so below.
    (void)tilegrid::ServeAtVersion(buf, ctx, *deps.SellScreenCache(), tilegrid::ButtonStore(*deps.Db), key, "",
                                   draw);
  }
  // Checked for both ways of drawing, before the buffer is read, so a failed draw never passes for
  // an empty list.
  if (failed) return Fail(*failed);
  auto resp = buf.Finish();
  return resp.Body ? *resp.Body : std::string();
}

// The page with its card and photo-cutout templates; a fragment swap inside
// the items shell gets the content block and the shell's rail.
void renderCatalog(const auth::Router& router, http::ResponseWriter& w, http::Request& r, const Deps& deps,
                   const std::string& locale, bool fragment, tmpl::Map data) {
  // The first shared template leads the list, then the page, then the other shared ones; the first
  // is taken without a check, so the shared list must not be empty.
  auto shared = render::sharedTemplates();
  std::vector<std::string> files{shared.front(), "ui/pages/catalog.html"};
  files.insert(files.end(), shared.begin() + 1, shared.end());
  files.push_back(kRowFile);
  files.push_back("ui/partials/photo_cutout.html");
  auto render = render::RenderWith(files, render::withTranslateMode(render::FuncsFor(locale), &r));
  // RenderWith gives back a function that takes the block and its data and returns a handler,
  // which is run at once. The data is moved in and must not be used afterwards.
  render(fragment ? "content" : "base", tmpl::Value(std::move(data)))(w, r);
  // Follows the content in the same response, so the shell's rail marks this section after the
  // swap.
  if (fragment) itemsnav::WriteRailOOB(w, r, "/catalog", itemsnav::Sections(router, deps, locale));
}

// Draws the whole page, or its content block inside the items shell. The tables and the first list
// are read before anything is rendered, so a failure can still be answered with the 500 page
// instead of a page cut short.
void catalogPage(const auth::Router& router, http::ResponseWriter& w, http::Request& r, const Deps& deps,
                 const PluginServices& plugins) {
  if (!requirePage(deps, w, r, "catalog_management")) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  auto fail = [&](const cv::Error& e) { render::RenderError(w, r, 500, "catalog.error.server", e); };

  // The page itself takes only the gap filter from its address; search and category go through
  // catalogCards.
  const cardsFilter filter{.missing = missingMask(r.query().Get("missing"))};
  auto lookups = readCatalogLookups(ctx, deps);
  if (!lookups) return fail(lookups.error());
  auto list = firstListHTML(w, r, deps, filter, locale);
  if (!list) return fail(list.error());
  // Unlike the two reads above, a failure here gives 0, so a banner cannot keep the page from
  // opening.
  int64_t missing_sku = itemsMissingSKU(ctx, deps);
  std::string primary = deps.SyncPrimaryURL(ctx);
  // Asked only on a till that has a main till and a link to it. The order matters: Links may be
  // null, and a till without a main one is never called unreachable.
  bool unreachable = !primary.empty() && deps.Links && deps.Links->MainTillUnreachable(ctx);
  bool fragment = render::IsFragmentSwap(w, r);
  // The list is finished HTML by now and is marked as such, since the template would otherwise
  // escape its tags.
  tmpl::Map data{
      {"title", tmpl::Value(l10n::T(locale, "nav.catalog").str())},
      {"menuItems", menuItemsValue(deps)},
      {"theme", tmpl::Value(deps.ResolvedTheme(r))},
      {"ListHTML", tmpl::Value(tmpl::HTML{std::move(*list)})},
      {"Missing", tmpl::Value(static_cast<int64_t>(filter.missing))},
      {"Categories", tmpl::Value(lookupChoices(lookups->categories))},
      {"Brands", tmpl::Value(lookupChoices(lookups->brands))},
      {"TaxCodes", tmpl::Value(taxCodeChoices(lookups->tax_codes))},
      {"SyncPrimary", tmpl::Value(primary)},
      {"SyncUnreachable", tmpl::Value(unreachable)},
      {"MissingSKUCount", tmpl::Value(missing_sku)},
      {"MissingFilterKey", tmpl::Value(missingFilterKey(filter.missing))},
      {"ItemColors", tmpl::Value(itemColorChoices())},
      {"InItemsShell", tmpl::Value(fragment)},
      {"CanManageTaxCodes", tmpl::Value(canPerform(deps, r, "tax_code_management"))},
      {"PriceDecimals", tmpl::Value(static_cast<int64_t>(l10n::ActiveCurrency().Decimals))},
      {"AICutout", tmpl::Value(aiCutoutOffered(r, deps, plugins))},
  };
  // Adds its two keys to the map, so it has to run before the map is moved into renderCatalog.
  addCategoryTree(data, lookups->active_categories);
  renderCatalog(router, w, r, deps, locale, fragment, std::move(data));
}

// "GET /ui/catalog/cards": the list the page's search or chip asks for (its
// first page, with the filter it answers), or with "offset" the page after
// the cards it holds, appended to them, and the control for the next.
void catalogCards(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requireCatalogManager(deps, w, r)) return;
  const Context& ctx = r.context();
  auto ask = ReadListAsk(w, r);
  if (!ask) return;
  // The search has been read by ReadListAsk along with the offset; the category is trimmed so that
  // blanks count as no chip.
  const cardsFilter filter{.search = ask->Search,
                           .category = std::string(TrimSpace(r.query().Get("category"))),
                           .missing = missingMask(r.query().Get("missing"))};
  auto fail = [&](const cv::Error& e) { LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", e); };
  std::vector<catalog::CategoryNode> categories;
  // The tree is needed only to widen a chip to its subtree, so a plain search saves the query.
  if (!filter.category.empty()) {
    auto active = catalog::CatalogRepo().ListActiveCategories(ctx, *deps.Db);
    if (!active) return fail(active.error());
    categories = std::move(*active);
  }
  auto page = cardsPage(ctx, deps, filter, ask->Offset, categories);
  if (!page) return fail(page.error());
  // A later page is drawn as cards to append; a first page is drawn as a whole list that takes the
  // place of the one on screen.
  auto html = renderPartialText(w, r, kRowFile, ask->Later ? "catalog_cards_more" : "catalog_list",
                                tmpl::Value(cardsData(ctx, deps, filter, ask->Offset, *page)));
  if (!html) return fail(html.error());
  // The answer changes with each catalogue write, so the browser must not show a kept copy.
  w.header().Set("Cache-Control", "no-store");
  writeHTML(w, 200, *html);
}

// "GET /ui/catalog/icon-choices": the icon picker's groups, asked for when
// the picker first opens (some 35 KB of tiles the page would carry on every
// visit).
void iconChoices(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requireCatalogManager(deps, w, r)) return;
  const Context& ctx = r.context();
  const std::string primary = deps.SyncPrimaryURL(ctx);
  // Worked out anew here, because the main till's state may have changed since the page was drawn.
  const bool unreachable = !primary.empty() && deps.Links && deps.Links->MainTillUnreachable(ctx);
  tmpl::Map data{{"BuiltinIconGroups", iconGroupsValue(ShopPickerIconGroups(ctx, deps.Settings.get()))},
                 {"SyncUnreachable", tmpl::Value(unreachable)}};
  auto html = renderPartialText(w, r, kRowFile, "catalog_icon_choices", tmpl::Value(std::move(data)));
  if (!html) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", html.error());
  writeHTML(w, 200, *html);
}

}  // namespace

// Gives the gap filter as a mask from 1 to 15, the four gap bits together, and 0 for no filter. "
// 3 " gives 3; "", "x", "3x", "0" and "16" all give 0, so a bad address shows the full list
// instead of an error.
int missingMask(std::string_view text) {
  text = TrimSpace(text);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // is compared too: that is what turns "3x" away.
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 15) return 0;
  return v;
}

// Used after a write that has already been stored. A failure to draw the card is therefore logged
// and not reported as a failed write, which could lead the operator to enter the item again.
void writeRowOOB(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::string& item_id,
                 bool insert) {
  if (auto st = writeCatalogRowOOB(w, r, deps, item_id, insert); !st) {
    logging::L().Warnf("[catalog] row oob for item {}: {}", item_id, st.error());
  }
}

// Sets up the page, its fragments and the rest of the catalogue routes. The handlers keep
// references to the router, deps and plugins, so all three must live as long as the router serves
// requests.
void registerCatalog(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                     const SaleServices& sale) {
  // Bound by hand because the page needs the router, from which the items shell's sections are
  // built, and the plugins besides deps.
  router.Handle(
      "/catalog",
      [&router, &deps, &plugins](http::ResponseWriter& w, http::Request& r) {
        catalogPage(router, w, r, deps, plugins);
      },
      auth::kSignedInRoute);
  router.Handle("GET /ui/catalog/cards", bindDeps(deps, catalogCards), auth::kSignedInRoute);
  router.Handle("GET /ui/catalog/icon-choices", bindDeps(deps, iconChoices), auth::kSignedInRoute);
  // One client is shared by the item writes, which fetch a picture with it, and the barcode
  // routes.
  auto lookup = configuredProductLookup();
  registerCatalogWrites(router, deps, lookup);
  registerModifiers(router, deps);
  registerOptionSets(router, deps, plugins);
  registerCatalogBackfills(router, deps);
  registerCatalogVariants(router, deps, plugins);
  registerCatalogBarcodes(router, deps, plugins, lookup);
  registerItemPhotos(router, deps, plugins, sale);
}

}  // namespace cv::pages::catalogscreens
