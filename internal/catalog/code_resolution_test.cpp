#include "internal/catalog/code_resolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/code_index.h"
#include "internal/iconid/icon_library.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/settings/settings_repo.h"

namespace cv::catalog {
namespace {

// A small catalogue with a code for every tier of the resolution.
class CodeResolution : public sales::salestest::SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    Exec(
        R"(INSERT INTO items (id, sku, name, base_price, tax_code_id, is_weighed, age_restricted, is_active, icon) VALUES
      ('cola', 'COLA-1', 'Cola', 150, 'tax_std', 0, 0, 1, NULL),
      ('colaz', 'COLAZ', 'Cola Zero', 160, 'tax_std', 0, 0, 1, NULL),
      ('shirt', 'SHIRT', 'Shirt', 2000, 'tax_std', 0, 0, 1, NULL),
      ('cheese', NULL, 'Cheddar', 1890, 'tax_zero', 1, 0, 1, NULL),
      ('deli', NULL, 'Deli tray', 999, NULL, 0, 0, 1, NULL),
      ('ham', NULL, 'Ham', 500, NULL, 1, 0, 1, NULL),
      ('wine', NULL, 'Red wine', 900, NULL, 0, 1, 1, 'lucide:wine'),
      ('half', NULL, 'Sale 50% off', 100, NULL, 0, 0, 1, NULL),
      ('pen', 'DUP', 'Pen', 120, NULL, 0, 0, 1, NULL),
      ('weird', 'item:cola', 'Weird', 1, NULL, 0, 0, 1, NULL),
      ('old', 'OLD-1', 'Old cola', 140, NULL, 0, 0, 0, NULL))");
    Exec(R"(INSERT INTO item_variants (id, item_id, sku, name, price, is_active) VALUES
      ('shirt-l', 'shirt', 'SHIRT-L', 'Large', 2200, 1),
      ('shirt-m', 'shirt', 'SHIRT-M', '', 2100, 1),
      ('shirt-x', 'shirt', 'DUP', 'XL', 2300, 1),
      ('shirt-s', 'shirt', 'SHIRT-S', 'Small', 1900, 0))");
    Exec(R"(INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES
      ('5000112637922', 'cola', 1),
      ('4006381333931', 'colaz', 1),
      ('2123456000000', 'cheese', 1),
      ('0212345000000', 'deli', 1),
      ('2999999012348', 'ham', 1),
      ('5901234123457', 'old', 1))");
    Exec("INSERT INTO variant_barcodes (barcode, variant_id) VALUES ('4006381333931', 'shirt-l')");
    Exec(
        "INSERT INTO shortcut_buttons (barcode, item_id, label) VALUES ('QB-1', 'cola', 'Coke!'), ('QB-2', 'colaz', "
        "'')");
    Exec(
        "INSERT INTO price_history (id, item_id, price, starts_at) VALUES ('ph-wine', 'wine', 850, "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 day'))");
  }

