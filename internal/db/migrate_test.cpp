/*
 * Checks the migration code in three layers: the pure text helpers (comment stripping, statement
 * splitting, checksums), the loading of numbered files from a tree, and the runner against real
 * SQLite files in temporary folders. A typical runner test builds a source in memory, applies it
 * with migrateWith, then changes the ledger or the source and applies again, judging the result by
 * the returned error, the ledger rows, the tables and the captured log. The order matters: the
 * first run has to succeed so that the second meets a ledger with something to compare. Some tests
 * take the program's own files instead and stop just before a chosen version, to put in rows as an
 * older till would hold them.
 */
#include "internal/db/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/assets/assets.h"
#include "internal/db/commit_count.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"

namespace cv::db {
namespace {

// --- Text handling ------------------------------------------------------------

TEST(MigrationText, StripLineComments) {
  // The doubled quote in 'it''s' closes the literal and opens it again, so the "--" after the last
  // quote starts a comment while the one inside '--not a comment' does not. The newline that ends
  // a comment stays, which keeps the words on either side of it apart. Block comments pass through
  // untouched.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"SELECT 1; -- note\nSELECT 2;", "SELECT 1; \nSELECT 2;"},
      {"SELECT '--not a comment';", "SELECT '--not a comment';"},
      {"SELECT 1; -- at the very end", "SELECT 1; "},
      {"/* block */ SELECT 1;", "/* block */ SELECT 1;"},
      {"SELECT 'it''s' -- x\n", "SELECT 'it''s' \n"},
  };
  // The input is streamed as the failure message, because the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(stripLineComments(c.in), c.want) << c.in;
}

// Keeps the text of each statement and drops its masked twin, so the splitting cases can compare
// whole vectors.
std::vector<std::string> Texts(std::string_view sql) {
  std::vector<std::string> out;
  for (auto& s : splitStatements(sql)) out.push_back(s.text);
  return out;
}

// Splitting has to respect literals and trigger bodies, as a semicolon inside either does not end
// the statement.
TEST(MigrationText, SplitStatements) {
  // The semicolon in 'a;b' is data. The space after the first statement goes to the second one,
  // and a last statement without a semicolon is still returned.
  EXPECT_EQ(Texts("INSERT INTO t VALUES ('a;b'); SELECT 1"),
            (std::vector<std::string>{"INSERT INTO t VALUES ('a;b');", " SELECT 1"}));
  EXPECT_EQ(Texts(";;  ;\n"), std::vector<std::string>{}) << "blank statements are dropped";
  // The hard case for finding the end of a trigger: a CASE ... END stands before BEGIN and another
  // inside the body. The body's first statement closes with "END;", which looks just like the end
  // of the trigger; were it taken for that, the trigger would be cut before its DELETE.
  const char* trigger =
      "CREATE TRIGGER trg AFTER UPDATE ON t WHEN CASE WHEN NEW.x > 0 THEN 1 ELSE 0 END\n"
      "BEGIN\n"
      "  UPDATE u SET n = CASE WHEN n > 9 THEN 0 ELSE n + 1 END;\n"
      "  DELETE FROM v;\n"
      "END;";
  // The statement after the trigger proves that the splitter leaves the block at the final "END;"
  // and does not swallow the rest of the file.
  auto parts = Texts(std::string(trigger) + "\nSELECT 2;");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], trigger);
  EXPECT_EQ(parts[1], "\nSELECT 2;");
  // The three bytes a;b turn into three spaces and the quotes stay. Since both strings have the
  // same length, an offset found in masked points at the same byte in text.
  auto masked = splitStatements("SELECT 'a;b';");
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked[0].masked, "SELECT '   ';");
  EXPECT_EQ(masked[0].masked.size(), masked[0].text.size());
}

TEST(MigrationText, TriggerBlockOpen) {
  // Leading blanks, lower case and the TEMP between CREATE and TRIGGER must all be accepted. The
  // semicolon after "select 1" closes a statement of the body, and with no END seen yet the block
  // is still open.
  EXPECT_TRUE(triggerBlockOpen("  create temp trigger x after insert on t begin select 1;"));
  EXPECT_FALSE(triggerBlockOpen("CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1; END;"));
  // "begin" is part of a table's name here, and the statement makes no trigger.
  EXPECT_FALSE(triggerBlockOpen("CREATE TABLE begin_x (a);"));
  // TRIGGER has to match as a whole word, so TRIGGERS does not open a block even with a BEGIN
  // after it.
  EXPECT_FALSE(triggerBlockOpen("CREATE TRIGGERS x BEGIN"));
}

TEST(MigrationText, ChecksumIgnoresCommentsAndTrailingSpaceOnly) {
  // Pins the digest of a fixed text. Databases in use hold such digests in their ledger, so a
  // change to the hash or to what is stripped before it would make migrations already applied look
  // edited. The sample mixes a comment, CRLF line ends, trailing blanks and empty last lines.
  EXPECT_EQ(migrationChecksum("-- note\r\nSELECT 1;  \r\n\r\n"),
            "b4e0497804e46e0a0b0b8c31975b062152d551bac49c3c2e80932567b4085dcd");
  std::string base = "CREATE TABLE t (x);\n";
  // The added comment sits on a line of its own, so neither its words nor the line it leaves
  // behind may count, and the blanks and empty lines at the end may not either.
  EXPECT_EQ(migrationChecksum(base), migrationChecksum("-- added later\n" + base + "   \n\n"));
  EXPECT_NE(migrationChecksum(base), migrationChecksum("CREATE TABLE t (y);\n"));
  EXPECT_NE(migrationChecksum(base), migrationChecksum("  " + base)) << "indentation counts";
}

