#pragma once
// The process's time zone for the life of the object: SQLite's 'localtime'
// and localtime_r both read TZ, so a test can pin the zone a store's local
// dates are taken in. Not thread-safe; tests set it before they start work.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace cv::dbtest {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace cv::dbtest
