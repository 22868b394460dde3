/*
 * Defines the shared error values and classifies errors by their attached SQLite detail.
 */
#include "internal/db/errors.h"

namespace cv::db {

const Error ErrNoRows("sql: no rows in result set");
const Error ErrTxDone("sql: transaction has already been committed or rolled back");
const Error ErrConnDone("sql: connection is already closed");
const Error ErrBadConn("driver: bad connection");

const SQLiteError* AsSQLite(const Error& err) { return As<SQLiteError>(err); }

bool IsConstraint(const Error& err) {
  const SQLiteError* e = AsSQLite(err);
  // Extended code 2067 masks to 19 and matches; no SQLite detail gives false.
  return e && e->primary() == kConstraint;
}

}  // namespace cv::db