TEST(Loading, NamesVersionsAndDuplicates) {
  using F = assets::File;
  // The files are given with 010 before 002, so the order of the result comes from sorting and not
  // from the input. A version with leading zeros is read as decimal: 010 is 10.
  auto ok = loadMigrationsFromFS({F{"m/010_b.sql", "B"}, F{"m/002_a.sql", "A"}, F{"m/sub/003_c.sql", "C"},
                                  F{"other/004_d.sql", "D"}},
                                 "m");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u) << "sub-folders and other folders are skipped";
  EXPECT_EQ((*ok)[0].Version, 2);
  EXPECT_EQ((*ok)[0].Name, "002_a.sql");
  EXPECT_EQ((*ok)[1].Version, 10);

  // Each message is compared whole. The part of the name before the underscore is the version:
  // init.sql has none, x1 is not a number, and the two 007 files both parse to 7, which the
  // message prints without its zeros while naming both files.
  struct Case {
    std::vector<F> files;
    std::string want;
  } cases[] = {
      {{F{"m/init.sql", ""}}, "invalid migration name: init.sql"},
      {{F{"m/x1_init.sql", ""}}, "invalid migration version x1: parsing \"x1\": invalid syntax"},
      {{F{"m/007_b.sql", ""}, F{"m/007_a.sql", ""}},
       "duplicate migration version 7: 007_b.sql collides with 007_a.sql — rename one (cv-docs#1056)"},
  };
  for (const auto& c : cases) {
    auto r = loadMigrationsFromFS(c.files, "m");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Pins the built-in list by number and name. A file added at the end needs the count, the last
// name and the latest version changed here together.
TEST(Loading, TheBuildCarriesItsMigrationsInOrder) {
  auto list = loadMigrations();
  ASSERT_TRUE(list) << list.error();
  // A hard stop, because the checks below index far into the list and would read past the end of a
  // shorter one.
  ASSERT_EQ(list->size(), 173u);
  // Versions run from 1 without a gap, so index i holds version i + 1: (*list)[22] is version 23.
  // The names below rely on this, and a name that moves to another number shows up there.
  for (size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*list)[i].Version, static_cast<int>(i) + 1);
  EXPECT_EQ(list->front().Name, "001_init.sql");
  EXPECT_EQ((*list)[22].Name, "023_sync_admin_version.sql");
  EXPECT_EQ((*list)[116].Name, "117_kitchen_station_routes.sql");
  EXPECT_EQ((*list)[120].Name, "121_kiosk_counter_orders_schema.sql");
  EXPECT_EQ((*list)[121].Name, "122_pending_pairings_reveal.sql");
  EXPECT_EQ((*list)[122].Name, "123_directive_results_data.sql");
  EXPECT_EQ((*list)[123].Name, "124_cloud_outbox_posts.sql");
  EXPECT_EQ((*list)[124].Name, "125_stock_upload_remark.sql");
  EXPECT_EQ((*list)[125].Name, "126_sync_journal_quarantine.sql");
  EXPECT_EQ((*list)[126].Name, "127_sync_push_outbox.sql");
  EXPECT_EQ((*list)[133].Name, "134_sync_journal_held.sql");
  EXPECT_EQ((*list)[135].Name, "136_held_sales_sold_apart.sql");
  EXPECT_EQ((*list)[136].Name, "137_plugin_stalls.sql");
  EXPECT_EQ((*list)[137].Name, "138_voucher_ledger_copy.sql");
  EXPECT_EQ((*list)[138].Name, "139_person_proofs.sql");
  EXPECT_EQ((*list)[139].Name, "140_voucher_reservation_actor.sql");
  EXPECT_EQ((*list)[140].Name, "141_payment_attempt_kinds.sql");
  EXPECT_EQ((*list)[141].Name, "142_sale_tax_bands.sql");
  EXPECT_EQ((*list)[142].Name, "143_payment_attempt_reversals.sql");
  EXPECT_EQ((*list)[143].Name, "144_price_in_force_index.sql");
  EXPECT_EQ((*list)[144].Name, "145_refund_holds.sql");
  EXPECT_EQ((*list)[145].Name, "146_items_name_index.sql");
  EXPECT_EQ((*list)[146].Name, "147_void_holds.sql");
  EXPECT_EQ((*list)[147].Name, "148_voucher_redemption_till.sql");
  EXPECT_EQ((*list)[148].Name, "149_sync_push_sent.sql");
  EXPECT_EQ((*list)[149].Name, "150_items_hidden_name_index.sql");
  EXPECT_EQ((*list)[150].Name, "151_price_boundary_index.sql");
  EXPECT_EQ((*list)[151].Name, "152_mirror_holds.sql");
  EXPECT_EQ((*list)[152].Name, "153_shift_ties.sql");
  EXPECT_EQ((*list)[153].Name, "154_hold_asks.sql");
  EXPECT_EQ((*list)[154].Name, "155_kept_basket.sql");
  EXPECT_EQ((*list)[155].Name, "156_sale_lookup_indexes.sql");
  EXPECT_EQ((*list)[156].Name, "157_kept_tender.sql");
  EXPECT_EQ((*list)[157].Name, "158_card_charges.sql");
  EXPECT_EQ((*list)[158].Name, "159_till_lineage.sql");
  EXPECT_EQ((*list)[159].Name, "160_stock_in_thousandths.sql");
  EXPECT_EQ((*list)[160].Name, "161_items_active_name_index.sql");
  EXPECT_EQ((*list)[161].Name, "162_items_stock_name_index.sql");
  EXPECT_EQ((*list)[162].Name, "163_items_reorder_name_index.sql");
  EXPECT_EQ((*list)[163].Name, "164_low_stock_tally.sql");
  EXPECT_EQ((*list)[164].Name, "165_customers_name_index.sql");
  EXPECT_EQ((*list)[165].Name, "166_kept_basket_lines.sql");
  EXPECT_EQ((*list)[166].Name, "167_customer_search_trigrams.sql");
  EXPECT_EQ((*list)[167].Name, "168_modifier_group_item_tally.sql");
  EXPECT_EQ((*list)[168].Name, "169_till_runs.sql");
  EXPECT_EQ((*list)[169].Name, "170_sales_void_time_index.sql");
  EXPECT_EQ((*list)[170].Name, "171_retired_till_lanes.sql");
  EXPECT_EQ((*list)[171].Name, "172_till_catch_up.sql");
  EXPECT_EQ(list->back().Name, "173_quarantine_paid_twice.sql");
  EXPECT_EQ(LatestMigrationVersion(), 173);
}

