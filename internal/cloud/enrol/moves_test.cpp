/*
 * Drives pairing, sync and decisions against a fake cloud and checks what the till then holds: its
 * shop, device, credential and two move lists. A move enters either as a 202 answer to Pair,
 * through the Waiting helper, or through ApplySyncMoves; it leaves by a decision, a lock, its
 * expiry or a later sync. Counting the cloud's requests shows which refusals are made on the till
 * alone. Time limits are tested by pinning the clock before the move is fed in and then advancing
 * it.
 */
#include "internal/cloud/enrol/moves.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol_fixture_test.h"
#include "internal/dbtest/log_capture.h"
#include "internal/cloud/enrol/fake_listeners_test.h"

namespace cv::enroll {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kMove = "6f1c2a7e-5b4d-4c3a-9e8f-0a1b2c3d4e5f";

// The pair answer and the sync list carry a move in this same shape. The defaults fit a till in
// store-1 and do not run out, so a test overrides just the field it is about; another source makes
// it a move of a foreign shop.
json moveRecord(const std::string& id, const std::string& nonce = "n-1", const std::string& expires = "2099-01-01T00:00:00Z",
                const std::string& name = "Harbour Shop", const std::string& source = "store-1") {
  return {{"move_id", id}, {"source_store", source}, {"target_store", "store-2"}, {"target_name", name},
          {"nonce", nonce}, {"expires_at", expires}};
}

// Every test begins with a till registered in store-1 at a cloud that offers moves; the hooks and
// the listener record what a finished move sets off.
class MovesTest : public EnrolTest {
 protected:
  void SetUp() override {
    EnrolTest::SetUp();
    cloud_.SetVersion({200, R"({"pair_move":"approval-v1"})"});
    testing::OnStoreLeft([this](std::string_view store) { left_.emplace_back(store); });
    // The hook reads history_ when it is called, not when it is installed, so a test can change
    // the answer between two pairings.
    SetMoveHooks([this](const Context&) -> Result<bool> { return history_; },
                 [this](const Context&) -> Status {
                   ++rollup_resets_;
                   return Ok();
                 });
    cfg_now_ = StartRegistered();
    // Kept to tell a move from an ordinary pairing later: a move leaves this id in place, an
    // ordinary pairing replaces it.
    device_ = CurrentStatus().DeviceID;
  }
  void TearDown() override {
    // The hooks capture this fixture, so they must be gone before it is destroyed.
    SetMoveHooks({}, {});
    EnrolTest::TearDown();
  }
  // A pairing code answered with a waiting move: the till presented its key with it.
  void Waiting(const std::string& id) {
    // The move is set up twice: as the answer the till reads and as the record the fake cloud
    // holds. Nonce and expiry text must agree in both, since the expiry is signed exactly as it
    // was sent.
    cloud_.SetPairMove({202, json{{"data", {{"status", "pending_approval"}, {"approval", moveRecord(id)}}}}.dump()});
    cloud_.AddMove({.move_id = id, .source = "store-1", .target = "store-2", .target_name = "Harbour Shop",
                    .nonce = "n-1", .expires_at = "2099-01-01T00:00:00Z"});
    auto r = Pair(ctx_, cfg_now_, settings_, "MOVE-CODE");
    // Pair reports a waiting move as an error with a detail, so an error is the good outcome here.
    ASSERT_TRUE(r.err);
    ASSERT_TRUE(As<MovePendingError>(*r.err)) << *r.err;
  }
  size_t Decisions() { return cloud_.Requests("POST", "/api/v1/stores/move-approvals/").size(); }

