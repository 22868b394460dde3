/*
 * Runs pairing against a fake cloud and checks three places for each outcome: the request sent,
 * the stored settings and the effective configuration. The pairing code alone selects the cloud's
 * reply, so each test first adds codes that carry a shop, a refusal or a faulty answer. Pair is
 * expected to replace the identity at once, while PairFirstTill returns a held result that changes
 * nothing until Commit. Refusals are judged by comparing the identity before and after, and by the
 * list of shops the till reported leaving.
 */
#include "internal/cloud/enrol/pairing.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/cloud/enrol/enrol_fixture_test.h"
#include "internal/logging/logger.h"
#include "internal/cloud/enrol/fake_listeners_test.h"

namespace cv::enroll {
namespace {

// At 22 characters without a blank this passes the credential check; the 15 and 17 character
// tokens further down do not.
const std::string kToken2 = "tok-store-2-0123456789";

// Adds a second shop's pairing code to the enrolment fixture and records each shop the till
// reports leaving. An empty left_ therefore means that no move took place.
class PairingTest : public EnrolTest {
 protected:
  void SetUp() override {
    EnrolTest::SetUp();
    cloud_.AddPairCode("CODE-2", {.store_id = "store-2", .merchant_id = "m-2", .token = kToken2});
    testing::OnStoreLeft([this](std::string_view store) { left_.emplace_back(store); });
  }
  // What must not change when a pairing is refused.
  struct Identity {
    // The effective values stand beside the stored ones, so a refusal that altered only the
    // settings, or only what the till works with, still shows up.
    std::string device, token, store, device_setting, token_setting;
    // The defaulted comparison covers each field, so a field added here is compared without
    // further work.
    bool operator==(const Identity&) const = default;
  };
  // Take one snapshot before the refused call and one after it; a single snapshot proves nothing.
  Identity Now(const config::Config& cfg) {
    auto eff = Effective(cfg).Marketplace;
    return {eff.DeviceID, eff.MerchantToken, eff.StoreID, Setting("marketplace.device_id"),
            Setting("marketplace.token")};
  }
  // Holds one entry per reported departure, in order, so its size also shows a departure reported
  // twice.
  std::vector<std::string> left_;
};

// The till starts in store-1 and moves to store-2. The test covers the trimmed code, the fresh
// device id, the settings written and the one departure.
TEST_F(PairingTest, APairedTillTakesTheNewShopInOneStepAndLeavesItsOldOne) {
  auto cfg = StartRegistered();
  // This and the restore time are set only so that the pairing can be seen to clear them.
  Put("registration.auto_registered", "true");
  Put("till_identity.restored_at", "2026-01-01T00:00:00Z");
  std::string old_device = CurrentStatus().DeviceID;
  // Leaves a problem open beforehand; without it, the later check that none is open would pass
  // even if a good pairing closed nothing.
  logging::L().WarnProblemf("enrol.pair_failed", "an earlier pairing failed");
  auto r = Pair(ctx_, cfg, settings_, "  CODE-2 ");
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.status.StoreID, "store-2");
  // A move takes a new device id instead of carrying the old one into the new shop.
  EXPECT_NE(r.status.DeviceID, old_device);
  auto sent = LastSent("/api/v1/stores/pair");
  EXPECT_EQ(sent["code"], "CODE-2");
  EXPECT_EQ(sent["device_id"], r.status.DeviceID) << "the new device id is sent, the old one kept till the answer";
  EXPECT_TRUE(sent.contains("approval_key"));
  EXPECT_EQ(cloud_.BadProofs(), 0);
  auto eff = Effective(cfg).Marketplace;
  EXPECT_EQ(eff.MerchantToken, kToken2);
  EXPECT_EQ(eff.StoreID, "store-2");
  EXPECT_EQ(eff.ClientID, "m-2");
  for (auto [key, want] : {std::pair<std::string, std::string>{"marketplace.store_id", "store-2"},
                           {"marketplace.merchant_id", "m-2"},
                           {"marketplace.token", kToken2},
                           {"marketplace.device_id", r.status.DeviceID},
                           {"marketplace.device_registered", r.status.DeviceID},
                           {"registration.auto_registered", ""},
                           {"till_identity.restored_at", ""}}) {
    // An empty wanted value means the setting was blanked; a setting that was never written reads
    // as "(none)" in these tests.
    EXPECT_EQ(Setting(key), want) << key;
  }
  // Raw shows the text as stored and Setting the readable value, so the token must be sealed at
  // rest and still read back as kToken2 above.
  EXPECT_TRUE(Raw("marketplace.token").starts_with("sealed:v1:"));
  EXPECT_FALSE(logging::HasOpenProblem("enrol.pair_failed"));
  EXPECT_EQ(left_, std::vector<std::string>{"store-1"});
  // Paired again into the same shop: nothing was left.
  ASSERT_FALSE(Pair(ctx_, cfg, settings_, "CODE-2").err);
  // The count stays at the one departure from store-1, because store-2 to store-2 is no move.
  EXPECT_EQ(left_.size(), 1u);
}

// Each code fails at a different stage: before sending, by the cloud's status, or while its answer
// is checked. In all of them the till must keep the identity it had.
TEST_F(PairingTest, ARefusedPairingLeavesTheWorkingIdentity) {
  // The capitals make this no acceptable error code, so the message shows "(no error code)"
  // instead of repeating the cloud's text.
  cloud_.AddPairCode("CAPS", {.refusal = FakeCloud::Refused(409, "Store_Gone")});
  // Only the expected success status counts: a 201 with a data object is still reported as a
  // refusal.
  cloud_.AddPairCode("CREATED", {.refusal = FakeCloud::Reply{201, R"({"data":{}})"}});
  cloud_.AddPairCode("SHORT", {.store_id = "store-2", .token = std::string(15, 't')});
  // Seventeen characters with a blank among them, so this token has a second defect that SHORT
  // does not have.
  cloud_.AddPairCode("BLANK-TOKEN", {.store_id = "store-2", .token = std::string(15, 't') + " x"});
  // A store id of one blank counts as none, although the token beside it is good.
  cloud_.AddPairCode("NO-STORE", {.store_id = " ", .token = kToken2});
  // A number as the name breaks a plain profile field. That rejects the whole answer, even though
  // its store and token are usable.
  cloud_.AddPairCode("BAD-PROFILE", {.store_id = "store-2", .token = kToken2, .store_json = R"({"name":5})"});
  cloud_.AddPairCode("TILL", {.refusal = FakeCloud::Refused(409, "store_has_till", R"({"existing_till":{"name":"A"}})")});
  // The till must be registered first, or there would be no working identity for a refusal to
  // damage.
  auto cfg = StartRegistered();
  const Identity before = Now(cfg);
  struct Case {
    std::string code;
    std::string want;
    // False for input refused on the till itself, where the cloud must see no request at all.
    bool sent;
  } cases[] = {
      {"", "enter the pairing code from the shop's cloud account", false},
      {"   ", "enter the pairing code from the shop's cloud account", false},
      {std::string(129, 'c'), "enter the pairing code from the shop's cloud account", false},
      {"UNKNOWN", "pair returned 404: invalid_code", true},
      {"CAPS", "pair returned 409: (no error code)", true},
      {"CREATED", "pair returned 201: (no error code)", true},
      {"SHORT", "pair answer rejected: malformed credential (length 15)", true},
      {"BLANK-TOKEN", "pair answer rejected: malformed credential (length 17)", true},
      {"NO-STORE", "pair answer rejected: no store", true},
      {"BAD-PROFILE", "pair answer rejected: not valid JSON", true},
      {"TILL", "pair returned 409: store_has_till", true},
  };
  for (const Case& c : cases) {
    // The request log grows over the whole loop, so each case is measured by the difference: 1
    // when the code was sent, 0 when it was stopped before.
    size_t sent = cloud_.Requests("POST", "/api/v1/stores/pair").size();
    auto r = Pair(ctx_, cfg, settings_, c.code);
    ASSERT_TRUE(r.err) << c.code;
    EXPECT_EQ(r.err->message(), c.want) << c.code;
    EXPECT_EQ(cloud_.Requests("POST", "/api/v1/stores/pair").size() - sent, c.sent ? 1u : 0u) << c.code;
    EXPECT_EQ(Now(cfg), before) << c.code << ": the till stays registered as it was";
    // The result carries a status beside its error, and that status still describes the old
    // registration.
    EXPECT_TRUE(r.status.Registered) << c.code;
  }
  // The refusals leave a problem open under the key that a later good pairing closes.
  EXPECT_TRUE(logging::HasOpenProblem("enrol.pair_failed"));
  // A lost answer changes nothing either.
  cloud_.DropMidBody("POST", "/api/v1/stores/pair");
  // CODE-2 is a good code, so the failure comes from the broken answer alone. The cloud may have
  // accepted the pairing, yet the till keeps its old identity.
  auto lost = Pair(ctx_, cfg, settings_, "CODE-2");
  ASSERT_TRUE(lost.err);
  EXPECT_TRUE(lost.err->message().starts_with("pair request: ")) << *lost.err;
  EXPECT_EQ(Now(cfg), before);
  // Covers the refusals in the loop as well as the lost answer.
  EXPECT_TRUE(left_.empty());
}

// A replica goes through three states here: no shop known, a code for the wrong shop, and a code
// for the right one.
TEST_F(PairingTest, AReplicaPairsOnlyWithItsMainTillsShop) {
  Put("sync.primary_url", "https://main.local:8080");
  Put("sync.till_id", "till-9");
  auto cfg = Start();
  // The check needs no answer from the cloud: the replica has a main till but no shop id to
  // compare a code with.
  EXPECT_EQ(PairPrecheck(ctx_, cfg, settings_, "CODE-2").error().message(),
            "this till has not received its shop from its main till yet; sync with the main till before pairing");
  EXPECT_TRUE(Is(Pair(ctx_, cfg, settings_, "CODE-2").err.value(), ErrReplicaWithoutShop));
  // Stands for the shop id received from the main till; the configuration is then started again
  // with it.
  Put("marketplace.store_id", "store-1");
  cfg = Start();
  // The precheck accepts CODE-2 because only the cloud's answer tells which shop a code belongs
  // to. The mismatch can therefore surface only in Pair.
  ASSERT_TRUE(PairPrecheck(ctx_, cfg, settings_, "CODE-2"));
  std::string device = CurrentStatus().DeviceID;
  auto other = Pair(ctx_, cfg, settings_, "CODE-2");
  ASSERT_TRUE(other.err);
  EXPECT_TRUE(Is(*other.err, ErrPairOtherShop));
  EXPECT_EQ(CurrentStatus().DeviceID, device) << "nothing of the answer is taken";
  // The answer held a valid token for store-2, and none of it may be kept.
  EXPECT_EQ(Setting("marketplace.token"), "(none)");

  cloud_.AddPairCode("CODE-1", {.store_id = "store-1", .merchant_id = "m-1", .token = kToken2});
  auto ok = Pair(ctx_, cfg, settings_, "CODE-1");
  ASSERT_FALSE(ok.err) << *ok.err;
  EXPECT_EQ(Setting("marketplace.store_id"), "store-1");
  EXPECT_EQ(Setting("marketplace.merchant_id"), "(none)") << "a replica keeps what its main till gave it";
  // The new device id is tied to this replica's till id. repairCopiedIdentity compares the same
  // two settings, so it leaves this identity alone.
  EXPECT_EQ(Setting("marketplace.device_till_id"), "till-9");
  EXPECT_EQ(Effective(cfg).Marketplace.MerchantToken, kToken2);
  // The replica was in store-1 before and after, so it has left no shop.
  EXPECT_TRUE(left_.empty());
}

// A pinned shop id blocks both paths on an ordinary till. On a replica the settings path passes
// its input checks, while the setup path still refuses.
TEST_F(PairingTest, AShopIDInTheEnvironmentRefusesPairingButOnAReplicasSettingsPath) {
  ::setenv("CV_MARKETPLACE_STORE_ID", "store-env", 1);
  // The shop id is set in the configuration as well as in the environment, so that both agree on
  // store-env.
  config::Config pinned = cfg_;
  pinned.Marketplace.StoreID = "store-env";
  auto cfg = Start(pinned);
  EXPECT_TRUE(Is(Pair(ctx_, cfg, settings_, "CODE-2").err.value(), ErrIdentityFromEnvironment));
  EXPECT_TRUE(Is(PairFirstTill(ctx_, cfg, "CODE-2", "Till", "").error(), ErrIdentityFromEnvironment));
  // A main till's address is what turns this till into a replica for the next two checks.
  Put("sync.primary_url", "https://main.local:8080");
  cfg = Start(pinned);
  EXPECT_TRUE(PairPrecheck(ctx_, cfg, settings_, "CODE-2"));
  EXPECT_TRUE(Is(PairFirstTill(ctx_, cfg, "CODE-2", "Till", "").error(), ErrIdentityFromEnvironment));
  // Each refusal came before anything was sent, and the one accepted call was a precheck, which
  // sends nothing.
  EXPECT_EQ(cloud_.Requests("POST", "/api/v1/stores/pair").size(), 0u);
}

// Goes through the refusals that carry details, then a held pairing and its commit. The till
// starts without a shop, so whatever is stored at the end came from Commit.
TEST_F(PairingTest, TheSetupPathHoldsItsAnswerUntilCommitAndTellsTheShopsRefusals) {
  const std::string profile =
      R"({"name":"Corner","country":"DE","currency":"EUR","currency_decimals":2,"catalog_master":"till",)"
      R"("shop_type":"cafe","had_main_till":true,"receipt_prefix":"AB-"})";
  cloud_.AddPairCode("SETUP", {.store_id = "store-3", .merchant_id = "m-3", .token = kToken2, .store_json = profile});
  // The name is 100 characters long to show that it is cut to 80 in the error's details.
  cloud_.AddPairCode("HAS-TILL", {.refusal = FakeCloud::Refused(
                                      409, "store_has_till",
                                      R"({"existing_till":{"name":")" + std::string(100, 'n') + R"(","last_used_at":"2026-01-01T00:00:00Z"}})")});
  cloud_.AddPairCode("REPLACE", {.refusal = FakeCloud::Refused(
                                     409, "replace_confirm_required",
                                     R"({"existing_till":{"device_id":" till-old ","name":"Front"},"store":)" + profile + "}")});
  // Without a usable device id there is nothing to confirm replacing, so this must come back as a
  // plain refusal with its status and code.
  cloud_.AddPairCode("REPLACE-BLANK", {.refusal = FakeCloud::Refused(409, "replace_confirm_required",
                                                                     R"({"existing_till":{"device_id":" "}})")});
  cloud_.AddPairCode("ONLINE", {.refusal = FakeCloud::Refused(409, "main_till_online", R"({"last_seen":" 5 min "})")});
  auto cfg = Start();

  auto has = PairFirstTill(ctx_, cfg, "HAS-TILL", "Front", "");
  ASSERT_FALSE(has);
  ASSERT_TRUE(As<StoreHasTillError>(has.error()));
  EXPECT_EQ(As<StoreHasTillError>(has.error())->Name, std::string(80, 'n'));
  EXPECT_EQ(has.error().message(), "pair: the shop already has a till");
  auto replace = PairFirstTill(ctx_, cfg, "REPLACE", "Front", "");
  ASSERT_TRUE(As<ReplaceConfirmError>(replace.error()));
  EXPECT_EQ(As<ReplaceConfirmError>(replace.error())->DeviceID, "till-old");
  // The profile travels with the refusal, so the shop can be shown before the replacement is
  // confirmed.
  EXPECT_EQ(As<ReplaceConfirmError>(replace.error())->Store->Name, "Corner");
  auto blank = PairFirstTill(ctx_, cfg, "REPLACE-BLANK", "Front", "");
  EXPECT_FALSE(As<ReplaceConfirmError>(blank.error()));
  EXPECT_EQ(blank.error().message(), "pair returned 409: replace_confirm_required");
  auto online = PairFirstTill(ctx_, cfg, "ONLINE", "Front", "");
  ASSERT_TRUE(As<MainTillOnlineError>(online.error()));
  EXPECT_EQ(As<MainTillOnlineError>(online.error())->LastSeen, "5 min");
  // SETUP is a good code, so the refusal comes from the 201 character replacement id alone.
  EXPECT_EQ(PairFirstTill(ctx_, cfg, "SETUP", "Front", std::string(201, 'x')).error().message(),
            "pair: replace target too long");
  // The same refusal on the settings path is a plain one.
  EXPECT_FALSE(As<StoreHasTillError>(Pair(ctx_, cfg, settings_, "HAS-TILL").err.value()));

  // The blanks around the replacement id must be gone from the request, as the check of
  // replace_device_id shows.
  auto held = PairFirstTill(ctx_, cfg, "SETUP", "Front", " till-old ");
  ASSERT_TRUE(held) << held.error();
  auto sent = LastSent("/api/v1/stores/pair");
  EXPECT_EQ(sent["first_till"], true);
  EXPECT_EQ(sent["replace_device_id"], "till-old");
  EXPECT_EQ(sent["device_name"], "Front");
  ASSERT_TRUE(held->Store);
  EXPECT_EQ(held->Store->ShopType, "cafe");
  EXPECT_EQ(held->Store->ReceiptPrefix, "AB-");
  EXPECT_EQ(held->Store->CurrencyDecimals, 2);
  EXPECT_TRUE(held->Store->HadMainTill);
  EXPECT_EQ(Setting("marketplace.store_id"), "(none)") << "nothing is stored before the commit";
  // The cloud has already accepted the pairing at this point; the till is still unregistered
  // because only Commit takes it over.
  EXPECT_FALSE(CurrentStatus().Registered);
  auto committed = held->Commit(ctx_, cfg, settings_);
  ASSERT_FALSE(committed.err);
  EXPECT_EQ(committed.status.StoreID, "store-3");
  // Commit uses the device id held in the pairing and does not make another, since the cloud knows
  // the till by that one.
  EXPECT_EQ(committed.status.DeviceID, held->DeviceID);
  EXPECT_EQ(Effective(cfg).Marketplace.MerchantToken, kToken2);
}

// Shop type, receipt prefix and the main till flag fall back to empty or false when unusable. "M-"
// is dropped because M is not among the allowed letters, "ABCD-" because it has four letters,
// while "Z-" is kept.
TEST(PairProfile, TheLenientFieldsNeverFailTheAnswer) {
  struct Case {
    const char* json;
    const char* type;
    const char* prefix;
    bool had;
  } cases[] = {
      {R"({"shop_type":"bakery","receipt_prefix":"M-","had_main_till":"yes"})", "", "", false},
      {R"({"shop_type":"market_stall","receipt_prefix":"ABCD-"})", "market_stall", "", false},
      {R"({"shop_type":7,"receipt_prefix":"Z-","had_main_till":true})", "", "Z-", true},
  };
  for (const Case& c : cases) {
    auto p = DecodePairProfile(c.json);
    ASSERT_TRUE(p) << c.json;
    EXPECT_EQ(p->ShopType, c.type) << c.json;
    EXPECT_EQ(p->ReceiptPrefix, c.prefix) << c.json;
    EXPECT_EQ(p->HadMainTill, c.had) << c.json;
  }
  // The decimals are a plain field: a string in place of the number fails the whole profile.
  EXPECT_FALSE(DecodePairProfile(R"({"currency_decimals":"2"})"));
}

}  // namespace
}  // namespace cv::enroll
