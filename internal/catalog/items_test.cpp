/*
 * Checks the catalogue's item reads against a real database: rows are made through the fixture's
 * helpers, then pushed by raw SQL into the states a test needs, such as NULL columns, retired
 * items or marked SKUs. The simpler tests compare with literal values. The tests of pages and
 * cards instead build their expectation from other reads of the same repository, so a change to
 * one of those reads can make them fail too. Several tests count rows or compare whole lists, and
 * so rely on the fixture starting without items of its own.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/code_lookups.h"
#include "internal/catalog/json.h"
#include "internal/db/errors.h"
#include "internal/db/search_fold.h"
#include "internal/db/statement_log.h"
#include "internal/dbtest/query_plans.h"

namespace cv::catalog {
namespace {

using CatalogItems = CatalogTest;

// The row goes in by raw SQL so that the NULLs are really stored. SKU, description and colour must
// come back as empty strings, the category and net quantity as absent optionals.
TEST_F(CatalogItems, GetItemReadsNullsAsEmptyOrAbsent) {
  Exec(
      "INSERT INTO items (id, sku, name, base_price, description, color, category_id) "
      "VALUES ('i1', NULL, 'Cola', 150, NULL, NULL, NULL)");
  auto got = repo_.GetItem(ctx_, DB(), "i1");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->SKU, "");
  EXPECT_EQ((*got)->Description, "");
  EXPECT_EQ((*got)->Color, "");
  EXPECT_EQ((*got)->CategoryID, std::nullopt);
  EXPECT_EQ((*got)->NetQuantityValue, std::nullopt);
  // The INSERT names neither unit, item_type nor is_active, so these three values come from the
  // defaults of the table.
  EXPECT_EQ((*got)->Unit, "each");
  EXPECT_EQ((*got)->ItemType, "standard");
  EXPECT_TRUE((*got)->IsActive);

  auto missing = repo_.GetItem(ctx_, DB(), "nope");
  ASSERT_TRUE(missing) << "a missing item is no error";
  // The outer result holds a success and the inner optional is empty, so the two need separate
  // checks.
  EXPECT_FALSE(*missing);
  EXPECT_EQ(repo_.ItemExists(ctx_, DB(), "nope"), false);
  EXPECT_EQ(repo_.ItemExists(ctx_, DB(), "i1"), true);
}

TEST_F(CatalogItems, ListsAndPresence) {
  std::string b = MustCreate(Item("banana"));
  std::string a = MustCreate(Item("Apple"));
  ItemInput retired = Item("Cherry");
  retired.IsActive = false;
  MustCreate(retired);
  auto list = repo_.ListItems(ctx_, DB());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u) << "retired items are left out";
  EXPECT_EQ((*list)[0].ID, a) << "byte order: capitals first";
  EXPECT_EQ((*list)[1].ID, b);
  // The grid's read: the same items in the same order, with what a tile shows.
  Exec("INSERT INTO categories (id, name) VALUES ('fruit', 'Fruit')");
  // Gives one item a value in the columns that may be empty while the other keeps its empties, so
  // a swapped or forgotten column in the grid's own SELECT shows up below.
  Exec("UPDATE items SET description = 'Ripe', color = '#FACC15', is_weighed = 1, category_id = 'fruit', "
       "sku = 'BAN-1' WHERE id = ?",
       b);
  // The first list was read before the UPDATE and would no longer match.
  list = repo_.ListItems(ctx_, DB());
  ASSERT_TRUE(list);
  auto grid = repo_.ListGridItems(ctx_, DB());
  ASSERT_TRUE(grid) << grid.error();
  ASSERT_EQ(grid->size(), list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const ItemInput& full = (*list)[i];
    const ItemInput& g = (*grid)[i];
    // Compares the nine columns the grid read fetches. Whole items would differ, since fields such
    // as Unit stay at their defaults there.
    EXPECT_EQ(std::tie(g.ID, g.SKU, g.Name, g.Description, g.CategoryID, g.BasePrice, g.IsWeighed, g.ItemType, g.Color),
              std::tie(full.ID, full.SKU, full.Name, full.Description, full.CategoryID, full.BasePrice, full.IsWeighed,
                       full.ItemType, full.Color));
  }
  EXPECT_EQ(repo_.HasActiveItems(ctx_, DB()), true);
  EXPECT_EQ(repo_.HasOtherActiveItems(ctx_, DB(), a), true);
  // Cherry was created retired, so once the banana is retired too, the apple has no active item
  // beside it.
  Exec("UPDATE items SET is_active = 0 WHERE id = ?", b);
  EXPECT_EQ(repo_.HasOtherActiveItems(ctx_, DB(), a), false) << "the only active item";
}

// The catalogue screen's pages: page after page the whole list, once each,
// in its order, under every filter; each read walks the index of the active
// items on the name to its page, sorting nothing.
TEST_F(CatalogItems, PagesOfTheListHoldTheWholeListInOrder) {
  Exec("INSERT INTO categories (id, name) VALUES ('drinks', 'Drinks'), ('tea', 'Tea')");
  // As 7 and 23 share no factor, (i * 7) % 23 takes each number from 0 to 22 once, out of order: i
  // = 1 gives "Tea 7", i = 2 "Cake 14". Insertion order therefore differs from name order.
  for (int i = 0; i < 23; ++i) {
    ItemInput it = Item(fmt::format("{} {}", i % 2 ? "Tea" : "Cake", (i * 7) % 23), 100 + i, i % 3 ? "drinks" : "tea");
    // Retires items 4, 9, 14 and 19, leaving 19 of the 23 active.
    it.IsActive = i % 5 != 4;
    std::string id = MustCreate(it);
    // Item 3 is "Tea 21", active and in the category tea. It becomes the one item with a price of
    // 0, and so the single match for gap mask 4.
    if (i == 3) Exec("UPDATE items SET base_price = 0, sku = 'TÉA-Ç' WHERE id = ?", id);
  }
  // Item 10 is already called "Cake 1", so three active rows share that name. The twins go in with
  // the later id first, so insertion order cannot stand in for the tie-break on the id.
  Exec("INSERT INTO items (id, name, base_price) VALUES ('twin-b', 'Cake 1', 1), ('twin-a', 'Cake 1', 1)");
  // Limit and Offset stay unset in the cases, because the page loop below fills them in. An absent
  // category list and an empty one are separate cases: the first lets everything through, the
  // second nothing.
  struct Case {
    std::string what;
    ItemsPageQuery query;
  } cases[] = {
      {"every item", {}},
      {"a search, folded, by name or SKU", {.Search = " téa "}},
      {"categories", {.CategoryIDs = std::vector<std::string>{"tea"}}},
      {"no categories", {.CategoryIDs = std::vector<std::string>{}}},
      {"a gap", {.GapMask = 4}},
      {"all three", {.Search = "cake", .CategoryIDs = std::vector<std::string>{"tea", "drinks"}, .GapMask = 1}},
  };
  auto whole = repo_.ListItems(ctx_, DB());
  ASSERT_TRUE(whole);
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The reference: the whole list, ordered by name then id, filtered here.
    std::vector<std::string> want;
    std::vector<ItemInput> all = *whole;
    // ListItems sorts by name alone, so the rows called "Cake 1" may come in either order. The id
    // is added here to get the order that the pages promise.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return std::tie(a.Name, a.ID) < std::tie(b.Name, b.ID); });
    const std::string folded = db::SearchFold(tc.query.Search);
    for (const auto& it : all) {
      // An item is dropped when neither its name nor its SKU contains the folded text. The
      // reference uses the C++ fold where the query uses the SQL function, so the two must agree.
      if (!folded.empty() && db::SearchFold(it.Name).find(folded) == std::string::npos &&
          db::SearchFold(it.SKU).find(folded) == std::string::npos) {
        continue;
      }
      // An item without a category counts as an empty string, which is in none of the lists, just
      // as NULL matches none in SQL.
      if (tc.query.CategoryIDs && std::find(tc.query.CategoryIDs->begin(), tc.query.CategoryIDs->end(),
                                            it.CategoryID.value_or("")) == tc.query.CategoryIDs->end()) {
        continue;
      }
      // The reference knows masks 4 (price of 0) and 1 (no barcode) alone. A case with another
      // mask needs its own rule here, or the expected list would hold too many items.
      if (tc.query.GapMask == 4 && it.BasePrice != 0) continue;
      if (tc.query.GapMask == 1 && Int("SELECT COUNT(*) FROM item_barcodes WHERE item_id = ?", it.ID) != 0) continue;
      want.push_back(it.ID);
    }
    // With all 21 active items, a size of 1 takes 21 pages, 4 takes five full pages and one of a
    // single item, and 50 fits everything in one.
    for (int64_t size : {1, 4, 50}) {
      std::vector<std::string> got;
      // Made anew for each page size and read after the paging, so the plans checked below are
      // those of the statements just run.
      db::StatementLog log;
      // The loop has no condition of its own and ends when a page reports that nothing follows.
      // Working on a copy leaves the case untouched for the next size.
      for (ItemsPageQuery q = tc.query;; q.Offset += size) {
        q.Limit = size;
        auto page = repo_.ListItemsPage(ctx_, DB(), q);
        ASSERT_TRUE(page) << page.error();
        // The extra row fetched to learn whether more follow must never reach the caller.
        ASSERT_LE(static_cast<int64_t>(page->Items.size()), size);
        for (const auto& it : page->Items) got.push_back(it.ID);
        if (!page->HasMore) break;
        ASSERT_EQ(static_cast<int64_t>(page->Items.size()), size) << "a page short of its size is the last";
      }
      EXPECT_EQ(got, want) << "pages of " << size;
      for (const auto& text : log.Texts()) {
        // SQLite reports a sort in the plan as a temporary B-tree, so its absence shows that the
        // index alone supplies the order.
        auto plan = dbtest::QueryPlan(ctx_, DB(), text);
        ASSERT_TRUE(plan) << plan.error();
        const std::string lines = fmt::format("{}", fmt::join(*plan, "\n"));
        EXPECT_NE(lines.find("idx_items_active_name"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("TEMP B-TREE"), std::string::npos) << "nothing sorted: " << lines;
      }
    }
  }
  // 16 is the first value above the allowed range, and the message must name it.
  auto bad = repo_.ListItemsPage(ctx_, DB(), {.GapMask = 16, .Limit = 5});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "list items page: bad gap mask 16");
}

// A page's cards in one read: each card as the item's own reads give it.
TEST_F(CatalogItems, APagesCardsAreReadInOneGo) {
  std::string cola = MustCreate(Item("Cola")), tea = MustCreate(Item("Tea")), milk = MustCreate(Item("Milk"));
  // The primary code goes in last and the others in descending order, so neither insertion order
  // nor plain code order yields the expected 999, 111, 222.
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('222', ?1, 0), ('111', ?1, 0), "
       "('999', ?1, 1), ('555', ?2, 1)",
       cola, milk);
  // "Old" is inactive and must be left out, and "Large" is inserted before "Can" although it sorts
  // after it. The numbered parameters let one bound id serve several rows.
  Exec("INSERT INTO item_variants (id, item_id, name, price, is_active) VALUES ('v2', ?1, 'Large', 250, 1), "
       "('v1', ?1, 'Can', 150, 1), ('v0', ?1, 'Old', 100, 0), ('v3', ?2, 'Pot', 300, 1)",
       cola, milk);
  // "Large" gets two codes with the primary one second, while "Can" has none.
  Exec("INSERT INTO variant_barcodes (barcode, variant_id, is_primary) VALUES ('777', 'v2', 0), ('333', 'v2', 1)");
  Exec("INSERT INTO item_images (id, item_id, role, path) VALUES ('im', ?, 'thumbnail', '/public/assets/items/t.png')",
       tea);
  Exec("UPDATE items SET icon = 'coffee', updated_at = '2026-03-01 10:00:00.000' WHERE id = ?", cola);
  // This price began in the past and no end is given, so it takes the place of the base price.
  Exec("INSERT INTO price_history (id, item_id, price, starts_at) VALUES ('ph', ?, 180, '2020-01-01T00:00:00Z')", tea);
  const std::vector<std::string> page{cola, tea, milk, "no-such-item"};
  auto cards = repo_.ItemCardsOf(ctx_, DB(), page);
  ASSERT_TRUE(cards) << cards.error();
  ASSERT_EQ(cards->size(), 3u) << "an id that names no item is left out";
  for (const auto& id : {cola, tea, milk}) {
    SCOPED_TRACE(id);
    const ItemCard& card = cards->at(id);
    EXPECT_EQ(card.Barcodes, repo_.ItemBarcodesFor(ctx_, DB(), id).value()) << "the primary first, then by code";
    std::vector<VariantView> variants = repo_.ItemVariantsFor(ctx_, DB(), id).value();
    // Cards leave the SKU of a variant empty, while the item's own read fills it in. It is cleared
    // here so that the remaining fields can be compared as a whole.
    for (auto& v : variants) v.SKU.clear();
    EXPECT_EQ(card.Variants, variants) << "active ones by name, with their primary code";
    // The single reads return an optional where a card holds a plain string, so absent has to
    // equal empty.
    EXPECT_EQ(card.Thumb, repo_.ItemThumbnailPath(ctx_, DB(), id).value().value_or(""));
    EXPECT_EQ(card.Icon, repo_.ItemIcon(ctx_, DB(), id).value());
    EXPECT_EQ(card.UpdatedAt, repo_.CatalogUpdatedAt(ctx_, DB(), "item", id).value().value_or(""));
    const std::string one[] = {id};
    EXPECT_EQ(card.Price, repo_.ItemCurrentPrices(ctx_, DB(), one).value().at(id));
  }
  // Literal values back up the comparison above, which would also pass if both reads shared the
  // same mistake.
  EXPECT_EQ(cards->at(cola).Barcodes, (std::vector<std::string>{"999", "111", "222"}));
  EXPECT_EQ(cards->at(cola).Variants.front().Name, "Can");
  EXPECT_EQ(cards->at(tea).Price, 180) << "the price in force";
  EXPECT_TRUE(repo_.ItemCardsOf(ctx_, DB(), std::vector<std::string>{})->empty());
}

TEST_F(CatalogItems, LabelCodePrefersPrimaryBarcodeThenTheUnmangledSKU) {
  std::string withCodes = MustCreate(Item("Cola", 150));
  // The secondary code is inserted first, so taking the first row stored would give 111.
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('111', ?, 0), ('999', ?, 1)", withCodes,
       withCodes);
  std::string mangled = MustCreate(Item("Tea"));
  // Ends the SKU with the row's own id, the form that the label has to undo.
  Exec("UPDATE items SET sku = 'ABC~' || id WHERE id = ?", mangled);
  std::string foreign = MustCreate(Item("Milk"));
  // The first value bound goes into the SKU and the second picks the row, so "Milk" ends up with
  // the id of "Cola" as its ending.
  Exec("UPDATE items SET sku = 'ABC~' || ? WHERE id = ?", withCodes, foreign);

  auto label = repo_.GetItemLabel(ctx_, DB(), withCodes);
  ASSERT_TRUE(label && *label);
  EXPECT_EQ((*label)->Code, "999");
  EXPECT_EQ((*label)->PriceMinor, 150);
  EXPECT_EQ(repo_.GetItemLabel(ctx_, DB(), mangled).value()->Code, "ABC");
  EXPECT_EQ(repo_.GetItemLabel(ctx_, DB(), foreign).value()->Code, "ABC~" + withCodes) << "another row's id stays";
  auto none = repo_.GetItemLabel(ctx_, DB(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(CatalogItems, ItemCategoryIDsMapsEveryChunk) {
  std::string cat = MustCategory("Drinks");
  std::string in = MustCreate(Item("Cola", 100, cat));
  std::string none = MustCreate(Item("Bag"));
  // Far more ids than one statement may carry: only chunking answers at all.
  std::vector<std::string> ids;
  for (int i = 0; i < 40000; ++i) ids.push_back(fmt::format("missing-{}", i));
  // The two real ids come last, behind 40000 unknown ones, so they are found only if the later
  // chunks are read and merged.
  ids.push_back(in);
  ids.push_back(none);
  auto got = repo_.ItemCategoryIDs(ctx_, DB(), ids);
  ASSERT_TRUE(got) << got.error();
  // Unknown ids leave no entry, and the item without a category is present with an empty string.
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{in, cat}, {none, ""}}));
  EXPECT_TRUE(repo_.ItemCategoryIDs(ctx_, DB(), {}).value().empty());
}

TEST_F(CatalogItems, SKUSearches) {
  auto withSKU = [&](std::string name, std::string sku) {
    ItemInput it = Item(std::move(name));
    it.SKU = std::move(sku);
    return MustCreate(it);
  };
  std::string abc = withSKU("One", "ABC");
  EXPECT_EQ(repo_.SKUExists(ctx_, DB(), "ABC"), true);
  EXPECT_EQ(repo_.SKUExists(ctx_, DB(), "abc"), false) << "exact comparison";
  // The list holds 3 + 1100 + 1 = 1104 SKUs. "ABC" stands at index 1 and again at 1103, so a
  // repeated SKU must be answered at both places, even when they fall into different statements.
  std::vector<std::string> many = {"abc", "ABC", "none"};
  for (int i = 0; i < 1100; ++i) many.push_back("X-" + std::to_string(i));
  many.push_back("ABC");
  // The views point into the strings of many, which must stay unchanged during the call.
  auto found = SKUsExist(ctx_, DB(), std::vector<std::string_view>(many.begin(), many.end()));
  ASSERT_TRUE(found) << found.error();
  std::vector<bool> want(many.size(), false);
  want[1] = want.back() = true;
  EXPECT_EQ(*found, want) << "exact comparison, in order, across statements";
  auto one = repo_.ItemsBySKU(ctx_, DB(), "abc");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ItemIDs, std::vector<std::string>{abc});
  // With these, four items match "abc" when case is ignored, one more than the query returns.
  withSKU("Two", "Abc");
  withSKU("Three", "aBc");
  withSKU("Four", "abC");
  EXPECT_EQ(repo_.ItemsBySKU(ctx_, DB(), "abc").value().ItemIDs.size(), 3u) << "capped at three";
  // The shop now holds ABC, Abc, aBc and abC, but not the all-lowercase form, hence false in the
  // middle.
  EXPECT_EQ(SKUsExist(ctx_, DB(), std::vector<std::string_view>{"aBc", "abc", "ABC"}).value(),
            (std::vector<bool>{true, false, true}))
      << "fewer SKUs than the shop holds are asked by the list, and answered the same";

  // The variant's SKU is in lowercase and is asked for in capitals, so its look-up has to ignore
  // case as the one for items does.
  MustVariant(abc, "Large", 100, "var-1");
  auto variant = repo_.ItemsBySKU(ctx_, DB(), "VAR-1");
  ASSERT_TRUE(variant);
  EXPECT_TRUE(variant->ItemIDs.empty());
  EXPECT_TRUE(variant->VariantHasSKU);
  EXPECT_FALSE(repo_.ItemsBySKU(ctx_, DB(), "nothing").value().VariantHasSKU);
}

TEST_F(CatalogItems, FindActiveItemByNameIsExact) {
  std::string id = MustCreate(Item("Cola"));
  EXPECT_EQ(repo_.FindActiveItemByName(ctx_, DB(), "Cola").value(), id);
  // Case and a trailing space both count as differences, so neither spelling finds the item.
  EXPECT_EQ(repo_.FindActiveItemByName(ctx_, DB(), "cola").value(), std::nullopt);
  EXPECT_EQ(repo_.FindActiveItemByName(ctx_, DB(), "Cola ").value(), std::nullopt);
  // A retired item no longer answers to its name, although its row is still there.
  Exec("UPDATE items SET is_active = 0");
  EXPECT_EQ(repo_.FindActiveItemByName(ctx_, DB(), "Cola").value(), std::nullopt);
}

TEST_F(CatalogItems, SingleColumnGetters) {
  std::string id = MustCreate(Item("Cola"));
  EXPECT_EQ(repo_.ItemCostPrice(ctx_, DB(), id), 0) << "no cost reads as 0";
  ASSERT_TRUE(repo_.SetItemCostPrice(ctx_, DB(), id, 42));
  ASSERT_TRUE(repo_.SetItemLeadTimeDays(ctx_, DB(), id, 3));
  ASSERT_TRUE(repo_.SetItemReorderLevel(ctx_, DB(), id, 7));
  EXPECT_EQ(repo_.ItemCostPrice(ctx_, DB(), id), 42);
  EXPECT_EQ(repo_.ItemLeadTimeDays(ctx_, DB(), id), 3);
  EXPECT_EQ(repo_.ItemReorderLevel(ctx_, DB(), id), 7);
  // An unknown id is an error for these getters, not an empty answer as in GetItem. The cause must
  // remain recognisable as db::ErrNoRows.
  auto missing = repo_.ItemCostPrice(ctx_, DB(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), db::ErrNoRows));
}

TEST_F(CatalogItems, ExportRowsActiveFirstWithTaxStockAndCodes) {
  std::string cat = MustCategory("Drinks");
  ItemInput cola = Item("Cola", 150, cat);
  cola.SKU = "C1";
  cola.TaxCodeID = "tax_std";
  cola.NetQuantityValue = 330;
  cola.NetQuantityUnit = "ml";
  std::string colaID = MustCreate(cola);
  Exec("UPDATE tax_codes SET takeaway_rate_basis_points = 700 WHERE id = 'tax_std'");
  // Neither code is primary and "2" is inserted first, so "1" can win only by barcode order.
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('2', ?, 0), ('1', ?, 0)", colaID, colaID);
  Exec("INSERT INTO stock_locations (id, name) VALUES ('loc_b', 'Back')");
  // Updates the inventory row that creating the item has already made. Together with the second
  // location this gives 2.5 + 4 = 6.5, a fraction that integer division would lose.
  Exec("UPDATE inventory SET quantity = 2.5 WHERE item_id = ?", colaID);
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv2', ?, 'loc_b', 4)", colaID);
  ItemInput zed = Item("Zed", 10);
  zed.IsActive = false;
  MustCreate(zed);
  MustCreate(Item("Alpha", 20));

  auto rows = repo_.ExportRows(ctx_, DB());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Name, "Alpha");
  EXPECT_EQ((*rows)[2].Name, "Zed") << "retired items after every active one";
  const ExportRow& c = (*rows)[1];
  EXPECT_EQ(c.Barcode, "1") << "no primary: barcode order";
  EXPECT_EQ(c.Category, "Drinks");
  EXPECT_DOUBLE_EQ(c.Stock, 6.5);
  EXPECT_TRUE(c.HasTax && c.HasTakeaway);
  // The standard rate comes with the fixture, whereas the takeaway rate was set to 700 above.
  EXPECT_EQ(c.TaxRateBP, 2000);
  EXPECT_EQ(c.TakeawayRateBP, 700);
  const ExportRow& a = (*rows)[0];
  // "Alpha" has no tax code, so both flags are false and the rates fall back to 0.
  EXPECT_FALSE(a.HasTax || a.HasTakeaway);
  EXPECT_EQ(a.TaxRateBP, 0);
  EXPECT_EQ(a.TakeawayRateBP, 0);
  EXPECT_EQ(a.Stock, 0);

  // The ordered type keeps keys in the order they were written, so the exact text below fixes the
  // order of the export's keys as well as their names.
  nlohmann::ordered_json j = c;
  EXPECT_EQ(j.dump(),
            R"({"name":"Cola","sku":"C1","barcode":"1","price_minor":150,"category":"Drinks","description":"",)"
            R"("is_weighed":false,"stock":6.5,"is_active":true,"tax_rate_bp":2000,"has_tax":true,)"
            R"("takeaway_rate_bp":700,"has_takeaway":true,"net_quantity_value":330,"net_quantity_unit":"ml",)"
            R"("age_restricted":false,"item_type":"standard","reorder_level":0})");
  nlohmann::ordered_json n = a;
  // An absent net quantity is written as null and its key is kept, so each exported row has that
  // key.
  EXPECT_TRUE(n["net_quantity_value"].is_null());
}

}  // namespace
}  // namespace cv::catalog
