#pragma once
// How often SQL text was compiled into a statement: for tests and benchmarks
// that measure what the connections' statement caches save.

#include <cstdint>

namespace cv::db {

// Statements prepared so far on every connection this package opened; a
// statement taken from a connection's cache counts nothing. Thread-safe.
uint64_t PreparesSoFar();

// Whether connections keep their statements (on unless turned off). Off,
// every statement is prepared for its one use and finalized after it: the
// reference a benchmark measures the cache against, never a setting of the
// program. Thread-safe.
void SetStatementCaching(bool on);

}  // namespace cv::db
