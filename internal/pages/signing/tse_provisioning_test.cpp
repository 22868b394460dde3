// The signing device's order against a small stand-in for the cloud on
// 127.0.0.1: the kickoff's outcomes by the cloud's answer, the wizard's start,
// the retry task's round, the ready directive's credential step in every
// outcome, the directive meeting a retry in flight, the cloud call itself,
// and a following till refusing.

#include "internal/pages/signing/tse_provisioning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/fiscal/signing_device_credential.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/secrets/keystore.h"
#include "internal/tasks/group.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"

namespace cv::pages::signing {
namespace {

using Reply = testsupport::LoopbackHTTP::Reply;
const char* kIdentity =
    R"({"legal_name":"Bäckerei Korn GmbH","owner_name":"Eva Korn","tax_number":"12/345/67890","address":"Markt 1, 04109 Leipzig"})";

class TSEProvisioning : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    paths::SetDataDir(dir_.path());
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(dir_ / "secrets/key.bin", nullptr));
    cfg_.Marketplace.EndpointURL = cloud_.URL() + "/";
    cfg_.Marketplace.StoreID = "store-1";
    cfg_.Marketplace.MerchantToken = "merchant-token-secret";
    deps_.Cfg = &cfg_;
    setTSEKickoffSender(nullptr);
  }
  void TearDown() override {
    secrets::SetDefault(nullptr);
    paths::SetDataDir("");
    PagesTest::TearDown();
  }
  // The cloud's answers by route; a route without one answers 404.
  void Answer(const std::string& route, Reply r) {
    std::lock_guard lock(mu_);
    replies_[route] = std::move(r);
  }
  int Calls(const std::string& route) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& p : seen_) n += p == route;
    return n;
  }
  void Store(std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, "fiscal.tse_provisioning_state", value)); }
  std::string Stored(std::string_view key = "fiscal.tse_provisioning_state") {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "";
  }
  nlohmann::json State() {
    std::string s = Stored();
    return s.empty() ? nlohmann::json() : nlohmann::json::parse(s);
  }
  static std::string Pending(const char* identity = kIdentity, const char* extra = "") {
    return std::string(R"({"status":"pending_kickoff","country":"DE","identity":)") + identity + extra + "}";
  }
  static Reply Credential(const std::string& object) {
    return {200, R"({"data":{"operational_credential":)" + object + "}}"};
  }

  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> seen_;
  std::string last_auth_, last_body_;
  testsupport::LoopbackHTTP cloud_{[this](const std::string& head, const std::string& body) {
                                     std::string line = head.substr(0, head.find("\r\n"));
                                     std::string path = line.substr(line.find(' ') + 1);
                                     path = path.substr(0, path.find(' '));
                                     std::lock_guard lock(mu_);
                                     seen_.push_back(path);
                                     auto at = head.find("Authorization: ");
                                     last_auth_ = at == std::string::npos ? "" : head.substr(at, head.find("\r\n", at) - at);
                                     last_body_ = body;
                                     auto it = replies_.find(path);
                                     return it == replies_.end() ? Reply{404, ""} : it->second;
                                   },
                                   testsupport::LoopbackHTTP::WithBody{}};
  testsupport::TempDir dir_{"tse"};
  config::Config cfg_;
};

constexpr const char* kProvision = "/v1/stores/fiscal/tse/provision";
constexpr const char* kCredential = "/v1/stores/fiscal/tse/credential";

