// Card money given back: captured legs reversed through a scripted payment
// plug-in over a real registry, and each leg not given back kept as a problem.

#include "internal/pos/payment_reversal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/logging/logger.h"
#include "internal/pos/payments_fixture_testing.h"
#include "internal/payments/payments_testing.h"

namespace cv::pos {
namespace {

using money::Money;
using payments::testing::InstallPaymentPlugin;
using payments::testing::Script;
using payments::testing::ScriptedBus;
using postest::TestCapture;

class ReversalTest : public postest::PaymentsTest {
 protected:
  void SetUp() override {
    PaymentsTest::SetUp();
    logging::ResetProblemsForTest();
    env_.Bus = bus_.get();
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
  }
  std::vector<logging::Problem> ReversalProblems() {
    std::vector<logging::Problem> out;
    for (auto& p : logging::Recent()) {
      if (p.Key.starts_with("tender.reversal_failed:")) out.push_back(p);
    }
    return out;
  }
  std::shared_ptr<ScriptedBus> bus_ = std::make_shared<ScriptedBus>();
};

TEST(MaskedTransactionRef, KeepsOnlyTheLastFour) {
  struct Case {
    std::string_view ref, masked;
  } cases[] = {{"", "\"\""}, {"abcd", "…"}, {"ab", "…"}, {"abcde", "…bcde"}, {"txn-000123456789", "…6789"}};
  for (const auto& c : cases) EXPECT_EQ(maskedTransactionRef(c.ref), c.masked) << c.ref;
}

TEST_F(ReversalTest, TheReversalRequestCarriesTheLegAndItsIdentifiers) {
  bus_->Subscribe("payment.card.refund");
  int failed = reversePaymentLegs(ctx_, env_,
                                  {TestCapture("card", "req-1", 1250, "txn-778899", "reader-7"),
                                   TestCapture("card", "", 300)},
                                  "tender abandoned (test)");
  EXPECT_EQ(failed, 0);
  auto calls = bus_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "reversal:req-1");
  EXPECT_EQ(nlohmann::json::parse(calls[0].payload), nlohmann::json::parse(R"({
    "method": "card", "amount": 1250, "currency": "GBP", "reversal": true,
    "authorize_request_id": "req-1", "reader_id": "reader-7", "plugin_id": "acme-pay",
    "original_payments": [{"transaction_ref": "txn-778899", "amount": 1250, "tip_amount": 0,
                           "reader_id": "reader-7"}]})"));
  EXPECT_EQ(calls[1].id, "") << "a leg without a request id goes without an event id";
  auto second = nlohmann::json::parse(calls[1].payload);
  EXPECT_FALSE(second.contains("original_payments"));
  EXPECT_FALSE(second.contains("reader_id"));
  EXPECT_TRUE(ReversalProblems().empty());
}

TEST_F(ReversalTest, OnlyAReversalAPluginTookWithoutErrorCounts) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "lazy-pay", "lazy", "payment.lazy.requested"));
  ASSERT_INSTALLED(
      InstallPaymentPlugin(ctx_, fx_->db(), "gone-pay", "gone", "payment.gone.requested", {"payment.gone.refund"}));
  bus_->Subscribe("payment.card.refund", Script{.refusal = R"({"decline_code":"refund_failed"})"});
  struct Case {
    std::string method;
    std::string why;  // in the problem's line
  } cases[] = {
      {"card", "plugin handler failed"},
      {"lazy", "no payment plug-in took the reversal"},  // an entry whose plug-in neither subscribes nor declares
      {"nowhere", "no payment plug-in took the reversal"},  // no entry at all
      {"gone", "declares payment.gone.refund but is not loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    logging::ResetProblemsForTest();
    int failed = reversePaymentLegs(ctx_, env_, {TestCapture(c.method, "req-" + c.method, 990, "txn-00001234")},
                                    "tender abandoned (test)");
    EXPECT_EQ(failed, 1);
    auto problems = ReversalProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Key, "tender.reversal_failed:req-" + c.method);
    const std::string& msg = problems[0].Msg;
    EXPECT_NE(msg.find("\"" + c.method + "\" 990 GBP (request req-" + c.method + ", transaction …1234)"),
              std::string::npos)
        << msg;
    EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
    EXPECT_EQ(msg.find("txn-0000"), std::string::npos) << "the reference is masked: " << msg;
  }
}

}  // namespace
}  // namespace cv::pos
