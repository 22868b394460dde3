/*
 * Runs the backfill on a new database for each value of the primary URL setting, then compares the
 * captured log lines and the number of items still without a SKU. A second run on the same
 * database must log nothing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/app/app.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::app {
namespace {

class BackfillLog final : public bootLogger {
 public:
  void Info(std::string_view msg) override { lines.push_back("INFO " + std::string(msg)); }
  void Error(std::string_view msg) override { lines.push_back("ERROR " + std::string(msg)); }
  std::vector<std::string> lines;
};

TEST(SKUBackfillAtBoot, OnlyTheMainTillNumbersItsItems) {
  struct Case {
    const char* primary;  // nullptr: not set
    std::vector<std::string> want_log;
    int64_t want_missing;
  } cases[] = {
      {nullptr, {"INFO assigned a generated SKU to 2 catalog item(s) that had none (cv-docs#3097)"}, 0},
      {"  ", {"INFO assigned a generated SKU to 2 catalog item(s) that had none (cv-docs#3097)"}, 0},
      {"https://main.local:8080", {}, 2},
  };
  for (const auto& c : cases) {
    auto fx = dbtest::FreshDB::MustMake();
    Context ctx;
    // Neither row names a sku, so both start as NULL: a skipped backfill leaves 2 and a completed
    // one leaves 0.
    ASSERT_TRUE(fx->db().Exec(ctx, "INSERT INTO items (id, name, base_price) VALUES ('a', 'A', 1), ('b', 'B', 1)"));
    if (c.primary) {
      ASSERT_TRUE(fx->db().Exec(ctx, "INSERT INTO settings (key, value) VALUES ('sync.primary_url', ?)", c.primary));
    }
    BackfillLog log;
    backfillItemSKUsOnPrimary(ctx, fx->db(), log);
    EXPECT_EQ(log.lines, c.want_log) << (c.primary ? c.primary : "unset");
    // A failed query becomes -1, which matches neither expected count, so it cannot pass as 0.
    EXPECT_EQ(fx->db().QueryRow(ctx, "SELECT COUNT(*) FROM items WHERE sku IS NULL").Get<int64_t>().value_or(-1),
              c.want_missing);
    // A separate log keeps the first run's line out of this check.
    BackfillLog again;
    backfillItemSKUsOnPrimary(ctx, fx->db(), again);
    EXPECT_TRUE(again.lines.empty()) << "nothing left to number: nothing logged";
  }
}

}  // namespace
}  // namespace cv::app