  config::Config cfg_now_;
  std::string device_;
  std::vector<std::string> left_;
  bool history_ = true;
  int rollup_resets_ = 0;
};

TEST_F(MovesTest, AMoveAtOnceKeepsTheDeviceAndTakesTheNewShop) {
  // The empty device_id in the answer is accepted and means the till keeps its own; a different id
  // is refused, as the last case of the next test shows.
  cloud_.SetPairMove({200, R"({"data":{"store_id":"store-2","merchant_id":"m-2","device_id":"","device_token":"tok-moved-0123456789"}})"});
  auto r = Pair(ctx_, cfg_now_, settings_, "MOVE-CODE");
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.status.StoreID, "store-2");
  EXPECT_EQ(r.status.DeviceID, device_) << "a move keeps the till's device";
  auto sent = LastSent("/api/v1/stores/pair");
  EXPECT_EQ(sent["move"], true);
  EXPECT_EQ(sent["device_id"], device_);
  // The move request carries the credential of the shop being left, which is how that shop vouches
  // for the till.
  EXPECT_EQ(cloud_.Requests("POST", "/api/v1/stores/pair").back().headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(Effective(cfg_now_).Marketplace.MerchantToken, "tok-moved-0123456789");
  EXPECT_EQ(left_, std::vector<std::string>{"store-1"});
  EXPECT_EQ(rollup_resets_, 1);
  EXPECT_EQ(cloud_.BadProofs(), 0);
}

TEST_F(MovesTest, TheCloudsAnswersToAMoveDecideWhetherTheCodePairsTheOrdinaryWay) {
  // The same code also pairs the ordinary way, but with store-9. Ending there rather than in
  // store-2 proves that the till fell back from the move.
  cloud_.AddPairCode("MOVE-CODE", {.store_id = "store-9", .merchant_id = "m-9", .token = "tok-store-9-0123456789"});
  struct Case {
    const char* name;
    FakeCloud::Reply answer;
    bool history;
    std::string want_error;  // empty: paired the ordinary way with store-9
  } cases[] = {
      {"moves unavailable", FakeCloud::Refused(409, "move_unavailable"), true, ""},
      {"a device that exists", FakeCloud::Refused(409, "device_exists"), true, ""},
      {"no vouch, no history", FakeCloud::Refused(403, "move_unauthorized"), false, ""},
      {"no vouch, with history", FakeCloud::Refused(403, "move_unauthorized"), true,
       "this till's previous shop cannot vouch for it; its history would be left behind"},
      {"another refusal", FakeCloud::Refused(409, "move_busy", R"({"usable_from":"2026-05-01T12:00:00+02:00"})"), true,
       "move refused: 409 move_busy"},
      {"a waiting move of another shop",
       {202, json{{"data", {{"status", "pending_approval"}, {"approval", moveRecord(kMove, "n", "2099-01-01T00:00:00Z", "x", "store-8")}}}}.dump()},
       true, "pair answer rejected: unreadable pending move"},
      {"moved under another device", {200, R"({"data":{"store_id":"s","merchant_id":"m","device_id":"till-other","device_token":"tok-moved-0123456789"}})"},
       true, "pair answer rejected: moved under another device id"},
  };
  for (const Case& c : cases) {
    // Cases that fall back leave the till in store-9, so each case registers it anew before the
    // next answer is set.
    cfg_now_ = StartRegistered();
    history_ = c.history;
    cloud_.SetPairMove(c.answer);
    auto r = Pair(ctx_, cfg_now_, settings_, "MOVE-CODE");
    if (c.want_error.empty()) {
      ASSERT_FALSE(r.err) << c.name << ": " << *r.err;
      EXPECT_EQ(r.status.StoreID, "store-9") << c.name;
      EXPECT_NE(r.status.DeviceID, device_) << c.name << ": a fresh device for a fresh shop";
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err->message(), c.want_error) << c.name;
      EXPECT_EQ(r.status.StoreID, "store-1") << c.name;
    }
    // Just the move_busy case carries this detail. Its time is converted to UTC: 12:00 at +02:00
    // becomes 10:00Z.
    if (const auto* refused = r.err ? As<MoveRefusedError>(*r.err) : nullptr) {
      EXPECT_EQ(refused->UsableFrom, "2026-05-01T10:00:00Z");
    }
  }
}

TEST_F(MovesTest, AWaitingMoveIsDecidedWithASignatureTheCloudVerifies) {
  Waiting(kMove);
  auto pending = PendingMoves(cfg_now_);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].TargetName, "Harbour Shop");
  // The word is matched exactly, capital letters included. The refusal leaves the move waiting, so
  // the approval below still works.
  EXPECT_EQ(DecideMove(ctx_, cfg_now_, settings_, kMove, "Approve").Err->message(),
            "move decision must be approve or decline");
  auto d = DecideMove(ctx_, cfg_now_, settings_, kMove, "approve");
  ASSERT_FALSE(d.Err) << *d.Err;
  EXPECT_EQ(d.NewStoreID, "store-2");
  EXPECT_EQ(d.TargetName, "Harbour Shop");
  // One recorded decision also shows that the misspelt one was not sent.
  ASSERT_EQ(cloud_.Decisions().size(), 1u);
  EXPECT_TRUE(cloud_.Decisions()[0].verified) << "signed with the key the till presented";
  EXPECT_EQ(CurrentStatus().StoreID, "store-2");
  EXPECT_EQ(CurrentStatus().DeviceID, device_);
  EXPECT_TRUE(PendingMoves(cfg_now_).empty());
  ASSERT_EQ(EndedMoves().size(), 1u);
  EXPECT_EQ(EndedMoves()[0].Status, "moved");
  EXPECT_EQ(left_, std::vector<std::string>{"store-1"});
}

