#include "internal/cloud/enrol/replica.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cloud/enrol/enrol_fixture_test.h"
#include "internal/dbtest/log_capture.h"
#include "internal/cloud/enrol/fake_listeners_test.h"

namespace cv::enroll {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST_F(EnrolTest, TheMainTillVouchesOnlyForAWellFormedOtherDevice) {
  auto cfg = Start();
  EXPECT_TRUE(Is(VouchForReplica(ctx_, cfg, &settings_, "till-2", "till-r", "Bar", "1").error(),
                 ErrMainTillNotRegistered));
  cfg = StartRegistered();
  const std::string own = CurrentStatus().DeviceID;
  for (auto [till, device] : {std::pair<std::string, std::string>{"", "till-r"},
                              {"till-2", own},
                              {"till-2", "till r"},
                              {"till-2", "till/r"},
                              {"till-2", std::string(129, 'r')}}) {
    EXPECT_TRUE(Is(VouchForReplica(ctx_, cfg, &settings_, till, device, "Bar", "1").error(), ErrInvalidReplicaDevice))
        << device;
  }
  EXPECT_TRUE(cloud_.DeviceRegistrations().empty()) << "nothing reaches the cloud";

  auto v = VouchForReplica(ctx_, cfg, &settings_, " till-2 ", " till-r ", "Bar", std::string(80, '9'));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->StoreID, "store-1");
  EXPECT_EQ(v->DeviceID, "till-r");
  EXPECT_EQ(v->RedeemCode, "redeem-1");
  auto reg = cloud_.DeviceRegistrations().back();
  EXPECT_EQ(reg["till_id"], "till-2");
  EXPECT_EQ(reg["device_name"], "Bar");
  EXPECT_EQ(reg["version"], std::string(64, '9'));
  EXPECT_FALSE(reg.contains("platform"));

  dbtest::LogCapture log;
  cloud_.Script("POST", "/api/v1/stores/devices/register", {200, R"({"data":{"redeem_code":"not a code!"}})"});
  auto odd = VouchForReplica(ctx_, cfg, &settings_, "till-2", "till-r", "Bar", "1");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->RedeemCode, "");
  EXPECT_EQ(log.Matching("is malformed (length 11); not relayed").size(), 1u);

  Put("registration.auto_registered", "true");
  Put("registration.stopped", "true");
  EXPECT_TRUE(Is(VouchForReplica(ctx_, cfg, &settings_, "till-2", "till-r", "Bar", "1").error(), ErrRegistrationStopped));
}

// A main till that answers what the test gives it.
class ScriptedMain final : public VouchSource {
 public:
  explicit ScriptedMain(std::function<Result<Vouch>(std::string_view)> f) : f_(std::move(f)) {}
  Result<Vouch> RequestVouch(const Context&, std::string_view device, std::string_view) override { return f_(device); }

 private:
  std::function<Result<Vouch>(std::string_view)> f_;
};

class ReplicaTest : public EnrolTest {
 protected:
  void SetUp() override {
    EnrolTest::SetUp();
    Put("sync.primary_url", "https://main.local:8080");
    Put("sync.bearer", "bearer-0123456789");
    Put("sync.till_id", "till-2");
    Put("marketplace.device_till_id", "till-2");
    Put("marketplace.device_id", "till-r");
    setVouchSourceForTest([this](Settings&) {
      return std::make_unique<ScriptedMain>([this](std::string_view device) { return main_(device); });
    });
  }
  // The loop until it has waited n times; the waits it asked for.
  std::vector<std::chrono::nanoseconds> RunLoop(size_t n) {
    std::vector<std::chrono::nanoseconds> waits;
    setWaitForTest([&](const Context&, std::chrono::nanoseconds d, bool) {
      waits.push_back(d);
      return waits.size() < n;
    });
    replicaLoop(ctx_, settings_, Effective(cfg_).Marketplace);
    return waits;
  }
  // A vouch as the fake cloud's shop gives it for the device.
  Result<Vouch> Vouched(std::string_view device) {
    config::MarketplaceConfig shop = cfg_.Marketplace;
    shop.StoreID = "store-1";
    shop.MerchantToken = "tok-1";
    auto code = registerDeviceID(ctx_, device, "Bar", "1", shop, "till-2", "");
    if (!code) return Fail(code.error());
    return Vouch{"store-1", std::string(device), Cached{"2026-06-01T10:00:00Z", true}, *code};
  }
  std::function<Result<Vouch>(std::string_view)> main_;
};

