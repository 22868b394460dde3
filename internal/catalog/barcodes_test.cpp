/*
 * Checks how scan codes are resolved to a stored key, written to an item or variant, found again
 * and deleted, against the fixture's database. A code has two ways in: AddBarcode normalises and
 * writes in one call, while the Put helper resolves first and hands the result to PutBarcodeTx.
 * Both must keep the same owner rules, so the conflict and limit tests drive each of them. Results
 * are read back through the repositories and with plain SQL on the code tables. The enabled
 * symbologies are shared state: a changed list holds until it is set again.
 */
#include "internal/catalog/barcodes.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/code_lookups.h"
#include "internal/catalog/errors.h"

namespace cv::catalog {
namespace {

class CatalogBarcodes : public CatalogTest {
 protected:
  // Writes through a SettingsRepo of its own; barcodes_ sees the new list because both work on the
  // same handle and share its cache. ASSERT_TRUE needs a void function, and its failure leaves
  // this helper but not the test that called it.
  void Enable(std::string_view json_list) {
    auto st = settings::SettingsRepo(DB()).Set(ctx_, DB(), "barcode_enabled_symbologies", json_list);
    ASSERT_TRUE(st) << st.error();
  }
  // VariantID stays unset, since an input must name exactly one owner.
  BarcodeInput ForItem(std::string_view item, std::string code, std::string type = "", bool primary = false) {
    BarcodeInput in;
    in.ItemID = std::string(item);
    in.Barcode = std::move(code);
    in.BarcodeType = std::move(type);
    in.IsPrimary = primary;
    return in;
  }
  // Resolves before it writes, so a refused code returns its error with no write tried. The value
  // is true when the code was newly stored and false when the owner already held it and its row
  // was rewritten.
  Result<bool> Put(std::string_view item, std::string_view variant, std::string_view raw, bool primary = false) {
    auto r = barcodes_.ResolveBarcode(ctx_, DB(), raw);
    if (!r) return Fail(r.error());
    return repo_.PutBarcodeTx(ctx_, DB(), BarcodePut{*r, std::string(item), std::string(variant), primary});
  }
  // Counts both tables, so a code stored under the wrong kind of owner shows up too.
  int64_t Codes() {
    return Int("SELECT (SELECT COUNT(*) FROM item_barcodes) + (SELECT COUNT(*) FROM variant_barcodes)");
  }

  // Initialised right after the CatalogTest base, so DB() has to work before any SetUp runs.
  BarcodeRepo barcodes_{DB()};
};

TEST_F(CatalogBarcodes, AddStoresTheNormalisedFormOrRefuses) {
  const std::string kDefault = "";
  const std::string kPrice02 = R"(["EAN13","EAN13_PRICE_PREFIX02"])";
  // A case either names key and stored_type or names an error, which is matched as a substring. In
  // the control character case the literal is split after \x01, because C and D are hex digits and
  // would otherwise be read as part of the escape.
  struct Case {
    std::string enabled, code, type;
    std::string key, stored_type, error;
    // Set where callers can tell the refusal by its kind and not just by its text.
    const Error* sentinel = nullptr;
  } cases[] = {
      {kDefault, "0212345002506", "", "0212345002506", "EAN13", ""},
      {kPrice02, "0212345002506", "", "0212345000000", "EAN13_PRICE_PREFIX02", ""},
      {kDefault, "4006381333931", "ean13", "4006381333931", "EAN13", ""},
      {kDefault, "4006381333932", "ean13", "", "",
       R"(invalid EAN-13 barcode "4006381333932": expected 13 digits with a valid check digit)", &ErrInvalidEAN13},
      {kDefault, "hello-world", " CODE128 ", "hello-world", "CODE128", ""},
      {kDefault,
       "AB\x01"
       "CD",
       "CODE128", "", "", R"(barcode "AB\x01CD" must be 1–64 printable characters with no spaces)"},
      {kDefault, "AB CD", "", "", "", R"(barcode "AB CD" must be 1–64 printable characters with no spaces)"},
      {kDefault, std::string(65, 'A'), "CODE128", "", "", "must be 1–64 printable characters"},
      {R"(["EAN8"])", "4006381333931", "", "", "",
       R"(barcode matches no enabled symbology: "4006381333931" (enabled: EAN8))", &ErrNoEnabledSymbology},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled + " " + c.code + " " + c.type);
    // Clears what the case before stored: several cases reuse a code, which would now conflict
    // with the earlier item, and the refusal branch expects a count of zero.
    Exec("DELETE FROM item_barcodes");
    if (!c.enabled.empty()) Enable(c.enabled);
    std::string item = MustCreate(Item("Milk"));
    auto st = barcodes_.AddBarcode(ctx_, DB(), ForItem(item, c.code, c.type));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(Text("SELECT barcode FROM item_barcodes WHERE item_id = ?", item), c.key);
      // The type is stored trimmed and in upper case: " CODE128 " is kept as CODE128 and ean13 as
      // EAN13.
      EXPECT_EQ(Text("SELECT barcode_type FROM item_barcodes WHERE item_id = ?", item), c.stored_type);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error();
      if (c.sentinel) {
        EXPECT_TRUE(Is(st.error(), *c.sentinel));
      }
      EXPECT_EQ(Codes(), 0);
    }
    // Puts a list without the price prefix back. Otherwise the narrow list of one case, such as
    // EAN8 alone, would decide the match in the next.
    if (!c.enabled.empty()) Enable(R"(["EAN13","EAN8","UPCA","UPCE","GTIN14","CODE128","CODE39","INTERNAL_PLU"])");
  }
}

