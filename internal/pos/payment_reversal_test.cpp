// Card money given back: captured legs reversed through a scripted payment
// plug-in over a real registry, each leg not given back kept as a problem
// and as an open reversal attempt a person settles, and an open one asked
// again once the plug-in runs.

#include "internal/pos/payment_reversal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/dbtest/disk_full_sql.h"
#include "internal/logging/logger.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pos/payments_fixture_testing.h"
#include "internal/pos/unrecorded_steps.h"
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
  // The reversal attempt under key as "state reason", "(none)" when there is none.
  std::string Attempt(const std::string& key) {
    auto a = payments::PaymentAttemptRepo().Get(ctx_, fx_->db(), key);
    EXPECT_TRUE(a) << a.error();
    if (!a || !*a) return "(none)";
    EXPECT_EQ((*a)->Kind, "reversal");
    return (*a)->State + " " + (*a)->Reason;
  }
  payments::PaymentAttempt Stored(const std::string& key) {
    auto a = payments::PaymentAttemptRepo().Get(ctx_, fx_->db(), key);
    EXPECT_TRUE(a && *a);
    return a && *a ? **a : payments::PaymentAttempt{};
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
  EXPECT_TRUE(calls[1].id.starts_with("reversal:leg-")) << "a leg without a request id goes under a key drawn for it: "
                                                         << calls[1].id;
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
    EXPECT_TRUE(Attempt("reversal:req-" + c.method).starts_with("unknown ")) << "the money waits for a person";
  }
}

// What the plug-in does with the reversal, and what is left of it: only a
// clean answer that reads as one settles it; whatever else it does, the money
// may still be with the shop, so the attempt stays open with why.
TEST_F(ReversalTest, AReversalThatDidNotPlainlyGoThroughStaysOpenWithWhy) {
  struct Case {
    std::string name;
    Script script;
    std::string attempt;  // "state reason"
  } cases[] = {
      {"a clean answer", {.answer = R"({"transaction_ref":"rev-1"})"}, "approved answered"},
      {"nothing printed", {}, "approved answered"},
      {"stopped at its time limit", {.stopped = true}, "unknown plugin_stopped_mid_step"},
      {"says it does not know", {.refusal = R"({"decline_code":"outcome_unknown"})"}, "unknown outcome_unknown"},
      {"refuses", {.refusal = R"({"decline_code":"refund_failed"})"}, "unknown declined"},
      {"answers nonsense", {.answer = "OK, done!"}, "unknown unreadable_answer"},
      {"answers a list", {.answer = "[1]"}, "unknown unreadable_answer"},
      {"answers a decline as a success", {.answer = R"({"decline_code":"card_lost"})"}, "unknown unreadable_answer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_->Subscribe("payment.card.refund", c.script);
    const std::string request = "req-" + std::to_string(++n);
    int failed = reversePaymentLegs(ctx_, env_, {TestCapture("card", request, 500, "txn-1")}, "tender refused (test)");
    const bool back = c.attempt.starts_with("approved");
    EXPECT_EQ(failed, back ? 0 : 1);
    EXPECT_EQ(Attempt("reversal:" + request), c.attempt);
    auto a = Stored("reversal:" + request);
    EXPECT_EQ(a.Method, "card");
    EXPECT_EQ(a.PluginID, "acme-pay");
    EXPECT_EQ(a.AmountMinor, 500);
    EXPECT_EQ(a.NeedsAttention(clock::Now()), !back);
  }
}

// A full disk refuses the reversal's own attempt (the sale it backs out of
// was refused by it a moment before): the money still goes back, and what is
// left of it is a problem that says what happened, not an attempt to look
// for under Payments needing attention.
TEST_F(ReversalTest, MoneyGoesBackWhenTheStorageCannotRecordItsReversal) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "CREATE TRIGGER full_attempts BEFORE INSERT ON payment_attempts "
                                   "BEGIN SELECT cv_test_disk_full(); END"));
  struct Case {
    std::string name;
    Script script;
    int failed;
    std::string says;  // in the problem's line
  } cases[] = {
      {"given back", {.answer = "{}"}, 0, "was given back, but the till could not record it"},
      {"refused", {.refusal = R"({"decline_code":"refund_failed"})"}, 1,
       "it is not under Payments needing attention: check the provider"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ResetProblemsForTest();
    bus_->Subscribe("payment.card.refund", c.script);
    const std::string request = "req-full-" + std::to_string(++n);
    const size_t asked = bus_->Calls().size();
    EXPECT_EQ(reversePaymentLegs(ctx_, env_, {TestCapture("card", request, 725, "txn-55554321")},
                                 "tender refused (test)"),
              c.failed);
    ASSERT_EQ(bus_->Calls().size(), asked + 1) << "the plug-in is asked for the money";
    EXPECT_EQ(bus_->Calls().back().id, "reversal:" + request);
    EXPECT_EQ(Attempt("reversal:" + request), "(none)");
    auto problems = ReversalProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].Msg.find(c.says), std::string::npos) << problems[0].Msg;
    EXPECT_NE(problems[0].Msg.find("database or disk is full"), std::string::npos) << problems[0].Msg;
    EXPECT_EQ(problems[0].Msg.find("ask it again"), std::string::npos) << "nothing is there to ask again";
  }
}