TEST_F(ReplicaTest, AVouchIsRedeemedForTheReplicasOwnCredential) {
  Start();
  main_ = [this](std::string_view device) { return Vouched(device); };
  int hooks = 0;
  testing::OnCredentialChanged([&] { ++hooks; });
  dbtest::LogCapture log;
  EXPECT_THAT(RunLoop(2), ElementsAre(21600s, 21600s)) << "after a success every 6 hours";
  auto st = CurrentStatus();
  EXPECT_TRUE(st.Registered);
  EXPECT_EQ(st.StoreID, "store-1");
  EXPECT_EQ(Effective(cfg_).Marketplace.MerchantToken, "tok-own-0123456789-till-r");
  EXPECT_EQ(Setting("marketplace.token"), "tok-own-0123456789-till-r");
  EXPECT_EQ(Setting("marketplace.device_registered"), "till-r");
  EXPECT_EQ(Setting("entitlement.claimed"), "true");
  EXPECT_EQ(Setting("entitlement.last_confirmed_at"), "2026-06-01T10:00:00Z");
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(log.Matching("enrolment: this replica now uses its own cloud credential (device till-r)").size(), 1u);
  EXPECT_TRUE(log.Matching("redeem-").empty()) << "redeem codes are never logged";
  auto redeem = cloud_.Requests("POST", "/api/v1/stores/devices/redeem");
  ASSERT_EQ(redeem.size(), 2u) << "each vouch brings a fresh code";
  EXPECT_EQ(redeem[0].headers.count("authorization"), 0u) << "the code is the credential";
}

TEST_F(ReplicaTest, AVouchThatCannotBeUsedIsRetriedOrLeft) {
  struct Case {
    const char* name;
    std::function<Result<Vouch>(std::string_view)> main;
    std::function<void()> before;
    std::vector<std::chrono::nanoseconds> want;
    const char* log;
  } cases[] = {
      {"a vouch for another device",
       [](std::string_view) -> Result<Vouch> { return Vouch{"store-1", "till-other", std::nullopt, ""}; },
       {}, {30s, 120s, 300s, 900s, 1800s, 1800s}, "record main till's vouch failed"},
      {"a redeem code too long",
       [](std::string_view d) -> Result<Vouch> { return Vouch{"store-1", std::string(d), std::nullopt, std::string(129, 'c')}; },
       {}, {21600s}, "ignored a malformed redeem code from the main till (length 129)"},
      {"an answer for another store",
       [this](std::string_view d) { return Vouched(d); },
       [this] {
         cloud_.Script("POST", "/api/v1/stores/devices/redeem",
                       {200, R"({"data":{"store_id":"store-9","device_id":"till-r","device_token":"tok-own-0123456789"}})"});
       },
       {21600s}, "redeem answer rejected: it names another store; keeping the current credential"},
      {"an unexplained refusal", [this](std::string_view d) { return Vouched(d); },
       [this] { cloud_.Script("POST", "/api/v1/stores/devices/redeem", FakeCloud::Refused(500, "down")); },
       {30s}, "failed (will retry with a fresh code soon): cloud answered 500 down"},
      {"a main till without the route and no shop credential",
       [](std::string_view) -> Result<Vouch> { return Fail(ErrNoCloudDeviceEndpoint); }, {}, {21600s}, ""},
      {"not paired", [](std::string_view) -> Result<Vouch> { return Fail(ErrNotPairedReplica); }, {}, {1800s}, ""},
  };
  for (const Case& c : cases) {
    Start();
    main_ = c.main;
    if (c.before) c.before();
    dbtest::LogCapture log;
    EXPECT_EQ(RunLoop(c.want.size()), c.want) << c.name;
    if (*c.log) {
      EXPECT_EQ(log.Matching(c.log).size(), c.want.size() > 1 ? c.want.size() : 1u) << c.name;
    }
    EXPECT_FALSE(CurrentStatus().Registered) << c.name;
    EXPECT_EQ(Setting("marketplace.token"), "(none)") << c.name;
  }
  EXPECT_TRUE(cloud_.Requests("POST", "/api/v1/stores/devices/register").size() == 2u) << "only the two vouches";
}

