#pragma once
// How often the process's databases reached the disk: for tests and
// benchmarks that measure what one operation costs in syncs.

#include <cstdint>

namespace cv::db {

// Write transactions committed so far on every connection this package
// opened, autocommitted statements included; reads and rollbacks count
// nothing. Thread-safe.
uint64_t CommitsSoFar();

}  // namespace cv::db
