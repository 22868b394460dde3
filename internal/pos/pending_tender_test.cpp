/*
 * Drives a Service from outside through the states of a tender: its guards, its attempt id, the
 * legs left on it and their hand-off. Each test gets its own service, whose abandoned-tender
 * handler records what it is given and answers with counts of those legs, so a test can check both
 * the legs dropped and the notice that comes back. The waits inside the guards are cut to 50ms
 * only where a test needs one to run out.
 */
#include "internal/pos/pending_tender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"
#include "internal/pos/fake_abandoned_tender_test.h"

namespace cv::pos {
namespace {

using namespace std::chrono_literals;

// The transaction reference is made from the amount (500 gives "txn-500"), so a recapture for
// another amount differs in two fields and a half-replaced leg would fail the equality checks.
CapturedLeg Captured(std::string id, int64_t amount) {
  return {"card", "GBP", std::move(id), Money::FromMinor(amount), "txn-" + std::to_string(amount), {}, {}};
}
UnknownLeg Unknown(std::string id, int64_t amount) {
  UnknownLeg l;
  l.MethodID = "card";
  l.Currency = "GBP";
  l.RequestID = std::move(id);
  l.Amount = Money::FromMinor(amount);
  return l;
}

class TenderState : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_->Put("A", postest::Item("A", "Apple", 100));
    svc_->SetAbandonedTenderHandler(
        testing::AbandonedTenderOf([this](const std::string& reason, const PendingTender& legs) {
          // Needs no lock: the hand-off calls the handler synchronously, on the test's own thread.
          calls_.push_back({reason, legs});
          return AbandonResult{static_cast<int>(legs.Captured.size()), 0, static_cast<int>(legs.Unknown.size())};
        }));
  }
  std::shared_ptr<postest::MapResolver> resolver_ = std::make_shared<postest::MapResolver>();
  std::unique_ptr<Service> svc_ = NewServiceWithResolver({}, resolver_);
  std::vector<std::pair<std::string, PendingTender>> calls_;
};

TEST_F(TenderState, EditsAndATenderExcludeEachOther) {
  ASSERT_TRUE(svc_->BeginBasketEdit());
  // The edit ends while the tender waits (up to kTenderWait): the tender
  // goes ahead.
  auto tender = std::async(std::launch::async, [&] { return svc_->TryBeginTender(); });
  while (!svc_->TenderInFlight()) std::this_thread::yield();
  // TryBeginTender sets its mark before it waits, so the loop above ends with the first edit still
  // open; that mark is what refuses this one.
  EXPECT_FALSE(svc_->BeginBasketEdit()) << "no new edit while the tender waits";
  svc_->EndBasketEdit();
  EXPECT_TRUE(tender.get());
  EXPECT_FALSE(svc_->TryBeginTender()) << "one tender at a time";
  EXPECT_FALSE(svc_->BeginBasketEdit());
  svc_->EndTender();
  EXPECT_TRUE(svc_->BeginBasketEdit());

  // An edit outlasting the wait: the tender gives up and clears its mark.
  svc_->setTenderWaitForTest(50ms);
  // The edit begun just above is still open, so the count stays at 1 for the whole 50ms.
  EXPECT_FALSE(svc_->TryBeginTender());
  EXPECT_FALSE(svc_->TenderInFlight());
  svc_->EndBasketEdit();
  svc_->EndBasketEdit();  // unmatched: no negative count
  EXPECT_TRUE(svc_->TryBeginTender()) << "nothing left running";
}

TEST_F(TenderState, AResetDuringATenderFailsItsCommit) {
  svc_->Scan("A");
  std::string attempt = svc_->TenderAttemptID();
  EXPECT_EQ(svc_->TenderAttemptID(), attempt) << "retries reuse the attempt";
  EXPECT_TRUE(svc_->TenderAttemptIs(attempt));
  ASSERT_TRUE(svc_->BeginAbandon());
  svc_->ResetBecause(std::string(kAbandonCleared));
  svc_->EndAbandon();
  // No abandon is running by now, so this doesn't wait: it fails because the attempt id is no
  // longer the one the tender began with.
  EXPECT_FALSE(svc_->BeginTenderCommit(attempt));

  std::string fresh = svc_->TenderAttemptID();
  EXPECT_NE(fresh, attempt);
  ASSERT_TRUE(svc_->BeginTenderCommit(fresh));
  EXPECT_FALSE(svc_->BeginAbandon()) << "no abandon while the sale is written";
  // The refused second commit returns before touching the mark, so the first still holds it until
  // EndTenderCommit.
  EXPECT_FALSE(svc_->BeginTenderCommit(fresh));
  svc_->EndTenderCommit();
  EXPECT_TRUE(svc_->BeginAbandon());
  svc_->setTenderWaitForTest(50ms);
  EXPECT_FALSE(svc_->BeginTenderCommit(fresh)) << "an abandon outlasting the wait";
  svc_->EndAbandon();
  // Passes only because the commit that timed out cleared its own mark, and because BeginAbandon
  // alone leaves the attempt id as it was.
  EXPECT_TRUE(svc_->BeginTenderCommit(fresh));
}

