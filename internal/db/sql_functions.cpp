/*
 * Registers the SQL functions behind a once_flag, so concurrent first calls register once.
 */
#include "internal/db/sql_functions.h"

#include <mutex>

#include "internal/db/search_fold.h"

namespace cv::db {

void RegisterSQLFunctions() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterSearchFold(); });
}

}  // namespace cv::db
