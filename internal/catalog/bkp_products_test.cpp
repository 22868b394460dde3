/*
 * Builds small SQLite backup files from SQL scripts, reads them back through OpenBkpDB and
 * ReadBkpProducts, and compares the rows or the error with what is expected. Make writes one fixed
 * file, Read opens it and returns its products, and Files lists the directory so that a test can
 * show that reading left nothing beside the backup. The scripts vary the columns, stored kinds and
 * journal mode, and also cover a missing table, a view in its place, a cancelled context and an
 * absent file.
 */
#include "internal/catalog/bkp_products.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace cv::catalog {
namespace {

class ReadBkpProducts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory;
    // the removal below clears what an earlier process with the same id may have left.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("bkp-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A foreign database made by the given script.
  std::string Make(std::string_view sql) {
    const std::string path = (dir_ / "backup.db").string();
    // Each call reuses the same path, so without this a second script would run against the
    // earlier tables and its CREATE TABLE could fail.
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return the path. On success err stays null, which sqlite3_free accepts.
    EXPECT_EQ(sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    return path;
  }
  Result<std::vector<BkpProductRow>> Read(const std::string& path, const Context& ctx = Context()) {
    auto db = OpenBkpDB(path);
    if (!db) return Fail(db.error());
    // The qualification is required: inside the fixture the bare name means the fixture class
    // itself.
    return catalog::ReadBkpProducts(ctx, **db);
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(ReadBkpProducts, ReadsWhateverColumnsTheTableHas) {
  struct Case {
    std::string name, sql;
    // Fields left out keep their defaults. In the second case the text '1' reads as status 1 but
    // '1.0' as 0, type 1.9 becomes 1, tax 3.0 becomes "3", and the twenty-digit status stops at
    // the largest int64. In the group case, id 9 matches no group, so 'Odd' keeps an empty group
    // text.
    std::vector<BkpProductRow> want;
  } cases[] = {
      {"only the name", "CREATE TABLE Products (ProductTextShort TEXT); INSERT INTO Products VALUES ('Cola');",
       {{.ProductTextShort = "Cola"}}},
      {"lower-case columns and stored kinds",
       "CREATE TABLE Products (productnumber, producttextshort, salesprice, status, producttype, taxpercentage);"
       "INSERT INTO Products VALUES (100, 'Tea', 12.5, '1', 2, 3.0), ('A', 'Cake', 1250, '1.0', 1.9, 'x');"
       "INSERT INTO Products VALUES ('B', 'Pie', '2,50', ' 99999999999999999999 ', NULL, NULL);",
       {{"100", "Tea", "12.5", "", 1, 2, "3", "", ""},
        {"A", "Cake", "1250", "", 0, 1, "x", "", ""},
        {"B", "Pie", "2,50", "", 9223372036854775807, 0, "", "", ""}}},
      {"group text on the product wins over the join",
       "CREATE TABLE Products (ProductTextShort, ProductGroupText, ProductGroupID);"
       "CREATE TABLE ProductGroups (ProductGroupID, ProductGroupText);"
       "INSERT INTO ProductGroups VALUES (1, 'Joined'); INSERT INTO Products VALUES ('Tea', 'Own', 1);",
       {{.ProductTextShort = "Tea", .ProductGroupText = "Own"}}},
      {"group through its id, name when the text is empty",
       "CREATE TABLE Products (ProductTextShort, ProductGroupID);"
       "CREATE TABLE ProductGroups (ProductGroupID, ProductGroupText, ProductGroupName);"
       "INSERT INTO ProductGroups VALUES (1, '', 'Drinks'), (2, 'Food', 'x');"
       "INSERT INTO Products VALUES ('Cola', 1), ('Pie', 2), ('Odd', 9);",
       {{.ProductTextShort = "Cola", .ProductGroupText = "Drinks"},
        {.ProductTextShort = "Pie", .ProductGroupText = "Food"},
        {.ProductTextShort = "Odd"}}},
      {"a trigger on the table changes nothing read",
       "CREATE TABLE Products (ProductTextShort); CREATE TABLE log (x);"
       "CREATE TRIGGER t AFTER INSERT ON Products BEGIN INSERT INTO log VALUES (1); END;"
       "INSERT INTO Products VALUES ('Tea');",
       {{.ProductTextShort = "Tea"}}},
      {"a copy in WAL mode", "PRAGMA journal_mode=WAL; CREATE TABLE Products (ProductTextShort); INSERT INTO Products VALUES ('Tea');",
       {{.ProductTextShort = "Tea"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.sql);
    auto rows = Read(path);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, c.want);
    // Checked after Read has dropped its handle; for the WAL case it shows that no -wal or -shm
    // file stays behind.
    EXPECT_EQ(Files(), std::vector<std::string>{"backup.db"});
  }
}

TEST_F(ReadBkpProducts, RefusesWhatIsNotATableAndStopsWhenCancelled) {
  for (std::string_view sql : {
           "CREATE TABLE other (x);",
           // A view under the name would run its own query: here one that never ends.
           "CREATE VIEW Products AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
           "SELECT i AS ProductTextShort FROM n;",
       }) {
    SCOPED_TRACE(sql);
    auto rows = Read(Make(sql));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), "query Products: backup contains no Products table");
  }
  // The recursion stops at 20000, giving the names p1 to p20000.
  const std::string big = Make(
      "CREATE TABLE Products (ProductTextShort);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO Products SELECT 'p' || i FROM n;");
  auto db = OpenBkpDB(big);
  ASSERT_TRUE(db) << db.error().message();
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the read starts, so the first call must fail; the second uses the same handle
  // with a fresh context and must still return every row.
  cancel();
  EXPECT_FALSE(catalog::ReadBkpProducts(ctx, **db));
  auto all = catalog::ReadBkpProducts(Context(), **db);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 20000u);
  // Opening an absent path must fail and, as the listing below confirms, must not create the file,
  // which a plain sqlite3_open could do.
  auto missing = OpenBkpDB((dir_ / "none.db").string());
  EXPECT_FALSE(missing);
  EXPECT_EQ(Files(), std::vector<std::string>{"backup.db"});
}

}  // namespace
}  // namespace cv::catalog
