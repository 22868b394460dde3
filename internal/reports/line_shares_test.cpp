#include "internal/reports/line_shares.h"

#include <gtest/gtest.h>

namespace cv::reports {

inline void PrintTo(const LineShare& s, std::ostream* os) { *os << "{" << s.gross << ", tax " << s.tax << "}"; }
inline void PrintTo(const LineBack& b, std::ostream* os) {
  *os << "{line " << b.line << " x" << b.qty << ": " << b.back.gross << ", tax " << b.back.tax << "}";
}

namespace {

TEST(LineShares, ASaleSharedOverItsLines) {
  struct Case {
    std::string name;
    int64_t takings, tax;
    std::vector<LineWeight> lines;
    std::vector<LineShare> want;
  } cases[] = {
      {"what the lines took", 1000, 167, {{600, 100}, {400, 67}}, {{600, 100}, {400, 67}}},
      // 900 x 600/1000 and 900 x 400/1000; the tax 150 x 100/167 = 89.8 and
      // 150 x 67/167 = 60.2: the unit left goes to the larger fraction.
      {"a basket discount by the lines' totals", 900, 150, {{600, 100}, {400, 67}}, {{540, 90}, {360, 60}}},
      // No line carries tax: the charge's 20 goes by the lines' shares.
      {"a charge taxed alone", 1100, 20, {{500, 0}, {500, 0}}, {{550, 10}, {550, 10}}},
      {"a sale of nothing", 0, 0, {{0, 0}}, {{0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShareOverLines(c.takings, c.tax, c.lines), c.want);
  }
}

TEST(LineShares, WhatEachReturnGivesBackOfTheSalesLines) {
  struct Case {
    std::string name;
    std::vector<SoldLine> sale;
    std::vector<ReturnPart> returns;
    std::vector<std::vector<LineBack>> want;
  } cases[] = {
      // Due after each unit: 33 (tax 6), 67 (11), all 100 (17). What each
      // return gave beyond that stays on the line, which is not back yet.
      {"a unit at a time",
       {{3, {100, 17}}},
       {{33, 5, {{0, 1}}}, {33, 6, {{0, 1}}}, {34, 6, {{0, 1}}}},
       {{{0, 1, {33, 5}}}, {{0, 1, {33, 6}}}, {{0, 1, {34, 6}}}}},
      // The first return gives line 0 back whole and a unit more than its
      // share: that unit lands on line 1, still held, and the return that
      // brings line 1 back gives the rest of its share.
      {"the rounding of a part that finishes its lines lands on what the sale still holds",
       {{1, {500, 83}}, {1, {301, 50}}},
       {{501, 84, {{0, 1}}}, {300, 49, {{1, 1}}}},
       {{{0, 1, {500, 83}}, {1, 0, {1, 1}}}, {{1, 1, {300, 49}}}}},
      // Line 1 is back in part; line 0 back whole gives its share, and the
      // rest of what the return gave falls on line 1.
      {"beside a line back in part, the rounding goes with that line",
       {{1, {500, 83}}, {2, {600, 100}}},
       {{802, 133, {{0, 1}, {1, 1}}}},
       {{{0, 1, {500, 83}}, {1, 1, {302, 50}}}}},
      // Stored before the parts added up: it gave back more than the sale
      // took, and keeps the extra on its own line.
      {"a return beyond the whole sale",
       {{1, {200, 33}}},
       {{210, 35, {{0, 1}}}},
       {{{0, 1, {210, 35}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ShareReturns(c.sale, c.returns);
    EXPECT_EQ(got, c.want);
    for (size_t r = 0; r < got.size() && r < c.returns.size(); ++r) {
      LineShare sum;
      for (const auto& b : got[r]) {
        sum.gross += b.back.gross;
        sum.tax += b.back.tax;
      }
      EXPECT_EQ(sum, (LineShare{c.returns[r].takings, c.returns[r].tax})) << "return " << r << " adds up";
    }
  }
}

}  // namespace
}  // namespace cv::reports
