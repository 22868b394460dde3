#pragma once
// Row identifiers made at run time, in the 36-character lower-case text form
// of UUIDs, and random tokens that carry no meaning. Thread-safe.

#include <cstddef>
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

// A random (version 4) UUID whose bits come from the thread's pool of the
// random source (drawn a few hundred bytes at a time): as unpredictable as
// NewUUID's, at a fraction of a draw's cost, for keys made on every scan (a
// basket's line keys). Fails only when the random source does.
Result<std::string> NewPooledUUID();

// bytes from the cryptographic random source as 2 * bytes lower-case hex
// digits, high nibble first. Error: "random source failed".
Result<std::string> RandomHex(size_t bytes);

}  // namespace cv::db