  CodeResolutionRepo repo_{fx_->db()};
};

TEST_F(CodeResolution, EveryTier) {
  struct Want {
    std::string item, variant, name, sku;
    int64_t price = 0;
    std::string label = "";
  };
  struct Case {
    std::string code;
    std::optional<Want> any;  // the non-exact forms
    bool by_name = false;     // found by name: the exact form finds nothing
    std::string symbology = "";
  } cases[] = {
      // Barcodes: the raw code is the line's SKU.
      {"5000112637922", Want{"cola", "", "Cola", "5000112637922", 150}, false, "EAN13"},
      {"4006381333931", Want{"shirt", "shirt-l", "Shirt - Large", "4006381333931", 2200}, false, "EAN13"},
      {"5901234123457", std::nullopt, false},  // a retired item's code
      // Quick buttons.
      {"QB-1", Want{"cola", "", "Coke!", "QB-1", 150, "Coke!"}, false},
      {"QB-2", Want{"colaz", "", "Cola Zero", "QB-2", 160}, false},
      // Item ids: used untrimmed, and the end of the road when unknown.
      {"item:wine", Want{"wine", "", "Red wine", "item:wine", 850}, false},
      {"item:old", std::nullopt, false},
      {"item:cola ", std::nullopt, false},
      {" item:cola", Want{"weird", "", "Weird", "item:cola", 1}, false},
      // SKUs, trimmed; an item's before a variant's.
      {"  COLA-1 ", Want{"cola", "", "Cola", "COLA-1", 150}, false},
      {"SHIRT-M", Want{"shirt", "shirt-m", "Shirt", "SHIRT-M", 2100}, false},
      {"DUP", Want{"pen", "", "Pen", "DUP", 120}, false},
      {"SHIRT-S", std::nullopt, false},  // a retired variant
      // Names, in the non-exact forms only; what is typed matches as itself.
      {"cola", Want{"cola", "", "Cola", "cola", 150}, true},
      {"ZERO", Want{"colaz", "", "Cola Zero", "ZERO", 160}, true},
      {"larg", Want{"shirt", "shirt-l", "Shirt - Large", "larg", 2200}, true},
      {"50%", Want{"half", "", "Sale 50% off", "50%", 100}, true},
      {"%", Want{"half", "", "Sale 50% off", "%", 100}, true},  // the one name with a "%" in it
      {"C_la", std::nullopt, true},
      {"   ", std::nullopt, true},
      {"nothing like it", std::nullopt, true},
  };
  auto check = [](const std::optional<ShortcutLine>& got, const std::optional<Want>& want, std::string_view what) {
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!want) return;
    EXPECT_EQ(got->ItemID, want->item) << what;
    EXPECT_EQ(got->VariantID, want->variant) << what;
    EXPECT_EQ(got->HasVariant, !want->variant.empty()) << what;
    EXPECT_EQ(got->Name, want->name) << what;
    EXPECT_EQ(got->SKU, want->sku) << what;
    EXPECT_EQ(got->Price, want->price) << what;
    EXPECT_EQ(got->Label, want->label) << what;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.code));
    auto any = repo_.ResolveShortcutLineDecoded(ctx_, DB(), c.code);
    check(any ? std::optional(any->Line) : std::nullopt, c.any, "non-exact");
    if (any) {
      EXPECT_EQ(any->Decoded.SymbologyID, c.symbology);
    }
    EXPECT_EQ(repo_.ResolveShortcutLine(ctx_, DB(), c.code), any ? std::optional(any->Line) : std::nullopt);
    auto exact = repo_.ResolveShortcutLineDecodedExact(ctx_, DB(), c.code);
    check(exact ? std::optional(exact->Line) : std::nullopt, c.by_name ? std::nullopt : c.any, "exact");
    EXPECT_EQ(any && any->ByName, any && c.by_name);
    // In a transaction the tables answer, not the index: the same lines.
    ASSERT_TRUE(db::WithTx(ctx_, DB(), [&](db::Tx& tx) -> Status {
      auto in_tx = repo_.ResolveShortcutLineDecoded(ctx_, tx, c.code);
      EXPECT_EQ(in_tx ? std::optional(in_tx->Line) : std::nullopt, any ? std::optional(any->Line) : std::nullopt);
      return Ok();
    }));
  }
}

