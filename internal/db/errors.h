#pragma once
// Errors of the database layer. SQLite's own failures carry a SQLiteError
// detail with the extended result code, so callers can tell a constraint
// refusal from a failing disk without matching message texts.

#include "internal/base/error.h"

namespace cv::db {

// A single-row query found no row.
extern const Error ErrNoRows;  // "sql: no rows in result set"
// The transaction was already committed or rolled back.
extern const Error ErrTxDone;  // "sql: transaction has already been committed or rolled back"
// The handle or the connection is closed.
extern const Error ErrConnDone;  // "sql: connection is already closed"
// A connection broke and was dropped from the pool.
extern const Error ErrBadConn;  // "driver: bad connection"

// SQLite's primary result codes that callers act on (the low 8 bits of the
// extended code).
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kInterrupt = 9;
inline constexpr int kIOErr = 10;
inline constexpr int kCorrupt = 11;
inline constexpr int kFull = 13;
inline constexpr int kConstraint = 19;
inline constexpr int kNotADB = 26;

// Detail attached to every error that SQLite reported.
struct SQLiteError {
  int extended_code = 0;
  int primary() const { return extended_code & 0xff; }
};

// The SQLite detail anywhere in err's chain, or nullptr.
const SQLiteError* AsSQLite(const Error& err);

// Whether err is a SQLite constraint violation of any kind (unique, primary
// key, foreign key, check, not null).
bool IsConstraint(const Error& err);

}  // namespace cv::db
