// Payment steps whose outcome a full disk refused: kept in their file while
// the storage refuses them, taken over by the next start, written once it
// takes writes again, and shown on the payments needing attention as what
// they are meanwhile.

#include "internal/pos/unrecorded_steps.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/clock/clock.h"
#include "internal/dbtest/disk_full_sql.h"
#include "internal/pos/payments_fixture_testing.h"

namespace cv::pos {
namespace {

using payments::PaymentAttempt;
using payments::PaymentAttemptRepo;
using KeptStep = UnrecordedSteps::Step;

PaymentAttempt Attempt(std::string key, std::string_view kind, int64_t amount = 400) {
  PaymentAttempt a;
  a.Key = std::move(key);
  a.Provider = "acme-pay";
  a.PluginID = "acme-pay";
  a.Method = "card";
  a.AmountMinor = amount;
  a.Currency = "gbp";
  a.Kind = std::string(kind);
  a.Detail = R"j({"request_id":"K","label":"tender refused (test)"})j";
  return a;
}

class UnrecordedStepsTest : public postest::PaymentsTest {
 protected:
  std::string State(std::string_view key) {
    auto a = PaymentAttemptRepo().Get(ctx_, fx_->db(), key);
    EXPECT_TRUE(a) << a.error();
    return a && *a ? (*a)->State + " " + (*a)->Reason : "(none)";
  }
  void Full(bool full) {
    if (full) {
      ASSERT_TRUE(fx_->db().Exec(ctx_, "CREATE TRIGGER full_in BEFORE INSERT ON payment_attempts "
                                       "BEGIN SELECT cv_test_disk_full(); END"));
      ASSERT_TRUE(fx_->db().Exec(ctx_, "CREATE TRIGGER full_up BEFORE UPDATE ON payment_attempts "
                                       "BEGIN SELECT cv_test_disk_full(); END"));
    } else {
      ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TRIGGER full_in"));
      ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TRIGGER full_up"));
    }
  }
  std::string file_ = fx_->dir() + "/payment-steps.unrecorded";
};

// The card's charge, the reversal that gave it back and one that did not
// plainly go back, none of them written: they wait while the storage refuses
// (through a kill of the till too: the next start takes them from the file)
// and are written once it takes writes again, each once.
TEST_F(UnrecordedStepsTest, WhatTheStorageRefusedIsWrittenOnceItCanOverAStopToo) {
  ASSERT_TRUE(PaymentAttemptRepo().Begin(ctx_, fx_->db(), Attempt("K", payments::kKindCard)));
  ASSERT_TRUE(PaymentAttemptRepo().Begin(ctx_, fx_->db(), Attempt("M", payments::kKindCard)));
  ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), "M", payments::kAttemptDeclined, {}));
  const std::vector<KeptStep> kept = {
      {"K", std::nullopt, "approved", "answered"},
      {"reversal:K", Attempt("reversal:K", payments::kKindReversal), "approved", "answered"},
      {"reversal:L", Attempt("reversal:L", payments::kKindReversal, 213), "unknown", "declined"},
      {"M", std::nullopt, "approved", "answered"},
  };
  ASSERT_NO_FATAL_FAILURE(Full(true));
  {
    auto steps = UnrecordedSteps::Open(file_);
    for (const auto& s : kept) steps->Keep(s);
    EXPECT_EQ(steps->WriteDown(ctx_, fx_->db()), kept.size()) << "the storage still refuses them";
    EXPECT_EQ(State("K"), "pending ");
    EXPECT_EQ(State("reversal:K"), "(none)");
    EXPECT_EQ(steps->Kept("reversal:L"), kept[2]);
  }  // the till stops (or is killed) with the disk still full

  auto next = UnrecordedSteps::Open(file_);
  ASSERT_EQ(next->All().size(), kept.size()) << "the next start takes them over";
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(next->All()[i].Key, kept[i].Key) << "in the order kept";
    EXPECT_EQ(next->All()[i].State, kept[i].State);
    EXPECT_EQ(next->All()[i].Begin.has_value(), kept[i].Begin.has_value());
  }
  ASSERT_NO_FATAL_FAILURE(Full(false));
  EXPECT_EQ(next->WriteDown(ctx_, fx_->db()), 0u);
  EXPECT_EQ(State("K"), "approved answered");
  EXPECT_EQ(State("reversal:K"), "approved answered");
  EXPECT_EQ(State("reversal:L"), "unknown declined");
  EXPECT_EQ(State("M"), "declined ") << "an attempt settled meanwhile is left as it is";
  auto reversal = PaymentAttemptRepo().Get(ctx_, fx_->db(), "reversal:L");
  ASSERT_TRUE(reversal && *reversal);
  EXPECT_EQ((*reversal)->Kind, "reversal");
  EXPECT_EQ((*reversal)->AmountMinor, 213);
  EXPECT_EQ((*reversal)->Detail, kept[2].Begin->Detail) << "it can be asked again as it was first asked";
  EXPECT_TRUE(UnrecordedSteps::Open(file_)->Empty()) << "what is written is not written again";
}

