/*
 * Checks that a database started from the image equals one made migration by migration, that the
 * image leaves an existing database alone, and that a ledger mismatch makes Open fall back to the
 * migrations. The installed image is state of the whole process: tests swap it with
 * UseSchemaImage, and the fixture puts the build's image back. Rows and One turn query results
 * into text, so two databases can be compared with plain equality.
 */
#include "internal/db/schema_image.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/base/text.h"
#include "internal/db/migrate.h"
#include "internal/dbimage/image.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"

extern "C" {
// The two symbols mark the start and end of the cell list; its length is their distance, not a
// terminator.
extern const char cv_schema_cells[];
extern const char cv_schema_cells_end[];
}

namespace cv::db {
namespace {

std::string_view Cells() { return {cv_schema_cells, static_cast<size_t>(cv_schema_cells_end - cv_schema_cells)}; }

// NULL becomes "<null>" so that it differs from an empty text. A failed query gives an empty list
// but also marks the test failed, so two failures cannot pass as equal.
std::vector<std::vector<std::string>> Rows(DB& d, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto rows = d.Query(Context(), sql);
  EXPECT_TRUE(rows) << sql;
  if (!rows) return out;
  while (rows->Next()) {
    std::vector<std::string> row;
    const Stmt& st = rows->stmt();
    for (int i = 0; i < st.ColumnCount(); ++i) row.push_back(st.IsNull(i) ? "<null>" : std::string(st.Text(i)));
    out.push_back(std::move(row));
  }
  return out;
}

// First column of the first row, or "" when there is none.
std::string One(DB& d, const std::string& sql) {
  auto r = Rows(d, sql);
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

// Every image test leaves the build's image installed, as the rest of the
// program's tests expect.
class SchemaImage : public ::testing::Test {
 protected:
  // Done in the destructor so that it also runs after an ASSERT has left the test early.
  ~SchemaImage() override { InstallSchemaImage(); }
  dbtest::TempDir dir_;
};

// A till started from the image holds what applying the files makes: the same
// schema, settings and rows, with its own moments and stream id.
TEST_F(SchemaImage, HoldsWhatTheMigrationsMakeOneByOne) {
  // Without an image, Open has to apply the migrations, which gives the reference database.
  UseSchemaImage({}, {});
  auto applied = Open(dir_.Join("applied.db"));
  ASSERT_TRUE(applied) << applied.error();
  InstallSchemaImage();
  auto started = startFromSchemaImage(dir_.Join("imaged.db"));
  // The first half says no step failed, the second that the image was really used.
  ASSERT_TRUE(started && *started);
  auto imaged = Open(dir_.Join("imaged.db"));
  ASSERT_TRUE(imaged) << imaged.error();
  // A second till from the same image, to compare stream ids with.
  auto other = Open(dir_.Join("other.db"));
  ASSERT_TRUE(other) << other.error();
  DB& a = **applied;
  DB& b = **imaged;

  const std::string schema = "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name";
  // Fatal, because the loop below runs queries built from a's tables and columns on b as well.
  ASSERT_EQ(Rows(a, schema), Rows(b, schema));
  // journal_mode also covers the two header bytes that startFromSchemaImage sets before writing.
  for (const char* p : {"page_size", "auto_vacuum", "user_version", "journal_mode", "encoding"}) {
    EXPECT_EQ(One(a, fmt::format("PRAGMA {}", p)), One(b, fmt::format("PRAGMA {}", p))) << p;
  }
  std::map<std::string, std::set<std::string>> own;  // table -> the till's own columns
  for (std::string_view line : Split(Cells(), '\n')) {
    auto f = Split(line, '\t');
    if (f.size() == 4) own[std::string(f[0])].insert(std::string(f[1]));
  }
  // Shows that the cell list was read; with an empty one no column would be left out below.
  ASSERT_TRUE(own["stock_upload_state"].contains("stream_id")) << Cells();
  int tables = 0;
  for (const auto& t : Rows(a, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite%'")) {
    std::string cols, order;
    int n = 0;
    for (const auto& c : Rows(a, fmt::format("SELECT name FROM pragma_table_info('{}')", t[0]))) {
      // Leaves out the whole column, not just the listed rows. The look-up adds an empty set for a
      // table without such cells.
      if (own[t[0]].contains(c[0])) continue;
      cols += (cols.empty() ? "\"" : ", \"") + c[0] + "\"";
      order += fmt::format("{}{}", n++ ? ", " : "", n);
    }
    const std::string sql = fmt::format("SELECT {} FROM \"{}\" ORDER BY {}", cols, t[0], order);
    EXPECT_EQ(Rows(a, sql), Rows(b, sql)) << t[0];
    ++tables;
  }
  // Keeps the loop from passing because it found few or no tables.
  EXPECT_GT(tables, 100);
  // The till's own cells are made at its start, never the build's.
  const std::string stream = "SELECT stream_id, substr(started_at, 1, 4) FROM stock_upload_state";
  // One reads only the first column, so this compares the stream ids and not the years.
  EXPECT_NE(One(b, stream), One(**other, stream)) << "each till draws its own stream";
  EXPECT_EQ(Rows(b, stream)[0][1], Rows(a, stream)[0][1]) << "started this year, not when the program was built";
  // Counts only ledger rows stamped this year, so one row still carrying an older build's year
  // makes the total fall short.
  EXPECT_EQ(One(b, "SELECT COUNT(*) FROM schema_migrations WHERE substr(applied_at, 1, 4) = strftime('%Y', 'now')"),
            std::to_string(loadMigrations().value_or(std::vector<migration>{}).size()));
}

// A till started from the image takes a later file like any other, and a
// folder that already holds a database is never overwritten by the image.
TEST_F(SchemaImage, AFolderFromTheImageTakesALaterMigration) {
  const std::string path = dir_.Join("till.db");
  auto src = embeddedMigrations();
  ASSERT_TRUE(src) << src.error();
  // One above the newest version, so the added migration comes last in the list.
  const int next = LatestMigrationVersion() + 1;
  // The INSERT needs the column the ALTER adds, so reading back "yes" shows that both statements
  // ran.
  src->migrations.push_back(migration{next, fmt::format("{}_later.sql", next),
                                      "ALTER TABLE settings ADD COLUMN later TEXT;\n"
                                      "INSERT INTO settings (key, value, later) VALUES ('later.key', 'v', 'yes');\n"});
  {
    auto d = Open(path);
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(migrateWith(**d, *src, 0));
    EXPECT_EQ(One(**d, "SELECT later FROM settings WHERE key = 'later.key'"), "yes");
    (*d)->Close();
  }
  // The file now has content, so the call returns false before it compares any ledger.
  auto again = startFromSchemaImage(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "the image is only for a folder without a database";
  auto d = openRaw(path);
  ASSERT_TRUE(d);
  // Gets the same extended list as before, since the build's own list lacks version next.
  ASSERT_TRUE(migrateWith(**d, *src, 0)) << "the reopen checks the ledger and finds it whole";
  EXPECT_EQ(One(**d, "SELECT MAX(version) FROM schema_migrations"), std::to_string(next));
}

// An image whose ledger is not exactly this build's files is not used: the
// files are applied one by one and the ledger is this build's.
TEST_F(SchemaImage, AnImageOfOtherMigrationsIsRefused) {
  // Each case reaches another branch of ledgerMismatch: a changed checksum differs at its row, a
  // deleted last row leaves the list longer, and 9999 sorts last, so it is met once the list is
  // used up.
  struct Case {
    const char* name;
    const char* tamper;
    const char* why;
  } cases[] = {
      {"edited file", "UPDATE schema_migrations SET checksum = 'other' WHERE version = 5",
       "its migration 5 is not this build's 005_"},
      {"missing file", "DELETE FROM schema_migrations WHERE version = (SELECT MAX(version) FROM schema_migrations)",
       "it lacks migration "},
      {"unknown file", "INSERT INTO schema_migrations (version, name, checksum) VALUES (9999, '9999_x.sql', '')",
       "it holds migration 9999 that this build lacks"},
  };
  const std::string real = dir_.Join("real.db");
  auto made = startFromSchemaImage(real);
  ASSERT_TRUE(made && *made);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = dir_.Join(std::string(c.name) + ".img");
    // A fresh copy for each case, so that one change does not carry over into the next.
    std::filesystem::copy_file(real, bad);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(bad.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, c.tamper, nullptr, nullptr, nullptr), SQLITE_OK);
    // An image is read in memory, which knows no write-ahead log.
    ASSERT_EQ(sqlite3_exec(h, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    std::stringstream bytes;
    bytes << std::ifstream(bad, std::ios::binary).rdbuf();
    const std::string image = bytes.str();
    // The views point into image, which dies with this pass of the loop; the next pass or the
    // fixture replaces them before another Open.
    UseSchemaImage(image, Cells());

    // Made before Open, so that the warning is caught.
    dbtest::LogCapture log;
    const std::string path = dir_.Join(std::string(c.name) + ".db");
    auto d = Open(path);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(log.Matching(c.why).size(), 1u) << testing::PrintToString(log.Lines());
    auto src = embeddedMigrations();
    ASSERT_TRUE(src);
    // The count shows up a missing or extra row; the edited case keeps the count, so the checksum
    // is compared too.
    EXPECT_EQ(One(**d, "SELECT COUNT(*) FROM schema_migrations"), std::to_string(src->migrations.size()));
    EXPECT_EQ(One(**d, "SELECT checksum FROM schema_migrations WHERE version = 5"),
              migrationChecksum(src->migrations[4].SQL));
    (*d)->Close();
  }
}

}  // namespace
}  // namespace cv::db
