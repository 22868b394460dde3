#pragma once
// The SQL functions of the store layer.

namespace cv::db {

// Registers them with the database layer, once; call at process start before
// any database opens. Later calls do nothing.
void RegisterSQLFunctions();

}  // namespace cv::db