TEST_F(TSEProvisioning, TheKickoffsOutcomeFollowsTheCloudsAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    const char* status;
    const char* code;  // "-": none stored
    bool audited;
  } cases[] = {
      {"accepted", {200, "{}"}, "awaiting_ready", "-", true},
      {"refused with a code", {400, R"({"error":{"code":"invalid_tax_number"}})"}, "kickoff_rejected",
       "invalid_tax_number", true},
      {"not configured", {403, R"({"error":{"code":"not_configured"}})"}, "kickoff_rejected", "not_configured", true},
      {"unavailable without a body", {503, ""}, "kickoff_rejected", "http_503", true},
      {"refused with a page instead of JSON", {400, "<html>no</html>"}, "kickoff_rejected", "http_400", true},
      {"a server fault leaves it for the task", {500, "{}"}, "pending_kickoff", "-", false},
      {"a dropped connection leaves it for the task", {.drop = true}, "pending_kickoff", "-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(Pending());
    Answer(kProvision, c.reply);
    auto before = AuditRows("tse_provisioning_state_changed").size();
    tseProvisionRetryTick(ctx_, deps_);
    auto st = State();
    EXPECT_EQ(st["status"], c.status);
    EXPECT_EQ(st.value("error_code", "-"), c.code);
    EXPECT_EQ(st["identity"], nlohmann::json::parse(kIdentity));
    EXPECT_EQ(AuditRows("tse_provisioning_state_changed").size(), before + (c.audited ? 1 : 0));
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(last_auth_, "Authorization: Bearer merchant-token-secret");
  auto sent = nlohmann::json::parse(last_body_);
  EXPECT_EQ(sent["store_id"], "store-1");
  EXPECT_EQ(sent["country"], "DE");
  EXPECT_EQ(sent["business_identity"], nlohmann::json::parse(kIdentity));
}

TEST_F(TSEProvisioning, TheTaskOrdersOnlyWhilePendingAndOnlyOnTheMainTill) {
  Answer(kProvision, {200, "{}"});
  for (const char* record : {R"({"status":"awaiting_ready","country":"DE"})",
                             R"({"status":"kickoff_rejected","country":"DE","error_code":"x"})",
                             R"({"status":"credential_failed","country":"DE"})", ""}) {
    Store(record);
    tseProvisionRetryTick(ctx_, deps_);
    EXPECT_EQ(Stored(), record);
  }
  Store(Pending());
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.1:8080"));
  tseProvisionRetryTick(ctx_, deps_);
  EXPECT_EQ(State()["status"], "pending_kickoff");
  EXPECT_EQ(Calls(kProvision), 0);

  // Without cloud credentials nothing is sent and the order waits.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", ""));
  cfg_.Marketplace.MerchantToken.clear();
  cfg_.Marketplace.StoreID.clear();
  tseProvisionRetryTick(ctx_, deps_);
  EXPECT_EQ(State()["status"], "pending_kickoff");
}

TEST_F(TSEProvisioning, TheRetryTaskEndsWithItsContext) {
  auto [ctx, cancel] = WithCancel(ctx_);
  tasks::Group wg;
  StartTSEProvisionRetry(ctx, deps_, wg);
  cancel();
  EXPECT_TRUE(wg.WaitFor(testsupport::kHangLimit));
}

TEST_F(TSEProvisioning, TheWizardOrdersForACompleteGermanIdentity) {
  Answer(kProvision, {200, "{}"});
  tseIdentity full{"Bäckerei Korn GmbH", "Eva Korn", "12/345/67890", "Markt 1, 04109 Leipzig"};
  startTSEProvisioningForSetup(ctx_, deps_, "AT", full);
  startTSEProvisioningForSetup(ctx_, deps_, "DE", {"Korn", "", "12/345/67890", "Markt 1"});
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(Calls(kProvision), 0);
  startTSEProvisioningForSetup(ctx_, deps_, " de ", full);
  EXPECT_EQ(State()["status"], "awaiting_ready");
  EXPECT_EQ(State()["identity"]["tax_number"], "12/345/67890");

  Store("");
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.1:8080"));
  startTSEProvisioningForSetup(ctx_, deps_, "DE", full);
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(Calls(kProvision), 1);
}

TEST_F(TSEProvisioning, ASlowCloudLeavesTheWizardsOrderPending) {
  Answer(kProvision, {200, "{}"});
  cloud_.Hold();
  // The wizard waits 5 s at most; the order then waits for the task.
  startTSEProvisioningForSetup(ctx_, deps_, "DE", {"Korn GmbH", "Eva Korn", "DE123456789", "Markt 1"});
  EXPECT_EQ(State()["status"], "pending_kickoff");
  EXPECT_EQ(AuditRows("tse_provisioning_state_changed").size(), 0u);
  cloud_.Release();
  tseProvisionRetryTick(ctx_, deps_);
  EXPECT_EQ(State()["status"], "awaiting_ready");
}

TEST_F(TSEProvisioning, TheReadyDirectiveStoresTheCredentialOrRecordsWhy) {
  const std::string big = R"({"k":")" + std::string(70 * 1024, 'x') + R"("})";
  struct Case {
    const char* name;
    std::string record;
    Reply reply;
    const char* error;   // "" for success
    const char* status;  // the state after; "" for none
    const char* code;
  } cases[] = {
      {"not JSON", Pending(), {200, "<html>"}, "decode credential response", "credential_failed", "bad_response"},
      {"over 64 KiB", Pending(), Credential(big), "decode credential response", "credential_failed", "bad_response"},
      {"no credential", Pending(), {200, R"({"data":{}})"}, "carried no operational_credential", "credential_failed",
       "empty_credential"},
      {"an empty credential", "", Credential("{}"), "carried no operational_credential", "credential_failed",
       "empty_credential"},
      {"a server fault", Pending(), {500, ""}, "credential fetch returned 500", "credential_failed", "http_500"},
      {"the connection drops", Pending(), {.drop = true}, "credential fetch failed", "credential_failed",
       "unreachable"},
      {"spent, complete identity", Pending(), {410, ""}, "re-running kickoff", "pending_kickoff",
       "credential_unavailable"},
      {"spent, no identity", R"({"status":"credential_failed","country":"DE"})", {410, ""}, "re-running kickoff",
       "credential_failed", "credential_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.record);
    Answer(kCredential, c.reply);
    auto got = applyFiscalTSEReady(ctx_, deps_);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error();
    EXPECT_EQ(State()["status"], c.status);
    EXPECT_EQ(State()["error_code"], c.code);
    EXPECT_FALSE(fiscal::NewSigningDeviceCredentialStore().Exists());
    EXPECT_EQ(Stored("fiscal.signing_device_configured.de"), "");
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(nlohmann::json::parse(last_body_), nlohmann::json({{"store_id", "store-1"}}));
  }

  Store(Pending(kIdentity, R"(,"status":"awaiting_ready")"));
  Answer(kCredential, Credential(R"({"api_secret":"s3cr3t-value","client_id":"c"})"));
  auto done = applyFiscalTSEReady(ctx_, deps_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "TSE operational credential stored");
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(Stored("fiscal.signing_device_configured.de"), "true");
  std::string file = testsupport::ReadFile(dir_ / "fiscal/signing_device_credential.json");
  EXPECT_EQ(file.find("s3cr3t-value"), std::string::npos);
  int configured = 0;
  for (const auto& row : AuditRows("tse_provisioning_state_changed")) {
    if (nlohmann::json::parse(row.DataJSON)["status"] != "configured") continue;
    ++configured;
    EXPECT_EQ(row.ActorID, "system");
  }
  EXPECT_EQ(configured, 1);

  // A credential already held finishes at once, without asking the cloud.
  int asked = Calls(kCredential);
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "fiscal.signing_device_configured.de", ""));
  auto again = applyFiscalTSEReady(ctx_, deps_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "TSE operational credential already stored");
  EXPECT_EQ(Calls(kCredential), asked);
  EXPECT_EQ(Stored("fiscal.signing_device_configured.de"), "true");
}