// The codes come from memory, and the scan right after any catalogue write
// already sees it: an edit, a code added or removed, a retired item, a quick
// button, an import's many rows in one transaction.
TEST_F(CodeResolution, TheCodeIndexFollowsEveryCatalogueChange) {
  struct step {
    std::string name;
    std::vector<std::string> sql;  // run in one transaction
    std::vector<std::pair<std::string, std::string>> then;  // code, what it resolves to ("" nothing)
  };
  std::vector<step> steps = {
      {"a barcode added", {"INSERT INTO item_barcodes (barcode, item_id) VALUES ('7612345678900', 'wine')"},
       {{"7612345678900", "wine 850"}}},
      {"a barcode removed", {"DELETE FROM item_barcodes WHERE barcode = '5000112637922'"}, {{"5000112637922", ""}}},
      {"a SKU edited", {"UPDATE items SET sku = 'COLA-2' WHERE id = 'cola'"}, {{"COLA-2", "cola 150"}, {"COLA-1", ""}}},
      {"a price changed", {"UPDATE items SET base_price = 175 WHERE id = 'cola'"}, {{"COLA-2", "cola 175"}}},
      {"an item retired", {"UPDATE items SET is_active = 0 WHERE id = 'colaz'"},
       {{"COLAZ", ""}, {"4006381333931", "shirt/shirt-l 2200"}}},
      {"a variant's code moved",
       {"UPDATE variant_barcodes SET variant_id = 'shirt-m' WHERE barcode = '4006381333931'"},
       {{"4006381333931", "shirt/shirt-m 2100"}}},
      {"a variant retired", {"UPDATE item_variants SET is_active = 0 WHERE id = 'shirt-m'"},
       {{"4006381333931", ""}, {"SHIRT-M", ""}, {"DUP", "pen 120"}}},
      {"a quick button added", {"INSERT INTO shortcut_buttons (barcode, item_id, label) VALUES ('QB-9', 'wine', 'Vino')"},
       {{"QB-9", "wine Vino 850"}}},
      {"an item brought back", {"UPDATE items SET is_active = 1 WHERE id = 'old'"}, {{"5901234123457", "old 140"}}},
      {"an import",
       {"INSERT INTO items (id, sku, name, base_price) VALUES ('tea', 'TEA-1', 'Tea', 300), "
        "('jam', 'JAM-1', 'Jam', 410)",
        "INSERT INTO item_barcodes (barcode, item_id) VALUES ('4012345678901', 'tea'), ('4098765432109', 'jam')",
        "UPDATE items SET sku = 'PEN-1' WHERE id = 'pen'"},
       {{"TEA-1", "tea 300"}, {"4098765432109", "jam 410"}, {"DUP", "shirt/shirt-x 2300"}, {"PEN-1", "pen 120"}}},
      {"an item deleted", {"DELETE FROM items WHERE id = 'jam'"}, {{"4098765432109", ""}, {"JAM-1", ""}}},
  };
  // Typed names: "?" before the text asks the name match.
  const std::vector<step> named = {
      {"an item added", {"INSERT INTO items (id, name, base_price) VALUES ('tonic', 'Tonic water', 250)"},
       {{"?tonic w", "tonic 250"}, {"?TONIC", "tonic 250"}}},
      {"an item renamed", {"UPDATE items SET name = 'Bitter lemon' WHERE id = 'tonic'"},
       {{"?tonic", ""}, {"?bitter", "tonic 250"}}},
      {"another named later", {"INSERT INTO items (id, name, base_price) VALUES ('zest', 'Zesty lemon', 260)"},
       {{"?lemon", "tonic 250"}, {"?y lem", "zest 260"}}},
      {"renamed to come first", {"UPDATE items SET name = 'Amber lemon' WHERE id = 'zest'"},
       {{"?lemon", "zest 260"}}},
      {"retired", {"UPDATE items SET is_active = 0 WHERE id = 'zest'"}, {{"?lemon", "tonic 250"}, {"?amber", ""}}},
      {"a variant renamed", {"UPDATE item_variants SET name = 'Grande' WHERE id = 'shirt-l'"},
       {{"?larg", ""}, {"?grand", "shirt/shirt-l 2200"}}},
  };
  auto resolve = [&](std::string_view code) {
    return code.starts_with("?") ? repo_.ResolveShortcutLineDecoded(ctx_, DB(), code.substr(1))
                                 : repo_.ResolveShortcutLineDecodedExact(ctx_, DB(), code);
  };
  auto item = [&](std::string_view code) -> std::string {
    auto r = resolve(code);
    if (!r) return "";
    return r->Line.ItemID + (r->Line.VariantID.empty() ? "" : "/" + r->Line.VariantID) +
           (r->Line.Label.empty() ? "" : " " + r->Line.Label) + " " + std::to_string(r->Line.Price);
  };
  ASSERT_EQ(item("5000112637922"), "cola 150");
  const uint64_t builds = CodeIndexBuildsSoFar();
  EXPECT_EQ(item("COLA-1"), "cola 150");
  EXPECT_EQ(item("?cola"), "cola 150");
  EXPECT_EQ(item("NOPE"), "");
  EXPECT_EQ(CodeIndexBuildsSoFar(), builds) << "an unchanged catalogue is not read again";

  std::vector<step> all = steps;
  all.insert(all.end(), named.begin(), named.end());
  for (const auto& st : all) {
    SCOPED_TRACE(st.name);
    ASSERT_TRUE(db::WithTx(ctx_, DB(), [&](db::Tx& tx) -> Status {
      for (const auto& sql : st.sql) {
        if (auto r = tx.Exec(ctx_, sql); !r) return Fail(r.error());
      }
      return Ok();
    }));
    for (const auto& [code, want] : st.then) EXPECT_EQ(item(code), want) << code;
  }

  // A write not yet committed is seen inside its transaction only, and a
  // rolled-back one never.
  const Error kUndo("undo");
  auto undone = db::WithTx(ctx_, DB(), [&](db::Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx_, "INSERT INTO item_barcodes (barcode, item_id) VALUES ('4000000000009', 'wine')"); !r) {
      return Fail(r.error());
    }
    auto in_tx = repo_.ResolveShortcutLineDecodedExact(ctx_, tx, "4000000000009");
    EXPECT_TRUE(in_tx && in_tx->Line.ItemID == "wine");
    return Fail(kUndo);
  });
  EXPECT_TRUE(!undone && Is(undone.error(), kUndo));
  EXPECT_EQ(item("4000000000009"), "");
}

