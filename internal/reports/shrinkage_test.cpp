// Shrinkage events: the writer's rules and the two window reads.
#include <gtest/gtest.h>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::At;

// Builds events that differ only in what a test varies; the item id is the same throughout, so the
// top items can only be told apart by name.
class ShrinkageTest : public reportstest::ReportsTest {
 protected:
  // The ID stays empty so that the insert has to make one.
  ShrinkageEvent Ev(std::string reason, std::string name, double qty, int64_t unit, std::string at) {
    // The caller computes the value: quantity x unit price, halves away from zero.
    int64_t value = Money::FromMinor(unit).MulQty(qty).Minor();
    return {.ReasonCategory = std::move(reason), .ItemID = "coffee", .ItemName = std::move(name), .SKU = "",
            .Quantity = qty, .UnitPriceMinor = unit, .ExtendedValueMinor = value, .ActorID = "u-anna",
            .ApproverID = "", .Note = "", .OrderType = "", .RegisterID = "reg-1", .CreatedAt = std::move(at),
            .ID = ""};
  }
};

TEST_F(ShrinkageTest, ByReasonAndTopItemsInTheWindow) {
  ASSERT_TRUE(repo_.InsertShrinkageEvent(ctx_, DB(), Ev("comp", "Latte", 3, 250, "2024-05-10T10:00:00Z")));
  // 333 x 1.5 is 499.5 and rounds to 500, 333 x 0.5 is 166.5 and rounds to 167, which leaves 333.
  ShrinkageEvent reduced = Ev("waste", "Caffe latte", 1, 333, "2024-05-10T23:59:59Z");
  // 1.5 kg lowered to 0.5 kg at 3.33: 500 - 167.
  reduced.ExtendedValueMinor = Money::FromMinor(333).MulQty(1.5).Minor() - Money::FromMinor(333).MulQty(0.5).Minor();
  ASSERT_TRUE(repo_.InsertShrinkageEvent(ctx_, DB(), reduced));
  // An event worth nothing still counts: it makes waste 2 events at 333 and lifts Latte's quantity
  // to 4 at 750.
  ASSERT_TRUE(repo_.InsertShrinkageEvent(ctx_, DB(), Ev("waste", "Latte", 1, 0, "2024-05-10T12:00:00Z")));
  // This one falls exactly on the window's end, which is exclusive, so no "void" row is expected
  // below.
  ASSERT_TRUE(repo_.InsertShrinkageEvent(ctx_, DB(), Ev("void", "Latte", 1, 250, "2024-05-11T00:00:00Z")));
  EXPECT_EQ(Count("SELECT extended_value_minor FROM shrinkage_events WHERE item_name = 'Caffe latte'"), 333);
  // Any row will do for LIMIT 1, since all four events leave the SKU and the approver empty.
  EXPECT_EQ(Text("SELECT COALESCE(sku, 'null') || COALESCE(approver_id, 'null') FROM shrinkage_events LIMIT 1"),
            "nullnull");

  Time from = At("2024-05-10T00:00:00Z"), to = At("2024-05-11T00:00:00Z");
  auto by = repo_.ShrinkageByReason(ctx_, DB(), from, to);
  ASSERT_TRUE(by) << by.error();
  EXPECT_EQ(*by, (std::vector<ShrinkageReasonTotal>{{"comp", 1, 750}, {"waste", 2, 333}}));
  auto top = repo_.ShrinkageTopItems(ctx_, DB(), from, to, 10);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, (std::vector<TopItem>{{"Latte", 4, 750}, {"Caffe latte", 1, 333}}));
  EXPECT_EQ(repo_.ShrinkageTopItems(ctx_, DB(), from, to, 1).value().size(), 1u);
  // A window without events is an empty list, not an error.
  EXPECT_TRUE(repo_.ShrinkageByReason(ctx_, DB(), At("2020-01-01T00:00:00Z"), from).value().empty());
}

// The refusal has to come back as a wrapped error and leave no row behind.
TEST_F(ShrinkageTest, AnyOtherReasonIsRefused) {
  auto st = repo_.InsertShrinkageEvent(ctx_, DB(), Ev("lost", "Latte", 1, 250, "2024-05-10T10:00:00Z"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("insert shrinkage_events: ", 0), 0u) << st.error();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shrinkage_events"), 0);
}

}  // namespace
}  // namespace cv::reports
