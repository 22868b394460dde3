/*
 * Runs the resolver against a fresh database with three items and two label barcodes, filled
 * before each fixture test. One table covers look-ups with and without the name match, and a
 * second test drives the sale engine to see that price labels stay apart. The weight parser is
 * tested alone, without a database.
 */
#include "internal/tilegrid/price_resolver.h"

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/settings/settings_repo.h"

namespace cv::tilegrid {
namespace {

class PriceResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Exec(R"(INSERT INTO items (id, sku, name, base_price, is_weighed, is_active) VALUES
      ('cola', 'COLA-1', 'Cola', 150, 0, 1),
      ('cheese', NULL, 'Cheddar', 1890, 1, 1),
      ('deli', NULL, 'Deli tray', 999, 0, 1))");
    // The stored barcodes have zeros where a label carries its value and last digit. Scanning
    // 2123456012347 finds 2123456000000, and its 01234 becomes 1.234 kg; scanning 0212345001998
    // finds 0212345000000, and its 00199 becomes a price of 199.
    Exec(R"(INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES
      ('2123456000000', 'cheese', 1), ('0212345000000', 'deli', 1))");
    ASSERT_TRUE(settings::SettingsRepo(fx_->db())
                    .Set(ctx_, fx_->db(), "barcode_enabled_symbologies",
                         R"(["EAN13_WEIGHT_PREFIX2X","EAN13_PRICE_PREFIX02","EAN13"])"));
  }
  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = fx_->db().Exec(ctx_, sql, args...);
    // A fatal failure leaves only Exec, but gtest skips the test body once SetUp has recorded one.
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  // Must stay below fx_: members are initialised in declaration order, and this one uses the
  // database at once.
  PriceResolverAdapter resolver_{ButtonStore(fx_->db())};
};

TEST_F(PriceResolverTest, CodesBecomeLines) {
  struct Case {
    std::string code;
    bool exact;
    std::string item;  // "" for not found
    std::string sku;
    int64_t price;
    double qty;
    bool qty_from_code, no_merge;
  } cases[] = {
      {"COLA-1", false, "cola", "COLA-1", 150, 1, false, false},
      {"COLA-1 ", true, "cola", "COLA-1", 150, 1, false, false},  // tried again trimmed
      {"   ", false, "", "", 0, 0, false, false},
      {"col", false, "cola", "col", 150, 1, false, false},  // the name match
      {"col", true, "", "", 0, 0, false, false},
      {"item:cola", true, "cola", "", 150, 1, false, false},
      {"2123456012347", true, "cheese", "2123456012347", 1890, 1.234, true, false},
      {"0212345001998", true, "deli", "0212345001998", 199, 1, true, true},
  };
  for (const auto& c : cases) {
    auto line = c.exact ? resolver_.ResolveExact(c.code) : resolver_.Resolve(c.code);
    // A row with no item expects no line, so its other columns are not looked at.
    if (c.item.empty()) {
      EXPECT_FALSE(line) << c.code;
      continue;
    }
    ASSERT_TRUE(line) << c.code;
    EXPECT_EQ(line->ItemID, c.item) << c.code;
    EXPECT_EQ(line->SKU, c.sku) << c.code;
    EXPECT_EQ(line->PriceCents.Minor(), c.price) << c.code;
    EXPECT_DOUBLE_EQ(line->Qty, c.qty) << c.code;
    EXPECT_EQ(line->QtyFromCode, c.qty_from_code) << c.code;
    EXPECT_EQ(line->NoMerge, c.no_merge) << c.code;
  }
}

TEST_F(PriceResolverTest, APriceLabelScannedTwiceGivesTwoLines) {
  pos::Service engine(pos::Config{}, std::make_shared<PriceResolverAdapter>(ButtonStore(fx_->db())));
  // The basket is what the test reads back; this step's own answer is not under test.
  (void)engine.Scan("0212345001998");
  auto basket = engine.Scan("0212345001998");
  // Merged scans would leave one line here, and the index below would run past the end.
  ASSERT_EQ(basket.Lines.size(), 2u);
  EXPECT_EQ(basket.Lines[1].PriceCents.Minor(), 199);
}

// Zero is a valid weight, but a leading space is not: the parser does no trimming of its own.
TEST(EmbeddedWeight, OnlyPlainNonNegativeDecimals) {
  EXPECT_EQ(parseEmbeddedWeight("1.234"), 1.234);
  EXPECT_EQ(parseEmbeddedWeight("0.000"), 0.0);
  for (std::string_view bad : {"", "1,234", "-1.0", "nan", "inf", "1.2kg", " 1.2"}) {
    EXPECT_EQ(parseEmbeddedWeight(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace cv::tilegrid
