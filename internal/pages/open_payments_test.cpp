// What a restore or a join says it carries of the till's payments: those of
// open outcome, and card money charged for a sale that was never stored,
// which the start after it owes back.

#include "internal/pages/open_payments.h"

#include <gtest/gtest.h>

#include "internal/pages/pages_fixture_test.h"
#include "internal/payments/payment_attempts_repo.h"

namespace cv::pages {
namespace {

using payments::PaymentAttempt;
using payments::PaymentAttemptRepo;

class OpenPaymentsCarried : public testing::PagesTest {
 protected:
  // A card leg of the amount, its outcome state and reason, for sale_id.
  void CardLeg(std::string key, int64_t amount, std::string_view state, std::string_view reason,
               std::string sale_id = "") {
    PaymentAttempt a;
    a.Key = key;
    a.Provider = "acme-pay";
    a.PluginID = "acme-pay";
    a.Kind = std::string(payments::kKindCard);
    a.Method = "card";
    a.AmountMinor = amount;
    a.Currency = "GBP";
    ASSERT_TRUE(PaymentAttemptRepo().Begin(ctx_, fx_->db(), a));
    ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), key, state, {.Reason = std::string(reason)}));
    if (!sale_id.empty()) {
      ASSERT_TRUE(PaymentAttemptRepo().NoteSold(ctx_, fx_->db(), {key}, sale_id));
    }
  }
};

// A split of card 3.00 (approved) and card 2.00 (its answer lost), the sale
// never stored: both are named, the 3.00 as the money the start gives back.
// A charge its sale stands on, and one given back already, are not.
TEST_F(OpenPaymentsCarried, TheOpenLegAndTheChargeWithoutItsSaleAreBothNamed) {
  CardLeg("a:0:card", 300, payments::kAttemptApproved, payments::kReasonCharged);
  CardLeg("a:1:card", 200, payments::kAttemptUnknown, "outcome_unknown");
  CardLeg("b:0:card", 400, payments::kAttemptApproved, payments::kReasonCharged, "sale-1");
  CardLeg("c:0:card", 500, payments::kAttemptApproved, payments::kReasonCharged);
  CardLeg("reversal:c:0:card", 500, payments::kAttemptApproved, "answered");
  EXPECT_EQ(openPaymentsCarried(ctx_, deps_, "en"),
            (std::vector<std::string>{"Card payment \u2068£2.00\u2069",
                                      "Card money to give back \u2068£3.00\u2069 · charged, no sale stored"}));
  EXPECT_EQ(openPaymentsCarried(ctx_, deps_, "ar").size(), 2u);
}

}  // namespace
}  // namespace cv::pages