TEST_F(TSEProvisioning, TheReadyDirectiveNeedsTheMainTillAndTheCloud) {
  Store(Pending());
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.1:8080"));
  EXPECT_FALSE(applyFiscalTSEReady(ctx_, deps_));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", ""));
  cfg_.Marketplace.MerchantToken.clear();
  auto none = applyFiscalTSEReady(ctx_, deps_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "till is not registered with the cloud");
  EXPECT_EQ(State()["status"], "pending_kickoff");
  EXPECT_EQ(Calls(kCredential), 0);
}

TEST_F(TSEProvisioning, TheDirectiveWaitsForARetryInFlightAndHasTheLastWord) {
  Store(Pending());
  Answer(kCredential, Credential(R"({"api_secret":"s"})"));
  // The ready directive comes while the task's order is still with the cloud.
  // The order gives it a while to get through; held back by the provisioning
  // lock it cannot, and runs once the accepted order is stored.
  std::atomic<bool> finished{false};
  Result<std::string> ready = Fail(Error("not run"));
  std::thread directive;
  setTSEKickoffSender([&](const Context&, const tseProvisioningState&) {
    directive = std::thread([&] {
      ready = applyFiscalTSEReady(ctx_, deps_);
      finished = true;
    });
    // The checks after the kick-off tell whether it finished.
    (void)testsupport::Eventually([&] { return finished.load(); }, std::chrono::seconds(2));
    return tseKickoffAnswer{.Registered = true, .Status = 200};
  });
  tseProvisionRetryTick(ctx_, deps_);
  directive.join();
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(Stored(), "") << "a late order never overwrites the finished provisioning";
  EXPECT_EQ(Stored("fiscal.signing_device_configured.de"), "true");
}

TEST_F(TSEProvisioning, TheCloudCallTakesEveryStatusAsAnAnswer) {
  Answer("/v1/x", {403, R"({"error":{"code":"not_configured"}})"});
  for (std::string endpoint : {cloud_.URL(), cloud_.URL() + "///"}) {
    cfg_.Marketplace.EndpointURL = endpoint;
    auto got = tseCloudPostBody(ctx_, "/v1/x", "{}", cfg_);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Status, 403);
    EXPECT_EQ(got->ErrorCode, "not_configured");
  }
  Answer("/v1/x", {502, "<html><body>Bad gateway</body></html>"});
  auto html = tseCloudPostBody(ctx_, "/v1/x", "{}", cfg_);
  ASSERT_TRUE(html) << html.error();
  EXPECT_EQ(html->Status, 502);
  EXPECT_EQ(html->ErrorCode, "");
  EXPECT_EQ(Calls("/v1/x"), 3);
  std::vector<std::string> seen;
  {
    std::lock_guard lock(mu_);
    seen = seen_;
  }
  EXPECT_EQ(seen, (std::vector<std::string>(3, "/v1/x")));

  // The token never travels in the clear beyond this machine.
  cfg_.Marketplace.EndpointURL = "http://192.0.2.1:9";
  auto plain = tseCloudPostBody(ctx_, "/v1/x", "{}", cfg_);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message().find("merchant-token-secret"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::signing
