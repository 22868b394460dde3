// Build step: applies every numbered migration to an empty database and writes
// its image, with the list of cells that must differ per till or per moment.
//
// The migrations run twice, under two different clocks and random seeds; a
// cell that comes out different is one a fresh till must make itself (a
// timestamp, a stream id). Each is written as "table<TAB>column<TAB>rowid
// <TAB>kind" for the loader to refill; a cell of no known kind stops the build.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <re2/re2.h>

#include "internal/db/db.h"
#include "internal/db/sql_functions.h"

namespace {

sqlite3_vfs clockVfs;
sqlite3_vfs* realVfs = nullptr;
sqlite3_int64 fixedMs = 0;  // julian day in milliseconds
unsigned seed = 0;

int fixedTime64(sqlite3_vfs*, sqlite3_int64* out) {
  *out = fixedMs;
  return SQLITE_OK;
}
int fixedTime(sqlite3_vfs*, double* out) {
  *out = static_cast<double>(fixedMs) / 86400000.0;
  return SQLITE_OK;
}
int seededRandomness(sqlite3_vfs*, int n, char* out) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  return n;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "schema image: %s\n", why.c_str());
  std::exit(1);
}

// Migrates a new database at path under the given clock and seed.
void migrate(const std::string& path, sqlite3_int64 ms, unsigned s) {
  fixedMs = ms;
  seed = s;
  sqlite3_randomness(0, nullptr);  // reseed from the VFS on next use
  auto d = cv::db::Open(path);
  if (!d) die(d.error().message());
  if (auto r = (*d)->Exec(cv::Context(), "PRAGMA wal_checkpoint(TRUNCATE)"); !r) die(r.error().message());
  (*d)->Close();
}

void exec(sqlite3* h, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(sql + ": " + (err ? err : "?"));
}

std::string quoteId(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// What refills a cell, by the shape of the value the first run left in it.
std::string kindOf(const std::string& v) {
  static const RE2 stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  static const RE2 iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  static const RE2 isoMs(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  static const RE2 uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  if (RE2::FullMatch(v, stamp)) return "stamp";
  if (RE2::FullMatch(v, iso)) return "iso";
  if (RE2::FullMatch(v, isoMs)) return "iso_ms";
  if (RE2::FullMatch(v, uuid)) return "uuid";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: make_image <work folder> <image out> <cells out>");
  realVfs = sqlite3_vfs_find(nullptr);
  clockVfs = *realVfs;
  clockVfs.zName = "cv_fixed_clock";
  clockVfs.xCurrentTime = fixedTime;
  clockVfs.xCurrentTimeInt64 = fixedTime64;
  clockVfs.xRandomness = seededRandomness;
  sqlite3_vfs_register(&clockVfs, 1);
  cv::db::RegisterSQLFunctions();

  std::filesystem::path work = argv[1];
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  std::filesystem::create_directories(work);
  std::string a = (work / "a.db").string(), b = (work / "b.db").string();
  // Two moments a year apart, as julian-day milliseconds (the epoch is day
  // 2440587.5), neither with a round millisecond.
  const sqlite3_int64 epoch = 210866760000000LL;
  migrate(a, epoch + 981173106789LL, 1);
  migrate(b, epoch + 1015218367891LL, 2);

  sqlite3* h = nullptr;
  if (sqlite3_open_v2(a.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open " + a);
  exec(h, "ATTACH " + std::string("'") + b + "' AS b");
  std::string cells;
  sqlite3_stmt* tables = nullptr;
  sqlite3_prepare_v2(h,
                     "SELECT name, sql LIKE '%WITHOUT ROWID%' FROM main.sqlite_schema WHERE type = 'table' AND "
                     "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                     -1, &tables, nullptr);
  while (sqlite3_step(tables) == SQLITE_ROW) {
    std::string t = reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
    bool noRowid = sqlite3_column_int(tables, 1) != 0;
    std::string q = quoteId(t);
    if (noRowid) {
      // Such a table is keyed by its values: it must come out the same.
      sqlite3_stmt* s = nullptr;
      std::string sql = "SELECT COUNT(*) FROM (SELECT * FROM main." + q + " EXCEPT SELECT * FROM b." + q +
                        " UNION ALL SELECT * FROM b." + q + " EXCEPT SELECT * FROM main." + q + ")";
      if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) die(sql);
      sqlite3_step(s);
      if (sqlite3_column_int(s, 0) != 0) die("table " + t + " (without rowid) differs from run to run");
      sqlite3_finalize(s);
      continue;
    }
    sqlite3_stmt* cols = nullptr;
    sqlite3_prepare_v2(h, ("SELECT name FROM pragma_table_info('" + t + "')").c_str(), -1, &cols, nullptr);
    while (sqlite3_step(cols) == SQLITE_ROW) {
      std::string c = reinterpret_cast<const char*>(sqlite3_column_text(cols, 0));
      std::string sql = "SELECT x.rowid, x." + quoteId(c) + " FROM main." + q + " x JOIN b." + q +
                        " y ON y.rowid = x.rowid WHERE x." + quoteId(c) + " IS NOT y." + quoteId(c);
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) die(sql + ": " + sqlite3_errmsg(h));
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::string v = sqlite3_column_text(s, 1) ? reinterpret_cast<const char*>(sqlite3_column_text(s, 1)) : "";
        std::string kind = kindOf(v);
        if (kind.empty()) die("cell " + t + "." + c + " differs from run to run and is of no known kind: " + v);
        cells += t + "\t" + c + "\t" + std::to_string(sqlite3_column_int64(s, 0)) + "\t" + kind + "\n";
      }
      sqlite3_finalize(s);
    }
    sqlite3_finalize(cols);
  }
  sqlite3_finalize(tables);
  exec(h, "DETACH b");
  std::string img = (work / "image.db").string();
  exec(h, "VACUUM INTO '" + img + "'");
  sqlite3_close(h);
  // A memory database cannot read a file in write-ahead mode.
  if (sqlite3_open_v2(img.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open " + img);
  exec(h, "PRAGMA journal_mode = DELETE");
  sqlite3_close(h);

  std::filesystem::copy_file(img, argv[2], std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) die("write " + std::string(argv[2]) + ": " + ec.message());
  std::ofstream(argv[3], std::ios::binary | std::ios::trunc) << cells;
  std::filesystem::remove_all(work, ec);
  return 0;
}