// With a keeper, a look-up never builds the index itself: the scan after a
// catalogue change is answered from the tables while the keeper builds.
TEST_F(CodeResolution, AKeeperBuildsTheIndexOffTheScans) {
  auto [keeper_ctx, cancel] = WithCancel(ctx_);
  std::thread keeper([&, c = keeper_ctx] { KeepCodeIndex(c, DB()); });
  struct stopper {
    CancelFunc& cancel;
    std::thread& t;
    ~stopper() {
      cancel();
      t.join();
    }
  } stop{cancel, keeper};
  // The index of the generation then, waited for as the keeper builds it.
  auto built = [&]() -> std::shared_ptr<const CodeIndex> {
    for (int i = 0; i < 6000; ++i) {
      if (auto index = CurrentCodeIndex(ctx_, DB())) return index;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  };
  auto first = built();
  ASSERT_TRUE(first) << "the keeper builds at once";
  Exec("INSERT INTO item_barcodes (barcode, item_id) VALUES ('7612345678900', 'wine')");
  // Behind the counter the look-up asks the keeper and answers nothing until
  // it has built (which on a fast machine may already be done): never the
  // stale index.
  auto now = CurrentCodeIndex(ctx_, DB());
  EXPECT_TRUE(!now || now->Generation() > first->Generation()) << "the stale index was answered";
  auto line = repo_.ResolveShortcutLineDecodedExact(ctx_, DB(), "7612345678900");
  EXPECT_TRUE(line && line->Line.ItemID == "wine") << "the tables answer meanwhile";
  auto next = built();
  ASSERT_TRUE(next);
  EXPECT_GT(next->Generation(), first->Generation());
  ASSERT_TRUE(next->ItemBarcode("7612345678900"));
  EXPECT_EQ(*next->ItemBarcode("7612345678900"), "wine");

  // Once the keeper stops, the look-up builds again.
  cancel();
  keeper.join();
  keeper = std::thread([] {});
  Exec("DELETE FROM item_barcodes WHERE barcode = '7612345678900'");
  auto own = CurrentCodeIndex(ctx_, DB());
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->ItemBarcode("7612345678900"));
}

