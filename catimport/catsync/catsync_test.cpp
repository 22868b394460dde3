/*
 * Drives the sync through its public Run against a fresh database. Small builders write the
 * starting items, barcodes, links and stock as SQL and the submitted rows as JSON; after a run,
 * queries flatten items, links and movements to one text line each, which are compared whole with
 * literal lists. Anything a run touched by mistake therefore shows up as a differing line. One
 * long table covers how single rows are planned and applied, and the other tests cover a repeated
 * run, the limits and a batch that fails at commit. The database must be made before any helper is
 * used, and the starting SQL runs before the sync.
 */
#include "catimport/catsync/catsync.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::catsync {
namespace {

// A row with its identity, name and price, and further keys as JSON text.
std::string R(const char* ext, const char* name, int64_t price, const char* more = "") {
  // Doubled braces print as one. R("A1", "Cola", 150) gives
  // {"external_id":"A1","name":"Cola","price_minor":150}, and more goes in as it stands after a
  // comma. Nothing is escaped, so the arguments must already be valid inside JSON.
  return fmt::format(R"({{"external_id":"{}","name":"{}","price_minor":{}{}{}}})", ext, name, price,
                     *more ? "," : "", more);
}

std::string Item(const char* id, const char* name, int64_t price, bool active = true, const char* category = nullptr) {
  // The category is quoted here and not in the format, so that an absent one becomes the SQL word
  // NULL and not the text 'NULL'.
  return fmt::format("INSERT INTO items (id, name, base_price, is_active, category_id) VALUES ('{}', '{}', {}, {}, {})",
                     id, name, price, active ? 1 : 0, category ? fmt::format("'{}'", category) : "NULL");
}
std::string Barcode(const char* code, const char* item) {
  // Each code is inserted as primary, so two on one item are listed in code order, as in
  // "bc=B1,B2".
  return fmt::format("INSERT INTO item_barcodes (barcode, item_id, barcode_type, is_primary) VALUES ('{}', '{}', "
                     "'CODE128', 1)",
                     code, item);
}
std::string Link(const char* source, const char* ext, const char* item) {
  // The entity must be 'items', the one the sync writes its links under. The item id may name
  // nothing: cases use "gone" for an item deleted since.
  return fmt::format("INSERT INTO import_source_links (source, entity, external_id, local_id, updated_at) VALUES "
                     "('{}', 'items', '{}', '{}', '2026-01-01T00:00:00Z')",
                     source, ext, item);
}
std::string Stock(const char* item, double qty) {
  // The row's id comes from the item's, so a second call for the same item would repeat it. No
  // test inserts a location; loc_main and loc_wh are expected to come with the fresh database.
  return fmt::format("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-{0}', '{0}', "
                     "'loc_main', {1})",
                     item, qty);
}
// Goes first in a case's SQL, before the items that refer to c-drinks.
const std::string kSoft = "INSERT INTO categories (id, name) VALUES ('c-drinks', 'Drinks')";

// Holds the database and the helpers that fill and read it. SetUp replaces fx_ whole, so a
// reference taken from DB() must not be kept across a call to it.
class CatsyncRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = dbtest::FreshDB::MustMake();
    // Options names u1 as the actor, so each new database gets this user.
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('u1', 'max', 'Max', 'manager')");
  }
  db::DB& DB() { return fx_->db(); }
  void Exec(const std::string& sql) {
    auto r = DB().Exec(ctx_, sql);
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // is reported as failed.
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // Runs a query that yields a single text column. Callers cast counts to TEXT for this and fix
  // the order with ORDER BY where several rows can come back.
  std::vector<std::string> Lines(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = DB().Query(ctx_, sql);
    EXPECT_TRUE(rows) << rows.error();
    // ASSERT cannot be used in a function that returns a value, so a failed query is reported
    // above and left by hand here.
    if (!rows) return out;
    while (rows->Next()) {
      std::string line;
      EXPECT_TRUE(rows->Scan(line));
      out.push_back(line);
    }
    return out;
  }
  // Every item: name, price, on or off, category path, tax code, its own
  // barcodes (primary first) and its stock at the main location.
  std::vector<std::string> Catalogue() {
    // In SQL, joining NULL with || makes the whole line NULL, hence a COALESCE around each part
    // that may be missing. A full line reads "Cola 150 on Drinks>Soft Imported 19%
    // bc=4006381333931 stock=12". Only one parent category is shown, and '%g' prints 12 without a
    // decimal point.
    return Lines(
        "SELECT i.name || ' ' || i.base_price || ' ' || CASE i.is_active WHEN 1 THEN 'on' ELSE 'off' END || ' ' || "
        "COALESCE(p.name || '>', '') || COALESCE(c.name, '-') || ' ' || COALESCE(t.name, '-') || ' bc=' || "
        "COALESCE((SELECT group_concat(barcode, ',') FROM (SELECT barcode FROM item_barcodes b WHERE b.item_id = i.id "
        "ORDER BY is_primary DESC, barcode)), '-') || ' stock=' || "
        "printf('%g', COALESCE((SELECT quantity FROM inventory v WHERE v.item_id = i.id AND v.location_id = "
        "'loc_main'), 0)) "
        "FROM items i LEFT JOIN categories c ON c.id = i.category_id LEFT JOIN categories p ON p.id = c.parent_id "
        "LEFT JOIN tax_codes t ON t.id = i.tax_code_id ORDER BY i.name, i.id");
  }
  std::vector<std::string> Links() {
    // The left join keeps a link whose item is gone and prints "?" for its name, as in "acme#shop
    // A1 ?".
    return Lines("SELECT l.source || ' ' || l.external_id || ' ' || COALESCE(i.name, '?') FROM import_source_links l "
                 "LEFT JOIN items i ON i.id = l.local_id ORDER BY l.source, l.external_id");
  }
  std::vector<std::string> Movements() {
    // Ordered by rowid, so movements are listed as they were recorded.
    return Lines("SELECT m.type || ' ' || printf('%g', m.quantity) || ' ' || i.name FROM stock_movements m "
                 "JOIN items i ON i.id = m.item_id ORDER BY m.rowid");
  }
  // Joins row number, action, changes, issue code and arguments, leaving out what is empty: "2
  // updated name,price,category" or "2 issue barcode_duplicate B1". The English issue text is not
  // compared.
  static std::vector<std::string> Samples(const Result& res) {
    std::vector<std::string> out;
    for (const auto& s : res.Samples) {
      std::string line = fmt::format("{} {}", s.Row, s.Action);
      if (!s.Changes.empty()) line += " " + fmt::format("{}", fmt::join(s.Changes, ","));
      if (!s.IssueCode.empty()) line += " " + s.IssueCode;
      for (const auto& a : s.IssueArgs) line += " " + a;
      out.push_back(line);
    }
    return out;
  }
  // Stock sync stays off here, so a test that needs stock turns it on itself.
  RunOptions Options(bool commit = true) {
    return {.Source = "acme#shop", .LegacySource = "acme", .Commit = commit, .StockLocationID = "loc_main",
            .ActorID = "u1"};
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_;
};

using Lines_ = std::vector<std::string>;

// The sibling case shows when a name alone is enough. Cola belongs to one item of acme#sheet and
// is asked for by one row, so that item is linked. Tea is held by items of two siblings and Juice
// is wanted by two rows, so neither is matched and new items are made. Water belongs to
// acmex#sheet, which is another family because the part before "#" must be equal.
TEST_F(CatsyncRun, PlansAndAppliesRowsAgainstTheCatalogueAndItsLinks) {
  // Compared below with New, Updated, Unchanged and Issues, in that order. A case names only the
  // counts it expects above zero.
  struct Counts {
    int64_t n = 0, u = 0, un = 0, i = 0;
  };
  struct Case {
    const char* name;
    // SQL run in this order before the sync.
    std::vector<std::string> before;
    // Order matters among rows that collide: the first to claim a barcode, SKU or item keeps it
    // and the later one becomes an issue. An external id counts as used even when its first row
    // failed, so "A1" after an A1 with a blank name is a duplicate.
    std::vector<std::string> rows;
    Counts want;
    // The samples follow the submitted rows, while items are sorted by name and links by source
    // and external id. Both of those lists must name the untouched entries too.
    Lines_ samples, catalogue, links;
    // A case that leaves this out expects no movement at all.
    Lines_ movements = {};
    // With stock on, quantities are compared with a small tolerance: 5.0000000001 against a stored
    // 5 is unchanged, while 6 against 5 is an adjustment of 1.
    bool commit = true, stock = false;
    std::string location = "loc_main";
    // One case sets this to the source itself, which means no earlier source. The link under
    // "acme" is then ignored and a second Tea is made.
    std::string legacy = "acme";
  } cases[] = {
      {"a new item with its category path, tax code, barcode and stock",
       {},
       {R("A1", "Cola", 150,
          R"("barcode":"4006381333931","category_path":["Drinks","Soft"],"vat_rate_bp":1900,"stock_qty":12,"sku":"S1")")},
       {.n = 1},
       {"1 new"},
       {"Cola 150 on Drinks>Soft Imported 19% bc=4006381333931 stock=12"},
       {"acme#shop A1 Cola"},
       {"receive 12 Cola"},
       true,
       true},
      {"a preview writes nothing",
       {},
       {R("A1", "Cola", 150, R"("category_path":["Drinks"],"vat_rate_bp":1900)")},
       {.n = 1},
       {"1 new"},
       {},
       {},
       {},
       false},
      {"a linked row equal to its item is unchanged; reached through the earlier source it relinks",
       {Item("i1", "Cola", 150), Barcode("B1", "i1"), Link("acme#shop", "A1", "i1"), Item("i2", "Tea", 90),
        Link("acme", "T1", "i2")},
       {R("A1", "Cola", 150, R"("barcodes":["B1"])"), R("T1", "Tea", 90)},
       {.u = 1, .un = 1},
       {"1 unchanged", "2 updated link"},
       {"Cola 150 on - - bc=B1 stock=0", "Tea 90 on - - bc=- stock=0"},
       {"acme T1 Tea", "acme#shop A1 Cola", "acme#shop T1 Tea"}},
      {"an earlier source equal to the source is none",
       {Item("i2", "Tea", 90), Link("acme", "T1", "i2")},
       {R("T1", "Tea", 90)},
       {.n = 1},
       {"1 new"},
       {"Tea 90 on - - bc=- stock=0", "Tea 90 on - - bc=- stock=0"},
       {"acme T1 Tea", "acme#shop T1 Tea"},
       {},
       true,
       false,
       "loc_main",
       "acme#shop"},
      {"a linked item that was deleted is made again and the link re-pointed",
       {Link("acme#shop", "A1", "gone")},
       {R("A1", "Cola", 150)},
       {.n = 1},
       {"1 new"},
       {"Cola 150 on - - bc=- stock=0"},
       {"acme#shop A1 Cola"}},
      {"a barcode or a SKU on two rows",
       {},
       {R("A1", "Cola", 150, R"("barcodes":["B1"])"), R("A2", "Cola light", 150, R"("barcodes":["B1"])"),
        R("A3", "Tea", 90, R"("sku":"S1")"), R("A4", "Green tea", 90, R"("sku":"S1")")},
       {.n = 2, .i = 2},
       {"1 new", "2 issue barcode_duplicate B1", "3 new", "4 issue sku_duplicate"},
       {"Cola 150 on - - bc=B1 stock=0", "Tea 90 on - - bc=- stock=0"},
       {"acme#shop A1 Cola", "acme#shop A3 Tea"}},
      {"two rows reaching one item by different barcodes",
       {Item("i1", "Cola", 150), Barcode("B1", "i1"), Barcode("B2", "i1")},
       {R("A1", "Cola", 150, R"("barcodes":["B1"])"), R("A2", "Cola", 150, R"("barcodes":["B2"])")},
       {.u = 1, .i = 1},
       {"1 updated link", "2 issue item_already_matched"},
       {"Cola 150 on - - bc=B1,B2 stock=0"},
       {"acme#shop A1 Cola"}},
      {"a barcode of an item linked to another record",
       {Item("i1", "Cola", 150), Barcode("B1", "i1"), Link("acme#shop", "X9", "i1")},
       {R("A1", "Cola", 175, R"("barcodes":["B1"])")},
       {.i = 1},
       {"1 issue item_linked_elsewhere X9"},
       {"Cola 150 on - - bc=B1 stock=0"},
       {"acme#shop X9 Cola"}},
      {"a linked row whose second barcode belongs to another item",
       {Item("i1", "Cola", 150), Link("acme#shop", "A1", "i1"), Item("i2", "Tea", 90), Barcode("B2", "i2")},
       {R("A1", "Cola light", 150, R"("barcodes":["B1","B2"])")},
       {.i = 1},
       {"1 issue barcode_taken B2"},
       {"Cola 150 on - - bc=- stock=0", "Tea 90 on - - bc=B2 stock=0"},
       {"acme#shop A1 Cola"}},
      {"a row whose vanished item's SKU now belongs to another item",
       {Link("acme#shop", "A1", "gone"), "INSERT INTO items (id, name, base_price, sku) VALUES ('i2', 'Tea', 90, 'S1')"},
       {R("A1", "Cola", 150, R"("sku":"S1")")},
       {.i = 1},
       {"1 issue sku_taken"},
       {"Tea 90 on - - bc=- stock=0"},
       {"acme#shop A1 ?"}},
      {"the active flag, changed fields and an empty category path",
       {kSoft, Item("i1", "Cola", 150, false), Link("acme#shop", "A1", "i1"), Item("i2", "Tea", 90, true, "c-drinks"),
        Link("acme#shop", "T1", "i2"), Item("i3", "Juice", 120, true, "c-drinks"), Link("acme#shop", "J1", "i3")},
       {R("A1", "Cola", 150), R("T1", "Green tea", 95, R"("category_path":[])"), R("J1", "Juice", 120)},
       {.u = 2, .un = 1},
       {"1 updated active", "2 updated name,price,category", "3 unchanged"},
       {"Cola 150 on - - bc=- stock=0", "Green tea 95 on - - bc=- stock=0", "Juice 120 on Drinks - bc=- stock=0"},
       {"acme#shop A1 Cola", "acme#shop J1 Juice", "acme#shop T1 Green tea"}},
      {"a barcode added to an inactive item that stays inactive, and a new inactive item with two barcodes",
       {Item("i1", "Cola", 150, false), Link("acme#shop", "A1", "i1")},
       {R("A1", "Cola", 150, R"("active":false,"barcodes":["B9"])"),
        R("T1", "Tea", 90, R"("active":false,"barcodes":["B7","B6"])")},
       {.n = 1, .u = 1},
       {"1 updated barcode", "2 new"},
       {"Cola 150 off - - bc=B9 stock=0", "Tea 90 off - - bc=B7,B6 stock=0"},
       {"acme#shop A1 Cola", "acme#shop T1 Tea"}},
      {"stock 5 against 5.0000000001 against 6 at a location holding 5",
       {Item("i1", "Cola", 150), Link("acme#shop", "A1", "i1"), Stock("i1", 5), Item("i2", "Tea", 90),
        Link("acme#shop", "T1", "i2"), Stock("i2", 5), Item("i3", "Juice", 120), Link("acme#shop", "J1", "i3"),
        Stock("i3", 5)},
       {R("A1", "Cola", 150, R"("stock_qty":5)"), R("T1", "Tea", 90, R"("stock_qty":5.0000000001)"),
        R("J1", "Juice", 120, R"("stock_qty":6)"), R("N1", "Water", 50, R"("stock_qty":-3)"),
        R("N2", "Soda", 50, R"("stock_qty":0)")},
       {.n = 2, .u = 1, .un = 2},
       {"1 unchanged", "2 unchanged", "3 updated stock", "4 new", "5 new"},
       {"Cola 150 on - - bc=- stock=5", "Juice 120 on - - bc=- stock=6", "Soda 50 on - - bc=- stock=0",
        "Tea 90 on - - bc=- stock=5", "Water 50 on - - bc=- stock=-3"},
       {"acme#shop A1 Cola", "acme#shop J1 Juice", "acme#shop N1 Water", "acme#shop N2 Soda", "acme#shop T1 Tea"},
       {"adjust 1 Juice", "adjust -3 Water"},
       true,
       true},
      {"stock meant for a retired location goes nowhere",
       {"UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_wh'"},
       {R("A1", "Cola", 150, R"("stock_qty":5)"), R("T1", "Tea", 90)},
       {.n = 1, .i = 1},
       {"1 issue stock_location_unavailable", "2 new"},
       {"Tea 90 on - - bc=- stock=0"},
       {"acme#shop T1 Tea"},
       {},
       true,
       true,
       "loc_wh"},
      {"a sibling entry's item by its name alone",
       {Item("i1", "Cola", 150), Link("acme#sheet", "c", "i1"), Item("i2", "Tea", 90), Link("acme#sheet", "t", "i2"),
        Item("i3", "Tea", 90), Link("acme#web", "t", "i3"), Item("i4", "Juice", 120), Link("acme#sheet", "j", "i4"),
        Item("i5", "Water", 50), Link("acmex#sheet", "w", "i5")},
       {R("A1", "Cola", 150), R("T1", "Tea", 90), R("J1", "Juice", 120), R("J2", "Juice", 120),
        R("W1", "Water", 50)},
       {.n = 4, .u = 1},
       {"1 updated link", "2 new", "3 new", "4 new", "5 new"},
       {"Cola 150 on - - bc=- stock=0", "Juice 120 on - - bc=- stock=0", "Juice 120 on - - bc=- stock=0",
        "Juice 120 on - - bc=- stock=0", "Tea 90 on - - bc=- stock=0", "Tea 90 on - - bc=- stock=0",
        "Tea 90 on - - bc=- stock=0", "Water 50 on - - bc=- stock=0", "Water 50 on - - bc=- stock=0"},
       {"acme#sheet c Cola", "acme#sheet j Juice", "acme#sheet t Tea", "acme#shop A1 Cola", "acme#shop J1 Juice",
        "acme#shop J2 Juice", "acme#shop T1 Tea", "acme#shop W1 Water", "acme#web t Tea", "acmex#sheet w Water"}},
      {"one category path in any case, one tax code for the run",
       {},
       {R("A1", "Cola", 150, R"("category_path":["Drinks","Soft"],"vat_rate_bp":1900)"),
        R("A2", "Lemonade", 150, R"("category_path":["Drinks","Soft"],"vat_rate_bp":1900)"),
        R("A3", "Tonic", 150, R"("category_path":["drinks","SOFT"],"vat_rate_bp":750)")},
       {.n = 3},
       {"1 new", "2 new", "3 new"},
       {"Cola 150 on Drinks>Soft Imported 19% bc=- stock=0", "Lemonade 150 on Drinks>Soft Imported 19% bc=- stock=0",
        "Tonic 150 on Drinks>Soft Imported 7.5% bc=- stock=0"},
       {"acme#shop A1 Cola", "acme#shop A2 Lemonade", "acme#shop A3 Tonic"}},
      {"a repeated external id after a row that failed",
       {},
       {R("A1", " ", 150), R("A1", "Cola", 150), R("A1", "Tea", 90), "[1]"},
       {.i = 4},
       {"1 issue name_invalid", "2 issue external_id_duplicate", "3 issue external_id_duplicate",
        "4 issue row_not_object"},
       {},
       {}},
      {"a stock movement the ledger refuses undoes its whole row",
       {Item("i1", "Cola", 150), Link("acme#shop", "A1", "i1"),
        "CREATE TRIGGER refuse_movement BEFORE INSERT ON stock_movements WHEN NEW.quantity = 7 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
       {R("A1", "Cola light", 175, R"("barcodes":["B1"],"stock_qty":7)"), R("T1", "Tea", 90, R"("stock_qty":2)")},
       {.n = 1, .i = 1},
       {"1 issue apply_failed", "2 new"},
       {"Cola 150 on - - bc=- stock=0", "Tea 90 on - - bc=- stock=2"},
       {"acme#shop A1 Cola", "acme#shop T1 Tea"},
       {"receive 2 Tea"},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand to give each case an empty database; otherwise items and links of the case
    // before could be matched. The one the framework made for the test is dropped unused.
    SetUp();
    for (const auto& sql : c.before) Exec(sql);
    RunOptions opts = Options(c.commit);
    opts.SyncStock = c.stock;
    opts.StockLocationID = c.location;
    opts.LegacySource = c.legacy;
    auto [res, err] = catsync::Run(ctx_, DB(), c.rows, opts);
    // Rows that end as issues do not set err; they are only counted in the result. An error means
    // the run stopped early, and its counts would say little.
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(res.New, c.want.n);
    EXPECT_EQ(res.Updated, c.want.u);
    EXPECT_EQ(res.Unchanged, c.want.un);
    EXPECT_EQ(res.Issues, c.want.i);
    EXPECT_EQ(Samples(res), c.samples);
    // Read from the database and not from the result, so a preview must leave these lists as the
    // starting SQL made them.
    EXPECT_EQ(Catalogue(), c.catalogue);
    EXPECT_EQ(Links(), c.links);
    EXPECT_EQ(Movements(), c.movements);
  }
}

// The two rows carry a barcode, category path, tax rate, stock, inactive flag, description, age
// restriction and net quantity between them. If one of these were stored differently from how it
// is compared, the second run would report an update.
TEST_F(CatsyncRun, ASecondCommitOfTheSameRowsChangesNothing) {
  std::vector<std::string> rows = {
      R("A1", "Cola", 150, R"("barcode":"4006381333931","category_path":["Drinks","Soft"],"vat_rate_bp":1900,"stock_qty":12)"),
      R("A2", "Tea", 90, R"("active":false,"description":"Green","age_restricted":true,"net_quantity_value":500,"net_quantity_unit":"g")")};
  RunOptions opts = Options();
  // The first run brings Cola's stock to 12, so the second finds a difference of 0 and must not
  // receive it again.
  opts.SyncStock = true;
  ASSERT_FALSE(catsync::Run(ctx_, DB(), rows, opts).second);
  const auto catalogue = Catalogue();
  const auto movements = Movements();
  auto [again, err] = catsync::Run(ctx_, DB(), rows, opts);
  ASSERT_FALSE(err) << err->message();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Samples(again), (Lines_{"1 unchanged", "2 unchanged"}));
  EXPECT_EQ(Catalogue(), catalogue);
  EXPECT_EQ(Movements(), movements);
}

TEST_F(CatsyncRun, TheRowCapAndTheRunsRequirements) {
  // An empty object parses but has no external id, so each row ends as an issue. The count is
  // exactly at the cap, which is still allowed.
  std::vector<std::string> rows(kMaxRows, "{}");
  auto [res, err] = catsync::Run(ctx_, DB(), rows, Options(false));
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(res.Issues, 20000);
  EXPECT_EQ(res.Samples.size(), kMaxSamples);  // the first 50 rows only
  // Rows count from 1, so the last of 50 samples is row 50.
  EXPECT_EQ(res.Samples.back().Row, 50);

  // One row over the cap, for the first case below.
  rows.push_back("{}");
  // The last two cases submit no rows, which shows that the options are checked even when there is
  // nothing to plan.
  struct Case {
    std::vector<std::string> rows;
    RunOptions opts;
    std::string error;
  } cases[] = {
      {rows, Options(), "catsync: 20001 rows exceeds the 20000-row cap"},
      {{}, {.Commit = true}, "catsync: source required"},
      {{}, {.Source = "acme#shop", .SyncStock = true}, "catsync: stock location required"},
  };
  for (const auto& c : cases) {
    auto [r, e] = catsync::Run(ctx_, DB(), c.rows, c.opts);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), c.error);
    // A refused run answers an empty result beside its error.
    EXPECT_EQ(r.Issues + r.New, 0);
  }
}

