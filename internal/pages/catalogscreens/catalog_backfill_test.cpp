/*
 * Drives the two catalogue fill-ins over HTTP: a case stores items, asks for the preview with GET,
 * applies with POST, and checks the HTML fragment as well as the stored rows. The fixture's
 * helpers write items, variants and codes through the repositories, and then read the answer as
 * plain text. The barcode cases use SKUs that yield a code, yield none, or collide with a code
 * already taken. Further cases cover the fifty-row limit of the lists, a disk that fills before or
 * during the apply, and a till that follows another one.
 */
#include "internal/pages/catalogscreens/catalog_backfill.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/catalog/barcodes.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {
namespace {

// A valid EAN-13 from twelve digits.
std::string EAN13(std::string twelve) {
  // The digits are weighted 1, 3, 1, 3 and so on from the left, and the check digit lifts the sum
  // to a multiple of ten. For 501234567890 the sum is 90, so 10 - 0 gives 10, which the outer % 10
  // turns into 0: the code is 5012345678900. Exactly twelve digits are expected; a shorter string
  // would be read past its end.
  int sum = 0;
  for (size_t i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return twelve + static_cast<char>('0' + (10 - sum % 10) % 10);
}

class BackfillTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The settings store shares the fixture's database and is in place before the routes are
    // registered and served, so a setting written by a case reaches the handlers.
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerCatalog(router_, deps_, plugins_, sale_services_);
    Serve();
  }
  std::string Item(const std::string& name, const std::string& sku, bool active = true) {
    // The item is always created active; a retired one is made by deactivating it afterwards. On a
    // failed create the case is marked failed and goes on with an empty id.
    auto id = repo_.CreateItem(ctx_, fx_->db(), {.SKU = sku, .Name = name, .BasePrice = 100, .IsActive = true});
    EXPECT_TRUE(id) << id.error();
    if (!active) {
      EXPECT_TRUE(repo_.DeactivateItem(ctx_, fx_->db(), *id));
    }
    return id.value_or("");
  }
  void Code(const std::string& code, const std::string& item_id, const std::string& variant_id = {}) {
    // A code has one owner: when a variant is given, the item id is left blank even if the caller
    // passed one.
    catalogtypes::BarcodeInput in{.Barcode = code, .ItemID = variant_id.empty() ? item_id : "",
                                  .VariantID = variant_id, .IsPrimary = true};
    auto st = catalog::BarcodeRepo(fx_->db()).AddBarcode(ctx_, fx_->db(), in);
    // A failed ASSERT leaves only this helper, not the test that called it, so the case runs on
    // but is reported as failed.
    ASSERT_TRUE(st) << st.error();
  }
  std::string Variant(const std::string& item_id, const std::string& name) {
    auto id = repo_.CreateVariant(ctx_, fx_->db(), {.ItemID = item_id, .Name = name, .Price = 100, .IsActive = true});
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  std::vector<std::string> Codes(const std::string& item_id) {
    // A failed read gives one "<error>" entry instead of an empty list, so a check that an item
    // has no codes cannot pass by accident.
    return repo_.ItemBarcodesFor(ctx_, fx_->db(), item_id).value_or(std::vector<std::string>{"<error>"});
  }
  static size_t Count(const std::string& body, const std::string& needle) {
    size_t n = 0;
    for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) ++n;
    return n;
  }
  // The list items of the fragment's list with that test id.
  static std::vector<std::string> ListItems(const std::string& body, const std::string& testid) {
    std::vector<std::string> out;
    // An absent list and a list without entries both come back as an empty vector. The part
    // examined ends at the first closing tag after the test id, so a list nested inside would cut
    // it short.
    auto start = body.find("data-testid=\"" + testid + "\"");
    if (start == std::string::npos) return out;
    auto end = body.find("</ul>", start);
    // The lazy match stops at the nearest closing tag; a greedy one would swallow all entries as
    // one. The dot does not match a line break, so an entry has to stand on one line.
    std::regex li("<li>(.*?)</li>");
    std::string part = body.substr(start, end - start);
    // The iterators keep pointing into part and li, which is why both are named locals that
    // outlive the loop. Group 1 is the entry without its own tags.
    for (std::sregex_iterator it(part.begin(), part.end(), li), stop; it != stop; ++it) out.push_back((*it)[1]);
    return out;
  }
  catalog::CatalogRepo repo_;
};

