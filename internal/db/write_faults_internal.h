#pragma once
// Inside the database layer only: where the write-fault seam
// (write_faults.h) is asked, before every statement's first step.

struct sqlite3_stmt;

namespace cv::db {

// The result code the statement fails with before it runs; SQLITE_OK (0)
// when the seam is not armed or the statement is not the one it fails.
int injectedFault(sqlite3_stmt* stmt);

}  // namespace cv::db