// --- The runner ---------------------------------------------------------------

migration M(int v, std::string name, std::string sql) { return migration{v, std::move(name), std::move(sql)}; }

// The smallest first migration the runner accepts. The row in schema_lineage is what marks a
// database as carrying the baseline; without it the next run is refused. The primary key with its
// CHECK allows a single row, and items gives the tests a table to fill and to alter.
const std::string kBaseline =
    "CREATE TABLE schema_lineage (id INTEGER PRIMARY KEY CHECK (id = 1), reset_marker TEXT NOT NULL);\n"
    "INSERT INTO schema_lineage (id, reset_marker) VALUES (1, 'x');\n"
    "CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT);\n";

// Both exception tables are left empty, so any difference between ledger and files is refused
// unless a test fills them in itself.
migrationSource Source(std::vector<migration> list) { return migrationSource{std::move(list), {}, {}}; }

// GoogleTest makes a new fixture object for each test, so each one starts with its own empty
// folder.
class Runner : public ::testing::Test {
 protected:
  // Opens through openRaw, which leaves the schema alone, so a test decides itself which
  // migrations run and when. The path is the same at each call; a test that needs a second
  // database gives it another folder or file name.
  std::unique_ptr<DB> Raw() {
    auto d = openRaw(dir_.Join("db.sqlite"));
    EXPECT_TRUE(d) << d.error();
    return std::move(*d);
  }
  // A failed query gives -1, which none of the expected counts is. A missing table therefore fails
  // the check instead of passing for an empty one.
  int64_t Count(DB& d, std::string_view sql) {
    return d.QueryRow(Context(), sql).Get<int64_t>().value_or(-1);
  }
  dbtest::TempDir dir_;
};

// A till that already holds stock gets the low-stock card's tally of it
// with the file that brings the tally, as the writes after it keep it.
TEST_F(Runner, TheLowStockTallyCountsWhatATillAlreadyHolds) {
  auto list = loadMigrations();
  ASSERT_TRUE(list) << list.error();
  // Found by the end of its name, so the test does not depend on the file's number.
  auto file = std::find_if(list->begin(), list->end(),
                           [](const migration& m) { return m.Name.ends_with("_low_stock_tally.sql"); });
  ASSERT_NE(file, list->end());
  auto d = Raw();
  // The bound is inclusive, so one less than the file's version stops right before it: for 164,
  // the schema stands at 163 when the rows go in.
  ASSERT_TRUE(migrateWith(*d, Source(*list), file->Version - 1));
  // A has 2 against a level of 5 and is low. C's -1 lies under its level of 0, yet a level of 0
  // means none is set, so C must not be counted. Variant X has 9 against the 4 of its item D and
  // is not low.
  for (const char* sql : {
           // Low at the main store; never stocked; no level; by variant.
           "INSERT INTO items (id, name, base_price, reorder_level) VALUES ('a', 'A', 1, 5), ('b', 'B', 1, 3), "
           "('c', 'C', 1, 0), ('d', 'D', 1, 4)",
           "INSERT INTO item_variants (id, item_id, name, price) VALUES ('dr', 'd', 'R', 1), ('dx', 'd', 'X', 1)",
           "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('ia', 'a', 'loc_main', 2), "
           "('ic', 'c', 'loc_main', -1)",
           "INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('idx', 'dx', 'loc_main', 9)",
       }) {
    ASSERT_TRUE(d->Exec(Context(), sql)) << sql;
  }
  // Bound 0 runs the tally file and all that follow, over the rows just stored.
  ASSERT_TRUE(migrateWith(*d, Source(*list), 0));
  std::vector<std::string> tally;
  // The fixed order lets the rows be compared as one vector.
  auto rows = d->Query(Context(), "SELECT kind, location_id, low, here FROM low_stock_tally ORDER BY kind, location_id");
  ASSERT_TRUE(rows) << rows.error();
  while (rows->Next()) {
    int64_t kind = 0, low = 0, here = 0;
    std::string at;
    ASSERT_TRUE(rows->Scan(kind, at, low, here));
    // The quotes make the empty location of kinds 2 and 3 visible in a failure message.
    tally.push_back(fmt::format("{} '{}' {} {}", kind, at, low, here));
  }
  // Items at the main store: A low there. Variants there: X, not low. Once:
  // B has no row (A has one; D stands for its variants); R has none, X one.
  EXPECT_EQ(tally, (std::vector<std::string>{"0 'loc_main' 1 1", "1 'loc_main' 0 1", "2 '' 1 1", "3 '' 1 1"}));
}