// Batches of 100 planned rows; a commit that fails loses its batch alone.
TEST_F(CatsyncRun, AFailedBatchLeavesTheCommittedOnes) {
  // A dangling reference checked only at commit fails the batch of row 201.
  Exec("CREATE TABLE nowhere (id TEXT PRIMARY KEY)");
  // A reference checked at once would fail inside the row's own savepoint and cost that row alone.
  // Deferred, it lets the insert through and fails only when the batch commits.
  Exec("CREATE TABLE boom (item TEXT REFERENCES nowhere(id) DEFERRABLE INITIALLY DEFERRED)");
  // Nowhere stays empty, so the 'x' written for Item 201 has nothing to refer to.
  Exec("CREATE TRIGGER boom_at_201 AFTER INSERT ON items WHEN NEW.name = 'Item 201' "
       "BEGIN INSERT INTO boom (item) VALUES ('x'); END");
  std::vector<std::string> rows;
  // 250 good rows make batches of items 1 to 100, 101 to 200 and 201 to 250; the last one fails.
  for (int i = 1; i <= 250; ++i) {
    rows.push_back(fmt::format(R"({{"external_id":"E{0}","name":"Item {0}","price_minor":{0}}})", i));
  }
  // Placed within the first batch. If it counted, the batches would end at items 99 and 199, and
  // only 199 new items would remain below.
  rows.insert(rows.begin() + 10, "{}");  // an issue row does not count towards a batch
  auto [res, err] = catsync::Run(ctx_, DB(), rows, Options());
  ASSERT_TRUE(err);
  // Only the start is compared, as the database's own message follows.
  EXPECT_TRUE(err->message().starts_with("catsync: commit: ")) << err->message();
  // The counts cover the committed batches alone: items 201 to 250 were applied but rolled back,
  // so they are not reported as new.
  EXPECT_EQ(res.New, 200);
  EXPECT_EQ(res.Issues, 1);
  EXPECT_EQ(Lines("SELECT CAST(COUNT(*) AS TEXT) FROM items WHERE name LIKE 'Item %'"), Lines_{"200"});
  // Links are written in the same transaction as their items, so they are lost and kept together.
  EXPECT_EQ(Lines("SELECT CAST(COUNT(*) AS TEXT) FROM import_source_links"), Lines_{"200"});
  EXPECT_EQ(Lines("SELECT CAST(COUNT(*) AS TEXT) FROM items WHERE name = 'Item 200'"), Lines_{"1"});

  // The preview of the same rows plans them all and applies nothing.
  auto [preview, perr] = catsync::Run(ctx_, DB(), rows, Options(false));
  ASSERT_FALSE(perr);
  // The 200 committed items are found again through their links and are equal to their rows. The
  // 50 of the failed batch left no link, so they are still new.
  EXPECT_EQ(preview.Unchanged, 200);
  EXPECT_EQ(preview.New, 50);
}

}  // namespace
}  // namespace cv::catsync
