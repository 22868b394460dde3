#include "internal/cloud/enrol/enrol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol_fixture_test.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/dbtest/log_capture.h"
#include "internal/cloud/enrol/fake_listeners_test.h"

namespace cv::enroll {
namespace {

TEST_F(EnrolTest, TheDeviceIDIsMintedOnceAndKept) {
  auto cfg = Start();
  std::string device = Setting("marketplace.device_id");
  EXPECT_TRUE(device.starts_with("till-")) << device;
  EXPECT_EQ(device.size(), 41u);
  auto eff = Effective(cfg);
  EXPECT_EQ(eff.Marketplace.DeviceID, device);
  EXPECT_EQ(eff.Marketplace.StoreID, "My Store");
  EXPECT_EQ(eff.Marketplace.MerchantToken, "");
  EXPECT_FALSE(HasCredentials(cfg));
  auto st = CurrentStatus();
  EXPECT_FALSE(st.Registered);
  EXPECT_FALSE(st.RedeemPending);
  Start();
  EXPECT_EQ(Setting("marketplace.device_id"), device);
  EXPECT_EQ(CurrentStatus().DeviceID, device);

  auto fresh = dbtest::FreshDB::MustMake();
  DBSettings other(fresh->db());
  config::Config pinned = cfg_;
  pinned.Marketplace.DeviceID = "till-configured";
  Init(ctx_, pinned, other, wg_);
  EXPECT_EQ(other.Get(ctx_, "marketplace.device_id").value().value_or(""), "till-configured");
}

// The till's LAN identity is made once: the registration that starts when the
// wizard ends and the pairing screens can both find it missing at the same
// moment, and a peer that was shown one identity must not meet another.
TEST_F(EnrolTest, TheLANIdentityMadeByAnotherMeanwhileIsKept) {
  // Its reads answer what they answered just before the other writer came.
  class StaleReads final : public Settings {
   public:
    explicit StaleReads(Settings& base) : base_(&base) {}
    Result<std::optional<std::string>> Get(const Context&, std::string_view) override {
      return std::optional<std::string>();
    }
    Status Set(const Context& ctx, std::string_view key, std::string_view value) override {
      return base_->Set(ctx, key, value);
    }
    Result<std::string> GetOrCreate(const Context& ctx, std::string_view key, std::string_view value) override {
      return base_->GetOrCreate(ctx, key, value);
    }
    Status SetMany(const Context& ctx, const std::map<std::string, std::string>& values) override {
      return base_->SetMany(ctx, values);
    }

   private:
    Settings* base_;
  };
  Put("lan_discovery.till_id", "lan-made-first");
  StaleReads stale(settings_);
  auto id = ReportedTillID(ctx_, stale);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "lan-made-first");
  EXPECT_EQ(Setting("lan_discovery.till_id"), "lan-made-first");
}

TEST_F(EnrolTest, PinnedValuesWinOverWhatTheTillLearned) {
  Put("marketplace.store_id", "store-persisted");
  Put("marketplace.token", "tok-persisted");
  Put("marketplace.merchant_id", "m-persisted");

  struct Case {
    const char* name;
    const char* env_store;  // nullptr: unset
    const char* client;
    const char* token;
    const char* want_store;
    const char* want_status_store;
    const char* want_token;
    const char* want_client;
    bool registered;
  } cases[] = {
      {"nothing pinned", nullptr, "", "", "store-persisted", "store-persisted", "tok-persisted", "m-persisted", true},
      {"store in the environment", "store-env", "", "", "store-env", "store-persisted", "tok-persisted",
       "m-persisted", true},
      {"client configured", nullptr, "client-env", "", "store-persisted", "My Store", "tok-persisted", "client-env",
       true},
      {"token configured", nullptr, "", "tok-env", "store-persisted", "store-persisted", "tok-env", "m-persisted",
       true},
  };
  for (const Case& c : cases) {
    if (c.env_store) {
      ::setenv("CV_MARKETPLACE_STORE_ID", c.env_store, 1);
    } else {
      ::unsetenv("CV_MARKETPLACE_STORE_ID");
    }
    config::Config cfg = cfg_;
    if (c.env_store) cfg.Marketplace.StoreID = c.env_store;
    cfg.Marketplace.ClientID = c.client;
    cfg.Marketplace.MerchantToken = c.token;
    auto started = Start(cfg);
    auto eff = Effective(started).Marketplace;
    EXPECT_EQ(eff.StoreID, c.want_store) << c.name;
    EXPECT_EQ(eff.MerchantToken, c.want_token) << c.name;
    EXPECT_EQ(eff.ClientID, c.want_client) << c.name;
    EXPECT_EQ(CurrentStatus().StoreID, c.want_status_store) << c.name;
    EXPECT_EQ(CurrentStatus().Registered, c.registered) << c.name;
  }
}

TEST_F(EnrolTest, AConfiguredClientIsRegisteredWithoutAToken) {
  config::Config cfg = cfg_;
  cfg.Marketplace.ClientID = "client-1";
  Start(cfg);
  EXPECT_TRUE(CurrentStatus().Registered);
  EXPECT_EQ(CurrentStatus().StoreID, "My Store");
}

TEST_F(EnrolTest, ARegistrationStoresTheIdentityWithTheTokenSealed) {
  Put("store.name", "Corner Shop");
  Put("store.country", " de ");
  auto cfg = Start();
  cloud_.SetRegister(FakeCloud::Registered("store-1", "", "tok-secret", 201));
  dbtest::LogCapture log;
  auto r = RegisterNow(ctx_, cfg, settings_);
  EXPECT_TRUE(log.Matching("tok-secret").empty()) << "the credential is never logged";
  EXPECT_EQ(log.Matching("enrolment: till registered with marketplace as store-1").size(), 1u);
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_TRUE(r.status.Registered);
  EXPECT_EQ(r.status.StoreID, "store-1");
  EXPECT_EQ(Setting("marketplace.merchant_id"), "store-1");
  EXPECT_EQ(Setting("marketplace.token"), "tok-secret");
  EXPECT_TRUE(Raw("marketplace.token").starts_with("sealed:v1:")) << "the credential is never stored in the clear";
  EXPECT_EQ(Setting("marketplace.device_registered"), CurrentStatus().DeviceID);
  EXPECT_TRUE(ParseRFC3339(Setting("marketplace.enrolled_at")));
  EXPECT_EQ(Setting("registration.auto_registered"), "(none)");
  EXPECT_EQ(Setting("marketplace.public_key"), kKey);
  auto eff = Effective(cfg).Marketplace;
  EXPECT_EQ(eff.MerchantToken, "tok-secret");
  EXPECT_EQ(eff.StoreID, "store-1");
  EXPECT_TRUE(HasCredentials(cfg));

  EXPECT_EQ(cloud_.Count("/api/v1/stores/register"), 1);
  EXPECT_EQ(cloud_.Count("/ui/api/signing-key"), 1);

  // A registered till sends no second registration.
  auto again = RegisterNow(ctx_, cfg, settings_);
  EXPECT_FALSE(again.err);
  EXPECT_EQ(cloud_.Count("/api/v1/stores/register"), 1);

  // The next start reads the sealed token back.
  Start();
  EXPECT_EQ(Effective(cfg_).Marketplace.MerchantToken, "tok-secret");
}

TEST_F(EnrolTest, AnonymousRegistrationsSendNoNames) {
  for (bool anonymous : {true, false}) {
    auto fx = dbtest::FreshDB::MustMake();
    DBSettings s(fx->db());
    ASSERT_TRUE(s.Set(ctx_, "store.name", "Corner Shop"));
    ASSERT_TRUE(s.Set(ctx_, "store.country", "de"));
    ASSERT_TRUE(s.Set(ctx_, "marketplace.public_key", kKey));
    config::Config cfg = cfg_;
    Init(ctx_, cfg, s, wg_);
    cloud_.SetRegister(FakeCloud::Registered("store-1", "m-1", "tok"));
    auto r = RegisterNow(ctx_, cfg, s, anonymous);
    ASSERT_FALSE(r.err) << *r.err;
    auto sent = nlohmann::json::parse(cloud_.http().last_body());
    EXPECT_EQ(sent.contains("store_name"), !anonymous) << sent.dump();
    EXPECT_EQ(sent.contains("device_name"), !anonymous) << sent.dump();
    EXPECT_EQ(sent.value("country", ""), "DE");
    EXPECT_EQ(sent.value("region", ""), "de");
    EXPECT_EQ(sent.value("device_id", ""), CurrentStatus().DeviceID);
    EXPECT_EQ(s.Get(ctx_, "registration.auto_registered").value().value_or(""), anonymous ? "true" : "");
  }
}

TEST_F(EnrolTest, ADeviceLiveAnswerBlocksForAWhile) {
  Put("store.name", "Corner Shop");
  Put("marketplace.public_key", kKey);
  clock::ScopedPin pin(ToTime(std::chrono::sys_days{std::chrono::year{2026} / 4 / 1}));
  Time now = clock::Now();
  struct Case {
    const char* name;
    std::string data;
    Time want;
  } cases[] = {
      {"10 hours ahead", R"({"usable_from":")" + FormatRFC3339UTC(now + std::chrono::hours(10)) + "\"}",
       now + std::chrono::hours(10)},
      {"100 hours ahead", R"({"usable_from":")" + FormatRFC3339UTC(now + std::chrono::hours(100)) + "\"}",
       now + std::chrono::hours(73)},
      {"in the past", R"({"usable_from":")" + FormatRFC3339UTC(now - std::chrono::hours(1)) + "\"}",
       now + std::chrono::hours(1)},
      {"missing", "{}", now + std::chrono::hours(1)},
      {"unreadable", R"({"usable_from":"soon"})", now + std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    auto cfg = Start();
    cloud_.SetRegister(FakeCloud::Refused(409, "device_live", c.data));
    auto r = RegisterNow(ctx_, cfg, settings_);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_TRUE(IsDeviceLive(*r.err)) << c.name;
    EXPECT_EQ(RegisterBlockedUntil(ctx_, settings_), c.want) << c.name;
    cloud_.SetRegister(FakeCloud::Registered("store-1", "m", "t"));
    // While blocked the lazy registration does not try.
    int before = cloud_.Count("/api/v1/stores/register");
    EnsureRegistered(ctx_, cfg, settings_);
    EXPECT_EQ(cloud_.Count("/api/v1/stores/register"), before) << c.name;
    Put("marketplace.device_register_blocked_until", "");
  }
}