// A till whose groups are already linked to items gets their counts with
// the file that brings the tally.
TEST_F(Runner, TheModifierGroupTallyCountsTheLinksATillAlreadyHolds) {
  auto list = loadMigrations();
  ASSERT_TRUE(list) << list.error();
  // Looked up by name and applied up to the version before, as in the low-stock test, so the links
  // exist before the tally does.
  auto file = std::find_if(list->begin(), list->end(),
                           [](const migration& m) { return m.Name.ends_with("_modifier_group_item_tally.sql"); });
  ASSERT_NE(file, list->end());
  auto d = Raw();
  ASSERT_TRUE(migrateWith(*d, Source(*list), file->Version - 1));
  for (const char* sql : {
           "INSERT INTO items (id, name, base_price) VALUES ('a', 'A', 1), ('b', 'B', 1), ('c', 'C', 1)",
           "INSERT INTO item_modifier_groups (id, name) VALUES ('milk', 'Milk'), ('wrap', 'Wrap'), ('none', 'None')",
           "INSERT INTO item_modifier_group_links (item_id, group_id) VALUES ('a', 'milk'), ('b', 'milk'), "
           "('c', 'milk'), ('a', 'wrap')",
       }) {
    ASSERT_TRUE(d->Exec(Context(), sql)) << sql;
  }
  ASSERT_TRUE(migrateWith(*d, Source(*list), 0));
  // Three links to milk and one to wrap give "milk=3 wrap=1". The group none has no link, and no
  // "none=0" may appear for it.
  auto tally = d->QueryRow(Context(), "SELECT group_concat(group_id || '=' || items, ' ') FROM "
                                      "(SELECT * FROM modifier_group_item_tally ORDER BY group_id)")
                   .Get<std::string>();
  ASSERT_TRUE(tally) << tally.error();
  EXPECT_EQ(*tally, "milk=3 wrap=1");
}

TEST_F(Runner, AppliesInOrderUpToABound) {
  auto d = Raw();
  std::vector<migration> list = {M(1, "001_init.sql", kBaseline)};
  // A file holding nothing but a comment has no statement to run, yet it still gets its ledger
  // row, which the count of 25 below proves.
  for (int v = 2; v <= 25; ++v) list.push_back(M(v, fmt::format("{:03}_step.sql", v), "-- nothing yet\n"));
  ASSERT_TRUE(migrateWith(*d, Source(list), 20));
  EXPECT_EQ(Count(*d, "SELECT MAX(version) FROM schema_migrations"), 20);
  // The second run goes on at 21. It must not repeat version 1, whose CREATE TABLE would fail on
  // the existing tables.
  ASSERT_TRUE(migrateWith(*d, Source(list), 0));
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM schema_migrations"), 25);
  auto sum = d->QueryRow(Context(), "SELECT checksum FROM schema_migrations WHERE version = 1").Get<std::string>();
  EXPECT_EQ(sum.value_or(""), migrationChecksum(kBaseline));
}

// What one start applies goes in as one transaction: a failing file, on a
// new database or on an upgrade, leaves the database as the start found it.
TEST_F(Runner, AFailingMigrationLeavesTheDatabaseAsItWas) {
  // The first statement succeeds and the second fails, so the rollback has work to undo inside the
  // failing file as well as in the files before it.
  const auto bad = M(3, "003_bad.sql", "INSERT INTO items VALUES ('a', 'x');\nINSERT INTO nowhere VALUES (1);");
  const auto list = std::vector{M(1, "001_init.sql", kBaseline), M(2, "002_a.sql", "CREATE TABLE a (x);"), bad};
  // With 0, all three files run in one call and all are undone. With 1, the baseline is already
  // committed; the failing call takes version 2 back along with 3 and leaves the baseline. The
  // number serves as the bound, as the expected count of ledger rows and as the expected count of
  // tables, since version 1 makes items and version 2 makes a.
  for (int applied : {0, 1}) {
    SCOPED_TRACE(applied);
    // A folder of its own for each pass, as the second must not find the database of the first.
    dbtest::TempDir dir;
    auto d = openRaw(dir.Join("db.sqlite"));
    ASSERT_TRUE(d);
    if (applied > 0) {
      ASSERT_TRUE(migrateWith(**d, Source(list), applied));
    }
    auto st = migrateWith(**d, Source(list), 0);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("exec migration 3 (003_bad.sql): no such table: nowhere"))
        << st.error();
    // For 0 this expects an empty ledger, not a missing one, which would count as -1: the ledger
    // table is made before the transaction that is rolled back.
    EXPECT_EQ(Count(**d, "SELECT COUNT(*) FROM schema_migrations"), applied);
    EXPECT_EQ(Count(**d, "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('items', 'a')"), applied);
  }
}

