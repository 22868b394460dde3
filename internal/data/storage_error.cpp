#include "internal/data/storage_error.h"

#include "internal/db/errors.h"
#include "internal/db/savepoint.h"

namespace cv::data {

namespace {

bool sqliteNonConstraint(const Error& err) {
  if (const db::SQLiteError* e = As<db::SQLiteError>(err); e && e->primary() != db::kConstraint) {
    // As finds the first detail in the chain; an error can carry more than one.
    return true;
  }
  for (const auto& c : err.causes()) {
    if (sqliteNonConstraint(c)) return true;
  }
  return false;
}

}  // namespace

bool IsStorageError(const Error& err) {
  for (const Error* sentinel : {&db::ErrSavepointFailed, &db::ErrBadConn, &db::ErrTxDone, &db::ErrConnDone}) {
    if (Is(err, *sentinel)) return true;
  }
  return sqliteNonConstraint(err);
}

}  // namespace cv::data
