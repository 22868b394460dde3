#pragma once
// Test support: the SQL function cv_test_disk_full(), which fails the
// statement that calls it as SQLite fails a write on a full disk
// (SQLITE_FULL, "database or disk is full"). A trigger calling it makes every
// write of a table, or of one column, fail so; dropping the trigger gives the
// room back. Registered for every connection opened after the program's
// start by including this header.

#include <sqlite3.h>

#include "internal/db/db.h"

namespace cv::dbtest {

inline void diskFullSQL(sqlite3_context* c, int, sqlite3_value**) {
  sqlite3_result_error(c, "database or disk is full", -1);
  sqlite3_result_error_code(c, SQLITE_FULL);
}

// Before any database opens: registered during the program's static start.
inline const bool kDiskFullSQLRegistered = [] {
  db::RegisterFunction({.name = "cv_test_disk_full", .args = 0, .deterministic = false, .fn = diskFullSQL});
  return true;
}();

}  // namespace cv::dbtest
