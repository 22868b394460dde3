/*
 * Fills a BlockList through its small blocks and into a third large one, then checks order, stable
 * addresses, iterator arithmetic and record lifetimes. Lifetimes are read from a shared_ptr's use
 * count: one for the test's own pointer plus one per live Counted.
 */
#include "catimport/importparse/block_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace cv::importparse {
namespace {

// Wide enough that a few hundred of them fill small and large blocks alike.
struct Wide {
  explicit Wide(std::string t) : text(std::move(t)) {}
  std::string text;
  char pad[16 * 1024 - sizeof(std::string)] = {};
  // Lets std::find look for a record by its text alone.
  bool operator==(const std::string& s) const { return text == s; }
};
struct Counted {
  explicit Counted(std::shared_ptr<int> c) : counter(std::move(c)) {}
  std::shared_ptr<int> counter;
  char pad[16 * 1024 - sizeof(std::string)] = {};
};

// Every small block, two large ones and part of a third.
constexpr size_t kMany = BlockList<Wide>::kSmallRecords + 2 * BlockList<Wide>::kLargeBlock + 5;
// 2 MiB over 16 KiB. With 32 records in small blocks, kMany is 32 + 256 + 5 = 293; a change to
// Wide's size that moves these boundaries stops the build.
static_assert(BlockList<Wide>::kLargeBlock == 128);

TEST(BlockList, GrowsAcrossBlocksInOrderWithStableReferences) {
  BlockList<Wide> list;
  EXPECT_TRUE(list.empty());
  const Wide* first = &list.emplace_back("row 0");
  for (size_t i = 1; i < kMany; ++i) {
    list.emplace_back("row " + std::to_string(i));
    // Records are written where they will stay.
    *reinterpret_cast<volatile char*>(&list.back().pad[sizeof(Wide::pad) - 1]) = 1;
  }
  ASSERT_EQ(list.size(), kMany);
  EXPECT_EQ(&list.front(), first) << "growing moved a record";
  EXPECT_EQ(list.back().text, "row " + std::to_string(kMany - 1));
  size_t i = 0;
  for (const Wide& w : list) EXPECT_EQ(w.text, "row " + std::to_string(i++));
  EXPECT_EQ(i, kMany);
  EXPECT_EQ(list.end() - list.begin(), static_cast<std::ptrdiff_t>(kMany));
  // Index 32 + 128 + 1 = 161, the second record of the second large block.
  const size_t in_large = BlockList<Wide>::kSmallRecords + BlockList<Wide>::kLargeBlock + 1;
  EXPECT_EQ(std::find(list.begin(), list.end(), "row " + std::to_string(in_large)) - list.begin(),
            static_cast<std::ptrdiff_t>(in_large));
}

TEST(BlockList, CopiesMovesAndDestroysEachRecordOnce) {
  auto counter = std::make_shared<int>(0);
  {
    BlockList<Counted> list;
    for (size_t i = 0; i < kMany; ++i) list.emplace_back(counter);
    EXPECT_EQ(counter.use_count(), static_cast<long>(kMany + 1));
    BlockList<Counted> copy = list;
    EXPECT_EQ(counter.use_count(), static_cast<long>(2 * kMany + 1));
    // Moving hands over the blocks, so no record is constructed or destroyed.
    BlockList<Counted> moved = std::move(list);
    EXPECT_TRUE(list.empty());  // a moved-from list is empty and usable
    list.emplace_back(counter);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(moved.size(), kMany);
    copy = std::move(moved);
    // 293 records taken over from moved, one in list, and the test's own pointer: 295.
    EXPECT_EQ(counter.use_count(), static_cast<long>(kMany + 2)) << "the replaced records were not destroyed";
    copy.clear();
    EXPECT_EQ(counter.use_count(), 2);
    // clear gave back the blocks and reset the capacity, so this record needs a new block.
    copy.emplace_back(counter);
    EXPECT_EQ(copy.size(), 1u);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace cv::importparse
