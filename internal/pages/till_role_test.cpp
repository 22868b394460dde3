/*
 * Runs tillNameTaken over a table of cases on one fresh database, switching the till between
 * joined and not joined through three sync settings. It then calls the name refusal, truncation
 * and role parsing helpers directly, with no database.
 */
#include <gtest/gtest.h>

#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/pages/till_role.h"
#include "internal/settings/store.h"

namespace cv::pages {
namespace {

// Whose name a till may take: the roster, the main till's name on a joined
// till, never its own.
TEST(TillNames, TakenAgainstRosterMainTillAndOwnName) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  Deps deps;
  // The empty deleter keeps the shared_ptr from freeing a database that fx owns.
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  deps.Settings = std::make_shared<settings::Store>(fx->db());
  ASSERT_TRUE(fx->db().Exec(ctx, "INSERT INTO tills (id, name) VALUES ('me', 'Bar'), ('t2', 'İstanbul')"));
  ASSERT_TRUE(deps.Settings->Set(ctx, "till.name", "Front Counter"));
  struct Case {
    std::string label;
    bool joined;
    std::string candidate;
    bool taken;
  } cases[] = {
      {"a roster name in another case", false, " İSTANBUL ", true},
      {"İ is no capital i", false, "istanbul", false},
      {"the main till keeps its own name", false, "front COUNTER", false},
      {"a free name", false, "Terrace", false},
      {"a joined till may re-type its own name", true, "BAR", false},
      {"the main till's name is taken on a joined till", true, "Front Counter", true},
      {"another till of the roster", true, "istanbul", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All three settings are written for each case, so no case inherits the joined state of the
    // one before it.
    ASSERT_TRUE(deps.Settings->Set(ctx, "sync.primary_url", c.joined ? "https://192.168.1.10:8080" : ""));
    ASSERT_TRUE(deps.Settings->Set(ctx, "sync.till_id", c.joined ? "me" : ""));
    ASSERT_TRUE(deps.Settings->Set(ctx, "sync.till_name", c.joined ? "Bar" : ""));
    auto taken = tillNameTaken(ctx, deps, c.candidate);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, c.taken);
  }
  EXPECT_EQ(tillNameRefusalKey(std::string(61, 'x')), "sync.error.name_too_long");
  // U+2067 and U+2069 are invisible direction marks, refused even between ordinary letters.
  EXPECT_EQ(tillNameRefusalKey("a\u2067b\u2069"), "common.error.name_invalid_characters");
  EXPECT_EQ(tillNameRefusalKey("   "), "");
  // Spaces are trimmed before the cut: cutting the padded text at 60 first would leave only 58
  // letters.
  EXPECT_EQ(truncateTillName("  " + std::string(70, 'y') + " "), std::string(60, 'y'));
  EXPECT_EQ(tillRoleFromForm(" ").role, "additional");
  EXPECT_FALSE(tillRoleFromForm("Satellite").ok);
}

}  // namespace
}  // namespace cv::pages