TEST_F(EnrolTest, KeyProofDemandsThisTillCannotMeet) {
  Put("store.name", "Corner Shop");
  Put("marketplace.public_key", kKey);
  struct Case {
    const char* name;
    std::string data;
    bool key_refused;
  } cases[] = {
      {"no challenge", "{}", false},
      {"129 bytes", R"({"challenge":")" + std::string(129, 'c') + "\"}", false},
      {"a line feed", R"({"challenge":"ab\ncd"})", false},
      {"a challenge, but no usable approval key here", R"({"challenge":"abc"})", true},
  };
  // An approval key file of the wrong length: the till holds no key to sign with.
  std::filesystem::create_directories(fx_->dir() + "/secrets");
  std::ofstream(fx_->dir() + "/secrets/approval-ed25519.key") << std::string(33, 'k');
  for (const Case& c : cases) {
    auto cfg = Start();
    Put("marketplace.device_register_key_refused", "");
    cloud_.SetRegister(FakeCloud::Refused(409, "key_required", c.data));
    int before = cloud_.Count("/api/v1/stores/register");
    auto r = RegisterNow(ctx_, cfg, settings_);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(IsUpdateNeeded(*r.err), !c.key_refused) << c.name << ": " << *r.err;
    EXPECT_EQ(IsKeyRefused(*r.err), c.key_refused) << c.name;
    EXPECT_EQ(cloud_.Count("/api/v1/stores/register") - before, 1) << c.name;
    EXPECT_EQ(KeyRefusedAt(ctx_, settings_) != Time{}, c.key_refused) << c.name;
    EXPECT_FALSE(LastSent("/api/v1/stores/register").contains("approval_key")) << c.name;
  }
  // A refused key stops the lazy registration until a new shop.
  auto cfg = Start();
  int before = cloud_.Count("/api/v1/stores/register");
  EnsureRegistered(ctx_, cfg, settings_);
  EXPECT_EQ(cloud_.Count("/api/v1/stores/register"), before);
}

