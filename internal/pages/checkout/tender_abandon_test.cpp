// Abandoned tenders: captured legs reversed through a scripted payment
// plug-in over a real registry, the notice a real basket keeps, and the toast
// it turns into.

#include "internal/pages/checkout/tender_abandon.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/logging/logger.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/clock/clock.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"

namespace cv::pages::checkout {
namespace {

using money::Money;
using payments::testing::InstallPaymentPlugin;
using payments::testing::Script;
using payments::testing::ScriptedBus;

pos::CapturedLeg Captured(std::string method, std::string request, int64_t amount, std::string ref = "",
                          std::string reader = "") {
  return {std::move(method), "GBP", std::move(request), Money::FromMinor(amount), std::move(ref),
          Money::FromMinor(0), std::move(reader)};
}

class AbandonTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    logging::ResetProblemsForTest();
    deps_.PaymentBus = bus_;
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
    deps_.Engine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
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

TEST_F(AbandonTest, TheReversalRequestCarriesTheLegAndItsIdentifiers) {
  bus_->Subscribe("payment.card.refund");
  int failed = reversePaymentLegs(ctx_, deps_,
                                  {Captured("card", "req-1", 1250, "txn-778899", "reader-7"),
                                   Captured("card", "", 300)},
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

TEST_F(AbandonTest, OnlyAReversalAPluginTookWithoutErrorCounts) {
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
    int failed = reversePaymentLegs(ctx_, deps_, {Captured(c.method, "req-" + c.method, 990, "txn-00001234")},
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

TEST_F(AbandonTest, ADroppedTenderBecomesAToastShownOnce) {
  struct Case {
    std::string name;
    std::optional<Script> plugin;  // none: not subscribed
    std::vector<pos::CapturedLeg> captured;
    std::vector<pos::UnknownLeg> unknown;
    pos::AbandonResult result;
    std::string toast;
  } cases[] = {
      {"reversed", Script{}, {Captured("card", "r1", 500)}, {}, {1, 0, 0},
       "pos.toast.tender_abandoned_returned_unknown"},
      {"refused", Script{.refusal = "{}"}, {Captured("card", "r1", 500)}, {}, {0, 1, 0},
       "pos.toast.tender_abandoned_check_provider"},
      {"one of two fails",
       Script{.refusal = "{}"},
       {Captured("card", "r1", 500), Captured("cash-ish", "r2", 200)},
       {},
       {0, 2, 0},
       "pos.toast.tender_abandoned_check_provider"},
      {"unknown only", std::nullopt, {}, {pos::UnknownLeg{.MethodID = "card", .RequestID = "u1"}}, {0, 0, 1},
       "pos.toast.tender_abandoned_check_provider"},
      {"reversed and unknown",
       Script{},
       {Captured("card", "r1", 500)},
       {pos::UnknownLeg{.MethodID = "card", .RequestID = "u1"}},
       {1, 0, 1},
       "pos.toast.tender_abandoned_returned_unknown"},
  };
  wireAbandonedTenderReversal(&deps_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plugin) {
      bus_->Subscribe("payment.card.refund", *c.plugin);
    } else {
      bus_->Unsubscribe("payment.card.refund");
    }
    deps_.Engine->LockTender("sig", c.captured, c.unknown);
    ASSERT_TRUE(deps_.Engine->ResetAndSnapshotIf(0, Money()));
    auto notice = deps_.Engine->TakeAbandonNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, c.result);
    deps_.Engine->LockTender("sig", c.captured, c.unknown);
    ASSERT_TRUE(deps_.Engine->ResetAndSnapshotIf(0, Money()));
    EXPECT_EQ(abandonToastKey(deps_.Engine.get()), c.toast);
    EXPECT_EQ(abandonToastKey(deps_.Engine.get()), std::nullopt) << "a notice is shown once";
  }
  EXPECT_EQ(abandonToastKey(nullptr), std::nullopt);
}

TEST_F(AbandonTest, EveryBasketPresentGetsTheHandler) {
  deps_.KioskEngine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
  deps_.SelfOrderSessions = std::make_shared<pos::SessionBasketManager>(
      [] { return std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr)); });
  auto seated = deps_.SelfOrderSessions->BindTable("t1", "Table 1", "", nullptr, std::chrono::minutes(10),
                                                   std::chrono::seconds(90), clock::Now());
  ASSERT_NE(seated.Basket, nullptr);
  bus_->Subscribe("payment.card.refund");
  wireAbandonedTenderReversal(nullptr);  // nothing to wire without dependencies
  wireAbandonedTenderReversal(&deps_);
  wireAbandonedTenderReversal(&deps_);  // again: still one reversal per leg
  for (auto* basket : {deps_.Engine.get(), deps_.KioskEngine.get()}) {
    basket->LockTender("sig", {Captured("card", "r1", 500)}, {});
    basket->ResetBecause(std::string(pos::kAbandonCleared));
    EXPECT_EQ(basket->TakeAbandonNotice(), (pos::AbandonResult{1, 0, 0}));
  }
  // A session basket seated before the wiring, and one seated after it.
  auto later = deps_.SelfOrderSessions->BindTable("t2", "Table 2", "", nullptr, std::chrono::minutes(10),
                                                  std::chrono::seconds(90), clock::Now());
  ASSERT_NE(later.Basket, nullptr);
  for (const auto& session : {seated, later}) {
    session.Basket->LockTender("sig", {Captured("card", "r-" + session.Token, 100)}, {});
    deps_.SelfOrderSessions->Remove(session.Token);
    EXPECT_EQ(session.Basket->TakeAbandonNotice(), (pos::AbandonResult{1, 0, 0}));
  }
  EXPECT_EQ(bus_->Calls().size(), 4u);
}

}  // namespace
}  // namespace cv::pages::checkout
