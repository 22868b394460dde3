// Joining a cloud shop from the first-run wizard, on the real server against
// the fake cloud: the refusals, the replace panel, the rate limit, the guard,
// and the held pairing that the final submit commits with the shop's values.
#include "internal/pages/settingscreens/setup_cloud.h"

#include <regex>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/pages/recording_writer_test.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/pages/settingscreens/setup.h"
#include "internal/pages/settingscreens/setup_cloud_state.h"
#include "internal/paths/paths.h"
#include "internal/secrets/keystore.h"
#include "tests/support/fake_cloud.h"

namespace cv::pages::settingscreens {
namespace {

using testing::Fields;
using namespace std::chrono_literals;
using Reply = testsupport::FakeCloud::Reply;

// Gives "" when the page carries no start step, so a comparison with a number fails plainly.
std::string StartStepOf(const std::string& body) {
  std::smatch m;
  return std::regex_search(body, m, std::regex(R"re(data-start-step="([0-9]+)")re")) ? m[1].str() : "";
}

// Untidy on purpose: "de " has a trailing space, "eur" is in lower case and "Retail" has a
// capital. The first two are normalised on the way in, while the third matches no known shop type.
constexpr char kProfile[] =
    R"({"name":"Harbour Café","country":"de ","currency":"eur","currency_decimals":2,"shop_type":"Retail",)"
    R"("catalog_master":"cloud"})";

// Runs the wizard's routes on a server whose cloud endpoint is the fake cloud, with a pinned
// clock. Tests that use Pair must first store the page's nonce in nonce_, or the guard answers
// 403.
class SetupCloudTest : public testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/key.bin", nullptr));
    enroll::setCompiledKeyForTest(std::string());
    paths::SetDataDir(fx_->dir());
    auto& repo = deps_.AuthSvc->Repo();
    // The routes are open only while first boot is needed, so the fixture's users are made
    // inactive; otherwise the gate would redirect to /login.
    for (const auto& id : {cashier_, manager_, admin_}) ASSERT_TRUE(repo.SetUserActive(ctx_, repo.handle(), id, false));
    cfg_.Marketplace.EndpointURL = cloud_.Endpoint();
    deps_.Cfg = &cfg_;
    registerSetup(router_, deps_, plugins_, sale_services_, *deps_.AuthSvc);
    Serve();
    // The one code that pairs successfully; the tests add their own codes for refusals.
    cloud_.AddPairCode("GOOD-1", {.store_id = "store-9", .token = "tok-9-0123456789", .store_json = kProfile});
  }
  // Undoes the settings that SetUp made outside the fixture's own members, so that the next test
  // does not inherit them.
  void TearDown() override {
    enroll::resetRuntimeForTest();
    enroll::setCompiledKeyForTest(std::nullopt);
    secrets::SetDefault(nullptr);
    paths::SetDataDir("");
    SettingsTest::TearDown();
  }
  // Loads the wizard page, which issues the nonce, and reads it from the hidden field as a
  // browser's form would. The pattern also pins its shape of 32 lower-case hex digits.
  std::string Nonce() {
    auto page = Get("/setup?lang=en", "");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, std::regex(R"re(name="setup_nonce" value="([0-9a-f]{32})")re")));
    return m.empty() ? std::string() : m[1].str();
  }
  // Extra headers are sent beside the correct nonce, so a test can spoil one condition and leave
  // the nonce right.
  http::testing::CurlResult Pair(const Fields& f, std::vector<std::string> headers = {}) {
    headers.push_back("X-CV-Setup-Nonce: " + nonce_);
    return PostForm("/api/setup/cloud-pair", "", f, headers);
  }
  std::vector<testsupport::FakeCloud::Seen> PairRequests() {
    auto all = cloud_.Requests("POST", "/");
    // Matches by the end of the path, so a prefix in the endpoint does not matter, and other calls
    // to the cloud are not counted.
    std::erase_if(all, [](const auto& s) { return !s.path.ends_with("/v1/stores/pair"); });
    return all;
  }
  size_t PairCalls() { return PairRequests().size(); }
  // Each case from a fresh minute, so that the rate limit leaves the table alone.
  void NextMinute() { pin_.Set(clock::Now() + 61s); }

  // Time stands still until a test moves it, which makes the rate limit and the pairing's age
  // exact.
  clock::ScopedPin pin_{std::chrono::system_clock::now()};
  testsupport::FakeCloud cloud_;
  config::Config cfg_;
  std::string nonce_;
};

