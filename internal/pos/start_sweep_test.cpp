// What a start owes the payments the last run left open, on a real
// database: each attempt by how it was left and by the run that wrote it,
// whatever the start's clock says, the register basket's own legs, a
// reversal already on its way, and a start on a full disk that writes it all
// once space is back.

#include "internal/pos/start_sweep.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "internal/clock/clock.h"

#include "internal/dbtest/disk_full_sql.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/payments_fixture_testing.h"
#include "internal/pos/service.h"
#include "internal/pos/unrecorded_steps.h"

namespace cv::pos {
namespace {

using payments::PaymentAttemptRepo;

// This run's start, by its clock, was half an hour ago; an attempt is
// written before it or after it by that clock. The runs are numbered: the
// last one was the sixth, this one is the seventh.
Time Boot() {
  static const Time boot = clock::Now() - std::chrono::minutes(30);
  return boot;
}
const std::string kBefore = payments::ts(Boot() - std::chrono::minutes(30));
const std::string kAfter = payments::ts(Boot() + std::chrono::minutes(20));
constexpr int64_t kLastRun = 6, kThisRun = 7;

class StartSweepTest : public postest::PaymentsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE till_runs SET n = ?", kLastRun));
  }
  // An attempt as a run left it, at a time by the clock.
  void Left(std::string_view key, std::string_view kind, std::string_view state, std::string_view reason,
            std::string_view at, std::string_view sale = "", std::string_view provider = "acme-pay",
            std::string_view method = "card", int64_t run = kLastRun) {
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO payment_attempts (idempotency_key, provider, amount_minor, currency, state, "
                               "reason, pi_id, created_at, updated_at, deadline_at, kind, method, plugin_id, sale_id, "
                               "run) VALUES (?, ?, 420, 'gbp', ?, ?, 'txn-9', ?, ?, ?, ?, ?, 'acme-pay', ?, ?)",
                               key, provider, state, reason, at, at, at, kind, method, sale, run));
  }
  std::string State(std::string_view key) {
    auto a = PaymentAttemptRepo().Get(ctx_, fx_->db(), key);
    EXPECT_TRUE(a) << a.error();
    return a && *a ? (*a)->State + " " + (*a)->Reason + " " + (*a)->Method : "(none)";
  }
  void Full(bool full) {
    for (const char* table : {"payment_attempts", "till_runs"}) {
      for (const char* on : {"INSERT", "UPDATE"}) {
        const std::string name = fmt::format("sweep_full_{}_{}", table, on);
        ASSERT_TRUE(fx_->db().Exec(ctx_, full ? fmt::format("CREATE TRIGGER {} BEFORE {} ON {} BEGIN "
                                                            "SELECT cv_test_disk_full(); END",
                                                            name, on, table)
                                              : fmt::format("DROP TRIGGER {}", name)));
      }
    }
  }
  std::unique_ptr<Service> basket_ = NewServiceWithResolver(Config{}, nullptr);
};

TEST_F(StartSweepTest, EachPaymentTheLastRunLeftOpenIsMarkedForAManagerOnce) {
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "tap-pay", "tap", "",
                                                           {"payment.tap.authorize"}, 0,
                                                           R"({"tap":true,"provider":"tapco"})"));
  struct Case {
    std::string key, kind, state, reason, at, sale;
    std::string after;     // the attempt once swept
    std::string reversal;  // the reversal owed under "reversal:" + key, "(none)" for none
    std::string provider = "acme-pay", method = "card";
    int64_t run = kLastRun;  // the run that wrote it last
  };
  const std::vector<Case> cases = {
      {"pend", "card", "pending", "", kBefore, "", "unknown till_restarted card", "(none)"},
      {"tap-pend", "tap", "pending", "", kBefore, "", "unknown till_restarted card", "(none)"},
      {"mine", "card", "pending", "", kAfter, "", "pending  card", "(none)", "acme-pay", "card", kThisRun},
      {"charged", "card", "approved", "charged", kBefore, "", "approved charged card",
       "unknown no_sale_stored card"},
      {"tap-charged", "tap", "approved", "charged", kBefore, "", "approved charged ",
       "unknown no_sale_stored tap", "tapco", ""},
      {"sold", "card", "approved", "charged", kBefore, "sale-1", "approved charged card", "(none)"},
      {"old-build", "card", "approved", "answered", kBefore, "", "approved answered card", "(none)"},
      {"charged-now", "card", "approved", "charged", kAfter, "", "approved charged card", "(none)", "acme-pay",
       "card", kThisRun},
      {"manager", "tap", "approved", "charged_no_sale", kBefore, "", "approved charged_no_sale card",
       "(none)"},
      // The start's clock stands behind the last run's attempts (a till
      // without a battery after a power cut, before network time): by the
      // clock they came after the start, by their run before it.
      {"pend-clock-behind", "card", "pending", "", kAfter, "", "unknown till_restarted card", "(none)"},
      {"charged-clock-behind", "card", "approved", "charged", kAfter, "", "approved charged card",
       "unknown no_sale_stored card"},
      // And this run's own, written before its clock's start.
      {"mine-clock-ahead", "card", "pending", "", kBefore, "", "pending  card", "(none)", "acme-pay", "card",
       kThisRun},
      {"an-older-run", "card", "pending", "", kBefore, "", "unknown till_restarted card", "(none)", "acme-pay",
       "card", 3},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Left(c.key, c.kind, c.state, c.reason, c.at, c.sale, c.provider, c.method, c.run));
  }
  StartSweep sweep;
  sweep.BeginRun(ctx_, fx_->db());
  EXPECT_FALSE(sweep.Run(ctx_, fx_->db(), basket_.get(), nullptr)) << "not before the start took its sale up";
  EXPECT_EQ(State("pend"), "pending  card");
  sweep.Arm();
  ASSERT_TRUE(sweep.Run(ctx_, fx_->db(), basket_.get(), nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(State(c.key), c.after);
    EXPECT_EQ(State("reversal:" + c.key), c.reversal);
  }
  auto owed = PaymentAttemptRepo().Get(ctx_, fx_->db(), "reversal:charged");
  ASSERT_TRUE(owed && *owed);
  EXPECT_TRUE((*owed)->NeedsAttention(clock::Now())) << "listed for a manager";
  EXPECT_NE((*owed)->Detail.find(R"("transaction_ref":"txn-9")"), std::string::npos) << (*owed)->Detail;
  EXPECT_NE((*owed)->Detail.find(R"("request_id":"charged")"), std::string::npos) << (*owed)->Detail;

  // Once is all: a second run changes nothing, and neither does a new sweep.
  ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), "reversal:charged", payments::kAttemptApproved,
                                        {.Reason = "confirmed_on_terminal"}));
  StartSweep again;
  again.BeginRun(ctx_, fx_->db());
  again.Arm();
  ASSERT_TRUE(again.Run(ctx_, fx_->db(), basket_.get(), nullptr));
  EXPECT_EQ(State("reversal:charged"), "approved confirmed_on_terminal card");
}

