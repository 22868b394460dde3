#include "catimport/importparse/large_array.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace cv::importparse {
namespace {

// Grown one element at a time, the array moves from the heap into a kept
// block and on into the heap again, keeping every element, and gives the
// block back when it moves out of it.
TEST(LargeVector, GrowsThroughAKeptBlockAndGivesItBack) {
  constexpr size_t kInBlock = kLargeBlockBytes / sizeof(int64_t);
  LargeVector<int64_t> v;
  size_t held = 0;
  for (size_t i = 0; i < 2 * kInBlock; ++i) {
    if (v.size() == v.capacity() && v.capacity() == kInBlock) held = keptLargeBlocks();
    v.push_back(static_cast<int64_t>(i) * 7);
  }
  ASSERT_GT(v.capacity(), kInBlock);
  EXPECT_EQ(keptLargeBlocks(), held + 1) << "the block was not given back";
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<int64_t>(i) * 7) << i;

  // Reserved in one step, as a file's rows are.
  LargeVector<int64_t> rows;
  rows.reserve(kInBlock / 2);
  EXPECT_EQ(keptLargeBlocks(), held) << "the reserve took no kept block";
  rows.assign(kInBlock / 2, 5);
  EXPECT_EQ(rows.back(), 5);
}

}  // namespace
}  // namespace cv::importparse