TEST_F(CatalogBarcodes, PriceLabelFindsItsItemWhateverPriceItCarries) {
  Enable(R"(["EAN13","EAN13_PRICE_PREFIX02"])");
  std::string cheese = MustCreate(Item("Cheese"));
  ASSERT_TRUE(barcodes_.AddBarcode(ctx_, DB(), ForItem(cheese, "0212345002506")));
  // The first scan differs from the added code in price and check digit, yet both reduce to
  // 0212345 and six zeros. The third is that key itself. Its check digit would have to be 7, so it
  // is no valid EAN-13 and is found by the look-up of the code as given.
  for (std::string_view scan : {"0212345003992", "0212345002506", "0212345000000"}) {
    auto id = barcodes_.ItemIDForBarcode(ctx_, DB(), scan);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->value_or("-"), cheese) << scan;
    EXPECT_TRUE(barcodes_.BarcodeExists(ctx_, DB(), scan).value_or(false)) << scan;
  }
  // The exact owner look-up has no fallback.
  EXPECT_FALSE(repo_.BarcodeOwner(ctx_, DB(), "0212345003992").value());
  // Deletes with a price that was never added: the code as given is stored nowhere, so its lookup
  // key 0212345000000 is what gets removed.
  ASSERT_TRUE(barcodes_.DeleteBarcode(ctx_, DB(), "0212345003992"));
  EXPECT_EQ(Codes(), 0);
  // Nothing stored and nothing matched: no error, nothing changed.
  EXPECT_TRUE(barcodes_.DeleteBarcode(ctx_, DB(), "no-such-code"));
  EXPECT_FALSE(barcodes_.ItemIDForBarcode(ctx_, DB(), "no-such-code").value());
}

TEST_F(CatalogBarcodes, ManyCodesAtOnceAreFoundAsEachAlone) {
  Enable(R"(["EAN13","EAN13_PRICE_PREFIX02","CODE128"])");
  std::string cheese = MustCreate(Item("Cheese"));
  std::string shirt = MustCreate(Item("Shirt"));
  std::string red = MustVariant(shirt, "Red");
  ASSERT_TRUE(barcodes_.AddBarcode(ctx_, DB(), ForItem(cheese, "0212345002506")));
  ASSERT_TRUE(Put(shirt, red, "4006381333931"));
  ASSERT_TRUE(barcodes_.AddBarcode(ctx_, DB(), ForItem(shirt, "shelf-7", "CODE128")));
  // A price label by another price, a variant's code, a code of its own, codes
  // stored nowhere, repeats, and enough of them for more than one statement.
  std::vector<std::string> codes = {"0212345003992", "4006381333931", "shelf-7", "4006381333948", "no-such-code",
                                    "shelf-7"};
  for (int i = 0; i < 1200; ++i) codes.push_back("unknown-" + std::to_string(i));
  codes.push_back("0212345000000");
  // The views point into the strings of codes, so nothing may be added to codes after this line.
  const std::vector<std::string_view> views(codes.begin(), codes.end());
  auto many = BarcodesExist(ctx_, DB(), barcodes_, views);
  ASSERT_TRUE(many) << many.error();
  ASSERT_EQ(many->size(), codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ((*many)[i], barcodes_.BarcodeExists(ctx_, DB(), codes[i]).value()) << codes[i];
  }
  // The five are the price label by another price, the variant's code, shelf-7 twice and the price
  // label's key. A repeated code is answered at each of its places.
  EXPECT_EQ(std::count(many->begin(), many->end(), true), 5);
  EXPECT_TRUE(BarcodesExist(ctx_, DB(), barcodes_, {}).value().empty());
  // Fewer codes than a table holds: that table is asked by the list (a price
  // label by its code and by its lookup key).
  for (const std::string code : {"shelf-7", "4006381333931", "no-such-code", "0212345003992"}) {
    EXPECT_EQ(BarcodesExist(ctx_, DB(), barcodes_, std::vector<std::string_view>{code}).value(),
              std::vector<bool>{barcodes_.BarcodeExists(ctx_, DB(), code).value()})
        << code;
  }
}

