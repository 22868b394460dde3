#include "internal/pages/fleet/sync_cloud_device.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/cloud/enrol/enrol.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/fleet/sync_api.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/paths/paths.h"
#include "internal/tasks/group.h"
#include "tests/support/fake_cloud.h"

namespace cv::pages::fleet {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testsupport::FakeCloud;

class CloudDeviceTest : public testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    paths::SetDataDir(fx_->dir());
    for (auto [k, v] : {std::pair{"marketplace.store_id", "store-1"}, {"marketplace.token", "tok-1"},
                        {"marketplace.device_id", "till-main"}}) {
      ASSERT_TRUE(deps_.Settings->Set(ctx_, k, v));
    }
    cfg_.Marketplace.EndpointURL = cloud_.Endpoint();
    StartEnrolment();
    registerSyncAPI(router_, deps_, links_, tokens_);
    registerSyncCloudDevice(router_, deps_, limiter_);
    ServeBoth();
  }
  void TearDown() override {
    FleetTest::TearDown();
    paths::SetDataDir("");
  }
  void StartEnrolment() {
    config::Config cfg = cfg_;
    enroll::DBSettings settings(fx_->db());
    enroll::Init(ctx_, cfg, settings, wg_);
  }
  // A till enrolled with this main till: its "Authorization" header.
  std::string Enrolled(const std::string& name) {
    Answer a = PostJSON("/api/sync/enroll",
                        nlohmann::json{{"token", tokens_->issue()}, {"name", name}, {"role", ""}, {"receipt_prefix", ""}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return "Authorization: Bearer " + nlohmann::json::parse(a.body)["data"]["bearer"].get<std::string>();
  }
  Answer Ask(const std::string& auth, const std::string& body) {
    return Call("POST", "/api/sync/cloud-device", body, {auth, "Content-Type: application/json"});
  }
  static std::string Body(const std::string& device) {
    return nlohmann::json{{"device_id", device}, {"version", "0.36.3"}}.dump();
  }
  std::string ErrorOf(const Answer& a) {
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() && j["data"].is_null() && j["error"].is_string() ? j["error"].get<std::string>() : a.body;
  }

  FakeCloud cloud_;
  tasks::Group wg_;
  Time now_ = ParseRFC3339("2026-12-18T10:00:00Z")->time;
  std::shared_ptr<enrolTokens> tokens_ = std::make_shared<enrolTokens>();
  std::shared_ptr<pairRateLimiter> limiter_ = std::make_shared<pairRateLimiter>(600s, 10, [this] { return now_; });
};

TEST_F(CloudDeviceTest, TheMainTillVouchesForItsTillOrSaysWhyNot) {
  std::string bar = Enrolled("Bar");
  Answer ok = Ask(bar, Body("till-bar"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");
  auto v = nlohmann::json::parse(ok.body);
  EXPECT_EQ(v["data"], (nlohmann::json{{"store_id", "store-1"}, {"device_id", "till-bar"}, {"redeem_code", "redeem-1"}}));
  EXPECT_TRUE(v["error"].is_null());
  auto reg = cloud_.DeviceRegistrations();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["device_name"], "Bar");
  EXPECT_FALSE(reg[0].value("till_id", "").empty());

  ASSERT_TRUE(deps_.Settings->Set(ctx_, "entitlement.last_confirmed_at", "2026-12-18T09:00:00Z"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "entitlement.claimed", "true"));
  auto relayed = nlohmann::json::parse(Ask(bar, Body("till-bar")).body)["data"]["entitlement"];
  EXPECT_EQ(relayed, (nlohmann::json{{"last_confirmed_at", "2026-12-18T09:00:00Z"}, {"claimed", true}}));

  struct Case {
    const char* name;
    std::string auth, body;
    std::function<void()> before;
    int status;
    const char* error;
    bool reaches_cloud;
  } cases[] = {
      {"no bearer", "X-Nothing: 1", Body("till-bar"), {}, 401, "unauthorized", false},
      {"not JSON", bar, "{device", {}, 400, "invalid_request", false},
      {"a device id with a blank", bar, Body("till bar"), {}, 400, "invalid_device", false},
      {"this till's own device", bar, Body("till-main"), {}, 400, "invalid_device", false},
      {"the cloud does not serve the shop", bar, Body("till-bar"),
       [&] { cloud_.Script("POST", "/api/v1/stores/devices/register", FakeCloud::Refused(403, "service_unavailable")); },
       403, "service_unavailable", true},
      {"another refusal of the cloud", bar, Body("till-bar"),
       [&] { cloud_.Script("POST", "/api/v1/stores/devices/register", FakeCloud::Refused(403, "wrong_store")); },
       502, "cloud_unavailable", true},
  };
  for (const Case& c : cases) {
    now_ += 601s;  // a fresh window: the limit is not the case here
    if (c.before) c.before();
    size_t before = cloud_.Requests("POST", "/api/v1/stores/devices/register").size();
    Answer a = Ask(c.auth, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(ErrorOf(a), c.error) << c.name;
    EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(cloud_.Requests("POST", "/api/v1/stores/devices/register").size() - before, c.reaches_cloud ? 1u : 0u)
        << c.name;
  }

  // Stopped after an automatic registration, not registered, or itself following a main till.
  now_ += 601s;
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "registration.auto_registered", "true"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "registration.stopped", "true"));
  EXPECT_EQ(ErrorOf(Ask(bar, Body("till-bar"))), "registration_stopped");
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "registration.stopped", "false"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "marketplace.token", ""));
  StartEnrolment();
  EXPECT_EQ(ErrorOf(Ask(bar, Body("till-bar"))), "main_till_not_registered");
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://another.local:8080"));
  Answer joined = Ask(bar, Body("till-bar"));
  EXPECT_EQ(joined.status, 409);
  EXPECT_EQ(ErrorOf(joined), "not_main_till");
  EXPECT_EQ(ErrorOf(Ask("X-Nothing: 1", Body("till-bar"))), "unauthorized") << "the bearer is checked first";
}

TEST_F(CloudDeviceTest, TheEleventhCallOfATillInTenMinutesIsRefusedBeforeItsBodyIsRead) {
  std::string bar = Enrolled("Bar"), kiosk = Enrolled("Kiosk");
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Ask(bar, "not json").status, 400) << i;
  Answer over = Ask(bar, Body("till-bar"));
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(ErrorOf(over), "too_many_requests");
  EXPECT_EQ(Ask(kiosk, Body("till-kiosk")).status, 200) << "another till is not affected";
  now_ += 601s;
  EXPECT_EQ(Ask(bar, Body("till-bar")).status, 200);
  EXPECT_EQ(cloud_.DeviceRegistrations().size(), 2u);
}

}  // namespace
}  // namespace cv::pages::fleet
