// Reading another till product's backup database.
#include "internal/catalog/bkp_products.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "internal/base/text.h"
#include "internal/db/db.h"

namespace cv::catalog {

namespace {

// Counted per bkpReadScope, not per import: ReadBkpProducts opens three in turn, and each starts a
// new 30 seconds.
constexpr int64_t kReadLimitMs = 30'000;

// A steady clock, so setting the system time neither stretches nor cuts a read. The value has
// meaning only against another from this function.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// sqlite3_errmsg tells of the latest call on the connection, so build the error before using the
// handle again. The handle is null when SQLite could not even allocate it.
Error sqliteError(sqlite3* db, std::string_view context) {
  return Errorf("{}: {}", context, db ? sqlite3_errmsg(db) : "out of memory");
}

// Independent of the locale and limited to ASCII, like SQLite's own matching of column names.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A statement finalised when dropped.
struct stmt {
  sqlite3_stmt* s = nullptr;
  // Finalising null does nothing, so a statement whose prepare failed may be dropped too.
  ~stmt() { sqlite3_finalize(s); }
};

}  // namespace

// Arms the progress check for one read.
class bkpReadScope {
 public:
  // Keeps the address of ctx, which must outlive the scope.
  bkpReadScope(BkpDB& db, const Context& ctx) : db_(db) {
    db_.ctx_ = &ctx;
    db_.deadline_ms_ = nowMs() + kReadLimitMs;
  }
  // Scopes must not nest: the inner one would clear the context of the outer. The deadline stays
  // behind, so a long statement run with no scope is stopped once it has passed.
  ~bkpReadScope() { db_.ctx_ = nullptr; }

