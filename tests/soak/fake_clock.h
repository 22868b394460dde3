#pragma once
// Debian's libfaketime, preloaded into a till whose wall clock a test steps.

#include <filesystem>
#include <string>

namespace cv::soak {

inline constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Why a till cannot run under the fake clock here; empty when it can. A
// program built with a sanitizer must have the sanitizer's runtime first of
// all its libraries and refuses to start behind a preloaded one.
inline std::string FakeClockUnavailable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "a sanitized till cannot have libfaketime preloaded ahead of the sanitizer's runtime";
#else
  if (!std::filesystem::exists(kFakeTimeLibrary)) {
    return std::string(kFakeTimeLibrary) + " is not installed (scripts/setup installs faketime)";
  }
  return "";
#endif
}

}  // namespace cv::soak
