#include "internal/pages/audit_row.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::pages {
namespace {

// The row goes with the change it records: written on a transaction it is
// undone when that rolls back and kept when it commits, and a change a
// manager's PIN approved names both people.
TEST(WriteAudit, GoesWithTheTransactionItIsWrittenOn) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  for (const char* id : {"u-1", "mgr"}) {
    ASSERT_TRUE(fx->db().Exec(ctx, "INSERT INTO users (id, username, display_name) VALUES (?, ?, ?)", id, id, id));
  }
  auto actors = [&](std::string_view action) {
    std::string out;
    auto rows = fx->db().Query(ctx,
                               "SELECT actor_id || '/' || COALESCE(blocked_actor_id, '') FROM audit_log "
                               "WHERE action = ? ORDER BY created_at",
                               action);
    EXPECT_TRUE(rows) << rows.error();
    while (rows && rows->Next()) {
      std::string a;
      EXPECT_TRUE(rows->Scan(a));
      out += a + ";";
    }
    return out;
  };

  {
    auto tx = fx->db().Begin(ctx);
    ASSERT_TRUE(tx) << tx.error();
    auto st = writeAudit(ctx, *tx, "u-1", "", "user", "u-9", "user_role_changed", nullptr);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(actors("user_role_changed"), "") << "a rolled-back change leaves no row";

  {
    auto tx = fx->db().Begin(ctx);
    ASSERT_TRUE(tx) << tx.error();
    auto st = writeAudit(ctx, *tx, "mgr", "u-1", "user", "u-9", "user_role_changed", {{"to", "manager"}});
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(tx->Commit());
  }
  auto st = writeAudit(ctx, fx->db(), "u-1", "", "user", "u-9", "user_pin_set", nullptr);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(actors("user_role_changed"), "mgr/u-1;");
  EXPECT_EQ(actors("user_pin_set"), "u-1/;") << "written on the pool, at once";
}

}  // namespace
}  // namespace cv::pages
