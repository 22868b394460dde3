/*
 * Checks the operator texts against a fresh database and the embedded translations. SetUp loads
 * the texts and seeds the owners that the conflicts point at. The test then walks a table of
 * errors, comparing the exact English and checking that three other languages differ from it.
 */
#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/catalogedit/barcode_conflict.h"

#include <gtest/gtest.h>

#include "internal/catalog/barcodes.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"

namespace cv::pages::catalogedit {
namespace {

class FriendlyBarcodeConflictTest : public ::testing::Test {
 protected:
  // The translations must be loaded before the first Friendly call, since the expected texts come
  // from them.
  void SetUp() override {
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat) << cat.error().message();
    l10n::InitI18n(*cat, "en");
    // The item codeonly has an empty name, so its label falls back to the code, which the barcode
    // row below supplies as 4006381333931.
    Exec("INSERT INTO items (id, name, base_price) VALUES ('named', 'Oat milk', 100), ('codeonly', '', 100)");
    Exec("INSERT INTO item_barcodes (barcode, item_id) VALUES ('4006381333931', 'codeonly')");
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('v1', 'named', 'Large', 150)");
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void Exec(std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  std::string Friendly(std::string_view locale, const Error& err) {
    return FriendlyBarcodeConflict(ctx_, repo_, fx_->db(), locale, err);
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  catalog::CatalogRepo repo_;
};

// Wrapped errors sit beside bare ones to show that a refusal is recognised through added context.
// The id deleted has no row, which leads to the unknown-owner text.
TEST_F(FriendlyBarcodeConflictTest, EachRefusalGetsItsOwnText) {
  struct Case {
    std::string name;
    Error err;
    std::string en;
  } cases[] = {
      {"no symbology", Wrap(catalog::ErrNoEnabledSymbology, "add"),
       "This barcode doesn't match any barcode type switched on for this shop."},
      {"inactive variant", Wrap(catalog::ErrVariantInactive, "add"),
       "This variant is switched off, so it can't get a barcode."},
      {"item by name", catalog::NewBarcodeConflictError("item", "named"), "This barcode already belongs to Oat milk."},
      {"item by code", Wrap(catalog::NewBarcodeConflictError("item", "codeonly"), "barcode x"),
       "This barcode already belongs to 4006381333931."},
      {"variant", catalog::NewBarcodeConflictError("variant", "v1"), "This barcode already belongs to Oat milk Large."},
      {"gone", catalog::NewBarcodeConflictError("item", "deleted"), "This barcode already belongs to another item."},
      {"other", Error("disk I/O error"), "The barcode couldn't be added. Please try again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Friendly("en", c.err), c.en) << c.name;
    // Every text is translated; none is the English one or the bare key.
    for (std::string_view locale : {"ar", "fa", "tr"}) {
      std::string text = Friendly(locale, c.err);
      EXPECT_NE(text, c.en) << c.name << " " << locale;
      // A key that leaks through as text would still carry this prefix.
      EXPECT_EQ(text.find("catalog."), std::string::npos) << c.name << " " << locale;
    }
  }
  // U+2068 and U+2069 isolate the Latin name, so that it keeps its own direction inside
  // right-to-left Arabic text.
  EXPECT_NE(Friendly("ar", catalog::NewBarcodeConflictError("item", "named")).find("\u2068Oat milk\u2069"),
            std::string::npos);
}

}  // namespace
}  // namespace cv::pages::catalogedit