TEST_F(EnrolTest, AKeyChallengeIsAnsweredOnceWithTheApprovalKey) {
  Put("store.name", "Corner Shop");
  Put("marketplace.public_key", kKey);
  Put("sync.till_id", " till-7 ");
  ASSERT_TRUE(RecordTermsAcceptance(ctx_, settings_, "de_AT"));
  auto cfg = Start();
  cloud_.SetRegisterChallenge("nonce-123", FakeCloud::Registered("store-1", "m-1", "tok-1"));
  auto r = RegisterNow(ctx_, cfg, settings_);
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_TRUE(r.status.Registered);
  auto sent = cloud_.Requests("POST", "/api/v1/stores/register");
  ASSERT_EQ(sent.size(), 2u);
  auto first = nlohmann::json::parse(sent[0].body), second = nlohmann::json::parse(sent[1].body);
  EXPECT_FALSE(first["approval_key"].contains("reregister"));
  EXPECT_EQ(second["approval_key"]["reregister"]["challenge"], "nonce-123");
  EXPECT_EQ(first["till_id"], "till-7");
  EXPECT_EQ(first["terms_version"], "merchant-terms-v1.0");
  EXPECT_EQ(first["terms_locale"], "de");
  EXPECT_EQ(first["platform"], platformText());
  EXPECT_EQ(cloud_.BadProofs(), 0) << "the proof of possession verifies";
  EXPECT_EQ(Setting("marketplace.terms_sent_version"), "merchant-terms-v1.0");

  // A challenge that still stands after the signed answer: the cloud knows another key.
  auto fresh = dbtest::FreshDB::MustMake();
  DBSettings other(fresh->db());
  ASSERT_TRUE(other.Set(ctx_, "store.name", "Corner Shop"));
  ASSERT_TRUE(other.Set(ctx_, "marketplace.public_key", kKey));
  config::Config c2 = cfg_;
  Init(ctx_, c2, other, wg_);
  cloud_.SetRegister(FakeCloud::Refused(409, "key_required", R"({"challenge":"again"})"));
  auto refused = RegisterNow(ctx_, c2, other);
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(IsKeyRefused(*refused.err)) << *refused.err;
  EXPECT_EQ(cloud_.Requests("POST", "/api/v1/stores/register").size(), 4u) << "one signed answer, no more";
}