// Covers refusals made locally and those the cloud sends. Each must come as an error fragment with
// status 200 and no redirect, and after all of them the wizard must still start from the
// beginning.
TEST_F(SetupCloudTest, EachRefusalAnswersItsTextAndHoldsNothing) {
  nonce_ = Nonce();
  // Builds the cloud's error body: refused(429, "rate_limited") gives
  // {"error":{"code":"rate_limited"},"data":{}}.
  auto refused = [](int status, std::string code, std::string data = "{}") {
    return Reply{status, R"({"error":{"code":")" + code + R"("},"data":)" + data + "}"};
  };
  cloud_.AddPairCode("FORBIDDEN", {.refusal = refused(403, "invalid_code")});
  cloud_.AddPairCode("BUSY", {.refusal = refused(429, "rate_limited")});
  cloud_.AddPairCode("OTHER-TILL", {.refusal = refused(409, "replace_target_changed")});
  // 14:07 at +01:00 has to appear as 13:07 UTC in the text expected below.
  cloud_.AddPairCode("HAS-TILL", {.refusal = refused(409, "store_has_till",
                                                     R"({"existing_till":{"name":"Front","last_used_at":"2026-03-05T14:07:00+01:00"}})")});
  // The empty time cannot be parsed, so the text shows "-" in its place.
  cloud_.AddPairCode("ONLINE", {.refusal = refused(409, "main_till_online", R"({"last_seen":""})")});
  struct Case {
    std::string name;
    Fields form;
    std::string shows;
    bool calls_cloud = true;
  };
  // An empty expected text is found in every body, so the case without a till name checks only
  // that an error fragment came back. The cases marked false must be refused before the cloud is
  // called.
  const Case cases[] = {
      {"an empty code", {{"code", " "}, {"name", "Till 1"}}, "That code is wrong or has expired", false},
      {"a code with a space inside", {{"code", "AB CD"}, {"name", "Till 1"}}, "That code is wrong", false},
      {"a code over 64 bytes", {{"code", std::string(65, 'A')}, {"name", "Till 1"}}, "That code is wrong", false},
      {"no till name", {{"code", "GOOD-1"}, {"name", ""}}, "", false},
      {"a confirmation without its till", {{"code", "GOOD-1"}, {"name", "Till 1"}, {"confirm_replace", "1"}},
       "Pairing didn&#39;t work", false},
      {"a confirmation naming 201 bytes",
       {{"code", "GOOD-1"}, {"name", "Till 1"}, {"confirm_replace", "1"}, {"replace_device_id", std::string(201, 'd')}},
       "Pairing didn&#39;t work", false},
      {"the cloud says the code is wrong", {{"code", "FORBIDDEN"}, {"name", "Till 1"}}, "That code is wrong"},
      {"the cloud is busy", {{"code", "BUSY"}, {"name", "Till 1"}}, "Too many attempts"},
      {"a code for another till", {{"code", "OTHER-TILL"}, {"name", "Till 1"}}, "made for a different till"},
      {"the shop has a main till", {{"code", "HAS-TILL"}, {"name", "Till 1"}},
       "\u2068Front\u2069, last seen \u20682026\u2060-\u206003\u2060-\u206005\u00a013:07\u00a0UTC\u2069"},
      {"the replaced till is online", {{"code", "ONLINE"}, {"name", "Till 1"}}, "(seen -)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextMinute();
    // Counted per case, because the fake cloud keeps the requests of the earlier ones.
    const size_t before = PairCalls();
    auto res = Pair(c.form);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("HX-Redirect"), "");
    EXPECT_NE(res.body.find("class=\"error\" role=\"alert\""), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(c.shows), std::string::npos) << res.body;
    EXPECT_EQ(PairCalls() > before, c.calls_cloud);
  }
  // Step 1 is the start without a pairing; a held one would open the wizard at step 4.
  EXPECT_EQ(StartStepOf(Get("/setup?lang=en", "").body), "1") << "nothing held";
}