TEST_F(CatalogBarcodes, OneOwnerAcrossItemsAndVariants) {
  std::string shirt = MustCreate(Item("Shirt"));
  std::string red = MustVariant(shirt, "Red");
  std::string socks = MustCreate(Item("Socks"));
  ASSERT_TRUE(Put(shirt, red, "4006381333931"));

  // AddBarcode reports the conflict without the code in front, whereas PutBarcodeTx below puts the
  // raw value before the same message.
  auto st = barcodes_.AddBarcode(ctx_, DB(), ForItem(socks, "4006381333931"));
  ASSERT_FALSE(st);
  const auto* c = As<BarcodeConflictError>(st.error());
  ASSERT_NE(c, nullptr) << st.error();
  EXPECT_EQ(c->TargetType, "variant");
  EXPECT_EQ(c->TargetID, red);
  EXPECT_EQ(st.error().message(), "barcode already assigned to variant " + red);

  ASSERT_TRUE(Put(socks, "", "5901234123457"));
  // The blanks around the code are trimmed on resolving, so the conflict carries the bare digits.
  auto put = Put(shirt, red, " 5901234123457 ");
  ASSERT_FALSE(put);
  c = As<BarcodeConflictError>(put.error());
  ASSERT_NE(c, nullptr) << put.error();
  EXPECT_EQ(c->TargetType, "item");
  EXPECT_EQ(c->TargetID, socks);
  EXPECT_EQ(c->Barcode, "5901234123457");
  EXPECT_EQ(put.error().message(), "barcode 5901234123457: barcode already assigned to item " + socks);

  // A variant of another item is refused before anything is written.
  auto other = Put(socks, red, "0212345002506");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "variant " + red + " belongs to another item");
  // Still the code of red and the code of socks; the refused write left no row in either table.
  EXPECT_EQ(Codes(), 2);

  // A delete names its owner: the item cannot remove its variant's code.
  EXPECT_FALSE(repo_.DeleteOwnedBarcodeTx(ctx_, DB(), "4006381333931", shirt, "").value());
  EXPECT_FALSE(repo_.DeleteOwnedBarcodeTx(ctx_, DB(), "5901234123457", shirt, "").value());
  EXPECT_EQ(Codes(), 2);

  auto owner = repo_.BarcodeOwner(ctx_, DB(), "4006381333931");
  ASSERT_TRUE(owner && *owner);
  // The first dereference opens the Result, the second the optional owner, which is empty for a
  // code nobody holds.
  EXPECT_EQ(**owner, (BarcodeOwnerRef{"variant", red}));
  EXPECT_EQ(barcodes_.ItemIDForBarcode(ctx_, DB(), "4006381333931").value(), shirt);
  // Once a variant is named the item ID plays no part, as this made-up one shows.
  EXPECT_TRUE(repo_.DeleteOwnedBarcodeTx(ctx_, DB(), "4006381333931", "ignored", red).value());
  EXPECT_FALSE(repo_.BarcodeOwner(ctx_, DB(), "4006381333931").value());
}