TEST_F(Runner, ANewDatabaseIsMigratedInOneCommit) {
  auto d = Raw();
  std::vector<migration> list = {M(1, "001_init.sql", kBaseline)};
  for (int v = 2; v <= 40; ++v) list.push_back(M(v, fmt::format("{:03}_t.sql", v), fmt::format("CREATE TABLE t{} (x);", v)));
  // Read after the database is opened, so the difference covers the migration run alone. Forty
  // files committed one by one would far exceed the limit of 2.
  const uint64_t before = CommitsSoFar();
  ASSERT_TRUE(migrateWith(*d, Source(list), 0));
  EXPECT_LE(CommitsSoFar() - before, 2u) << "the ledger's own table, then every file";
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM schema_migrations"), 40);

  // The program's own files too.
  dbtest::TempDir dir;
  // Here the count starts before Open, so whatever opening itself commits has to fit into the same
  // two.
  const uint64_t at_open = CommitsSoFar();
  auto live = Open(dir.Join("live.db"));
  ASSERT_TRUE(live) << live.error();
  EXPECT_LE(CommitsSoFar() - at_open, 2u);
}

// Tables with no migration on record (a build that stopped part-way through
// files applied one by one, or another program's file) are never migrated
// over: nothing is added and the tables stay as found.
TEST_F(Runner, TablesWithoutALedgerAreRefused) {
  auto d = Raw();
  // The baseline would create items too. The refusal has to come from the check on the ledger and
  // not from a clash over that name.
  ASSERT_TRUE(d->Exec(Context(), "CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT)"));
  ASSERT_TRUE(d->Exec(Context(), "INSERT INTO items VALUES ('kept', 'x')"));
  auto st = migrateWith(*d, Source({M(1, "001_init.sql", kBaseline)}), 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errHalfApplied)) << st.error();
  // The ledger's own table exists by now but is not counted among the tables found, hence 1 and
  // not 2.
  EXPECT_NE(st.error().message().find("holds 1 table(s) but records no applied migration"), std::string::npos)
      << st.error();
  // Zero rather than -1: the empty ledger table is there, with no row claiming a migration.
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM schema_migrations"), 0);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'schema_lineage'"), 0);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM items"), 1);
}

TEST_F(Runner, ExistingColumnIsSkippedWithAWarning) {
  auto d = Raw();
  dbtest::LogCapture log;
  // Version 1 already adds color, so the ALTER in version 2 would fail in SQLite with a duplicate
  // column. That statement is written in lower case, with a quoted table and without the word
  // COLUMN, and must still be recognised as adding items.color.
  auto list = std::vector{M(1, "001_init.sql", kBaseline + "ALTER TABLE items ADD COLUMN color TEXT;\n"),
                          M(2, "002_items_color.sql",
                            "alter table \"items\" add color TEXT;\nINSERT INTO items (id, color) VALUES ('i', 'red');")};
  ASSERT_TRUE(migrateWith(*d, Source(list), 0));
  EXPECT_EQ(log.Matching("migration 2 (002_items_color.sql): column items.color already exists, skipping its ADD "
                         "COLUMN (cv-docs#1412)")
                .size(),
            1u);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM items WHERE color = 'red'"), 1) << "the rest of the migration ran";
}

