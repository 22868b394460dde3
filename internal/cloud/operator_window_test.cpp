#include "internal/cloud/operator_window.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"

namespace cv::cloud {
namespace {

using namespace std::chrono_literals;

// The window only ever grows: a shorter or empty opening leaves a longer one
// standing, and a later, longer one extends it.
TEST(OperatorWindow, OnlyExtends) {
  ResetOperatorWindowForTest();
  Time t0(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16));
  clock::ScopedPin pin(t0);
  EXPECT_FALSE(OperatorWindowOpen(t0));
  OpenOperatorWindow(0ns);
  OpenOperatorWindow(-5s);
  EXPECT_EQ(OperatorWindowUntil(), Time{});
  OpenOperatorWindow(5min);
  OpenOperatorWindow(1min);
  EXPECT_EQ(OperatorWindowUntil(), t0 + 5min);
  {
    clock::ScopedPin later(t0 + 4min);
    OpenOperatorWindow(2min);
  }
  EXPECT_EQ(OperatorWindowUntil(), t0 + 6min);
  EXPECT_TRUE(OperatorWindowOpen(t0 + 6min - 1ns));
  EXPECT_FALSE(OperatorWindowOpen(t0 + 6min));
  ResetOperatorWindowForTest();
}

}  // namespace
}  // namespace cv::cloud