TEST_F(ReplicaTest, OlderRelayedValuesAndAPinnedTokenLeaveTheReplicaAsItIs) {
  Put("entitlement.last_confirmed_at", "2026-07-01T00:00:00Z");
  Put("entitlement.claimed", "false");
  config::Config pinned = cfg_;
  pinned.Marketplace.MerchantToken = "tok-env-0123456789";
  cfg_ = Start(pinned);
  main_ = [this](std::string_view d) { return Vouched(d); };
  dbtest::LogCapture log;
  RunLoop(3);
  EXPECT_EQ(Setting("entitlement.claimed"), "false") << "the relayed values are older than the replica's own";
  EXPECT_EQ(log.Matching("CV_MARKETPLACE_MERCHANT_TOKEN pins the token, so it was not redeemed").size(), 1u);
  EXPECT_TRUE(cloud_.Requests("POST", "/api/v1/stores/devices/redeem").empty());
}

TEST_F(ReplicaTest, AReplicaCarryingAnotherTillsDeviceMintsItsOwn) {
  Put("marketplace.device_till_id", "till-1");
  Put("marketplace.device_registered", "till-r");
  Put("marketplace.paired_at", "2026-01-01T00:00:00Z");
  dbtest::LogCapture log;
  Start();
  std::string fresh = CurrentStatus().DeviceID;
  EXPECT_NE(fresh, "till-r");
  EXPECT_TRUE(fresh.starts_with("till-"));
  EXPECT_EQ(Setting("marketplace.device_till_id"), "till-2");
  EXPECT_EQ(Setting("marketplace.device_registered"), "");
  EXPECT_EQ(Setting("marketplace.paired_at"), "");
  EXPECT_EQ(log.Matching("carried another till's cloud device identity (till-r); minted its own (" + fresh).size(), 1u);
  Start();
  EXPECT_EQ(CurrentStatus().DeviceID, fresh) << "repaired once";
}

TEST_F(ReplicaTest, TheMainTillsRefusalsAreToldApart) {
  setVouchSourceForTest({});
  Put("sync.primary_url", cloud_.Base() + "/");
  Start();
  struct Case {
    FakeCloud::Reply reply;
    std::string want;
    bool service_refused;
  } cases[] = {
      {{404, "{}"}, "enrol: main till has no cloud-device endpoint", false},
      {{403, R"({"data":null,"error":"service_unavailable"})"},
       R"(main till returned 403: {"data":null,"error":"service_unavailable"})", true},
      {{409, R"({"data":null,"error":"not_main_till"})"}, R"(main till answered 409: {"data":null,"error":"not_main_till"})",
       false},
  };
  for (const Case& c : cases) {
    cloud_.Script("POST", "/api/sync/cloud-device", c.reply);
    auto err = registerOnReplica(ctx_, settings_, Effective(cfg_).Marketplace);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "replica: register through the main till: " + c.want);
    EXPECT_EQ(IsServiceRefused(*err), c.service_refused) << c.want;
  }
  auto sent = cloud_.Requests("POST", "/api/sync/cloud-device").back();
  EXPECT_EQ(sent.headers["authorization"], "Bearer bearer-0123456789");
  EXPECT_EQ(nlohmann::json::parse(sent.body)["device_id"], "till-r");
}

}  // namespace
}  // namespace cv::enroll