TEST_F(BackfillTest, BarcodePlanJudgesEveryCandidate) {
  // Free text would read as Code 128, which this shop does not scan.
  const std::vector<std::string> retail = {"EAN13", "EAN8", "UPCA"};
  ASSERT_TRUE(settings::SettingsRepo(fx_->db()).SetEnabledBarcodeSymbologies(ctx_, fx_->db(), retail));
  const std::string code = EAN13("501234567890");
  std::string first = Item("Apple juice", code);
  std::string second = Item("Banana juice", code + ".0");  // a spreadsheet's copy derives the same code
  Item("Carrot cake", "CAKE-01");
  Item("Dried figs", EAN13("400000000001"), false);  // retired: no candidate
  Item("Elder cordial", EAN13("400000000002"));
  std::string owner = Item("Fig roll", "FIG");
  std::string variant = Variant(owner, "Large");
  // Fig roll itself has no code, only its variant Large has. That makes Fig roll a candidate of
  // its own and also the holder that blocks Elder cordial.
  Code(EAN13("400000000002"), "", variant);  // its code sits on another item's variant
  std::string variants_only = Item("Grape soda", EAN13("400000000003"));
  Code(EAN13("400000000004"), "", Variant(variants_only, "Can"));  // only its variant has a code

  auto preview = Get("/api/catalog/barcode-backfill", manager_token_);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The two are Apple juice and Grape soda. Banana juice derives the code Apple juice has already
  // claimed within the same plan, and the others have no usable SKU, a taken code, or are retired.
  EXPECT_NE(preview.body.find("2 items get a barcode from their SKU."), std::string::npos) << preview.body;
  EXPECT_NE(preview.body.find("Apple juice"), std::string::npos);
  EXPECT_NE(preview.body.find("Grape soda"), std::string::npos) << "a variant's code is not the item's own";
  EXPECT_EQ(preview.body.find("Dried figs"), std::string::npos);
  // The whole vectors are compared, so the order by name is checked too, as is the left-to-right
  // span that keeps a SKU readable inside right-to-left text.
  EXPECT_EQ(ListItems(preview.body, "backfill-no-symbology"), (std::vector<std::string>{
                                                                  "Carrot cake (<span dir=\"ltr\">CAKE-01</span>)",
                                                                  "Fig roll (<span dir=\"ltr\">FIG</span>)"}));
  // Apple juice is named as the holder although nothing is stored yet: a claim made earlier in the
  // plan counts like a stored code.
  EXPECT_EQ(ListItems(preview.body, "backfill-already-used"),
            (std::vector<std::string>{
                "Banana juice (<span dir=\"ltr\">" + code + ".0</span>) — This barcode already belongs to Apple juice.",
                "Elder cordial (<span dir=\"ltr\">" + EAN13("400000000002") +
                    "</span>) — This barcode already belongs to Fig roll Large."}));
  EXPECT_NE(preview.body.find("backfill-confirm"), std::string::npos);
  EXPECT_TRUE(Codes(first).empty()) << "a preview writes nothing";

  // Another till takes Grape soda's code between the preview and the apply.
  std::string rival = Item("Hazelnut milk", "HAZEL");
  // The preview promised this code to Grape soda, so the apply can only get it right by planning
  // afresh instead of trusting what was shown.
  Code(EAN13("400000000003"), rival);
  auto applied = PostForm("/api/catalog/barcode-backfill", manager_token_, {});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_NE(applied.body.find("1 barcode assigned."), std::string::npos) << applied.body;
  EXPECT_EQ(Codes(first), std::vector<std::string>{code});
  EXPECT_TRUE(Codes(second).empty());
  EXPECT_TRUE(Codes(variants_only).empty());
  auto skipped = ListItems(applied.body, "backfill-skipped");
  // Five are Carrot cake and Fig roll, whose SKUs match no enabled type, then Banana juice, Elder
  // cordial and now Grape soda, whose codes are taken. Hazelnut milk holds a code of its own and
  // adds no entry.
  ASSERT_EQ(skipped.size(), 5u) << applied.body;
  EXPECT_EQ(skipped.back(), "Grape soda (<span dir=\"ltr\">" + EAN13("400000000003") +
                                "</span>) — This barcode already belongs to Hazelnut milk.");
}

