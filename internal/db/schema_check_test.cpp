/*
 * Runs the full check and the settings trigger check over fresh databases, some altered by SQL
 * first, and compares the exact error texts of the refusals. The reference is built once per
 * process, so a scratch folder is written to only by the test that happens to need it first.
 */
#include "internal/db/schema_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/db/migrate.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::db {
namespace {

class SchemaCheck : public ::testing::Test {
 protected:
  Status Full() { return checkMigratedSchema(fx_->db(), scratch_.path()); }
  Status Triggers() { return checkSettingsTriggers(fx_->db(), scratch_.path()); }
  // A fatal assertion leaves only this helper, so after a failed statement the test body still
  // goes on.
  void Run(std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(Context(), sql)) << sql; }

  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  dbtest::TempDir scratch_;
};

TEST_F(SchemaCheck, AFreshDatabasePassesAndTheScratchFileIsGone) {
  EXPECT_TRUE(Full());
  EXPECT_TRUE(Triggers());
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.path()));
  // The reference is cached by now, so this call does not write to the folder again.
  auto ref = referenceSchema(scratch_.path());
  ASSERT_TRUE(ref);
  // The explicit lengths keep the NUL inside the key: 7 for "trigger", 1 for the NUL and 35 for
  // the name make 43. Without them the string would end after "trigger".
  EXPECT_TRUE((*ref)->contains(std::string("trigger\0trg_sync_admin_version_settings_ins", 43)));
  EXPECT_TRUE((*ref)->contains(std::string("table\0schema_migrations", 23)));
}

TEST_F(SchemaCheck, AcceptedDifferences) {
  Run("ALTER TABLE settings ADD COLUMN extra TEXT");
  Run("CREATE TABLE cv_backup_assets (path TEXT PRIMARY KEY, data BLOB)");
  // Indexes are not among the types schemaObjects reads, so the comparison does not see this one.
  Run("CREATE INDEX idx_settings_value ON settings (value)");
  EXPECT_TRUE(Full()) << "extra columns, the backup photos and indexes pass";
}

TEST(SchemaCheckRefusals, ForeignOrMissingObjects) {
  struct Case {
    const char* name;
    const char* sql;
    std::string want_full;
    std::string want_triggers;  // empty: the trigger check passes
  } cases[] = {
      {"extra table", "CREATE TABLE evil (x)", "not a Corvane backup: unknown table evil", ""},
      {"extra view", "CREATE VIEW v AS SELECT key FROM settings", "not a Corvane backup: unknown view v", ""},
      {"extra trigger on settings",
       "CREATE TRIGGER steal AFTER INSERT ON SETTINGS BEGIN DELETE FROM settings; END;",
       "not a Corvane backup: unknown trigger steal", "unknown trigger steal on settings"},
      {"trigger on another table",
       "CREATE TRIGGER other AFTER UPDATE ON sync_admin_version BEGIN SELECT 1; END;",
       "not a Corvane backup: unknown trigger other", ""},
      {"known trigger that differs",
       "DROP TRIGGER trg_sync_admin_version_settings_del; "
       "CREATE TRIGGER trg_sync_admin_version_settings_del AFTER DELETE ON settings BEGIN SELECT 1; END;",
       "not a Corvane backup: trigger trg_sync_admin_version_settings_del differs from this build's",
       "unknown trigger trg_sync_admin_version_settings_del on settings"},
      {"missing column", "ALTER TABLE settings DROP COLUMN updated_at",
       "not a Corvane backup: table settings lacks column updated_at", ""},
      {"missing table", "DROP TABLE schema_lineage", "not a Corvane backup: table schema_lineage is missing", ""},
      {"virtual table", "CREATE VIRTUAL TABLE cv_backup_assets USING fts5(body)",
       "not a Corvane backup: virtual table cv_backup_assets", ""},
      {"this build's index made otherwise",
       "DROP TABLE customer_search; CREATE VIRTUAL TABLE customer_search USING fts5(body, tokenize = 'porter')",
       "not a Corvane backup: virtual table customer_search", ""},
  };
  dbtest::TempDir scratch;
  for (const auto& c : cases) {
    // Each case alters the schema, so none may start from the database of the case before.
    auto fx = dbtest::FreshDB::MustMake();
    // Cases that drop an object and create it anew hold two statements, which are run one by one.
    for (const auto& part : splitStatements(c.sql)) {
      ASSERT_TRUE(fx->db().Exec(Context(), part.text)) << c.name << ": " << part.text;
    }
    auto full = checkMigratedSchema(fx->db(), scratch.path());
    ASSERT_FALSE(full) << c.name;
    EXPECT_TRUE(Is(full.error(), ErrNotABackup)) << c.name;
    EXPECT_EQ(full.error().message(), c.want_full) << c.name;
    auto trig = checkSettingsTriggers(fx->db(), scratch.path());
    // Only triggers on settings concern this check, so an extra table, a view or a trigger
    // elsewhere passes it although the full check refuses the same database.
    if (c.want_triggers.empty()) {
      EXPECT_TRUE(trig) << c.name << ": " << trig.error();
    } else {
      ASSERT_FALSE(trig) << c.name;
      EXPECT_EQ(trig.error().message(), c.want_triggers) << c.name;
    }
  }
}

}  // namespace
}  // namespace cv::db