TEST_F(EnrolTest, AnAnswerThatIsNotAFullRegistrationStoresNothing) {
  Put("store.name", "Corner Shop");
  Put("marketplace.public_key", kKey);
  for (auto reply : {FakeCloud::Reply{200, R"({"data":{"token":"t"}})"}, FakeCloud::Reply{200, R"({"data":{"store_id":"s"}})"},
                     FakeCloud::Reply{200, "not json"}}) {
    auto cfg = Start();
    cloud_.SetRegister(reply);
    auto r = RegisterNow(ctx_, cfg, settings_);
    ASSERT_TRUE(r.err) << reply.body;
    EXPECT_FALSE(r.status.Registered);
    EXPECT_EQ(Setting("marketplace.store_id"), "(none)");
    EXPECT_EQ(Setting("marketplace.token"), "(none)");
  }

  // A reconnect answered for another shop keeps the till's own.
  Put("marketplace.store_id", "store-1");
  Put("marketplace.token", "tok-1");
  auto cfg = Start();
  cloud_.SetRegister(FakeCloud::Registered("store-2", "m", "tok-2"));
  auto r = Reconnect(ctx_, cfg, settings_);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsStoreNotReusable(*r.err)) << *r.err;
  EXPECT_EQ(Setting("marketplace.store_id"), "store-1");
  EXPECT_EQ(Setting("marketplace.token"), "tok-1");
  EXPECT_EQ(Effective(cfg).Marketplace.MerchantToken, "tok-1");
  EXPECT_EQ(nlohmann::json::parse(cloud_.http().last_body()).value("expect_store_id", ""), "store-1");
}

TEST_F(EnrolTest, ReconnectIsRefusedToPinnedAndFollowingTills) {
  config::Config pinned = cfg_;
  pinned.Marketplace.MerchantToken = "tok-env";
  auto cfg = Start(pinned);
  auto r = Reconnect(ctx_, cfg, settings_);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, ErrIdentityFromEnvironment));
  Put("sync.primary_url", "https://main.local");
  cfg = Start();
  r = Reconnect(ctx_, cfg, settings_);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, ErrCannotReconnect));
  EXPECT_FALSE(CanReconnect(ctx_, settings_));
  EXPECT_FALSE(AwaitingShopName(ctx_, cfg, settings_));
  EXPECT_EQ(cloud_.Count("/api/v1/stores/register"), 0);
}

