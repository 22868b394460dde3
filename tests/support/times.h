#pragma once
// An instant for a test, written as RFC 3339 text ("2026-03-01T09:00:00Z").

#include <gtest/gtest.h>

#include <string_view>

#include "internal/base/time.h"

namespace cv::testsupport {

inline Time At(std::string_view rfc3339) {
  auto p = ParseRFC3339(rfc3339);
  EXPECT_TRUE(p) << rfc3339;
  return p ? p->time : Time{};
}

}  // namespace cv::testsupport
