#pragma once
// Tells a failure of the storage itself (retry later, or pass it on) from the
// refusal of one row (a constraint), so a caller can go on after the one.

#include "internal/base/error.h"

namespace cv::db {

// True for a savepoint failure, a broken or closed connection, a finished
// transaction, or any SQLite failure other than a constraint violation,
// anywhere in err's chain.
bool IsStorageError(const Error& err);

// True when the disk had no room: SQLite's "database or disk is full", or a
// file system call that failed for want of space or quota, anywhere in err's
// chain.
bool IsNoSpace(const Error& err);

}  // namespace cv::db
