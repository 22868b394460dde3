#pragma once
// Test support: the process's local time zone pinned for the life of an
// object, for tests of local days and midnights. Header-only.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace cv::testsupport {

// Sets TZ for the life of the object.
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

}  // namespace cv::testsupport