// The name match through the index finds what the tables' LIKE finds, the
// first by name: letter case folded for A-Z only, texts of one or two
// letters, runs no name holds, "_" and "\" as themselves.
TEST_F(CodeResolution, NamesMatchAsTheTablesMatchThem) {
  Exec(R"(INSERT INTO items (id, name, base_price) VALUES
    ('e1', 'Émile crème', 100), ('e2', 'émile Crème brûlée', 110), ('e3', 'CRÈME fraîche', 120),
    ('u1', 'snake_case', 130), ('u2', 'back\slash', 140), ('d1', 'Twin', 150), ('d2', 'Twin', 160),
    ('a1', 'ab', 170), ('a2', 'Abc', 180), ('off', 'Crème off', 190))");
  Exec("UPDATE items SET is_active = 0 WHERE id = 'off'");
  Exec(R"(INSERT INTO item_variants (id, item_id, sku, name, price, is_active) VALUES
    ('v1', 'a1', NULL, 'Blue brûlée', 200, 1), ('v2', 'a1', NULL, 'Zinc', 210, 1))");
  const std::vector<std::string> typed = {
      "émile", "Émile", "ÉMILE", "mile", "crème", "CRÈME", "crÈme", "brûlée", "BRÛLÉE", "e_c", "e_case", "k\\s",
      "\\", "_", "twin", "ab", "a", "AB", "bc", "zinc", "inc", "lue b", "xyz", "q", "fraî", "off", "é", "ûl"};
  for (const auto& text : typed) {
    SCOPED_TRACE(Quote(text));
    auto through_index = repo_.ResolveShortcutLineDecoded(ctx_, DB(), text);
    ASSERT_TRUE(db::WithTx(ctx_, DB(), [&](db::Tx& tx) -> Status {
      auto through_tables = repo_.ResolveShortcutLineDecoded(ctx_, tx, text);
      EXPECT_EQ(through_index ? std::optional(through_index->Line) : std::nullopt,
                through_tables ? std::optional(through_tables->Line) : std::nullopt);
      return Ok();
    }));
  }
  EXPECT_EQ(repo_.ResolveShortcutLineDecoded(ctx_, DB(), "Crème")->Line.ItemID, "e1") << "the first by name";
  EXPECT_EQ(repo_.ResolveShortcutLineDecoded(ctx_, DB(), "émile")->Line.ItemID, "e2") << "É and é are not folded";
}

