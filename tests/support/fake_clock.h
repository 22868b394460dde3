#pragma once
// Debian's libfaketime, preloaded into a till whose wall clock a test steps.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

// Present when this program is linked with a sanitizer's runtime, as the
// tills of its build are (test code itself is compiled without the checks).
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace cv::testsupport {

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

// The environment that runs a till under the fake clock read from file
// (written by SetFakeClock); its monotonic clock stays true, as a stepped
// system clock leaves it.
inline std::map<std::string, std::string> FakeClockEnv(const std::string& file) {
  return {{"LD_PRELOAD", kFakeTimeLibrary},
          {"FAKETIME_TIMESTAMP_FILE", file},
          {"FAKETIME_NO_CACHE", "1"},
          {"DONT_FAKE_MONOTONIC", "1"}};
}

// The clock of file set seconds off the true time (back when negative),
// replaced whole so a till never reads half a line.
inline void SetFakeClock(const std::string& file, int seconds) {
  const std::string tmp = file + ".new";
  std::ofstream(tmp) << (seconds >= 0 ? "+" : "") << seconds << "\n";
  std::filesystem::rename(tmp, file);
}

}  // namespace cv::testsupport