// The register basket's own legs are its sale's, and a reversal not yet
// written is on its way: neither is owed a second time.
TEST_F(StartSweepTest, TheBasketsOwnLegsAndAReversalOnItsWayAreNotOwed) {
  ASSERT_NO_FATAL_FAILURE(Left("held", "card", "approved", "charged", kBefore));
  ASSERT_NO_FATAL_FAILURE(Left("held-open", "card", "unknown", "outcome_unknown", kBefore));
  ASSERT_NO_FATAL_FAILURE(Left("on-its-way", "card", "approved", "charged", kBefore));
  basket_->RestoreKeptTender({.AttemptID = "a",
                              .Lock = {.Signature = "card:420;card:420;"},
                              .Pending = {.Captured = {postest::TestCapture("card", "held", 420)},
                                          .Unknown = {{.MethodID = "card", .RequestID = "held-open"}}}});
  auto unrecorded = UnrecordedSteps::Open("");
  payments::PaymentAttempt back;
  back.Key = "reversal:on-its-way";
  back.Provider = "acme-pay";
  back.AmountMinor = 420;
  back.Currency = "gbp";
  back.Kind = std::string(payments::kKindReversal);
  unrecorded->Keep({"reversal:on-its-way", back, "approved", "answered"});
  StartSweep sweep;
  sweep.BeginRun(ctx_, fx_->db());
  sweep.Arm();
  ASSERT_TRUE(sweep.Run(ctx_, fx_->db(), basket_.get(), unrecorded.get()));
  EXPECT_EQ(State("reversal:held"), "(none)");
  EXPECT_EQ(State("held-open"), "unknown outcome_unknown card");
  EXPECT_EQ(State("reversal:on-its-way"), "(none)") << "the kept one is written in its own time";
}

// A start on a full disk numbers nothing and marks nothing: the sweep stays
// owed, the list shows what it would write, and the first run once space is
// back numbers this run and writes it.
TEST_F(StartSweepTest, AStartOnAFullDiskMarksWhatItOwesOnceSpaceIsBack) {
  ASSERT_NO_FATAL_FAILURE(Left("pend", "card", "pending", "", kBefore));
  ASSERT_NO_FATAL_FAILURE(Left("charged", "card", "approved", "charged", kBefore));
  ASSERT_NO_FATAL_FAILURE(Full(true));
  StartSweep sweep;
  sweep.BeginRun(ctx_, fx_->db());
  sweep.Arm();
  EXPECT_FALSE(sweep.Run(ctx_, fx_->db(), basket_.get(), nullptr));
  EXPECT_TRUE(sweep.Owed());
  EXPECT_EQ(State("pend"), "pending  card");
  auto listed = sweep.Overlay(ctx_, fx_->db(), basket_.get(), {});
  std::vector<std::string> shown;
  for (const auto& a : listed) shown.push_back(a.Key + " " + a.State + " " + a.Reason);
  EXPECT_EQ(shown, (std::vector<std::string>{"pend unknown till_restarted", "reversal:charged unknown no_sale_stored"}));
  EXPECT_FALSE(sweep.Run(ctx_, fx_->db(), basket_.get(), nullptr)) << "still full";

  ASSERT_NO_FATAL_FAILURE(Full(false));
  ASSERT_TRUE(sweep.Run(ctx_, fx_->db(), basket_.get(), nullptr));
  EXPECT_FALSE(sweep.Owed());
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT n FROM till_runs").Get<int64_t>().value_or(0), kThisRun);
  EXPECT_EQ(State("pend"), "unknown till_restarted card");
  EXPECT_EQ(State("reversal:charged"), "unknown no_sale_stored card");
  EXPECT_EQ(sweep.Overlay(ctx_, fx_->db(), basket_.get(), {}).size(), 0u) << "nothing is shown twice";
}

}  // namespace
}  // namespace cv::pos
