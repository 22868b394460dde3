/*
 * Runs registerSearchFold exactly once per process, however many threads call in.
 */
#include "internal/data/sql_functions.h"

#include <mutex>

#include "internal/data/search_fold.h"

namespace cv::data {

void RegisterSQLFunctions() {
  static std::once_flag once;
  std::call_once(once, [] { registerSearchFold(); });
}

}  // namespace cv::data
