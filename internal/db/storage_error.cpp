/*
 * Both checks walk an error and its causes: a helper tests the node it is given, then recurses
 * into the causes, and the public functions add errno values or sentinel errors to that walk.
 */
#include "internal/db/storage_error.h"

#include <cerrno>

#include "internal/base/oserror.h"

#include "internal/db/errors.h"
#include "internal/db/savepoint.h"

namespace cv::db {

namespace {

bool sqliteNonConstraint(const Error& err) {
  if (const SQLiteError* e = As<SQLiteError>(err); e && e->primary() != kConstraint) {
    // As finds the first detail in the chain; an error can carry more than one.
    return true;
  }
  for (const auto& c : err.causes()) {
    if (sqliteNonConstraint(c)) return true;
  }
  return false;
}

bool sqliteFull(const Error& err) {
  if (const SQLiteError* e = As<SQLiteError>(err); e && e->primary() == kFull) return true;
  for (const auto& c : err.causes()) {
    if (sqliteFull(c)) return true;
  }
  return false;
}

}  // namespace

bool IsNoSpace(const Error& err) {
  const int e = ErrnoOf(err);
  return e == ENOSPC || e == EDQUOT || sqliteFull(err);
}

bool IsStorageError(const Error& err) {
  for (const Error* sentinel : {&ErrSavepointFailed, &ErrBadConn, &ErrTxDone, &ErrConnDone}) {
    if (Is(err, *sentinel)) return true;
  }
  // An error with neither a sentinel nor a SQLite detail, such as ErrNoRows, comes out false.
  return sqliteNonConstraint(err);
}

}  // namespace cv::db
