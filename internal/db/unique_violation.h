#pragma once
// The one test by which the stores turn a duplicate into a domain answer (a
// receipt number, a name or a code that is taken).

#include "internal/base/error.h"

namespace cv::db {

// Whether err, anywhere in its chain, is SQLite refusing a duplicate under a
// UNIQUE or PRIMARY KEY constraint. Foreign-key, CHECK and NOT NULL refusals
// are not duplicates.
bool isUniqueViolation(const Error& err);

}  // namespace cv::db
