/*
 * Tests the ledger by applying batches and listing the scope again, following one path through
 * being recorded, missed twice and recorded once more.
 */
#include "internal/syncstore/asset_ledger.h"

#include <gtest/gtest.h>

#include "internal/dbtest/store_test.h"

namespace cv::syncstore {
namespace {

class AssetLedgerTest : public dbtest::StoreTest {
 protected:
  std::map<std::string, SyncAssetLedgerRow> List(std::string_view scope) { return repo_.List(ctx_, DB(), scope).value(); }
  SyncAssetLedgerRepo repo_;
};

TEST_F(AssetLedgerTest, MissesCountFromTheFirstAndANamingClearsThem) {
  // An empty batch must succeed, though it has nothing to write.
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), "items", {}));
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), "items", {.Record = {{.Path = "a.png", .Size = 3, .Mod = 100}, {.Path = "b.png", .Size = 4, .Mod = 200}}}));
  // The same path under another scope is a row of its own, so the misses below must not reach it.
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), "categories", {.Record = {{.Path = "a.png", .Size = 9, .Mod = 9}}}));
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), "items", {.Miss = {"a.png", "nowhere.png"}, .MissAt = 1000}));
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), "items", {.Miss = {"a.png"}, .MissAt = 2000}));
  auto items = List("items");
  EXPECT_EQ(items["a.png"], (SyncAssetLedgerRow{.Path = "a.png", .Size = 3, .Mod = 100, .UnreferencedSince = 1000, .Misses = 2}));
  EXPECT_EQ(items["b.png"].UnreferencedSince, 0);
  EXPECT_EQ(items.size(), 2u) << "a miss of a path without a row writes nothing";
  EXPECT_EQ(List("categories")["a.png"].Misses, 0) << "scopes are independent";

  // One batch both records and deletes. The row expected for a.png names no misses, so its
  // defaults of 0 check that recording cleared the earlier two.
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), "items", {.Record = {{.Path = "a.png", .Size = 5, .Mod = 300}}, .Delete = {"b.png"}}));
  items = List("items");
  EXPECT_EQ(items["a.png"], (SyncAssetLedgerRow{.Path = "a.png", .Size = 5, .Mod = 300}));
  EXPECT_FALSE(items.contains("b.png"));
}

}  // namespace
}  // namespace cv::syncstore