// Each case applies the same three files, may then damage the database, and opens it again with
// another list of files. The refusal must name the exact mismatch.
TEST_F(Runner, RefusesWhatTheBuildDoesNotCarry) {
  auto base = std::vector{M(1, "001_init.sql", kBaseline), M(2, "002_a.sql", "CREATE TABLE a (x);"),
                          M(3, "003_b.sql", "CREATE TABLE b (x);")};
  // want holds the start of the message, so a case can leave out the part that says nothing new.
  // The renamed file keeps its SQL and thus its checksum: the name alone is enough to refuse it.
  // With row 2 deleted the highest applied version is still 3, so file 2 is not taken for a
  // pending one but reported as below the watermark.
  struct Case {
    const char* name;
    std::function<void(DB&)> tamper;
    std::vector<migration> files;
    std::string want;
  } cases[] = {
      {"edited file",
       nullptr,
       {M(1, "001_init.sql", kBaseline), M(2, "002_a.sql", "CREATE TABLE a (y);"), M(3, "003_b.sql", "CREATE TABLE b (x);")},
       fmt::format("migration 2: recorded as \"002_a.sql\" (checksum {}) but on-disk file is \"002_a.sql\" (checksum "
                   "{}) — a migration file was renamed or edited after being applied; delete the data directory and "
                   "start again (ADR-0074)",
                   migrationChecksum("CREATE TABLE a (x);"), migrationChecksum("CREATE TABLE a (y);"))},
      {"renamed file",
       nullptr,
       {M(1, "001_init.sql", kBaseline), M(2, "002_renamed.sql", "CREATE TABLE a (x);"), M(3, "003_b.sql", "CREATE TABLE b (x);")},
       "migration 2: recorded as \"002_a.sql\""},
      {"file renumbered under an applied version",
       nullptr,
       {M(1, "001_init.sql", kBaseline), M(3, "003_b.sql", "CREATE TABLE b (x);")},
       "migration 2 (002_a.sql) is recorded as applied but no on-disk file carries that version anymore — it was "
       "likely renumbered to a different version; delete the data directory and start again (ADR-0074)"},
      {"new file below the watermark",
       // Breaking the ledger for the case; the open below is what is tested.
       [](DB& d) { (void)d.Exec(Context(), "DELETE FROM schema_migrations WHERE version = 2"); },
       {M(1, "001_init.sql", kBaseline), M(2, "002_a.sql", "CREATE TABLE a (x);"), M(3, "003_b.sql", "CREATE TABLE b (x);")},
       "migration 2 (002_a.sql) is below the applied watermark 3 but was never recorded as applied — a migration file "
       "was renumbered under an already-applied version; delete the data directory and start again (ADR-0074)"},
      {"database without the baseline lineage",
       // Breaking the ledger for the case; the open below is what is tested.
       [](DB& d) { (void)d.Exec(Context(), "DELETE FROM schema_lineage"); },
       base,
       "database predates the schema reset — delete the data directory and start again"},
  };
  for (auto& c : cases) {
    dbtest::TempDir dir;
    auto d = openRaw(dir.Join("db.sqlite"));
    ASSERT_TRUE(d);
    // The full list goes in first, so that the damage and the changed files meet a complete
    // ledger.
    ASSERT_TRUE(migrateWith(**d, Source(base), 0)) << c.name;
    // The cases that change just the files have no function here, and calling an empty
    // std::function throws.
    if (c.tamper) c.tamper(**d);
    auto st = migrateWith(**d, Source(c.files), 0);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << c.name << "\n" << st.error();
  }
}

TEST_F(Runner, NewerDatabaseIsRefusedWithoutAdviceToDeleteIt) {
  auto d = Raw();
  auto list = std::vector{M(1, "001_init.sql", kBaseline), M(2, "002_a.sql", "CREATE TABLE a (x);")};
  ASSERT_TRUE(migrateWith(*d, Source(list), 0));
  // The row stands for a file this build does not have: its list ends at 2, the ledger at 3.
  ASSERT_TRUE(d->Exec(Context(), "INSERT INTO schema_migrations (version, name, checksum) VALUES (3, '003_future.sql', 'x')"));
  // This edit alone would bring the refusal that advises deleting the data directory. Expecting
  // the other error proves that the check for a newer schema comes first.
  ASSERT_TRUE(d->Exec(Context(), "UPDATE schema_migrations SET checksum = 'edited' WHERE version = 2"));
  auto st = migrateWith(*d, Source(list), 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrSchemaFromNewerVersion));
  EXPECT_EQ(st.error().message(),
            "this database was made by a newer version of Corvane (schema version 3; this build knows versions up to "
            "2) — install that version or a later one to open it");
  EXPECT_EQ(d->QueryRow(Context(), "SELECT checksum FROM schema_migrations WHERE version = 2").Get<std::string>().value_or(""),
            "edited")
      << "nothing is touched before the refusal";
}

TEST_F(Runner, ReleasedPriorTextIsRestampedNotRerun) {
  auto d = Raw();
  // The earlier text stores one row more than the current one, so the two differ in checksum and
  // the row shows later which of them ran.
  std::string prior = kBaseline + "INSERT INTO items VALUES ('perm', 'old');\n";
  auto src = Source({M(1, "001_init.sql", prior)});
  ASSERT_TRUE(migrateWith(*d, src, 0));
  // Name and version stay, so the ledger differs from the file in its checksum alone. The earlier
  // checksum is accepted for version 1 and no other.
  src.migrations[0].SQL = kBaseline;
  src.acceptedPriorChecksums[1] = {{migrationChecksum(prior), "shipped in 0.1"}};
  dbtest::LogCapture log;
  ASSERT_TRUE(migrateWith(*d, src, 0));
  // The ledger now carries the current checksum, so a later run finds a plain match and has no
  // need of the list.
  EXPECT_EQ(d->QueryRow(Context(), "SELECT checksum FROM schema_migrations WHERE version = 1").Get<std::string>().value_or(""),
            migrationChecksum(kBaseline));
  EXPECT_EQ(log.Matching("is a released prior variant of \"001_init.sql\" — shipped in 0.1; re-stamping").size(), 1u);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM items"), 1) << "not re-run";

  // The same checksum under another name is no prior variant.
  dbtest::TempDir dir2;
  auto d2 = openRaw(dir2.Join("db.sqlite"));
  ASSERT_TRUE(d2);
  // Applied as 001_old.sql, while the source now has 001_init.sql. The checksum is on the accepted
  // list, but the name must match too, so this counts as a renamed file.
  ASSERT_TRUE(migrateWith(**d2, Source({M(1, "001_old.sql", prior)}), 0));
  auto st = migrateWith(**d2, src, 0);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("renamed or edited"), std::string::npos) << st.error();
}