// With somewhere to keep them, what a full disk kept from a reversal is
// written once the storage takes writes again: money given back is settled
// (its problem with it), money not plainly given back waits among the
// payments needing attention, whether the storage refused the reversal's
// attempt or only its outcome.
TEST_F(ReversalTest, WhatAFullDiskKeptFromAReversalIsWrittenOnceItCan) {
  auto steps = UnrecordedSteps::Open("");
  env_.Unrecorded = steps.get();
  struct Case {
    std::string name;
    std::string refuses;  // the writes the full disk refuses: "INSERT" or "UPDATE"
    Script script;
    std::string says;     // in the problem's line
    std::string attempt;  // afterwards, "state reason"
    bool problem_open;
  } cases[] = {
      {"given back, its attempt refused", "INSERT", {.answer = "{}"},
       "it is recorded as given back once the storage takes writes again", "approved answered", false},
      {"refused, its attempt refused", "INSERT", {.refusal = R"({"decline_code":"refund_failed"})"},
       "it waits under Payments needing attention", "unknown declined", true},
      {"given back, its outcome refused", "UPDATE", {.answer = "{}"},
       "it is recorded as given back once the storage takes writes again", "approved answered", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ResetProblemsForTest();
    bus_->Subscribe("payment.card.refund", c.script);
    const std::string request = "req-kept-" + std::to_string(++n);
    // A trigger's name is never made again once dropped: a pooled connection
    // that has not read the schema since still knows it ("already exists").
    const std::string full = "full_" + std::to_string(n);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "CREATE TRIGGER " + full + " BEFORE " + c.refuses +
                                         " ON payment_attempts BEGIN SELECT cv_test_disk_full(); END"));
    reversePaymentLegs(ctx_, env_, {TestCapture("card", request, 725, "txn-55554321")}, "tender refused (test)");
    EXPECT_NE(steps->Kept("reversal:" + request), std::nullopt);
    auto problems = ReversalProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].Msg.find(c.says), std::string::npos) << problems[0].Msg;
    EXPECT_EQ(steps->WriteDown(ctx_, fx_->db()), 1u) << "not while the storage refuses";
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TRIGGER " + full));
    EXPECT_EQ(steps->WriteDown(ctx_, fx_->db()), 0u);
    EXPECT_EQ(Attempt("reversal:" + request), c.attempt);
    EXPECT_EQ(logging::HasOpenProblem("tender.reversal_failed:" + request), c.problem_open);
  }
}