TEST_F(CodeResolution, ScaleLabels) {
  const std::vector<std::string> weight{"EAN13_WEIGHT_PREFIX2X", "EAN13"};
  const std::vector<std::string> price{"EAN13_PRICE_PREFIX02", "EAN13"};
  const std::vector<std::string> plain{"EAN13"};

  // The label's key finds the item; the weight comes back for the caller.
  ScannedLine s = repo_.ResolveScanLine(ctx_, DB(), "2123456012347", weight);
  ASSERT_TRUE(s.Line);
  EXPECT_EQ(s.Line->ItemID, "cheese");
  EXPECT_EQ(s.Line->SKU, "2123456012347");
  EXPECT_EQ(s.Line->Price, 1890) << "the catalogue price stays on the line";
  EXPECT_TRUE(s.Line->IsWeighed);
  EXPECT_TRUE(s.Decoded.HasEmbeddedWeight);
  EXPECT_EQ(s.Decoded.EmbeddedWeight, "1.234");

  // A full code stored as itself is found at the last tier, with nothing
  // embedded.
  s = repo_.ResolveScanLine(ctx_, DB(), "2999999012348", weight);
  ASSERT_TRUE(s.Line);
  EXPECT_EQ(s.Line->ItemID, "ham");
  EXPECT_EQ(s.Decoded, barcode::Decoded{});

  // With the weight labels off the code is a plain EAN-13, found only when
  // stored whole; the decoded code still comes back.
  s = repo_.ResolveScanLine(ctx_, DB(), "2123456012347", plain);
  EXPECT_FALSE(s.Line);
  EXPECT_EQ(s.Decoded.SymbologyID, "EAN13");

  s = repo_.ResolveScanLine(ctx_, DB(), "0212345001998", price);
  ASSERT_TRUE(s.Line);
  EXPECT_EQ(s.Line->ItemID, "deli");
  EXPECT_TRUE(s.Decoded.HasEmbeddedPrice);
  EXPECT_EQ(s.Decoded.EmbeddedPriceMinor, 199);

  // Nothing enabled decodes nothing and reads nothing.
  s = repo_.ResolveScanLine(ctx_, DB(), "5000112637922", {});
  EXPECT_FALSE(s.Line);
  EXPECT_EQ(s.Decoded, barcode::Decoded{});

  // The shop's setting is what the full resolution uses.
  EXPECT_FALSE(repo_.ResolveShortcutLineDecodedExact(ctx_, DB(), "2123456012347")) << "scale labels start disabled";
  ASSERT_TRUE(settings::SettingsRepo(DB()).Set(ctx_, DB(), "barcode_enabled_symbologies",
                                               R"(["EAN13_WEIGHT_PREFIX2X","EAN13"])"));
  auto r = repo_.ResolveShortcutLineDecodedExact(ctx_, DB(), "2123456012347");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Line.ItemID, "cheese");
  EXPECT_EQ(r->Decoded.EmbeddedWeight, "1.234");
}

TEST_F(CodeResolution, LineFieldsComeFromTheItem) {
  auto wine = repo_.ResolveShortcutLine(ctx_, DB(), "item:wine");
  ASSERT_TRUE(wine);
  EXPECT_TRUE(wine->AgeRestricted);
  EXPECT_EQ(wine->ItemType, "standard");
  EXPECT_EQ(wine->TaxRateBP, 0);
  EXPECT_EQ(wine->TaxCodeID, "");
  auto shirt = repo_.ResolveShortcutLine(ctx_, DB(), "SHIRT-L");
  ASSERT_TRUE(shirt);
  EXPECT_EQ(shirt->TaxRateBP, 2000) << "a variant line is taxed as its item";
  EXPECT_EQ(shirt->TaxCodeID, "tax_std");

  // The price in force, and the stored price without one.
  Exec(
      "INSERT INTO price_history (id, variant_id, price, starts_at) VALUES ('ph-l', 'shirt-l', 1999, "
      "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 hour'))");
  EXPECT_EQ(repo_.ResolveShortcutLine(ctx_, DB(), "4006381333931")->Price, 1999);
  EXPECT_EQ(repo_.ResolveShortcutLine(ctx_, DB(), "COLA-1")->Price, 150);
}

TEST_F(CodeResolution, LinePictures) {
  const std::string lib = std::string(iconid::kLibraryAssetPrefix);
  struct Case {
    std::string what;
    std::optional<std::string> thumbnail;
    std::optional<std::string> icon;
    std::string want;
  } cases[] = {
      {"a photo", "/public/assets/items/a.jpg", std::nullopt, "/public/assets/items/a.jpg"},
      {"a photo beside an icon", "/public/assets/items/a.jpg", "lucide:wine", "/public/assets/items/a.jpg"},
      {"a library picture gives way to the item's own icon", lib + "coffee.svg", "lucide:wine", lib + "wine.svg"},
      {"a library picture stands for its icon", lib + "coffee.svg", std::nullopt, lib + "coffee.svg"},
      {"the library picture without an id stays", lib + "generic.svg", std::nullopt, lib + "generic.svg"},
      {"an icon alone", std::nullopt, "lucide:wine", lib + "wine.svg"},
      {"an icon the library does not know", std::nullopt, "lucide:no-such", lib + "tag.svg"},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = fmt::format("pic-{}", n++);
    Exec(fmt::format("INSERT INTO items (id, name, base_price, icon) VALUES ('{}', 'Pic', 1, {})", id,
                     c.icon ? "'" + *c.icon + "'" : "NULL"));
    if (c.thumbnail) {
      Exec(
          fmt::format("INSERT INTO item_images (id, item_id, role, path) VALUES ('img-{0}', '{0}', 'thumbnail', '{1}')",
                      id, *c.thumbnail));
    }
    auto l = repo_.ResolveShortcutLine(ctx_, DB(), "item:" + id);
    ASSERT_TRUE(l) << c.what;
    EXPECT_EQ(l->ImageURL, c.want) << c.what;
  }
}