TEST_F(Runner, IdempotentVersionIsReappliedInPlace) {
  auto d = Raw();
  // INSERT OR IGNORE can run any number of times without failing or doubling a row, which is what
  // a version must offer to be on the rerun list.
  auto src = Source({M(1, "001_init.sql", kBaseline), M(2, "002_seed.sql", "INSERT OR IGNORE INTO items VALUES ('a', 'x');")});
  ASSERT_TRUE(migrateWith(*d, src, 0));
  // The new text changes the checksum, which would be refused as an edit if version 2 were not
  // listed on the next line.
  src.migrations[1].SQL = "INSERT OR IGNORE INTO items VALUES ('b', 'y');";
  src.idempotentRerunVersions = {2};
  dbtest::LogCapture log;
  ASSERT_TRUE(migrateWith(*d, src, 0));
  EXPECT_EQ(log.Matching("version is allowlisted as idempotent, re-applying in place (ADR-0074)").size(), 1u);
  // Row a from the first text and row b from the second: a rerun adds to what is there and does
  // not undo the earlier run.
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM items"), 2);
  // The new checksum is recorded along with the rerun; without it each start would run the file
  // again.
  EXPECT_EQ(d->QueryRow(Context(), "SELECT checksum FROM schema_migrations WHERE version = 2").Get<std::string>().value_or(""),
            migrationChecksum(src.migrations[1].SQL));
}

TEST_F(Runner, BackfillCheckOfVersion28RollsItBack) {
  auto d = Raw();
  // Adds the two tables that the check after version 28 reads.
  std::string baseline = kBaseline +
                         "CREATE TABLE item_variants (id TEXT PRIMARY KEY, sku TEXT, is_active INTEGER NOT NULL);\n"
                         "CREATE TABLE variant_barcodes (variant_id TEXT NOT NULL, barcode TEXT NOT NULL);\n";
  std::vector<migration> list = {M(1, "001_init.sql", baseline)};
  // Empty files bring the ledger to 27, so that the file under test runs under the real number 28,
  // to which the check is tied.
  for (int v = 2; v <= 27; ++v) list.push_back(M(v, fmt::format("{:03}_x.sql", v), ""));
  // Only v1 breaks the rule: its SKU is a blank, which counts as none, and it has no barcode. v2
  // lacks a SKU but has a barcode, and v3 is not active. Hence the 1 in the expected message.
  list.push_back(M(28, "028_backfill_codeless_variant_skus.sql",
                   "INSERT INTO item_variants VALUES ('v1', ' ', 1);\n"
                   "INSERT INTO item_variants VALUES ('v2', NULL, 1);\n"
                   "INSERT INTO variant_barcodes VALUES ('v2', '123');\n"
                   "INSERT INTO item_variants VALUES ('v3', NULL, 0);"));
  // Commits the first 27 on their own, so the rollback of 28 can be told apart from them.
  ASSERT_TRUE(migrateWith(*d, Source(list), 27));
  auto st = migrateWith(*d, Source(list), 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "migration 28 (backfill codeless variant skus) left 1 active variant(s) with neither a SKU nor a barcode — "
            "the candidate-code pool was likely exhausted; see cv-docs#2247");
  EXPECT_EQ(Count(*d, "SELECT MAX(version) FROM schema_migrations"), 27);
  // All three variants are gone, the two valid ones too: the check runs inside the transaction,
  // after the file's statements.
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM item_variants"), 0);
}

// The same ledger check seen through Open, with the program's own files, on a database whose
// tables are intact.
TEST(Open, TamperedLedgerOfTheBuildIsRefusedAtTheNextOpen) {
  auto fx = dbtest::FreshDB::MustMake();
  ASSERT_TRUE(fx->db().Exec(Context(), "UPDATE schema_migrations SET checksum = 'tampered' WHERE version = 23"));
  // Closed first, so that the next Open starts from the file on disk as a new start would.
  fx->Close();
  auto d = Open(fx->path());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with(
      "run migrations: migration 23: recorded as \"023_sync_admin_version.sql\" (checksum tampered) but on-disk file is "
      "\"023_sync_admin_version.sql\""))
      << d.error();
}