// Goes through both rounds of a replacement: the first answer is the panel carrying the old till's
// id, the second sends that id back with the confirmation.
TEST_F(SetupCloudTest, ReplacingTheMainTillIsAskedFirst) {
  nonce_ = Nonce();
  // The blank name must turn into the placeholder, and "Cloud" with a capital must still count as
  // a cloud catalog.
  cloud_.AddPairCode("REPLACE", {.refusal = Reply{409, R"({"error":{"code":"replace_confirm_required"},"data":)"
                                                       R"({"existing_till":{"device_id":"dev-old","name":"","last_used_at":"2026-03-05T13:07:00Z"},)"
                                                       R"("store":{"name":"Harbour","catalog_master":"Cloud"}}})"}});
  auto panel = Pair({{"code", "REPLACE"}, {"name", "Till 1"}});
  EXPECT_NE(panel.body.find("data-testid=\"setup-cloud-replace\""), std::string::npos) << panel.body;
  EXPECT_NE(panel.body.find("name=\"replace_device_id\" value=\"dev-old\""), std::string::npos);
  EXPECT_NE(panel.body.find("\u2068unnamed\u2069"), std::string::npos) << "a blank name";
  EXPECT_NE(panel.body.find("gets the shop&#39;s products and settings from the cloud"), std::string::npos);
  NextMinute();
  // The fake cloud answers this code the same way again. As the request is now confirmed, the
  // refusal text must come instead of a second panel.
  auto confirmed =
      Pair({{"code", "REPLACE"}, {"name", "Till 1"}, {"confirm_replace", "1"}, {"replace_device_id", "dev-old"}});
  EXPECT_NE(confirmed.body.find("can&#39;t replace a till yet"), std::string::npos) << confirmed.body;
  ASSERT_FALSE(PairRequests().empty());
  // The id must have reached the cloud although the answer was a refusal.
  EXPECT_NE(PairRequests().back().body.find("\"replace_device_id\":\"dev-old\""), std::string::npos);
}

TEST_F(SetupCloudTest, TheSixthTryInAMinuteIsRefusedBeforeTheCloud) {
  nonce_ = Nonce();
  // "AB CD" is refused without a call to the cloud, yet each try counts towards the limit.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Pair({{"code", "AB CD"}, {"name", "Till 1"}}).status, 200) << i;
  // The sixth request goes to the other route on purpose: it shows that pairing and unpairing
  // share one allowance.
  auto sixth = PostForm("/api/setup/cloud-unpair", "", {}, {"X-CV-Setup-Nonce: " + nonce_});
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, R"({"data":null,"error":"too many requests"})");
  NextMinute();
  // Once the 61 seconds have passed the source is let in again, and unpairing with nothing held
  // still answers 200.
  EXPECT_EQ(PostForm("/api/setup/cloud-unpair", "", {}, {"X-CV-Setup-Nonce: " + nonce_}).status, 200);
}

// Spoils one condition at a time: no nonce issued, a wrong nonce, a foreign origin, then a peer
// outside the allowed addresses.
TEST_F(SetupCloudTest, TheGuardWantsTheNonceTheTillsOwnPageAndAnAllowedPeer) {
  EXPECT_EQ(PostForm("/api/setup/cloud-pair", "", {{"code", "GOOD-1"}, {"name", "T"}}, {"X-CV-Setup-Nonce: x"}).status,
            403)
      << "before any page issued a nonce";
  nonce_ = Nonce();
  std::string wrong = nonce_;
  // Changes a single digit and keeps the length and alphabet, so the refusal rests on the
  // comparison of the contents and not on the size.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  NextMinute();
  EXPECT_EQ(PostForm("/api/setup/cloud-pair", "", {{"code", "GOOD-1"}, {"name", "T"}}, {"X-CV-Setup-Nonce: " + wrong})
                .status,
            403);
  // The nonce is right here, so the refusal comes from the origin check alone.
  EXPECT_EQ(Pair({{"code", "GOOD-1"}, {"name", "T"}}, {"Origin: https://evil.example"}).status, 403);
  EXPECT_EQ(PairCalls(), 0u);

  // A machine of the shop's network that names "localhost" is still not this machine.
  setupCloudState state;
  // A state of its own with no UI networks, called directly: the peer address can then be chosen
  // freely, which a real connection to the test server would not allow.
  const std::string issued = state.ensureNonce();
  // Both requests name "localhost" as host and carry the right nonce; only the peer address
  // differs, so it alone decides.
  for (auto [peer, ok] : {std::pair{"192.168.1.50:5000", false}, {"127.0.0.1:5000", true}}) {
    http::Request::Parts parts{.method = "POST", .target = "/api/setup/cloud-pair", .remote_addr = peer};
    parts.header.Set("Host", "localhost");
    parts.header.Set("X-CV-Setup-Nonce", issued);
    auto r = http::Request::FromParts(std::move(parts), nullptr, nullptr);
    ASSERT_TRUE(r);
    testing::RecordingWriter w;
    EXPECT_EQ(state.guard(w, **r), ok) << peer;
  }
}