TEST_F(BackfillTest, PreviewListsFiftyAndApplyAssignsAll) {
  // Names and numbers are zero-padded: the two-digit names sort in numeric order, and eight fixed
  // digits plus four counted ones give the twelve that EAN13 needs, from 400000000100 to
  // 400000000172.
  for (int i = 0; i < 73; ++i) Item(fmt::format("Item {:02}", i), EAN13(fmt::format("40000000{:04}", 100 + i)));
  auto preview = Get("/api/catalog/barcode-backfill", manager_token_);
  ASSERT_EQ(preview.status, 200);
  // Fifty rows are drawn and 73 - 50 = 23 are only counted. The limit concerns the display alone,
  // as the apply below stores all 73.
  EXPECT_EQ(Count(preview.body, "<tr><td>Item "), 50u);
  EXPECT_NE(preview.body.find("73 items get a barcode"), std::string::npos);
  EXPECT_NE(preview.body.find("… and 23 more items."), std::string::npos);
  auto applied = PostForm("/api/catalog/barcode-backfill", manager_token_, {});
  EXPECT_NE(applied.body.find("73 barcodes assigned."), std::string::npos) << applied.body;
  // The fallback of -1 keeps a failed query from looking like a valid count.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT count(*) FROM item_barcodes").Get<int64_t>().value_or(-1), 73);
}

// Items whose SKU is no barcode the shop uses are skipped, and a price list
// of such SKUs skips thousands: the dialog names the first fifty of them and
// counts the rest, before and after the apply.
TEST_F(BackfillTest, ThousandsSkippedAreCountedNotListed) {
  // Free text would read as Code 128, which this shop does not scan.
  const std::vector<std::string> retail = {"EAN13", "EAN8", "UPCA"};
  ASSERT_TRUE(settings::SettingsRepo(fx_->db()).SetEnabledBarcodeSymbologies(ctx_, fx_->db(), retail));
  for (int i = 0; i < 120; ++i) Item(fmt::format("Item {:03}", i), fmt::format("SKU-{:03}", i));
  auto preview = Get("/api/catalog/barcode-backfill", manager_token_);
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(ListItems(preview.body, "backfill-no-symbology").size(), 50u);
  // The heading carries the full 120 while the list under it stops at 50, leaving 70 for the
  // closing line.
  EXPECT_NE(preview.body.find("(120)</h3>"), std::string::npos) << "the heading counts all of them";
  EXPECT_NE(preview.body.find("… and 70 more items."), std::string::npos);
  auto applied = PostForm("/api/catalog/barcode-backfill", manager_token_, {});
  // The answer after the apply keeps the same limit. Only the start of the body is printed on
  // failure, as the fragment is long.
  EXPECT_EQ(ListItems(applied.body, "backfill-skipped").size(), 50u) << applied.body.substr(0, 400);
  EXPECT_NE(applied.body.find("120 items skipped:"), std::string::npos);
  EXPECT_NE(applied.body.find("… and 70 more items."), std::string::npos);
}

// A full disk takes no code: before the first one the answer is the storage
// text with 507; after some, the codes stored are counted and each row left
// is listed with the storage text, not "could not be attached" row by row.
TEST_F(BackfillTest, AFullDiskStopsTheBackfillAndSaysSo) {
  const std::vector<std::string> ean13 = {"EAN13"};
  ASSERT_TRUE(settings::SettingsRepo(fx_->db()).SetEnabledBarcodeSymbologies(ctx_, fx_->db(), ean13));
  for (int i = 0; i < 3; ++i) Item(fmt::format("Item {}", i), EAN13(fmt::format("40000000{:04}", 100 + i)));
  FillTheDiskFor("item_barcodes", {"INSERT"});
  // With no code stored yet the whole request is refused, and the count below confirms that no row
  // was left behind.
  EXPECT_TRUE(RefusedForTheDisk(PostForm("/api/catalog/barcode-backfill", manager_token_, {}), false));
  FreeTheDisk();
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT count(*) FROM item_barcodes").Get<int64_t>().value_or(-1), 0);

  // The trigger sees the table before each insert: the first finds 0 rows and passes, the second
  // finds 1 and fails as a full disk would. Of three items one is stored and two remain to be
  // listed.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "CREATE TRIGGER test_full_after_one BEFORE INSERT ON item_barcodes "
                                   "WHEN (SELECT count(*) FROM item_barcodes) >= 1 "
                                   "BEGIN SELECT cv_test_disk_full(); END"));
  auto applied = PostForm("/api/catalog/barcode-backfill", manager_token_, {});
  // Once a code is stored the answer is 200 with a report, since a bare refusal would hide the row
  // already written.
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_NE(applied.body.find("1 barcode assigned."), std::string::npos) << applied.body;
  auto skipped = ListItems(applied.body, "backfill-skipped");
  ASSERT_EQ(skipped.size(), 2u) << applied.body;
  for (const auto& row : skipped) {
    // The message is escaped before the comparison because the fragment shows it as HTML text.
    EXPECT_NE(row.find(tmpl::HTMLEscapeString(l10n::T("en", "common.error.storage").str())), std::string::npos) << row;
  }
}