// An item's line found through the index says when no variant of the item
// carries a code to sell it by, so a scan reads its variants only when one
// may: never where the variants' own read would find one, and only from an
// index that stands for the catalogue now.
TEST_F(CodeResolution, ALineSaysWhenItsItemHasNoCodedVariants) {
  Exec(R"(INSERT INTO items (id, sku, name, base_price, is_active) VALUES
      ('mug', 'MUG', 'Mug', 800, 1), ('cap', 'CAP', 'Cap', 900, 1), ('hat', 'HAT', 'Hat', 1000, 1),
      ('bag', 'BAG', 'Bag', 1100, 1))");
  Exec(R"(INSERT INTO item_variants (id, item_id, sku, name, price, is_active) VALUES
      ('mug-b', 'mug', NULL, 'Blue', 800, 1), ('cap-r', 'cap', NULL, 'Red', 900, 1),
      ('hat-o', 'hat', 'HAT-O', 'Old', 1000, 0), ('bag-w', 'bag', '  ', 'White', 1100, 1))");
  Exec("INSERT INTO variant_barcodes (barcode, variant_id) VALUES ('4012345000016', 'cap-r')");
  const CatalogRepo catalog;
  struct Case {
    std::string code, item;
    bool none;  // the line says none
  } cases[] = {
      {"COLA-1", "cola", true},  // no variants at all
      {"SHIRT", "shirt", false},  // variants with SKUs
      {"MUG", "mug", true},       // a variant with no code
      {"CAP", "cap", false},      // a variant with a barcode only
      {"HAT", "hat", true},       // its coded variant retired
      {"BAG", "bag", false},      // a SKU of blanks: the variants' read decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto found = repo_.ResolveShortcutLineDecodedExact(ctx_, DB(), c.code);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Line.ItemID, c.item);
    EXPECT_EQ(found->NoCodedVariants, c.none);
    auto variants = catalog.ItemVariantsForSale(ctx_, DB(), c.item);
    ASSERT_TRUE(variants);
    const bool coded = std::any_of(variants->begin(), variants->end(),
                                   [](const VariantView& v) { return !v.Barcode.empty() || !v.SKU.empty(); });
    if (c.none) {
      EXPECT_FALSE(coded) << "the line said none where the variants' read finds one";
    }
    // In a transaction the tables answer and the line claims nothing.
    ASSERT_TRUE(db::WithTx(ctx_, DB(), [&](db::Tx& tx) -> Status {
      auto in_tx = repo_.ResolveShortcutLineDecodedExact(ctx_, tx, c.code);
      EXPECT_TRUE(in_tx && !in_tx->NoCodedVariants);
      return Ok();
    }));
  }
  // A variant's code given, or its last code taken away: the next scan knows.
  Exec("UPDATE item_variants SET sku = 'MUG-B' WHERE id = 'mug-b'");
  EXPECT_FALSE(repo_.ResolveShortcutLineDecodedExact(ctx_, DB(), "MUG")->NoCodedVariants);
  Exec("DELETE FROM variant_barcodes WHERE variant_id = 'cap-r'");
  EXPECT_TRUE(repo_.ResolveShortcutLineDecodedExact(ctx_, DB(), "CAP")->NoCodedVariants);
  // A variant's line is not an item's: it claims nothing of its siblings.
  EXPECT_FALSE(repo_.ResolveShortcutLineDecodedExact(ctx_, DB(), "SHIRT-L")->NoCodedVariants);
}

