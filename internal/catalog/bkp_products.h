#pragma once
// The product list of another till product's backup database, read out of
// a copy that the import unpacked. The file comes from outside: it is opened
// on a connection of its own, read-only and immutable, with no trust in its
// schema, defensive mode, tight limits and a progress check that ends a
// read when the caller's context ends or after 30 s. Nothing is written to
// it and no "-wal" or "-shm" file is made beside it.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_value;

namespace cv::catalog {

struct BkpProductRow {
  std::string ProductNumber;
  std::string ProductTextShort;
  std::string SalesPriceRaw;
  std::string ProductGroupText;
  int64_t Status = 0;
  int64_t ProductType = 0;
  std::string TaxPercentageRaw;
  std::string TaxPercentage2Raw;
  std::string ProductImagePath;
  bool operator==(const BkpProductRow&) const = default;
};

// One open foreign database; closed when dropped.
class BkpDB {
 public:
  ~BkpDB();
  BkpDB(const BkpDB&) = delete;
  BkpDB& operator=(const BkpDB&) = delete;
  sqlite3* handle() const { return db_; }

 private:
  friend Result<std::unique_ptr<BkpDB>> OpenBkpDB(std::string_view path);
  friend class bkpReadScope;
  BkpDB() = default;
  sqlite3* db_ = nullptr;
  const Context* ctx_ = nullptr;
  int64_t deadline_ms_ = 0;
};

// Errors: "open backup.db: ...".
Result<std::unique_ptr<BkpDB>> OpenBkpDB(std::string_view path);

// The products in rowid order. Errors: "query Products: backup contains no
// Products table", "query Products: ...", "scan Products row: ...",
// "iterate Products rows: ...".
Result<std::vector<BkpProductRow>> ReadBkpProducts(const Context& ctx, BkpDB& db);

// The table's column names in lower case; none for a missing table or a
// name that is not a table (a view, say).
Result<std::set<std::string>> bkpTableColumns(const Context& ctx, BkpDB& db, std::string_view table);
std::string buildBkpProductsQuery(const std::set<std::string>& products, const std::set<std::string>& groups);
std::string bkpScanString(sqlite3_value* v);
int64_t bkpScanInt(sqlite3_value* v);

}  // namespace cv::catalog
