#include "catimport/importparse/block_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace cv::importparse {
namespace {

constexpr size_t kMany = BlockList<std::string>::kBlock * 3 + 5;

TEST(BlockList, GrowsAcrossBlocksInOrderWithStableReferences) {
  BlockList<std::string> list;
  EXPECT_TRUE(list.empty());
  std::string& first = list.emplace_back("row 0");
  const std::string* first_address = &first;
  for (size_t i = 1; i < kMany; ++i) list.emplace_back("row " + std::to_string(i));
  ASSERT_EQ(list.size(), kMany);
  EXPECT_EQ(&list.front(), first_address) << "growing moved an item";
  EXPECT_EQ(list.back(), "row " + std::to_string(kMany - 1));
  size_t i = 0;
  for (const std::string& s : list) EXPECT_EQ(s, "row " + std::to_string(i++));
  EXPECT_EQ(i, kMany);
  EXPECT_EQ(list.end() - list.begin(), static_cast<std::ptrdiff_t>(kMany));
  EXPECT_EQ(*std::find(list.begin(), list.end(), "row 40"), list[40]);
}

TEST(BlockList, CopiesMovesAndDestroysEachItemOnce) {
  auto counter = std::make_shared<int>(0);
  {
    BlockList<std::shared_ptr<int>> list;
    for (size_t i = 0; i < kMany; ++i) list.push_back(counter);
    EXPECT_EQ(counter.use_count(), static_cast<long>(kMany + 1));
    BlockList<std::shared_ptr<int>> copy = list;
    EXPECT_EQ(counter.use_count(), static_cast<long>(2 * kMany + 1));
    BlockList<std::shared_ptr<int>> moved = std::move(list);
    EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    EXPECT_EQ(moved.size(), kMany);
    copy = std::move(moved);
    EXPECT_EQ(counter.use_count(), static_cast<long>(kMany + 1)) << "the replaced items were not destroyed";
    copy.clear();
    EXPECT_EQ(counter.use_count(), 1);
    copy.push_back(counter);
    EXPECT_EQ(copy.size(), 1u);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace cv::importparse
