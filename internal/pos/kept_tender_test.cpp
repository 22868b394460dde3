// The register basket's tender as its kept copy holds it: what a start takes
// up is the tender the basket was locked on, whole, so that "ask the card
// again" after a stop or a kill asks what the first press asked.

#include "internal/pos/kept_tender.h"

#include <gtest/gtest.h>

namespace cv::pos {
namespace {

using money::Money;

TenderRecord splitWithVoucherAndTip() {
  return {.Signature = "voucher:300;card:407:rdr-1;cash:500;",
          .Legs = {{.MethodID = "voucher", .Amount = Money::FromMinor(300), .VoucherID = "GV-1"},
                   {.MethodID = "card", .Amount = Money::FromMinor(407), .TipAmount = Money::FromMinor(50),
                    .Reference = "table 4", .ReaderRowID = "rdr-1"},
                   {.MethodID = "cash", .Currency = "GBP", .Amount = Money::FromMinor(500),
                    .ChangeGiven = Money::FromMinor(143)}},
          .Discount = 100,
          .Note = "window seat",
          .RegisterID = "reg-2",
          .CashierID = "u-max",
          .CustomerID = "c-7",
          .AllowNegativeInventory = false,
          .Offline = true,
          .CardConfirmed = true,
          .Granted = {"price_override", "stock_management"}};
}

TEST(KeptTender, TheTenderOfTheLockAndOfALegUnderWayIsKeptWhole) {
  const UnknownLeg open{.MethodID = "card", .Currency = "GBP", .RequestID = "a:1:f00", .Amount = Money::FromMinor(407),
                        .ReaderRowID = "rdr-1"};
  const CapturedLeg taken{"gift", "GBP", "a:0:b00", Money::FromMinor(300), "txn-9", Money(), ""};
  struct Case {
    std::string name;
    KeptTender kept;
  };
  const std::vector<Case> cases = {
      {"locked on a split with a voucher, a tip and the tender's discount",
       {.AttemptID = "a", .Lock = splitWithVoucherAndTip(), .Pending = {{}, {open}}, .SpentKeys = {"a:0:old"}}},
      {"a leg under way of that tender",
       {.AttemptID = "a", .UnderWay = LegUnderWay{.Tender = splitWithVoucherAndTip(), .Captured = {taken}, .Leg = open}}},
      {"a tender that asked nothing beside its legs",
       {.AttemptID = "a",
        .Lock = {.Signature = "card:420;", .Legs = {{.MethodID = "card", .Amount = Money::FromMinor(420)}}},
        .Pending = {{}, {open}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = UnmarshalKeptTender(MarshalKeptTender(c.kept));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.kept);
  }
  // Taken up after the stop, the leg under way locks the basket on its tender.
  KeptTender after = TenderAfterStop(cases[1].kept);
  EXPECT_EQ(after.Lock, splitWithVoucherAndTip());
  EXPECT_EQ(after.Pending, (PendingTender{{taken}, {open}}));
}

// A kept basket an earlier build wrote names its tender by the signature
// alone: its legs are read from it, as that build asked them again.
TEST(KeptTender, AnEarlierBuildsLockIsReadAsTheLegsItsSignatureNames) {
  auto read = UnmarshalKeptTender(
      R"({"attempt_id":"a","lock":"card:400:rdr-1;cash:257;","captured":[],)"
      R"("unknown":[{"method":"card","request_id":"a:0:f","amount":400}],"spent_keys":[],)"
      R"("under_way":{"signature":"card:400;","captured":[],"leg":{"method":"card","request_id":"a:0:g","amount":400}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->Lock, (TenderRecord{.Signature = "card:400:rdr-1;cash:257;",
                                      .Legs = {{.MethodID = "card", .Amount = Money::FromMinor(400), .ReaderRowID = "rdr-1"},
                                               {.MethodID = "cash", .Amount = Money::FromMinor(257)}}}));
  ASSERT_TRUE(read->UnderWay);
  EXPECT_EQ(read->UnderWay->Tender,
            (TenderRecord{.Signature = "card:400;", .Legs = {{.MethodID = "card", .Amount = Money::FromMinor(400)}}}));
}

}  // namespace
}  // namespace cv::pos