TEST_F(EnrolTest, ANewShopReplacesTheIdentityOnlyOnAValidAnswer) {
  Put("marketplace.store_id", "store-1");
  Put("marketplace.token", "tok-1");
  Put("marketplace.public_key", kKey);
  auto cfg = Start();
  std::string device = CurrentStatus().DeviceID;
  // What keeps data of a shop hears that the till left it, only once it has.
  std::vector<std::string> left;
  testing::OnStoreLeft([&](std::string_view store) { left.emplace_back(store); });
  struct Unhook {
    ~Unhook() { UseStoreLeaving(nullptr); }
  } unhook;

  auto unnamed = StartAsNewStore(ctx_, cfg, settings_);
  ASSERT_TRUE(unnamed.err);
  EXPECT_TRUE(Is(*unnamed.err, ErrShopNotNamed));
  Put("store.name", "Corner Shop");
  cloud_.SetRegister(FakeCloud::Refused(503, "down"));
  auto failed = StartAsNewStore(ctx_, cfg, settings_);
  ASSERT_TRUE(failed.err);
  for (const auto& st : {unnamed.status, failed.status, CurrentStatus()}) {
    EXPECT_EQ(st.StoreID, "store-1");
    EXPECT_EQ(st.DeviceID, device);
  }
  EXPECT_EQ(Effective(cfg).Marketplace.MerchantToken, "tok-1");
  EXPECT_EQ(Setting("marketplace.device_id"), device);
  EXPECT_TRUE(left.empty());

  cloud_.SetRegister(FakeCloud::Registered("store-9", "m-9", "tok-9"));
  auto ok = StartAsNewStore(ctx_, cfg, settings_);
  ASSERT_FALSE(ok.err) << *ok.err;
  EXPECT_EQ(ok.status.StoreID, "store-9");
  EXPECT_NE(ok.status.DeviceID, device);
  auto eff = Effective(cfg).Marketplace;
  EXPECT_EQ(eff.DeviceID, ok.status.DeviceID);
  EXPECT_EQ(eff.MerchantToken, "tok-9");
  EXPECT_EQ(Setting("marketplace.device_id"), ok.status.DeviceID);
  EXPECT_EQ(nlohmann::json::parse(cloud_.http().last_body()).value("device_id", ""), ok.status.DeviceID);
  EXPECT_EQ(left, std::vector<std::string>{"store-1"});
}

TEST_F(EnrolTest, TheAttemptSlotGivesUpAtTheCallersDeadline) {
  auto cfg = Start();
  ASSERT_TRUE(acquireAttempt(ctx_));
  auto [limited, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto r = RegisterNow(limited, cfg, settings_);
  cancel();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, ErrAttemptNotStarted));
  EXPECT_TRUE(Is(*r.err, ErrDeadlineExceeded)) << *r.err;
  // A signing-key wait gives up too, without an error.
  auto [short_ctx, cancel2] = WithTimeout(ctx_, std::chrono::milliseconds(100));
  EXPECT_EQ(EnsureSigningKey(short_ctx, cfg, settings_).Marketplace.PublicKey, "");
  cancel2();
  releaseAttempt();
  EXPECT_EQ(cloud_.Count("/ui/api/signing-key"), 0);
}

TEST_F(EnrolTest, SigningKeyAddressesAndAnswers) {
  struct URLCase {
    const char* endpoint;
    const char* want;
  } urls[] = {
      {"https://cloud.example/api", "https://cloud.example/ui/api/signing-key"},
      {"https://cloud.example/api///", "https://cloud.example/ui/api/signing-key"},
      {"https://cloud.example/v2", "https://cloud.example/v2/ui/api/signing-key"},
      {"https://cloud.example/apis", "https://cloud.example/apis/ui/api/signing-key"},
  };
  for (const URLCase& c : urls) EXPECT_EQ(signingKeyURL(c.endpoint), c.want);

  struct Case {
    const char* name;
    FakeCloud::Reply reply;
    const char* want_error;
  } cases[] = {
      {"capitalised algorithm", {200, R"({"data":{"algorithm":"Ed25519","public_key_hex":")" + kKey + "\"}}"},
       "unsupported signing algorithm \"Ed25519\""},
      {"31 bytes", {200, R"({"data":{"algorithm":"ed25519","public_key_hex":")" + std::string(62, 'b') + "\"}}"},
       "signing-key response is not a valid ed25519 public key"},
      {"refused", {503, "{}"}, "signing-key returned 503"},
      {"a redirect is not followed", {302, ""}, "signing-key returned 302"},
  };
  for (const Case& c : cases) {
    Start();
    cloud_.SetSigningKey(c.reply);
    auto st = fetchSigningKey(ctx_, cloud_.Endpoint(), settings_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want_error) << c.name;
    EXPECT_EQ(Setting("marketplace.public_key"), "(none)") << c.name;
  }
  auto insecure = fetchSigningKey(ctx_, "http://cloud.example/api", settings_);
  ASSERT_FALSE(insecure);
  EXPECT_TRUE(Is(insecure.error(), ErrInsecureEndpoint));

  // A key compiled into the build wins and makes no request.
  setCompiledKeyForTest(std::string(64, 'c'));
  Put("marketplace.public_key", std::string(64, 'd'));
  auto cfg = Start();
  int before = cloud_.Count("/ui/api/signing-key");
  EXPECT_EQ(EnsureSigningKey(ctx_, cfg, settings_).Marketplace.PublicKey, std::string(64, 'c'));
  EXPECT_EQ(cloud_.Count("/ui/api/signing-key"), before);
}