// A later outcome of the same step replaces the one kept; a place in the
// file left half written (a stop during its write) is read as empty.
TEST_F(UnrecordedStepsTest, TheLastOutcomeCountsAndAHalfWrittenPlaceIsNone) {
  {
    auto steps = UnrecordedSteps::Open(file_);
    steps->Keep({"reversal:K", Attempt("reversal:K", payments::kKindReversal), "unknown", "outcome_unknown"});
    steps->Keep({"reversal:K", std::nullopt, "approved", "answered"});
    ASSERT_EQ(steps->All().size(), 1u);
    EXPECT_TRUE(steps->All()[0].Begin) << "the attempt to write stays with its later outcome";
    EXPECT_EQ(steps->All()[0].State, "approved");
  }
  auto again = UnrecordedSteps::Open(file_);
  ASSERT_EQ(again->All().size(), 1u);
  EXPECT_EQ(again->All()[0].State, "approved");

  std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t at = all.find("approved");
  ASSERT_NE(at, std::string::npos);
  f.seekp(static_cast<std::streamoff>(at));
  f.write("APPROVED", 8);
  f.close();
  EXPECT_TRUE(UnrecordedSteps::Open(file_)->Empty());
}

// While a step waits, the payments needing attention show what the till
// knows: what went back or was charged is not offered, what did not plainly
// go back is, with why, though no row holds it yet.
TEST_F(UnrecordedStepsTest, TheListShowsWhatTheTillKnows) {
  clock::ScopedPin pin(clock::Now());
  auto steps = UnrecordedSteps::Open("");
  PaymentAttempt charged = Attempt("K", payments::kKindCard);
  charged.State = "unknown";
  charged.Reason = "till_restarted";
  charged.CreatedAt = clock::Now();
  PaymentAttempt other = Attempt("X", payments::kKindCard);
  other.State = "unknown";
  other.Reason = "outcome_unknown";
  other.CreatedAt = clock::Now() + std::chrono::seconds(2);
  PaymentAttempt reversal = Attempt("reversal:L", payments::kKindReversal, 213);
  reversal.CreatedAt = clock::Now() + std::chrono::seconds(1);
  steps->Keep({"K", std::nullopt, "approved", "answered"});
  steps->Keep({"reversal:L", reversal, "unknown", "declined"});
  steps->Keep({"reversal:K", Attempt("reversal:K", payments::kKindReversal), "approved", "answered"});
  std::vector<std::string> got;
  for (const auto& a : steps->Overlay({charged, other})) got.push_back(a.Key + " " + a.State + " " + a.Reason);
  EXPECT_EQ(got, (std::vector<std::string>{"reversal:L unknown declined", "X unknown outcome_unknown"}));
}

}  // namespace
}  // namespace cv::pos