// An open reversal is asked again under the key and event id it was first
// asked with: while the plug-in cannot run it stays open with the reason it
// had (a stopped plug-in, a restart or a second press decide nothing), once
// the plug-in answers it is settled, and a settled one is asked no more.
TEST_F(ReversalTest, AnOpenReversalIsAskedAgainUnderItsOwnIdAndSettledOnlyByAnAnswer) {
  bus_->Subscribe("payment.card.refund", Script{.stopped = true});
  ASSERT_EQ(reversePaymentLegs(ctx_, env_, {TestCapture("card", "req-9", 1250, "txn-778899", "reader-7")},
                               "tender abandoned (test)"),
            1);
  ASSERT_EQ(Attempt("reversal:req-9"), "unknown plugin_stopped_mid_step");
  const auto first = bus_->Calls().back();

  // The plug-in is not loaded now: nothing is sent, nothing is decided.
  bus_->Unsubscribe("payment.card.refund");
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES "
                                   "('acme-pay:refund', 'acme-pay', 'payment.card.refund', 'handle')"));
  for (int press = 0; press < 2; ++press) {
    auto again = retryReversal(ctx_, env_, Stored("reversal:req-9"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->Outcome, StepOutcome::kUnknown);
    EXPECT_EQ(again->NotRunWhy, "not_loaded");
    EXPECT_EQ(Attempt("reversal:req-9"), "unknown plugin_stopped_mid_step") << "press " << press;
  }

  bus_->Subscribe("payment.card.refund", Script{.answer = "{}"});
  auto back = retryReversal(ctx_, env_, Stored("reversal:req-9"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Outcome, StepOutcome::kAnswered);
  EXPECT_EQ(Attempt("reversal:req-9"), "approved answered");
  const auto asked = bus_->Calls().back();
  EXPECT_EQ(asked.id, "reversal:req-9");
  EXPECT_EQ(asked.id, first.id);
  EXPECT_EQ(nlohmann::json::parse(asked.payload), nlohmann::json::parse(first.payload)) << "the same question";
  EXPECT_FALSE(logging::HasOpenProblem("tender.reversal_failed:req-9")) << "its problem is resolved";

  const size_t calls = bus_->Calls().size();
  EXPECT_FALSE(retryReversal(ctx_, env_, Stored("reversal:req-9"))) << "a settled reversal is not asked again";
  EXPECT_EQ(bus_->Calls().size(), calls);
}

// A leg without a request id, or whose method no plug-in takes back, is
// still money with the shop: it is kept under a key of its own.
TEST_F(ReversalTest, MoneyNoPlugInCanBeAskedForIsKeptToo) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "lazy-pay", "lazy", "payment.lazy.requested"));
  bus_->Subscribe("payment.card.refund", Script{.stopped = true});
  EXPECT_EQ(reversePaymentLegs(ctx_, env_, {TestCapture("card", "", 300), TestCapture("lazy", "req-l", 700)},
                               "tender abandoned (test)"),
            2);
  auto open = payments::PaymentAttemptRepo().ListNeedingAttention(ctx_, fx_->db(), clock::Now(), "", 10);
  ASSERT_TRUE(open) << open.error();
  std::vector<std::string> got;
  std::optional<payments::PaymentAttempt> drawn;
  for (const auto& a : *open) {
    got.push_back(a.Method + " " + std::to_string(a.AmountMinor) + " " + a.Reason);
    if (a.Method == "card") drawn = a;
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"card 300 plugin_stopped_mid_step", "lazy 700 no_plugin"}));
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(drawn->Key.starts_with("reversal:leg-")) << drawn->Key;
  EXPECT_EQ(bus_->Calls().front().id, drawn->Key) << "a leg without a request id is asked under its drawn key";

  // Asked again, the plug-in hears the same id, so it can tell the money
  // went back already instead of giving it back twice.
  bus_->Subscribe("payment.card.refund", Script{.answer = "{}"});
  auto again = retryReversal(ctx_, env_, *drawn);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->Outcome, StepOutcome::kAnswered);
  EXPECT_EQ(bus_->Calls().back().id, drawn->Key);
  EXPECT_EQ(Attempt(drawn->Key), "approved answered");
}

}  // namespace
}  // namespace cv::pos
