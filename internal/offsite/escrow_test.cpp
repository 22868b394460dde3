/*
 * Runs the uploader's key handling against a fake cloud and a real key file, then checks what was
 * sent, what was saved and which settings remain. Table cases first put the cloud, the key file
 * and the choice into a known state, then script refusals, then make one call. The scripted
 * replies must be in place before that call, because they answer its key registrations. Captured
 * log text is also searched for the key in its written forms.
 */
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/offsite/recovery_code.h"
#include "internal/offsite/upload_fixture_test.h"
#include "tests/support/log_capture.h"

namespace cv::offsite {
namespace {

using testsupport::FakeCloud;
using testing::KeyOf;
using testing::Str;
using testing::U8;

// Adds to the upload fixture a way to describe the cloud's key and a short transcript of the
// registrations it received.
class OffsiteEscrow : public testing::UploadFixture {
 protected:
  // The fingerprint is computed from the key text by the fake, so a case with another key byte
  // gets a mismatch without further setup. The key itself is included just when the cloud is meant
  // to hold a copy.
  FakeCloud::Key CloudAt(int64_t gen, const std::string& key, bool copy, bool blocked = false) {
    FakeCloud::Key k;
    k.generation = gen;
    k.fingerprint = FakeCloud::FingerprintOf(key);
    if (copy) k.dek_b64 = Base64Encode(U8(key));
    k.escrow_blocked = blocked;
    return k;
  }
  // The key registrations sent: "g<gen>" with "+key" when the key itself went along.
  std::string Puts() {
    // Requests appear in the order sent and each ends in a space, so "g3+key g3 " means generation
    // 3 went first with the key and then without it.
    std::string out;
    for (const auto& r : fake.Requests("PUT", "/v1/stores/backups/key")) {
      auto j = nlohmann::json::parse(r.body);
      out += "g" + std::to_string(j["generation"].get<int64_t>()) + (j.contains("dek_b64") ? "+key " : " ");
    }
    return out;
  }
};

// Each row pairs a till state with a cloud state and names the requests, the result and the
// settings that must follow.
TEST_F(OffsiteEscrow, EnsureKeyMeetsTheCloudsViewOfTheKey) {
  struct Case {
    std::string name;
    std::optional<std::pair<int, char>> local;  // generation, key byte
    std::optional<FakeCloud::Key> cloud;
    std::string choice;
    // Used up in order. After the last one the fake answers by itself, which is how a row with one
    // refusal can still end in "ok".
    std::vector<FakeCloud::Reply> put_replies;  // scripted answers to the key registrations
    // Expected:
    std::string puts, outcome, link_copy = "<none>", blocked = "<none>";
    int generation = 0;
    // Whether the till now takes the cloud to hold a copy of its key, which decides whether a
    // revoked till may drop its own.
    std::string holds = "<none>";
  };
  // Take the newer key refused as blocked: local 3 is ahead of cloud 2 and the choice is "on", so
  // "g3+key " goes out. The scripted 409 leads to "g3 " without the key, the blocked flag becomes
  // "1", and the till stops counting on a cloud copy, since the one held was of generation 2.
  std::vector<Case> cases = {
      {"a first key for a shop without one", {}, {}, "", {}, "g1 ", "ok", "<none>", "<none>", 1},
      {"a first key with a cloud copy", {}, {}, "on", {}, "g1+key ", "ok", "<none>", "<none>", 1, "1"},
      {"the cloud knows a key and holds it", {}, CloudAt(3, KeyOf('c'), true), "on", {}, "", "needs_link", "yes", "<none>",
       0, "1"},
      {"the cloud knows a key it does not hold", {}, CloudAt(3, KeyOf('c'), false), "on", {}, "", "needs_link", "no"},
      {"a newer local key is registered", std::pair{2, 'b'}, CloudAt(1, KeyOf('a'), false), "", {}, "g2 ", "ok", "<none>",
       "<none>", 2},
      {"the same generation with another key", std::pair{2, 'b'}, CloudAt(2, KeyOf('x'), true), "on", {}, "", "needs_link",
       "yes", "<none>", 0, "1"},
      {"an older local key", std::pair{2, 'b'}, CloudAt(3, KeyOf('c'), false), "", {}, "", "needs_link", "no"},
      {"the shop's key: a copy is sent once chosen", std::pair{2, 'b'}, CloudAt(2, KeyOf('b'), false), "on", {}, "g2+key ",
       "ok", "<none>", "<none>", 2, "1"},
      {"the shop's key already held", std::pair{2, 'b'}, CloudAt(2, KeyOf('b'), true), "on", {}, "", "ok", "<none>",
       "<none>", 2, "1"},
      {"a newer key replaces the copy the cloud held of the older", std::pair{3, 'c'}, CloudAt(2, KeyOf('b'), true), "",
       {}, "g3 ", "ok", "<none>", "<none>", 3},
      {"a newer key whose copy is refused as blocked", std::pair{3, 'c'}, CloudAt(2, KeyOf('b'), true), "on",
       {FakeCloud::Refusal(409, "escrow_blocked")}, "g3+key g3 ", "ok", "<none>", "1", 3},
      {"the shop's key, copies off", std::pair{2, 'b'}, CloudAt(2, KeyOf('b'), false), "off", {}, "", "ok", "<none>",
       "<none>", 2},
      {"copies blocked in the cloud", {}, CloudAt(0, "", false, true), "on", {}, "g1 ", "ok", "<none>", "1", 1},
      {"a copy refused as blocked is sent again without the key",
       {}, {}, "on", {FakeCloud::Refusal(409, "escrow_blocked")}, "g1+key g1 ", "ok", "<none>", "1", 1},
      {"another key registered meanwhile",
       {}, {}, "", {FakeCloud::Refusal(409, "key_exists", R"({"key_in_cloud":true})")}, "g1 ", "needs_link", "yes"},
      {"a refused registration", {}, {}, "", {FakeCloud::Refusal(400, "bad")}, "g1 ", "APIError 400"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already set the fixture up once, so it is torn down first; every row then
    // starts without keys, settings or requests from the row before.
    TearDown();
    SetUp();
    if (c.cloud) {
      // CloudAt always fills in a generation and a fingerprint. Both are removed here, so the
      // cloud reports a block without knowing any key.
      if (c.cloud->generation == 0) {  // no key known, only the blocked flag
        c.cloud->generation.reset();
        c.cloud->fingerprint.reset();
      }
      fake.SetCloudKey(*c.cloud);
    }
    if (c.local) {
      ASSERT_TRUE(up->Keys.Save("store-1", c.local->first, U8(KeyOf(c.local->second))));
    }
    if (!c.choice.empty()) Put(keys::kKeyInCloud, c.choice);
    for (const auto& r : c.put_replies) fake.Script("PUT", "/v1/stores/backups/key", r);

    std::string outcome;
    int gen = 0;
    std::string logged = testsupport::Logged([&] {
      auto k = up->ensureKey(ctx);
      if (k) {
        outcome = "ok";
        gen = k->generation;
        // A generated key is random, so it cannot be compared with a constant; it must equal the
        // key that reached the file.
        EXPECT_EQ(Str(k->key.span()), Str(up->Keys.Load("store-1")->key.span()));
      } else if (const APIError* a = AsAPIError(k.error())) {
        // The needs_link error comes from the uploader itself, while other API errors are shown by
        // the status the fake sent.
        outcome = a->Code == "needs_link" ? "needs_link" : "APIError " + std::to_string(a->Status);
      } else {
        outcome = k.error().message();
      }
    });
    EXPECT_EQ(outcome, c.outcome);
    // Stays 0 when ensureKey fails, which is why the failing rows expect generation 0.
    EXPECT_EQ(gen, c.generation);
    EXPECT_EQ(Puts(), c.puts);
    EXPECT_EQ(Setting(keys::kLinkCopy), c.link_copy);
    EXPECT_EQ(Setting(keys::kEscrowBlocked), c.blocked);
    EXPECT_EQ(Setting(keys::kCloudHoldsKey), c.holds);
    // Neither the base64 form nor the recovery code of the saved key may show up in the log,
    // whatever the outcome.
    if (auto k = up->Keys.Load("store-1")) {
      EXPECT_EQ(logged.find(Base64Encode(k->key.span())), std::string::npos);
      EXPECT_EQ(logged.find(EncodeRecovery(k->generation, k->key.span())), std::string::npos);
    }
  }
}

// A new generation is allowed just when the cloud knows a key, holds no copy of it, and the till
// has none either; the other rows each break one of these conditions or meet a refusal.
TEST_F(OffsiteEscrow, StartNewKeyOnlyWhenTheShopsKeyIsLostEverywhere) {
  struct Case {
    std::string name;
    bool local;
    std::optional<FakeCloud::Key> cloud;
    std::vector<FakeCloud::Reply> put_replies;
    std::string outcome;
    int saved_generation;  // 0: no key file afterwards
  };
  const Case cases[] = {
      {"the till holds the key", true, CloudAt(3, KeyOf('c'), false), {}, ErrNoNewKeyNeeded.message(), 3},
      {"the cloud holds a copy", false, CloudAt(3, KeyOf('c'), true), {}, ErrNoNewKeyNeeded.message(), 0},
      {"the cloud knows no key", false, {}, {}, ErrNoNewKeyNeeded.message(), 0},
      {"the owner has not approved", false, CloudAt(3, KeyOf('c'), false),
       {FakeCloud::Refusal(403, "new_key_not_approved")}, ErrOwnerMustApprove.message(), 0},
      {"the last generation", false, CloudAt(65535, KeyOf('c'), false), {}, ErrNoFurtherGeneration.message(), 0},
      {"a new generation", false, CloudAt(3, KeyOf('c'), false), {}, "ok", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.cloud) fake.SetCloudKey(*c.cloud);
    if (c.local) {
      ASSERT_TRUE(up->Keys.Save("store-1", 3, U8(KeyOf('c'))));
    }
    for (const auto& r : c.put_replies) fake.Script("PUT", "/v1/stores/backups/key", r);
    // Seeded so that the check below can tell whether resume ran: it must be gone after success
    // and still there after a refusal.
    Put(keys::kRefusedReason, "needs_link");
    auto st = up->StartNewKey(ctx);
    EXPECT_EQ(st ? "ok" : st.error().message(), c.outcome);
    auto k = up->Keys.Load("store-1");
    // In the unapproved row generation 4 was saved before the refusal. It was the file's sole key,
    // so forgetting it removes the file and the result is 0.
    EXPECT_EQ(k ? k->generation : 0, c.saved_generation);
    EXPECT_EQ(Setting(keys::kRefusedReason), st ? "<none>" : "needs_link");
    if (st) {
      // One row succeeds, and it starts from cloud generation 3, hence the fixed 4. The matching
      // fingerprint shows that the saved key is the registered one.
      EXPECT_EQ(fake.CloudKey().generation, 4);
      EXPECT_EQ(fake.CloudKey().fingerprint, Fingerprint(k->key.span()));
    }
  }

  // Back at a shop whose keys were set aside for another: a refused new generation takes
  // only itself away, and neither shop's keys are lost.
  TearDown();
  SetUp();
  ASSERT_TRUE(up->Keys.Save("store-1", 3, U8(KeyOf('c'))));
  // Saving for a second store moves the first store's file aside, so the till then seems to hold
  // no key for "store-1".
  ASSERT_TRUE(up->Keys.Save("store-2", 1, U8(KeyOf('o'))));
  fake.SetCloudKey(CloudAt(3, KeyOf('c'), false));
  fake.Script("PUT", "/v1/stores/backups/key", FakeCloud::Refusal(403, "new_key_not_approved"));
  // Inside this call generation 4 is saved, which brings generation 3 back from aside and moves
  // the file of "store-2" away. The refusal then forgets 4 and makes 3 current again.
  EXPECT_TRUE(Is(up->StartNewKey(ctx).error(), ErrOwnerMustApprove));
  auto back = up->Keys.Load("store-1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->generation, 3);
  EXPECT_EQ(Str(back->key.span()), KeyOf('c'));
  // Generation 3 was promoted to current, so it must not also remain in the older list.
  EXPECT_TRUE(up->Keys.Older("store-1").empty());
  ASSERT_TRUE(up->Keys.Save("store-2", 2, U8(KeyOf('p'))));
  // The later save found the file set aside for "store-2" and merged its generation 1 in as an
  // older key.
  ASSERT_EQ(up->Keys.Older("store-2").size(), 1u);
  EXPECT_EQ(Str(up->Keys.Older("store-2")[0].DEK.span()), KeyOf('o'));
}

TEST_F(OffsiteEscrow, ASavedKeyIsTakenOnlyWhenItIsTheShops) {
  const std::string key = KeyOf('s');
  fake.SetCloudKey(CloudAt(2, key, false));
  Put(keys::kRefusedReason, "needs_link");
  Put(keys::kLinkCopy, "no");

  // The first code fails to decode. The second decodes but has another key's fingerprint. Neither
  // may save a key or clear the refusal.
  EXPECT_TRUE(Is(up->EnterSavedKey(ctx, "CVK1-NOT-A-CODE").error(), ErrBadRecoveryCode));
  EXPECT_TRUE(Is(up->EnterSavedKey(ctx, EncodeRecovery(2, U8(KeyOf('o')))).error(), ErrKeyNotShops));
  EXPECT_FALSE(up->Keys.Load("store-1"));
  EXPECT_EQ(Setting(keys::kRefusedReason), "needs_link");

  std::string code = EncodeRecovery(2, U8(key));
  std::string logged = testsupport::Logged([&] { ASSERT_TRUE(up->EnterSavedKey(ctx, code)); });
  auto k = up->Keys.Load("store-1");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->generation, 2);
  EXPECT_EQ(Str(k->key.span()), key);
  EXPECT_EQ(Setting(keys::kRefusedReason), "<none>");
  EXPECT_EQ(Setting(keys::kLinkCopy), "<none>");
  EXPECT_EQ(logged.find(code), std::string::npos);

  // With a blank store id the code still matches the cloud's fingerprint, so the refusal has to
  // come from the key store's own check.
  up->StoreID = [] { return std::string(" "); };
  EXPECT_EQ(up->EnterSavedKey(ctx, code).error().message(), "offsitebackup: refusing to save an invalid key");
}

// Walks one till through no key, choice off, choice on and a block, with the requests adding up
// over the whole test.
TEST_F(OffsiteEscrow, ApplyKeyChoiceSendsACopyOnlyOfTheShopsKeyWhenChosen) {
  const std::string key = KeyOf('k');
  EXPECT_TRUE(up->ApplyKeyChoice(ctx));  // no key: nothing to do
  ASSERT_TRUE(up->Keys.Save("store-1", 1, U8(key)));
  fake.SetCloudKey(CloudAt(1, key, false));
  Put(keys::kKeyInCloud, "off");
  ASSERT_TRUE(up->ApplyKeyChoice(ctx));
  EXPECT_EQ(Puts(), "");
  Put(keys::kKeyInCloud, "on");
  ASSERT_TRUE(up->ApplyKeyChoice(ctx));
  EXPECT_EQ(Puts(), "g1+key ");
  EXPECT_EQ(fake.CloudKey().dek_b64, Base64Encode(U8(key)));

  // Blocked in the cloud: noted, and nothing sent.
  fake.SetCloudKey(CloudAt(1, key, false, true));
  ASSERT_TRUE(up->ApplyKeyChoice(ctx));
  // Still the one request from before the block; a second "g1+key " would mean the block was
  // ignored.
  EXPECT_EQ(Puts(), "g1+key ");
  EXPECT_EQ(Setting(keys::kEscrowBlocked), "1");
}

}  // namespace
}  // namespace cv::offsite