TEST_F(BackfillTest, NothingToDoShowsOnlyTheEmptyText) {
  auto preview = Get("/api/catalog/barcode-backfill", manager_token_);
  ASSERT_EQ(preview.status, 200);
  EXPECT_NE(preview.body.find("No item needs a barcode from its SKU."), std::string::npos);
  // Without rows there is nothing to confirm, so neither the button nor a table may appear.
  EXPECT_EQ(preview.body.find("backfill-confirm"), std::string::npos);
  EXPECT_EQ(preview.body.find("<table"), std::string::npos);
}

TEST_F(BackfillTest, SKUsPreviewedThenAssignedInOneGo) {
  std::vector<std::string> ids;
  for (int i = 0; i < 53; ++i) ids.push_back(Item(fmt::format("Loose {:02}", i), ""));
  // The SKU is set to NULL directly, so the case does not depend on what creating an item with an
  // empty SKU stores.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE items SET sku = NULL WHERE name LIKE 'Loose %'"));
  auto preview = Get("/api/catalog/sku-backfill", manager_token_);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(Count(preview.body, "<tr><td>Loose "), 50u);
  EXPECT_NE(preview.body.find("… and 3 more items."), std::string::npos);
  // The count is still 53 after the preview and falls to 0 only after the POST, which covers the
  // three items the preview did not list.
  EXPECT_EQ(repo_.CountItemsMissingSKU(ctx_, fx_->db()).value_or(-1), 53) << "a preview writes nothing";

  auto applied = PostForm("/api/catalog/sku-backfill", manager_token_, {});
  ASSERT_EQ(applied.status, 200);
  EXPECT_NE(applied.body.find("53 SKUs assigned."), std::string::npos) << applied.body;
  EXPECT_EQ(repo_.CountItemsMissingSKU(ctx_, fx_->db()).value_or(-1), 0);
  auto again = Get("/api/catalog/sku-backfill", manager_token_);
  EXPECT_NE(again.body.find("Every item has a SKU."), std::string::npos);
  EXPECT_EQ(again.body.find("backfill-confirm"), std::string::npos);
}

TEST_F(BackfillTest, FollowingTillPreviewsButDoesNotApply) {
  Item("Apple juice", EAN13("501234567890"));
  std::string loose = Item("Loose", "");
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE items SET sku = NULL WHERE name = 'Loose'"));
  // A primary address in the settings makes this till a follower. It is set after the items exist,
  // so only the fill-ins are tested under it.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.local:8080"));
  for (std::string path : {"/api/catalog/barcode-backfill", "/api/catalog/sku-backfill"}) {
    SCOPED_TRACE(path);
    // Reading is allowed on a follower and writing answers 409 with a plain text line, hence the
    // newline. A cashier is refused even the preview.
    EXPECT_EQ(Get(path, manager_token_).status, 200);
    auto res = PostForm(path, manager_token_, {});
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, std::string(l10n::T("en", "catalog.error.item_replica_use_primary").str()) + "\n");
    EXPECT_EQ(Get(path, cashier_token_).status, 403);
  }
  // Both tables are checked after the loop, so a refusal that had written something first would
  // show here.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT count(*) FROM item_barcodes").Get<int64_t>().value_or(-1), 0);
  EXPECT_EQ(repo_.CountItemsMissingSKU(ctx_, fx_->db()).value_or(-1), 1);
}

}  // namespace
}  // namespace cv::pages::catalogscreens