TEST_F(EnrolTest, WithoutASealingKeyTheTokenIsNotStoredButHeldInMemory) {
  Put("store.name", "Corner Shop");
  Put("marketplace.public_key", kKey);
  auto cfg = Start();
  secrets::SetDefault(nullptr);
  cloud_.SetRegister(FakeCloud::Registered("store-1", "m-1", "tok-secret"));
  auto r = RegisterNow(ctx_, cfg, settings_);
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_TRUE(r.status.Registered);
  EXPECT_EQ(Effective(cfg).Marketplace.MerchantToken, "tok-secret");
  // The five settings go together or not at all, and never in the clear.
  for (const char* key : {"marketplace.token", "marketplace.store_id", "marketplace.enrolled_at"}) {
    EXPECT_EQ(Raw(key), "(none)") << key;
  }
}

TEST_F(EnrolTest, ARegistrationIsRefusedOverPlainHTTPBeyondLoopback) {
  Put("store.name", "Corner Shop");
  config::Config cfg = cfg_;
  cfg.Marketplace.EndpointURL = "http://cloud.example/api";
  cfg = Start(cfg);
  auto r = RegisterNow(ctx_, cfg, settings_);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, ErrInsecureEndpoint));
}

TEST_F(EnrolTest, SmallRules) {
  HoldRegistration();
  EXPECT_TRUE(RegistrationHeld());
  ReleaseRegistration();
  EXPECT_FALSE(RegistrationHeld());
  {
    clock::ScopedPin pin(clock::Now());
    HoldRegistration();
    pin.Advance(std::chrono::minutes(35));
    EXPECT_FALSE(RegistrationHeld());
  }
  HoldRegistration();
  Start();
  EXPECT_FALSE(RegistrationHeld()) << "a hold never survives a restart";

  for (auto [in, want] : {std::pair{" de ", "DE"}, {"DEU", ""}, {"d1", ""}, {"", ""}}) {
    EXPECT_EQ(countryCode(in), want) << in;
  }
  EXPECT_EQ(regionForCountry("De"), "de");
  EXPECT_EQ(regionForCountry("FR"), "");
  EXPECT_EQ((RegisterHTTPError{.Status = 409, .Body = "busy"}).Text(), "register returned 409: busy");
  auto err = newCloudHTTPError("", 429, std::string(600, 'x'));
  EXPECT_TRUE(IsRateLimited(err));
  EXPECT_EQ(As<RegisterHTTPError>(err)->Body.size(), 512u);
  EXPECT_TRUE(IsServiceRefused(newCloudHTTPError("", 403, R"({"error":{"code":"service_unavailable"}})")));

  Put("store.name", "my store");
  auto cfg = Start();
  EXPECT_TRUE(AwaitingShopName(ctx_, cfg, settings_));
  Put("store.name", "Corner Shop");
  EXPECT_FALSE(AwaitingShopName(ctx_, cfg, settings_));
}

TEST_F(EnrolTest, AVouchedReplicaWaitsToRedeem) {
  Put("sync.primary_url", "https://main.local");
  Put("marketplace.device_id", "till-r");
  Put("marketplace.device_registered", "till-r");
  Start();
  EXPECT_TRUE(CurrentStatus().RedeemPending);
  ForgetReplicaVouch();
  EXPECT_FALSE(CurrentStatus().RedeemPending);
}

}  // namespace
}  // namespace cv::enroll
