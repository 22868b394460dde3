#include "internal/server/related_items_task.h"

#include <gtest/gtest.h>

#include "internal/dbtest/fresh_db.h"
#include "internal/server/capture_test.h"

namespace cv::server {
namespace {

TEST(RelatedItemsTask, LogsWhatEachRebuildWroteOrWhyItFailed) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto& db = fx->db();
  for (const char* sql : {
           "INSERT INTO items (id, name, base_price) VALUES ('a', 'A', 1), ('b', 'B', 1)",
           "INSERT INTO sales (id, receipt_no, subtotal, total, created_at) VALUES "
           "('s1', 'R1', 0, 0, datetime('now', '-1 day')), ('s2', 'R2', 0, 0, datetime('now', '-2 days'))",
           "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
           "tax_amount, total_before_tax, total_after_tax) VALUES ('l1', 's1', 1, 'a', 'A', 1, 0, 0, 0, 0, 0), "
           "('l2', 's1', 2, 'b', 'B', 1, 0, 0, 0, 0, 0), ('l3', 's2', 1, 'a', 'A', 1, 0, 0, 0, 0, 0), "
           "('l4', 's2', 2, 'b', 'B', 1, 0, 0, 0, 0, 0)",
       }) {
    ASSERT_TRUE(db.Exec(ctx, sql)) << sql;
  }
  {
    Captured log;
    rebuildRelatedItems(ctx, db);
    EXPECT_EQ(log.Matching("[RelatedItems] rebuilt 2 co-occurrence pairs").size(), 1u);
  }
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE related_items"));
  Captured log;
  rebuildRelatedItems(ctx, db);
  auto failed = log.Matching("[RelatedItems] rebuild failed: related_items.rebuild: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("no such table"), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace cv::server
