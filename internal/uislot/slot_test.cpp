/*
 * Runs Resolve on a small made-up list, so the expected sequences do not depend on the real
 * tables, then checks ParentOf and the rail. Results are mostly compared as key sequences through
 * Keys, which shows position and absence at once.
 */
#include "internal/uislot/slot.h"

#include <gtest/gtest.h>

namespace cv::uislot {
namespace {

std::vector<std::string> Keys(const std::vector<Entry>& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.Key);
  return out;
}

TEST(Slots, AmendmentsHideReorderRelabelAndGroup) {
  // Only "a" has an icon, and no entry has a group, so each effect below comes from an amendment.
  std::vector<Entry> core = {
      {.Key = "a", .LabelKey = "l.a", .Icon = "i.a", .Order = 1},
      {.Key = "b", .LabelKey = "l.b", .Order = 2},
      {.Key = "c", .LabelKey = "l.c", .Order = 3},
      {.Key = "d", .LabelKey = "l.d", .Order = 4},
  };
  EXPECT_EQ(Keys(Resolve(core, {})), (std::vector<std::string>{"a", "b", "c", "d"}));

  // Order 0 puts "d" ahead of "a" at 1.
  std::vector<Amendment> am = {{.Key = "b", .Hide = true}, {.Key = "d", .Order = 0}};
  EXPECT_EQ(Keys(Resolve(core, am)), (std::vector<std::string>{"d", "a", "c"}));

  am = {{.Key = "a", .LabelKey = "p.a1", .Icon = "star"}, {.Key = "a", .LabelKey = "p.a2"}};
  auto relabelled = Resolve(core, am);
  EXPECT_EQ(relabelled[0].LabelKey, "p.a2");
  EXPECT_EQ(relabelled[0].LabelFallback, "l.a");  // the core key, not the first amendment's
  EXPECT_EQ(relabelled[0].Icon, "star");
  EXPECT_EQ(relabelled[0].IconFallback, "i.a");

  // No order is set, so "c" moves up behind "a" by grouping alone.
  am = {{.Key = "a", .Group = "g"}, {.Key = "c", .Group = "g"}};
  EXPECT_EQ(Keys(Resolve(core, am)), (std::vector<std::string>{"a", "c", "b", "d"}));
}

TEST(Slots, ParentPaths) {
  EXPECT_EQ(ParentOf("/menu"), "/");
  EXPECT_EQ(ParentOf("/settings/printers"), "/settings");
  EXPECT_EQ(ParentOf("/settings/printers/"), "/settings");
  EXPECT_EQ(ParentOf("/"), "/");
  EXPECT_EQ(CoreRail().size(), 4u);
  EXPECT_EQ(CoreRail()[2].VisibleIf, "stock_management");
}

}  // namespace
}  // namespace cv::uislot
