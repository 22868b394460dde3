#pragma once
// Debian's libfaketime, preloaded into a till whose wall clock a test steps.

#include <filesystem>
#include <string>

// Present when this program is linked with a sanitizer's runtime, as the
// tills of its build are (test code itself is compiled without the checks).
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace cv::soak {

inline constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Why a till cannot run under the fake clock here; empty when it can. A
// program built with a sanitizer must have the sanitizer's runtime first of
// all its libraries and refuses to start behind a preloaded one.
inline std::string FakeClockUnavailable() {
  if (__asan_init != nullptr || __tsan_init != nullptr) {
    return "a sanitized till cannot have libfaketime preloaded ahead of the sanitizer's runtime";
  }
  if (!std::filesystem::exists(kFakeTimeLibrary)) {
    return std::string(kFakeTimeLibrary) + " is not installed (scripts/setup installs faketime)";
  }
  return "";
}

}  // namespace cv::soak
