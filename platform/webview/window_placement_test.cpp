// Fitting a window into a monitor's work area: a saved placement that no
// longer fits (another monitor, a smaller screen) comes back shrunk where
// needed and centred, and the default box never exceeds the work area.
#include "platform/webview/window_placement.h"

#include <gtest/gtest.h>

namespace cv::webview {
namespace {

TEST(WindowPlacement, FitsIntoTheWorkArea) {
  const Rect work{0, 0, 1920, 1040};
  struct Case {
    const char* name;
    Rect window;
    Rect work;
    Rect want;
  };
  const Case cases[] = {
      {"inside: unchanged", {100, 50, 1380, 910}, work, {100, 50, 1380, 910}},
      {"touching every edge: unchanged", {0, 0, 1920, 1040}, work, {0, 0, 1920, 1040}},
      {"sticking out on the right: centred, not pushed in", {1000, 100, 2280, 960}, work, {320, 90, 1600, 950}},
      {"on a monitor that is gone: centred here", {-3000, 200, -1720, 1060}, work, {320, 90, 1600, 950}},
      {"bigger than the work area: shrunk to it", {0, 0, 3000, 2000}, work, {0, 0, 1920, 1040}},
      {"a work area below a top panel", {0, 0, 1280, 860}, {0, 32, 1920, 1080}, {320, 126, 1600, 986}},
      {"an odd remainder rounds toward the top left", {5000, 0, 5101, 101}, {0, 0, 200, 200}, {49, 49, 150, 150}},
  };
  for (const Case& c : cases) EXPECT_EQ(FitRect(c.window, c.work), c.want) << c.name;
}

TEST(WindowPlacement, DefaultBox) {
  EXPECT_EQ(CenteredBox({0, 0, 1920, 1080}, kDefaultWidth, kDefaultHeight), (Rect{320, 110, 1600, 970}));
  EXPECT_EQ(CenteredBox({0, 0, 1024, 700}, kDefaultWidth, kDefaultHeight), (Rect{0, 0, 1024, 700}))
      << "a small work area: the whole of it, at its origin";
  EXPECT_EQ(CenteredBox({1920, 0, 3200, 1000}, kDefaultWidth, kDefaultHeight), (Rect{1920, 70, 3200, 930}))
      << "a second monitor to the right";
}

TEST(WindowPlacement, NoWindowIsAnError) {
  auto st = ApplyPlacement(nullptr, true, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no native window");
  EXPECT_FALSE(WindowRect(nullptr));
}

}  // namespace
}  // namespace cv::webview