TEST_F(CodeResolution, ScanCodeKinds) {
  Exec("INSERT INTO vouchers (id) VALUES ('V-1')");
  Exec("INSERT INTO customers (id, name) VALUES ('c1', 'Ann')");
  Exec(
      "INSERT INTO promotions (code, value, customer_id) VALUES ('V-1', 100, NULL), ('ANN', 100, 'c1'), ('NIL', 0, "
      "NULL)");
  WriteSale(sales::salestest::Sale("s1", "V-1"));
  struct Case {
    std::string code, customer;
    ScanKinds want;
  } cases[] = {
      {" V-1 ", "", {true, true, true}},  {"ANN", "", {false, false, false}}, {"ANN", "c1", {false, true, false}},
      {"NIL", "", {false, false, false}}, {"v-1", "", {false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_.ScanCodeKinds(ctx_, DB(), c.code, c.customer).value(), c.want) << c.code;
}

TEST_F(CodeResolution, ItemSearches) {
  auto names = [](const std::vector<catalogtypes::ItemInput>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Name);
    return out;
  };
  EXPECT_EQ(names(repo_.SearchActiveItems(ctx_, DB(), "cola", 0, 0).value()),
            (std::vector<std::string>{"Cola", "Cola Zero", "Weird"}))
      << "by name or SKU";
  EXPECT_EQ(names(repo_.SearchActiveItems(ctx_, DB(), "500011", 0, 0).value()), (std::vector<std::string>{"Cola"}))
      << "by barcode";
  EXPECT_EQ(names(repo_.SearchActiveItems(ctx_, DB(), "%", 0, 0).value()), (std::vector<std::string>{"Sale 50% off"}))
      << "a typed % is a percent sign";
  EXPECT_EQ(repo_.SearchActiveItems(ctx_, DB(), "", -5, 0).value().size(), 11u) << "all active items (limit 20)";
  EXPECT_EQ(names(repo_.SearchActiveItems(ctx_, DB(), "", 1, 2).value()),
            (std::vector<std::string>{"Cola", "Cola Zero"}));
  auto cola = repo_.SearchActiveItems(ctx_, DB(), "COLA-1", 0, 0).value();
  ASSERT_EQ(cola.size(), 1u);
  EXPECT_EQ(cola[0].TaxCodeID, "tax_std");
  EXPECT_EQ(cola[0].Unit, "each");
  EXPECT_EQ(cola[0].CategoryID, std::nullopt);

  auto hits = repo_.SearchItemsForShortcuts(ctx_, DB(), "cola", 0, 0).value();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (ShortcutSearchResult{"cola", "Cola", "5000112637922", "COLA-1", "", "", 150}));
  EXPECT_EQ(repo_.SearchItemsForShortcuts(ctx_, DB(), "", 0, 0).value().size(), 10u);
  EXPECT_EQ(repo_.SearchItemsForShortcuts(ctx_, DB(), "_", 0, 0).value().size(), 0u);

  EXPECT_EQ(repo_.LookupActiveVariant(ctx_, DB(), "shirt-l").value().Price, 2200);
  EXPECT_EQ(repo_.LookupActiveVariant(ctx_, DB(), " ").error().message(), "variantID required");
  EXPECT_EQ(repo_.LookupActiveVariant(ctx_, DB(), "ghost").error().message(), "variant not found: ghost");
  EXPECT_EQ(repo_.LookupActiveVariant(ctx_, DB(), "shirt-s").error().message(), "variant inactive: shirt-s");
}

}  // namespace
}  // namespace cv::catalog
