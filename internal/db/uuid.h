#pragma once
// Row identifiers made at run time, in the 36-character lower-case text form
// of UUIDs. Thread-safe.

#include <string>

#include "internal/base/error.h"

namespace cv::db {

// A random (version 4) UUID. Fails only when the cryptographic random
// source does.
Result<std::string> NewUUID();

// A time-ordered (version 7) UUID: the Unix time in milliseconds, then 74
// random bits. Made for the rows a till appends by the thousand every day
// (sale lines, payments, stock movements, audit rows): ids that grow with
// time land at the end of their primary-key index instead of on a random
// page of it, so a sale's transaction touches a few pages however large the
// books have grown. Fails only when the random source does.
Result<std::string> NewOrderedUUID();

}  // namespace cv::db