TEST_F(MovesTest, ThreeWrongPINsLockAMoveAndNothingDecidesItAfterwards) {
  Waiting(kMove);
  EXPECT_FALSE(RecordWrongMovePIN(kMove));
  EXPECT_FALSE(RecordWrongMovePIN(kMove));
  // The count does not reset at the limit: the third wrong PIN answers true and so does the
  // fourth.
  EXPECT_TRUE(RecordWrongMovePIN(kMove));
  EXPECT_TRUE(RecordWrongMovePIN(kMove));
  // The PIN count alone blocks the decision; LockMove has not run yet and the move is still in the
  // waiting list.
  auto refused = DecideMove(ctx_, cfg_now_, settings_, kMove, "approve");
  ASSERT_TRUE(refused.Err);
  EXPECT_TRUE(Is(*refused.Err, ErrMoveLocked));
  EXPECT_EQ(Decisions(), 0u) << "no cloud call";
  // Locking goes past the block that DecideMove has just shown, because the cloud must still get a
  // signed decline.
  LockMove(ctx_, cfg_now_, settings_, kMove);
  ASSERT_EQ(cloud_.Decisions().size(), 1u);
  EXPECT_EQ(cloud_.Decisions()[0].decision, "decline");
  EXPECT_TRUE(cloud_.Decisions()[0].verified);
  ASSERT_EQ(EndedMoves().size(), 1u);
  EXPECT_EQ(EndedMoves()[0].Status, "locked");
  // A later sync listing it again does not bring it back.
  ApplySyncMoves(ctx_, settings_, json::array({moveRecord(kMove)}).dump(), "null");
  EXPECT_TRUE(PendingMoves(cfg_now_).empty());
  // Once locked, the move has left the waiting list, so the error is now that of an unknown move
  // and no longer ErrMoveLocked.
  EXPECT_TRUE(Is(*DecideMove(ctx_, cfg_now_, settings_, kMove, "decline").Err, ErrNoPendingMove));
  EXPECT_EQ(Decisions(), 1u);
  EXPECT_EQ(CurrentStatus().StoreID, "store-1");
}

TEST_F(MovesTest, ADecisionForAnExpiredMoveIsRefusedWithoutTheCloud) {
  clock::ScopedPin pin(ToTime(std::chrono::sys_days{std::chrono::year{2026} / 5 / 1}));
  // At the pinned midnight of 1 May this move expired 22 hours ago: still within the day it stays
  // listed, but too late to decide.
  ApplySyncMoves(ctx_, settings_, json::array({moveRecord(kMove, "n-1", "2026-04-30T02:00:00Z")}).dump(), "");
  ASSERT_EQ(PendingMoves(cfg_now_).size(), 1u) << "listed until a day after it expired";
  auto d = DecideMove(ctx_, cfg_now_, settings_, kMove, "approve");
  ASSERT_TRUE(d.Err);
  EXPECT_TRUE(Is(*d.Err, ErrMoveExpired));
  EXPECT_EQ(Decisions(), 0u);
  // The refused decision itself moved the entry to the ended list.
  EXPECT_EQ(EndedMoves()[0].Status, "expired");
  EXPECT_TRUE(Is(*DecideMove(ctx_, cfg_now_, settings_, "7f1c2a7e-5b4d-4c3a-9e8f-0a1b2c3d4e5f", "approve").Err,
                 ErrNoPendingMove));

  const std::string other = "8f1c2a7e-5b4d-4c3a-9e8f-0a1b2c3d4e5f";
  // This one expired exactly 24 hours before the pinned time, so one more hour takes it past the
  // day.
  ApplySyncMoves(ctx_, settings_, json::array({moveRecord(other, "n-1", "2026-04-30T00:00:00Z")}).dump(), "");
  pin.Advance(1h);
  EXPECT_TRUE(PendingMoves(cfg_now_).empty()) << "25 hours after its expiry it is not listed";
}

