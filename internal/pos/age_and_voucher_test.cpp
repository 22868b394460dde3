/*
 * Runs a basket of two wine lines and one bread line through ID checks and the sale of gift
 * vouchers. A check needs the flag that MarkAgeRestricted sets; it is recorded through a line's
 * key but kept by item. The voucher test adds a line, tries the refusals against the same basket
 * and then adds a top-up, so its steps depend on their order: later counts build on earlier lines.
 */
#include <gtest/gtest.h>

#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"
#include "tests/support/money.h"

namespace cv::pos {
namespace {

using postest::Item;

using testsupport::M;

class Lines : public ::testing::Test {
 protected:
  // Two lines of the wine (one plain, one gift-wrapped) and one of bread.
  void SetUp() override {
    svc_->AddLineWithModifiers({}, 1, Item("WINE", "Red wine", 900));
    svc_->AddLineWithModifiers({{.OptionID = "gift-wrap"}}, 1, Item("WINE", "Red wine", 900));
    svc_->AddLineWithModifiers({}, 1, Item("BREAD", "Bread", 300));
    auto lines = svc_->Lines();
    // Lines come back in the order they were added, so the keys can be taken by position. The gift
    // wrap keeps the second wine on a line of its own.
    wine1_ = lines[0].LineKey;
    wine2_ = lines[1].LineKey;
    bread_ = lines[2].LineKey;
  }
  BasketLine VoucherItem() {
    BasketLine l = Item("GV", "Gift voucher", 0);
    l.ItemType = "gift_voucher";
    // Set so that the voucher test can see AddGiftVoucherLine clear it.
    l.AgeRestricted = true;
    return l;
  }

  std::unique_ptr<Service> svc_ = NewServiceWithResolver({.TaxInclusive = true}, nullptr);
  std::string wine1_, wine2_, bread_;
};

TEST_F(Lines, AgeChecksAreKeptPerItem) {
  EXPECT_FALSE(svc_->RecordAgeCheck(wine1_, "accepted", "u1").Recorded) << "not flagged yet";
  svc_->MarkAgeRestricted({});
  // Flags by item id, so both wine lines change; the empty set before it changes nothing.
  svc_->MarkAgeRestricted({"item-WINE"});
  auto lines = svc_->Lines();
  EXPECT_TRUE(lines[0].AgeRestricted);
  EXPECT_TRUE(lines[1].AgeRestricted);
  EXPECT_FALSE(lines[2].AgeRestricted);

  // Outcomes are compared exactly, so a capital letter is refused.
  EXPECT_FALSE(svc_->RecordAgeCheck(wine1_, "Accepted", "u1").Recorded);
  EXPECT_FALSE(svc_->RecordAgeCheck(bread_, "accepted", "u1").Recorded) << "bread needs no check";
  EXPECT_FALSE(svc_->RecordAgeCheck("nope", "accepted", "u1").Recorded);
  EXPECT_TRUE(svc_->AgeChecks().empty());

  ASSERT_TRUE(svc_->RecordAgeCheck(wine1_, "refused", "u1").Recorded);
  svc_->MarkAgeRestricted({"item-BREAD"});
  ASSERT_TRUE(svc_->RecordAgeCheck(bread_, "accepted", "u2").Recorded);
  // Given on the other wine line, this replaces the refusal recorded through wine1_, because both
  // lines share one item.
  auto out = svc_->RecordAgeCheck(wine2_, "accepted", "u3");
  ASSERT_TRUE(out.Recorded);
  // The view's map is sorted by item id, so bread comes first here; the list below keeps the order
  // of first checks, wine before bread.
  EXPECT_EQ(out.View.AgeChecks, (std::map<std::string, std::string>{{"item-BREAD", "accepted"},
                                                                      {"item-WINE", "accepted"}}));
  EXPECT_EQ(svc_->AgeChecks(), (std::vector<AgeCheck>{{"item-WINE", "Red wine", "accepted", "u3"},
                                                      {"item-BREAD", "Bread", "accepted", "u2"}}))
      << "one check per item, in the place of its first check";

  svc_->ResetBecause(std::string(kAbandonCleared));
  EXPECT_TRUE(svc_->AgeChecks().empty());
  EXPECT_TRUE(svc_->Basket().AgeChecks.empty());
}

TEST_F(Lines, GiftVoucherLines) {
  // Set before the voucher is added, since the new line takes the sale's order type.
  svc_->SetOrderType("takeaway");
  auto added = svc_->AddGiftVoucherLine(VoucherItem(), M(2500), {.Code = "  abc ", .HolderLabel = " Sam "});
  ASSERT_TRUE(added) << added.error().message();
  const BasketLine& v = added->Lines.back();
  EXPECT_EQ(v.Qty, 1);
  EXPECT_EQ(v.PriceCents.Minor(), 2500);
  EXPECT_EQ(v.LineKey.size(), 36u);
  EXPECT_TRUE(v.NoMerge);
  EXPECT_FALSE(v.AgeRestricted);
  EXPECT_EQ(v.OrderType, "takeaway");
  // Code and holder are trimmed, and a purpose left out becomes multi_purpose.
  EXPECT_EQ(v.GiftVoucher, (GiftVoucherLine{.Code = "abc", .HolderLabel = "Sam", .Purpose = "multi_purpose"}));
  EXPECT_EQ(added->Total.Minor(), 900 + 900 + 300 + 2500);

  struct Case {
    std::string name;
    BasketLine item;
    int64_t value;
    GiftVoucherLine voucher;
    Error want;
  } refusals[] = {
      {"a plain item", Item("X", "x", 1), 100, {.Code = "Z1"}, ErrNotGiftVoucherItem},
      {"a taxed top-up", VoucherItem(), 100, {.Code = "Z2", .Purpose = "single_purpose", .TopUp = true},
       ErrGiftVoucherTopUpPurpose},
      {"value 0", VoucherItem(), 0, {.Code = "Z3"}, ErrGiftVoucherNeedsCodeAndValue},
      {"a code of spaces", VoucherItem(), 100, {.Code = "   "}, ErrGiftVoucherNeedsCodeAndValue},
      {"a number already sold in the sale", VoucherItem(), 100, {.Code = "ABC"}, ErrGiftVoucherCodeInSale},
  };
  // The last case, ABC, clashes with the abc sold above, as codes are compared without regard to
  // case.
  for (const auto& c : refusals) {
    auto r = svc_->AddGiftVoucherLine(c.item, M(c.value), c.voucher);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), c.want)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(svc_->Lines().size(), 4u) << "refusals add nothing";

