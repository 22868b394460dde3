/*
 * Runs the catalogue write functions against a fresh database for each test and checks both their
 * answers and the rows they leave behind. The first test follows one item through a refused
 * create, a create, a rename and a refused rename, then does much the same for a variant of that
 * item, so its later steps need the ids the earlier ones returned. The second test puts its item
 * in by plain SQL and checks a stock movement through its own row and the inventory balance.
 */
#include "internal/pos/catalog_writes.h"

#include <gtest/gtest.h>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/stock/stock_movements.h"

namespace cv::pos {
namespace {

class CatalogWrites : public ::testing::Test {
 protected:
  // Answers -1 when the query fails, a number no COUNT gives, so a broken query cannot pass for an
  // empty table.
  int64_t Count(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
};

TEST_F(CatalogWrites, NamesPassTheSingleLineRule) {
  const int64_t before = Count("SELECT COUNT(*) FROM items");
  // Surrounding white space (a trailing line break too) is trimmed; a break
  // inside the name is refused.
  auto refused = CreateItem(ctx_, fx_->db(), {.Name = "Coffee\nLatte", .BasePrice = 250, .IsActive = true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), catalogrules::ErrNameNotSingleLine));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items"), before) << "nothing written";

  auto id = CreateItem(ctx_, fx_->db(), {.Name = "  Tea \n", .BasePrice = 200, .IsActive = true});
  ASSERT_TRUE(id) << id.error().message();
  std::string name;
  ASSERT_TRUE(fx_->db().QueryRow(ctx_, "SELECT name FROM items WHERE id = ?", *id).Scan(name));
  EXPECT_EQ(name, "Tea");

  // The item was created active, so the answer is true whatever this update sets.
  auto was_active =
      UpdateItemReturningWasActive(ctx_, fx_->db(), {.ID = *id, .Name = " Green tea ", .BasePrice = 220});
  ASSERT_TRUE(was_active) << was_active.error().message();
  EXPECT_TRUE(*was_active);
  // U+2028, the Unicode line separator, breaks the rule just as \n does.
  EXPECT_TRUE(Is(UpdateItemReturningWasActive(ctx_, fx_->db(), {.ID = *id, .Name = "Tea\u2028Green"}).error(),
                 catalogrules::ErrNameNotSingleLine));

  auto variant = CreateVariant(ctx_, fx_->db(), {.ItemID = *id, .Name = " Large ", .Price = 300, .IsActive = true});
  ASSERT_TRUE(variant) << variant.error().message();
  ASSERT_TRUE(fx_->db().QueryRow(ctx_, "SELECT name FROM item_variants WHERE id = ?", *variant).Scan(name));
  EXPECT_EQ(name, "Large");
  // A control character, here BEL, is refused with the same error as a line break.
  EXPECT_TRUE(Is(UpdateVariant(ctx_, fx_->db(), {.ID = *variant, .ItemID = *id, .Name = "L\x07"}).error(),
                 catalogrules::ErrNameNotSingleLine));
  auto empty = UpdateVariant(ctx_, fx_->db(), {.ID = *variant, .ItemID = *id, .Name = "", .IsActive = true});
  ASSERT_FALSE(empty) << "an empty name passes the rule and the store refuses it";
  EXPECT_EQ(empty.error().message(), "name required");
}

TEST_F(CatalogWrites, StockMovementsAreRecordedWhole) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, base_price) VALUES ('i1', 'Item', 100)"));
  auto id = RecordStockMovement(ctx_, fx_->db(),
                                {.ItemID = "i1", .LocationID = "loc_main", .Type = "receive", .Quantity = 4});
  ASSERT_TRUE(id) << id.error().message();
  // Looked up by the id returned, which shows that the id answered is the one stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements WHERE id = '" + *id + "'"), 1);
  EXPECT_EQ(Count("SELECT CAST(quantity AS INTEGER) FROM inventory WHERE item_id = 'i1' AND location_id = 'loc_main'"),
            4);
  EXPECT_FALSE(RecordStockMovement(ctx_, fx_->db(), {.ItemID = "i1", .LocationID = "loc_main", .Type = "adjust"}))
      << "a movement of nothing";
}

}  // namespace
}  // namespace cv::pos
