#include "catimport/importparse/item_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catimport/importparse/block_list.h"
#include "catimport/importparse/import_item.h"

namespace cv::importparse {
namespace {

// Texts of every size, small ones around large ones that get blocks of their
// own, all read back intact after the arena (inside its result) has moved.
TEST(TextArena, TextsStayPutThroughGrowthAndMoves) {
  ParseResult first;
  std::vector<std::string> want;
  std::vector<ItemText> got;
  for (int i = 0; i < 3000; ++i) {
    std::string s = i % 97 == 0 ? std::string(20000 + i, static_cast<char>('a' + i % 26))
                                : "text " + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'x');
    got.push_back(first.Texts.Store(s));
    want.push_back(std::move(s));
  }
  ParseResult moved = std::move(first);
  ParseResult assigned;
  assigned = std::move(moved);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i].view(), want[i]) << i;
  // Texts stored after the moves do not overwrite earlier ones.
  ItemText later = assigned.Texts.Store("after the move");
  EXPECT_EQ(later, "after the move");
  EXPECT_EQ(got.back().view(), want.back());
}

// A large file's texts run past the heap blocks into kept large blocks; they
// read back intact, and the blocks go back when the arena goes.
TEST(TextArena, ALargeFilesTextsGoOnIntoLargeBlocks) {
  std::vector<std::string> want;
  std::vector<ItemText> got;
  size_t during = 0;
  {
    ParseResult first;
    for (int i = 0; i < 100000; ++i) {
      std::string s = "row " + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'x');
      got.push_back(first.Texts.Store(s));
      want.push_back(std::move(s));
    }
    ParseResult moved = std::move(first);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i].view(), want[i]) << i;
    during = keptLargeBlocks();
  }
  EXPECT_GT(keptLargeBlocks(), during) << "the large blocks were not given back";
}

TEST(TextArena, EmptyStaysEmpty) {
  TextArena texts;
  ItemText t = texts.Store("");
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t, "");
  ImportItem item;
  EXPECT_TRUE(item.Name.empty());
}

}  // namespace
}  // namespace cv::importparse