TEST_F(CatalogBarcodes, AnOwnerKeepsAtMostTwentyCodesAndOnePrimary) {
  std::string item = MustCreate(Item("Tea"));
  // Fills the item with TEA-00 to TEA-19 and makes TEA-00 the primary, so that the next new code
  // is the twenty-first.
  for (int i = 0; i < kMaxBarcodesPerOwner; ++i) {
    auto created = Put(item, "", fmt::format("TEA-{:02}", i), i == 0);
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(*created);
  }
  auto put21 = Put(item, "", "TEA-20");
  ASSERT_FALSE(put21);
  EXPECT_EQ(put21.error().message(), "an item can have at most 20 barcodes");
  auto add21 = barcodes_.AddBarcode(ctx_, DB(), ForItem(item, "TEA-20", "CODE128"));
  ASSERT_FALSE(add21);
  EXPECT_EQ(add21.error().message(), "an item can have at most 20 barcodes");

  // Rewriting one of the twenty is allowed, and moves the primary flag.
  auto again = Put(item, "", "TEA-07", true);
  // The limit applies to new codes, so a full owner can still change a code it holds; false says
  // that no row was added.
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  // group_concat would list a second primary after a comma, so this one name also proves that
  // TEA-00 lost its flag.
  EXPECT_EQ(Text("SELECT group_concat(barcode) FROM item_barcodes WHERE is_primary = 1"), "TEA-07");
  ASSERT_TRUE(barcodes_.AddBarcode(ctx_, DB(), ForItem(item, "TEA-11", "CODE128", true)));
  EXPECT_EQ(Text("SELECT group_concat(barcode) FROM item_barcodes WHERE is_primary = 1"), "TEA-11");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_barcodes"), kMaxBarcodesPerOwner);

  auto list = repo_.ItemBarcodesFor(ctx_, DB(), item);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front(), "TEA-11");
  // The primary leads and the others follow from TEA-00, although TEA-00 and TEA-07 were primary
  // before. Order by code and order of creation agree here, so the test does not tell them apart.
  EXPECT_EQ((*list)[1], "TEA-00");
  auto all = repo_.ItemBarcodes(ctx_, DB());
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[item], *list);
  EXPECT_EQ(repo_.ItemFirstBarcodes(ctx_, DB()).value().at(item), list->front()) << "what a tile is coded by";
}

TEST_F(CatalogBarcodes, ResolveAndNormaliseRefuseWhatCannotBeStored) {
  auto r = barcodes_.ResolveBarcode(ctx_, DB(), "  4006381333931 ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ResolvedBarcode{"4006381333931", "4006381333931", "EAN13"}));
  for (std::string_view bad : {"", "   ", "40063 81333931"}) {
    auto b = barcodes_.ResolveBarcode(ctx_, DB(), bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_NE(b.error().message().find("printable characters with no spaces"), std::string::npos) << b.error();
  }

  // Barcode is left unset: the typed path refuses it as matching no enabled symbology, not with
  // the message about printable characters, and names the type in upper case.
  BarcodeInput typed;
  typed.ItemID = "x";
  typed.BarcodeType = "code128";
  auto empty = barcodes_.NormalizeTypedBarcode(ctx_, DB(), typed);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrNoEnabledSymbology));
  EXPECT_NE(empty.error().message().find(R"("" as CODE128)"), std::string::npos) << empty.error();

  // The code hardly matters here, because naming two owners is refused by itself.
  BarcodeInput both = ForItem("a", "123");
  both.VariantID = "b";
  EXPECT_EQ(barcodes_.NormalizeBarcode(ctx_, DB(), both).error().message(),
            "provide exactly one of item_id or variant_id");
}

TEST_F(CatalogBarcodes, RetiredOwnersAndNumberOnlyItems) {
  std::string coat = MustCreate(Item("Coat"));
  std::string blue = MustVariant(coat, "Blue", 100, "COAT-B");
  Exec("UPDATE items SET sku = 'COAT' WHERE id = ?", coat);
  ASSERT_TRUE(Put(coat, blue, "5901234123457"));
  auto listed = repo_.ItemsWithoutBarcode(ctx_, DB());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // The variant's code does not count for its parent: coat has a SKU and no code of its own, so it
  // stays listed.
  EXPECT_EQ(listed->front(), (ItemNumberOnly{coat, "COAT", "Coat"}));

  ASSERT_TRUE(repo_.DeactivateVariant(ctx_, DB(), blue));
  BarcodeInput in;
  in.VariantID = blue;
  // A code nobody holds yet, so the refusal can come only from the inactive variant and not from a
  // conflict.
  in.Barcode = "4006381333931";
  auto st = barcodes_.AddBarcode(ctx_, DB(), in);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrVariantInactive));
  EXPECT_EQ(st.error().message(), "variant inactive: " + blue);
}

}  // namespace
}  // namespace cv::catalog