 private:
  BkpDB& db_;
};

// Also runs when OpenBkpDB fails, as SQLite wants a handle closed even after a failed open; null
// is accepted.
BkpDB::~BkpDB() { sqlite3_close_v2(db_); }

Result<std::unique_ptr<BkpDB>> OpenBkpDB(std::string_view path) {
  std::unique_ptr<BkpDB> out(new BkpDB());
  // A ? or # in the path would end the file name within the URI, hence the escaping. With
  // immutable=1 SQLite takes no locks and looks for no changes, so the file must stay as it is
  // while open.
  const std::string uri = fmt::format("file:{}?mode=ro&immutable=1", db::escapeSQLiteURIPath(path));
  // NOMUTEX leaves out the connection's own locking, so two threads must not use one BkpDB at the
  // same time.
  int rc = sqlite3_open_v2(uri.c_str(), &out->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(out->db_, "open backup.db"));
  sqlite3* h = out->db_;
  sqlite3_db_config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // 16 MiB for a single string, blob or row; a larger one fails the read with an error instead of
  // being cut short.
  sqlite3_limit(h, SQLITE_LIMIT_LENGTH, 16 << 20);
  sqlite3_limit(h, SQLITE_LIMIT_SQL_LENGTH, 100'000);
  sqlite3_limit(h, SQLITE_LIMIT_COLUMN, 500);
  sqlite3_limit(h, SQLITE_LIMIT_EXPR_DEPTH, 100);
  sqlite3_limit(h, SQLITE_LIMIT_COMPOUND_SELECT, 10);
  sqlite3_limit(h, SQLITE_LIMIT_VDBE_OP, 100'000);
  sqlite3_limit(h, SQLITE_LIMIT_FUNCTION_ARG, 8);
  sqlite3_limit(h, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(h, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 100);
  sqlite3_limit(h, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
  // Whatever a query needs to sort or index stays in memory, never in a file.
  if (sqlite3_exec(h, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(sqliteError(h, "open backup.db"));
  }
  // The handler keeps this bare pointer. It stays good when the unique_ptr is moved, because the
  // object itself does not move.
  BkpDB* self = out.get();
  sqlite3_progress_handler(
      h, 1000,
      [](void* p) -> int {
        auto* d = static_cast<BkpDB*>(p);
        if (d->ctx_ && d->ctx_->Err()) return 1;
        return nowMs() > d->deadline_ms_ ? 1 : 0;
      },
      self);
  return out;
}

Result<std::set<std::string>> bkpTableColumns(const Context& ctx, BkpDB& db, std::string_view table) {
  bkpReadScope scope(db, ctx);
  std::set<std::string> out;
  // Only a real table counts: a view under the name could run any query.
  stmt kind;
  if (sqlite3_prepare_v2(db.handle(), "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
                         -1, &kind.s, nullptr) != SQLITE_OK) {
    return Fail(sqliteError(db.handle(), fmt::format("introspect {}", table)));
  }
  // The length is passed because a string_view need not end in a zero byte.
  sqlite3_bind_text(kind.s, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(kind.s);
  // An empty set means no such table: ReadBkpProducts refuses that for Products, and for
  // ProductGroups goes on without the join.
  if (rc == SQLITE_DONE) return out;
  if (rc != SQLITE_ROW) return Fail(sqliteError(db.handle(), fmt::format("introspect {}", table)));
  stmt cols;
  if (sqlite3_prepare_v2(db.handle(), "SELECT name FROM pragma_table_info(?1)", -1, &cols.s, nullptr) != SQLITE_OK) {
    return Fail(sqliteError(db.handle(), fmt::format("introspect {}", table)));
  }
  sqlite3_bind_text(cols.s, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  while ((rc = sqlite3_step(cols.s)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(cols.s, 0);
    if (!name) return Fail(Errorf("scan {} column name: NULL", table));
    out.insert(lowerASCII(reinterpret_cast<const char*>(name)));
  }
  if (rc != SQLITE_DONE) return Fail(sqliteError(db.handle(), fmt::format("iterate {} columns", table)));
  return out;
}

// Both sets must hold lower case names, as bkpTableColumns returns them. The query has the same
// nine columns in the same order whatever the backup holds, with NULL for a missing one, because
// ReadBkpProducts reads them by position.
std::string buildBkpProductsQuery(const std::set<std::string>& p, const std::set<std::string>& g) {
  auto col = [&](std::string_view name) {
    return p.contains(lowerASCII(name)) ? fmt::format("p.\"{}\"", name) : std::string("NULL");
  };
  std::string group = "NULL", join;
  if (p.contains("productgrouptext")) {
    group = "p.\"ProductGroupText\"";
  } else if (p.contains("productgroupid") && g.contains("productgroupid") &&
             (g.contains("productgrouptext") || g.contains("productgroupname"))) {
    // A left join, so a product whose group is missing is still listed.
    join = " LEFT JOIN \"ProductGroups\" g ON g.\"ProductGroupID\" = p.\"ProductGroupID\"";
    if (g.contains("productgrouptext") && g.contains("productgroupname")) {
      // With an empty ProductGroupText and a ProductGroupName of Dairy the result is Dairy.
      group = "CASE WHEN g.\"ProductGroupText\" IS NULL OR g.\"ProductGroupText\" = '' THEN g.\"ProductGroupName\" "
              "ELSE g.\"ProductGroupText\" END";
    } else {
      group = g.contains("productgrouptext") ? "g.\"ProductGroupText\"" : "g.\"ProductGroupName\"";
    }
  }
  return fmt::format("SELECT {}, {}, {}, {}, {}, {}, {}, {}, {} FROM \"Products\" p{} ORDER BY p.rowid",
                     col("ProductNumber"), col("ProductTextShort"), col("SalesPrice"), group, col("Status"),
                     col("ProductType"), col("TaxPercentage"), col("TaxPercentage2"), col("ProductImagePath"), join);
}

std::string bkpScanString(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return "";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_value_int64(v));
    case SQLITE_FLOAT: {
      // Fixed notation writes out all zeros: the largest double has 309 digits and the tiniest
      // need over 320 characters, so 400 is enough. 2.0 becomes "2" and 1.5 stays "1.5".
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_value_double(v), std::chars_format::fixed);
      return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
    }
    default: {
      // Ask for the pointer before the byte count, the order SQLite advises. An empty blob gives a
      // null pointer and so an empty string.
      const void* p = sqlite3_value_blob(v);
      const int n = sqlite3_value_bytes(v);
      return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
  }
}

int64_t bkpScanInt(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
      return sqlite3_value_int64(v);
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      if (!(d == d)) return 0;
      // The bound is 2^63, one above the largest int64_t. Casting a double outside the range is
      // undefined, so both ends are clamped first; the cast then cuts toward zero, 2.9 to 2 and
      // -2.9 to -2.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default: {
      std::string text = bkpScanString(v);
      std::string_view t = TrimSpace(text);
      if (t.empty()) return 0;
      bool neg = false;
      if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        t.remove_prefix(1);
      }
      if (t.empty()) return 0;
      __int128 n = 0;
      for (char c : t) {
        // One character that is no digit makes the whole text 0, so "12.5" gives 0 and not 12.
        if (c < '0' || c > '9') return 0;
        // Past 2^63 the number stops growing, which keeps it within 128 bits however long the text
        // is, while the loop still checks the remaining characters.
        if (n <= static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1) n = n * 10 + (c - '0');
      }
      // Negated before clamping, so "-9223372036854775808" comes out exactly as the minimum.
      if (neg) n = -n;
      if (n > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
      if (n < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(n);
    }
  }
}

Result<std::vector<BkpProductRow>> ReadBkpProducts(const Context& ctx, BkpDB& db) {
  auto products = bkpTableColumns(ctx, db, "Products");
  if (!products) return Fail(products.error());
  if (products->empty()) return Fail(Error("query Products: backup contains no Products table"));
  auto groups = bkpTableColumns(ctx, db, "ProductGroups");
  if (!groups) return Fail(groups.error());
  // Opened after both column reads, since each of them arms and clears a scope of its own.
  bkpReadScope scope(db, ctx);
  stmt q;
  if (sqlite3_prepare_v2(db.handle(), buildBkpProductsQuery(*products, *groups).c_str(), -1, &q.s, nullptr) !=
      SQLITE_OK) {
    return Fail(sqliteError(db.handle(), "query Products"));
  }
  std::vector<BkpProductRow> out;
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
    BkpProductRow r;
    r.ProductNumber = bkpScanString(sqlite3_column_value(q.s, 0));
    r.ProductTextShort = bkpScanString(sqlite3_column_value(q.s, 1));
    r.SalesPriceRaw = bkpScanString(sqlite3_column_value(q.s, 2));
    r.ProductGroupText = bkpScanString(sqlite3_column_value(q.s, 3));
    r.Status = bkpScanInt(sqlite3_column_value(q.s, 4));
    r.ProductType = bkpScanInt(sqlite3_column_value(q.s, 5));
    r.TaxPercentageRaw = bkpScanString(sqlite3_column_value(q.s, 6));
    r.TaxPercentage2Raw = bkpScanString(sqlite3_column_value(q.s, 7));
    r.ProductImagePath = bkpScanString(sqlite3_column_value(q.s, 8));
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) {
    // A cancelled context shows up in SQLite as a mere interrupt, so it is asked first and its own
    // error is returned. A passed deadline gets SQLite's message. Either way the rows read so far
    // are dropped.
    if (auto e = ctx.Err()) return Fail(Wrap(*e, "iterate Products rows"));
    return Fail(sqliteError(db.handle(), "iterate Products rows"));
  }
  return out;
}

}  // namespace cv::catalog