  auto topup = svc_->AddGiftVoucherLine(VoucherItem(), M(1000), {.Code = "ÄBC-2", .TopUp = true});
  ASSERT_TRUE(topup) << topup.error().message();
  EXPECT_EQ(topup->Lines.back().GiftVoucher->Purpose, "multi_purpose");
  EXPECT_TRUE(svc_->HasGiftVoucherCode(" äbc-2 ")) << "letter case is ignored beyond ASCII too";
  EXPECT_FALSE(svc_->HasGiftVoucherCode(""));
  EXPECT_EQ(svc_->Lines().size(), 5u) << "two voucher lines stay two lines";

  // A voucher is sold once or not at all, and carries no discount.
  const std::string key = topup->Lines.back().LineKey;
  // The call succeeds, but neither the quantity of 3 nor the 300 is taken up by the line.
  ASSERT_TRUE(svc_->UpdateLineByKey(key, M(300), 3));
  auto line = svc_->Lines().back();
  EXPECT_EQ(line.Qty, 1);
  EXPECT_EQ(line.LineDiscount.Minor(), 0);
}

TEST_F(Lines, VouchersAreTaxedByPurpose) {
  auto svc = NewServiceWithResolver({.TaxInclusive = true, .TaxRateBasisPoints = 2000}, nullptr);
  ASSERT_TRUE(svc->AddGiftVoucherLine(VoucherItem(), M(1200), {.Code = "M1"}));
  auto v = svc->AddGiftVoucherLine(VoucherItem(), M(1200), {.Code = "S1", .Purpose = "single_purpose"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Subtotal.Minor(), 2400);
  // Prices include tax at 20 percent: 1200 * 2000 / 12000 is 200 for the one voucher, and the
  // total stays 2400 because the tax is inside it.
  EXPECT_EQ(v->Tax.Minor(), 200) << "only the single-purpose voucher carries tax when sold";
  EXPECT_EQ(v->Total.Minor(), 2400);
}

}  // namespace
}  // namespace cv::pos