TEST_F(MovesTest, RefusalsOfADecisionEndTheMoveOnlyForTheirCodes) {
  Waiting(kMove);
  // Adding the same id again makes the fake refuse the decision, while the till's own record stays
  // as it was.
  cloud_.AddMove({.move_id = kMove, .source = "store-1", .target = "store-2", .target_name = "Harbour Shop",
                  .nonce = "n-1", .expires_at = "2099-01-01T00:00:00Z",
                  .refusal = FakeCloud::Refused(409, "move_busy")});
  auto busy = DecideMove(ctx_, cfg_now_, settings_, kMove, "approve");
  ASSERT_TRUE(busy.Err);
  EXPECT_EQ(PendingMoves(cfg_now_).size(), 1u) << "another code leaves it waiting";
  cloud_.AddMove({.move_id = kMove, .source = "store-1", .target = "store-2", .target_name = "Harbour Shop",
                  .nonce = "n-1", .expires_at = "2099-01-01T00:00:00Z",
                  .refusal = FakeCloud::Refused(410, "move_expired")});
  // The cloud's word counts over the till's record, which by its own expiry would run until 2099.
  auto expired = DecideMove(ctx_, cfg_now_, settings_, kMove, "approve");
  ASSERT_TRUE(expired.Err);
  EXPECT_EQ(As<MoveRefusedError>(*expired.Err)->Code, "move_expired");
  ASSERT_EQ(EndedMoves().size(), 1u);
  EXPECT_EQ(EndedMoves()[0].Status, "expired");
  EXPECT_EQ(CurrentStatus().StoreID, "store-1");
}

TEST_F(MovesTest, TheSyncAnswersListOfMovesIsReadDefensively) {
  std::vector<std::string> ids;
  json list = json::array();
  for (int i = 0; i < 9; ++i) {
    // The ids end in 00 to 08, nine valid moves for a list that holds eight.
    ids.push_back(fmt::format("6f1c2a7e-5b4d-4c3a-9e8f-0a1b2c3d4e{:02x}", i));
    list.push_back(moveRecord(ids.back()));
  }
  // A malformed entry is skipped and does not spoil the rest of the list.
  list.push_back({{"move_id", "not-a-uuid"}});
  // The text direction mark and the control character are dropped and the name is cut to 80
  // characters: "Harbour " takes 8, which leaves 72 of the 100 x.
  list[0]["target_name"] = "\u202eHarbour\x01 " + std::string(100, 'x');
  ApplySyncMoves(ctx_, settings_, list.dump(), "");
  auto pending = PendingMoves(cfg_now_);
  ASSERT_EQ(pending.size(), 8u) << "a ninth is ignored";
  auto first = std::find_if(pending.begin(), pending.end(), [&](const auto& m) { return m.MoveID == ids[0]; });
  ASSERT_NE(first, pending.end());
  EXPECT_EQ(first->TargetName, "Harbour " + std::string(72, 'x'));

  dbtest::LogCapture log;
  // The first entry changes the nonce, which is not taken over and is logged; the second changes
  // just the name shown, which is.
  json changed = json::array({moveRecord(ids[0], "n-2"), moveRecord(ids[1], "n-1", "2099-01-01T00:00:00Z", "New Name")});
  ApplySyncMoves(ctx_, settings_, changed.dump(), "null");
  pending = PendingMoves(cfg_now_);
  ASSERT_EQ(pending.size(), 2u) << "moves the list no longer names are dropped";
  EXPECT_EQ(pending[0].Nonce == "n-1" && pending[1].Nonce == "n-1", true) << "the first record is kept";
  EXPECT_EQ(log.Matching("a sync changed the record of pending move " + ids[0]).size(), 1u);
  EXPECT_TRUE(std::any_of(pending.begin(), pending.end(), [](const auto& m) { return m.TargetName == "New Name"; }));

  // The ended entry has no name, so "New Name" below must come from the waiting record it removes.
  ApplySyncMoves(ctx_, settings_, "null", json::array({{{"move_id", ids[1]}, {"status", "cancelled"}}}).dump());
  ASSERT_EQ(PendingMoves(cfg_now_).size(), 1u) << "null leaves the list, the ended one goes";
  EXPECT_EQ(EndedMoves()[0].Status, "cancelled");
  EXPECT_EQ(EndedMoves()[0].TargetName, "New Name");
  ApplySyncMoves(ctx_, settings_, "[]", "");
  EXPECT_TRUE(PendingMoves(cfg_now_).empty()) << "an empty list removes them all";
}

TEST_F(MovesTest, TheCapabilityIsAskedAtMostEveryFiveMinutes) {
  clock::ScopedPin pin(clock::Now());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(MoveCapable(ctx_, cloud_.Endpoint()));
  EXPECT_EQ(cloud_.Count("/version"), 1);
  // One second past the five minutes, so the next question goes to the cloud again.
  pin.Advance(301s);
  EXPECT_TRUE(PairWouldMove(ctx_, cfg_now_, settings_));
  EXPECT_EQ(cloud_.Count("/version"), 2);
  // A till without a credential pairs the ordinary way without asking.
  Put("marketplace.token", "");
  auto cfg = Start();
  EXPECT_FALSE(PairWouldMove(ctx_, cfg, settings_));
  EXPECT_EQ(cloud_.Count("/version"), 2);
}

}  // namespace
}  // namespace cv::enroll