TEST_F(TenderState, LockTenderMergesLegsByRequest) {
  svc_->LockTender({.Signature = "sig"}, {Captured("r1", 500)}, {Unknown("r2", 300), Unknown("r3", 200)});
  // The retried tender captured r2 and recaptured r1 for another amount.
  svc_->LockTender({.Signature = "sig"}, {Captured("r2", 300), Captured("r1", 550)}, {});
  // r1 keeps its first place with the new amount and r2 is appended, though the retry listed r2
  // first. As r2 is now captured it leaves the unknown legs, and only r3 stays open.
  auto p = svc_->PendingTender();
  EXPECT_EQ(p.Captured, (std::vector{Captured("r1", 550), Captured("r2", 300)}));
  EXPECT_EQ(p.Unknown, (std::vector{Unknown("r3", 200)}));

  // Another signature starts from the given legs alone.
  svc_->LockTender({.Signature = "other"}, {}, {Unknown("r9", 100)});
  EXPECT_EQ(svc_->TenderLock(), "other");
  EXPECT_EQ(svc_->PendingTender(), (PendingTender{{}, {Unknown("r9", 100)}}));

  auto settled = svc_->SettleTender();
  EXPECT_EQ(settled.Unknown.size(), 1u);
  EXPECT_FALSE(svc_->HasPendingTender());
  svc_->LockTender({.Signature = "sig"}, {}, {});
  EXPECT_TRUE(svc_->HasPendingTender()) << "a lock without legs is still pending";
}

// "Try again" asks the tender last asked of the sale; once the sale may
// have changed it is forgotten, so no panel asks an old tender of another
// sale. What only ends its payment (the lock let go as not paid) keeps it.
TEST_F(TenderState, TheTenderAskedLastsWhileTheSaleStandsAsItWas) {
  const TenderRecord asked{.Signature = "voucher:300;tap:900;", .Note = "window seat"};
  struct Case {
    std::string name;
    std::function<void(Service&)> then;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"its lock let go as not paid",
       [&](Service& s) {
         s.LockTender(asked, {}, {Unknown("r1", 900)});
         // TenderAttemptID makes an id if there is none, so the rotate matches; given an empty id
         // it would refuse and leave the lock standing.
         s.RotateTenderAttemptIDIf(s.TenderAttemptID());
       },
       true},
      {"the basket shown", [](Service& s) { s.Basket(); }, true},
      {"an edit begun",
       [](Service& s) {
         ASSERT_TRUE(s.BeginBasketEdit());
         s.EndBasketEdit();
       },
       false},
      {"the sale cleared", [](Service& s) { s.ResetBecause(std::string(kAbandonCleared)); }, false},
      {"a held sale restored over it", [](Service& s) { s.RestoreHeld("h-1", "Table 4", "", false, false, {}); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->Scan("A");
    svc_->NoteTenderAsked(asked);
    c.then(*svc_);
    EXPECT_EQ(svc_->TenderAsked().Signature, c.kept ? asked.Signature : "");
    EXPECT_EQ(svc_->TenderAsked() == asked, c.kept);
    // The cases share one service, so each must leave it without a lock or legs: either would make
    // the next BeginBasketEdit fail.
    svc_->ResetBecause(std::string(kAbandonCleared));
  }
}

TEST_F(TenderState, DroppedLegsGoToTheHandlerOnce) {
  // With no legs to hand over, the handler isn't called and no notice is set.
  svc_->AbandonTender("nothing pending");
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(svc_->TakeAbandonNotice());

  std::string attempt = svc_->TenderAttemptID();
  svc_->LockTender({.Signature = "sig"}, {Captured("r1", 500)}, {Unknown("r2", 300)});
  svc_->AbandonTender(std::string(kAbandonParked));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].first, kAbandonParked);
  EXPECT_EQ(calls_[0].second.Captured.size(), 1u);
  EXPECT_FALSE(svc_->TenderAttemptIs(attempt));
  EXPECT_EQ(svc_->TenderLock(), "");
  // Abandoning remembers the request ids of the captured legs it hands off, so r1 is filtered out
  // here while r7, never handed off, passes.
  EXPECT_TRUE(svc_->NotHandedOff({Captured("r1", 500)}).empty());
  EXPECT_EQ(svc_->NotHandedOff({Captured("r7", 1)}).size(), 1u);
  EXPECT_EQ(svc_->TakeAbandonNotice(), (AbandonResult{1, 0, 1}));
  EXPECT_FALSE(svc_->TakeAbandonNotice()) << "the notice is shown once";

  svc_->LockTender({.Signature = "sig"}, {Captured("r5", 100)}, {});
  svc_->ResetBecause(std::string(kAbandonCleared));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].first, kAbandonCleared);
  EXPECT_FALSE(svc_->HasPendingTender());
}

TEST_F(TenderState, TapPanelFollowsThePendingTapLeg) {
  auto tap = Unknown("r1", 800);
  tap.Tap = true;
  tap.TapReason = "waiting for the card";
  // Taken before the lock because LockTender makes no attempt id, and the rotate at the end needs
  // one to match.
  std::string attempt = svc_->TenderAttemptID();
  svc_->LockTender({.Signature = "sig"}, {}, {Unknown("r0", 100), tap});
  auto panel = svc_->Basket().TapPanel;
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->State, "pending");
  EXPECT_EQ(panel->Reason, "waiting for the card");
  // The panel takes the first tap leg, not the first leg: r0 is skipped, and its 100 isn't added
  // to the 800.
  EXPECT_EQ(panel->Amount, Money::FromMinor(800));

  svc_->MarkTapPaid("r1", "visa", "4242");
  svc_->MarkTapPaid("no-such", "amex", "0000");
  panel = svc_->Basket().TapPanel;
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->State, "paid_already");
  EXPECT_EQ(panel->Brand, "visa");
  EXPECT_EQ(panel->Last4, "4242");

  // A stale id changes nothing; the matching one clears lock and legs together, which takes the
  // panel away.
  EXPECT_FALSE(svc_->RotateTenderAttemptIDIf("stale"));
  EXPECT_TRUE(svc_->RotateTenderAttemptIDIf(attempt));
  EXPECT_FALSE(svc_->Basket().TapPanel);
  EXPECT_FALSE(svc_->HasPendingTender());
}

}  // namespace
}  // namespace cv::pos
