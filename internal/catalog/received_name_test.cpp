/*
 * Checks the three outcomes for a received name: kept because it is unchanged, accepted as new, or
 * refused by the catalogue rule.
 */
#include "internal/catalog/received_name.h"

#include <gtest/gtest.h>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/dbtest/print.h"

namespace cv::catalog {
namespace {

TEST(CheckReceivedName, UnchangedNamesPassAndNewOnesMeetTheRule) {
  // Only the stored side is padded, so the match needs that side trimmed too; the inner tab
  // survives.
  auto same = checkReceivedName("  Old\tname  ", "Old\tname");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "Old\tname") << "a name stored before the rule never blocks an edit that keeps it";
  auto fresh = checkReceivedName(std::nullopt, "  Coffee  ");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "Coffee");
  auto broken = checkReceivedName(std::nullopt, "two\nlines");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Is(broken.error(), catalogrules::ErrNameNotSingleLine)) << broken.error();
  EXPECT_FALSE(checkReceivedName("Old", "New\nname")) << "a changed name meets the rule";
}

}  // namespace
}  // namespace cv::catalog