// Follows one pairing from the code to the stored settings: held after the first request, shown by
// the page, and joined and released by the final submit.
TEST_F(SetupCloudTest, AHeldPairingFillsTheWizardAndTheFinalSubmitJoinsTheShop) {
  nonce_ = Nonce();
  // The spaces around the code are trimmed, so it matches the fake cloud's "GOOD-1".
  auto paired = Pair({{"code", " GOOD-1 "}, {"name", "Counter"}});
  EXPECT_EQ(paired.status, 200);
  EXPECT_EQ(paired.Header("HX-Redirect"), "/setup");
  EXPECT_TRUE(enroll::RegistrationHeld()) << "the till does not register itself meanwhile";
  auto page = Get("/setup?lang=en", "");
  // With a pairing held the wizard skips ahead to step 4.
  EXPECT_EQ(StartStepOf(page.body), "4");
  EXPECT_NE(page.body.find("data-testid=\"setup-cloud-shop-name\">Harbour Café<"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"till_name\" value=\"Counter\""), std::string::npos);
  EXPECT_NE(page.body.find("data-testid=\"setup-cloud-unpair\""), std::string::npos);

  // What the browser sends for the shop is overridden by what the cloud holds.
  auto done = PostForm("/api/setup", "",
                       {{"setup_nonce", nonce_}, {"cloud_paired", "1"}, {"country", "GB"}, {"currency", "GBP"},
                        {"tax_rate_pct", "20"}, {"tax_inclusive", "on"}, {"store_name", "Not this"},
                        {"till_name", "Counter"}, {"shop_type", "cafe"}, {"pin", "2468"}, {"pin_confirm", "2468"}});
  EXPECT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.Header("Location"), "/import?welcome=1&syncing=1");
  // The form said "Not this", GB and GBP; the stored values must be the cloud's, with "de " and
  // "eur" normalised to DE and EUR.
  EXPECT_EQ(Stored("store.name"), "Harbour Café");
  EXPECT_EQ(Stored("store.country"), "DE");
  EXPECT_EQ(Stored("store.currency"), "EUR");
  EXPECT_EQ(Stored("entitlement.shop_currency"), "EUR");
  EXPECT_EQ(Stored("entitlement.shop_currency_adopted"), "EUR");
  EXPECT_EQ(Stored("entitlement.shop_currency_decimals"), "2");
  // The profile says "Retail", which does not match "retail", so the "cafe" from the form remains.
  EXPECT_EQ(Stored("shop.type"), "cafe") << "a shop type unlike the six is not the cloud's to set";
  EXPECT_EQ(Stored("cloudsync.next_steps"), "pending:cloud");
  EXPECT_NE(Stored("cloudsync.join_since"), "");
  EXPECT_EQ(enroll::CurrentStatus().StoreID, "store-9");
  // The final submit also ends the hold on the till's own registration that began with the
  // pairing.
  EXPECT_FALSE(enroll::RegistrationHeld());
}

// Tests both sides of the limit to the nanosecond, which the pinned clock makes possible.
TEST_F(SetupCloudTest, APairingHeldOverHalfAnHourIsGone) {
  nonce_ = Nonce();
  ASSERT_EQ(Pair({{"code", "GOOD-1"}, {"name", "Counter"}}).Header("HX-Redirect"), "/setup");
  // The age is now exactly 30 minutes, and the pairing is dropped only when older than that.
  pin_.Set(clock::Now() + 30min);
  EXPECT_EQ(StartStepOf(Get("/setup?lang=en", "").body), "4") << "30 minutes are still offered";
  // One nanosecond more passes the limit. The submit then finds no pairing, says so, and the hold
  // on registration is gone too.
  pin_.Set(clock::Now() + 1ns);
  auto late = PostForm("/api/setup", "", {{"setup_nonce", nonce_}, {"cloud_paired", "1"}, {"till_name", "Counter"}});
  EXPECT_NE(late.body.find("Pairing expired. Enter a new code."), std::string::npos);
  EXPECT_FALSE(enroll::RegistrationHeld());
}

// The offset is converted to UTC, and text that is empty or not a time gives a plain "-" without
// the isolating marks.
TEST(LastSeenText, UTCUnbreakableAndIsolated) {
  EXPECT_EQ(lastSeenText("2026-03-05T14:07:00+01:00"),
            "\u20682026\u2060-\u206003\u2060-\u206005\u00a013:07\u00a0UTC\u2069");
  EXPECT_EQ(lastSeenText(""), "-");
  EXPECT_EQ(lastSeenText("yesterday"), "-");
}

}  // namespace
}  // namespace cv::pages::settingscreens