// A till that applied the voucher steps while they were still empty files
// runs the filled ones over its narrow tables and keeps its rows; a fresh
// database and the upgraded one end with the same ledger columns. The builds
// with the empty steps carried the migrations up to 114, so the later ones
// (columns added to the ledger among them) come after the rebuild.
TEST_F(Runner, VoucherStepsFirstAppliedEmptyAreRunWhenFilled) {
  auto src = embeddedMigrations();
  ASSERT_TRUE(src) << src.error();
  // A copy, so the accepted checksums and the rerun list stay as the build has them and the SQL
  // texts alone differ.
  migrationSource empty = *src;
  std::erase_if(empty.migrations, [](const auto& m) { return m.Version > 114; });
  for (auto& m : empty.migrations) {
    // A line comment is all that remains, so the step is recorded as applied without having done
    // anything.
    if (m.Version == 12 || m.Version == 74 || m.Version == 80) m.SQL = "-- " + m.Name + "\n";
  }
  auto d = Raw();
  ASSERT_TRUE(migrateWith(*d, empty, 0));
  Context ctx;
  ASSERT_TRUE(d->Exec(ctx, "INSERT INTO vouchers (id, holder_label) VALUES ('V1', 'Ann')"));
  ASSERT_TRUE(d->Exec(ctx, "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) "
                           "VALUES ('t1', 'V1', 's1', 'issue', 500)"));

  dbtest::LogCapture log;
  // The three ledger rows no longer match the filled files. As these versions are on the rerun
  // list they run again in place, and the files after 114 follow as pending.
  ASSERT_TRUE(migrateWith(*d, *src, 0));
  EXPECT_EQ(log.Matching("re-applying in place").size(), 3u);
  // Lists the columns by name and not by position, since a column added later stands at the end of
  // an upgraded table but may stand elsewhere in a fresh one.
  auto columns = [&](DB& db, std::string_view table) {
    std::string out;
    auto rows = db.Query(ctx, "SELECT name FROM pragma_table_info(?) ORDER BY name", table);
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string n;
      EXPECT_TRUE(rows->Scan(n));
      out += n + " ";
    }
    return out;
  };
  auto fresh = dbtest::FreshDB::MustMake();
  for (std::string_view t : {"vouchers", "voucher_transactions"}) {
    EXPECT_EQ(columns(*d, t), columns(fresh->db(), t)) << t;
  }
  // The rebuild has to carry the sale's row over with its amount.
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM voucher_transactions WHERE id = 't1' AND amount = 500"), 1);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ux_voucher_tx_redemption_once'"), 1);
  auto second = d->Exec(ctx, "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) "
                             "VALUES ('t2', 'V1', 's1', 'top_up', 100)");
  EXPECT_TRUE(second) << "the widened kinds hold after the upgrade";
  // The log capture is still the same one, so a total that stays at 3 means this run added none.
  ASSERT_TRUE(migrateWith(*d, *src, 0));
  EXPECT_EQ(log.Matching("re-applying in place").size(), 3u) << "once re-stamped, never re-run";
}


// The card reader steps first shipped empty: a till that applied them so runs
// them when filled, the Bluetooth kind rewritten on the way.
TEST_F(Runner, CardReaderStepsFirstAppliedEmptyAreRunWhenFilled) {
  auto src = embeddedMigrations();
  ASSERT_TRUE(src) << src.error();
  // Unlike the voucher test, the list is not cut: the files after 114 are already applied when the
  // three filled steps run, so these have to work over the later schema.
  migrationSource empty = *src;
  for (auto& m : empty.migrations) {
    if (m.Version == 109 || m.Version == 112 || m.Version == 114) m.SQL = "-- " + m.Name + "\n";
  }
  auto d = Raw();
  ASSERT_TRUE(migrateWith(*d, empty, 0));
  // Every version is on record, yet the table is missing: the ledger alone does not show that an
  // empty step did nothing.
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'card_readers'"), 0);
  dbtest::LogCapture log;
  ASSERT_TRUE(migrateWith(*d, *src, 0));
  EXPECT_EQ(log.Matching("re-applying in place").size(), 3u);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM pragma_table_info('card_readers') WHERE name IN ('transport', "
                      "'device_serial', 'bound_at')"),
            3);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'card_reader_credentials'"), 1);

  // A reader stored before the transport column: Bluetooth becomes the kit over Bluetooth.
  auto opened = openRaw(dir_.Join("older.sqlite"));
  ASSERT_TRUE(opened) << opened.error();
  auto old = std::move(*opened);
  // Stops at 113, right before the step that brings the transport column, so the readers go in
  // with their old kinds.
  ASSERT_TRUE(migrateWith(*old, *src, 113));
  Context ctx;
  ASSERT_TRUE(old->Exec(ctx, "INSERT INTO card_readers (id, name, method_key, plugin_id, reader_ref, kind) VALUES "
                             "('b', 'B', 'm', 'p', 'rb', 'bluetooth'), ('t', 'T', 'm', 'p', 'rt', 'tap_to_pay'), "
                             "('c', 'C', 'm', 'p', 'rc', 'cloud')"));
  ASSERT_TRUE(migrateWith(*old, *src, 0));
  // Each row can match just the clause with its own id, so 3 means all three were rewritten:
  // bluetooth becomes kind sdk with transport bluetooth, tap_to_pay gets device_own and cloud gets
  // internet.
  EXPECT_EQ(Count(*old, "SELECT COUNT(*) FROM card_readers WHERE (id = 'b' AND kind = 'sdk' AND transport = 'bluetooth') "
                        "OR (id = 't' AND transport = 'device_own') OR (id = 'c' AND transport = 'internet')"),
            3);
}

}  // namespace
}  // namespace cv::db
