/*
 * Drives the till's cloud credential, terms, device registration and claim code against a fake
 * cloud that records requests and plays scripted answers. The tests therefore check what was sent
 * as well as what ended up in the settings and in memory. A later Start or StartRegistered within
 * a test returns a new config, and the calls after it must use that one. Background work is waited
 * for with Eventually before its results are counted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/cloud/enrol/devices.h"
#include "internal/cloud/enrol/enrol_fixture_test.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/dbtest/log_capture.h"
#include "internal/cloud/enrol/fake_listeners_test.h"
#include "tests/support/eventually.h"

namespace cv::enroll {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The cases sit on both sides of each limit: 15 and 1025 characters fail, 16 and 1024 pass. A
// blank, a percent sign and a two-byte UTF-8 letter each spoil a token that is otherwise long
// enough.
TEST(Credentials, OnlyATokenOfTheCredentialFormIsTaken) {
  struct Case {
    std::string token;
    bool valid;
  } cases[] = {
      {std::string(15, 'a'), false},  {std::string(16, 'a'), true},       {std::string(1024, 'Z'), true},
      {std::string(1025, 'Z'), false}, {"abcdefgh._~+/=-09", true},       {"abcdefgh ijklmnop", false},
      {"abcdefgh%ijklmnop", false},    {"abcdefghijklmnop\xc3\xa9", false},
  };
  // The message is cut to 20 characters because two cases are over a thousand long.
  for (const Case& c : cases) EXPECT_EQ(validRotatedToken(c.token), c.valid) << c.token.substr(0, 20);
}

TEST_F(EnrolTest, ARotatedCredentialIsTakenOnlyForThisDeviceAndSavedAgainUntilItSticks) {
  auto cfg = StartRegistered();
  const std::string own = CurrentStatus().DeviceID;
  int hooks = 0;
  testing::OnCredentialChanged([&] { ++hooks; });
  // Passes through to settings_, but fails writes of the keys in failing and counts the writes for
  // each key.
  FlakySettings flaky(settings_);
  dbtest::LogCapture log;

  // A credential addressed to another device is dropped. The foreign id has 70 characters and the
  // log shows the first 64 and an ellipsis, so a long id cannot flood the log.
  ApplyRotatedCredential(ctx_, flaky, std::string(70, 'x'), "tok-rotated-0123456789");
  EXPECT_EQ(log.Matching("ignored a cloud credential for device \"" + std::string(64, 'x') + "…\"").size(), 1u);
  // The log gives the length of a malformed credential, not its text.
  ApplyRotatedCredential(ctx_, flaky, own, "short");
  EXPECT_EQ(log.Matching("ignored a malformed cloud credential for this till (length 5)").size(), 1u);
  EXPECT_EQ(Effective(cfg).Marketplace.MerchantToken, "tok-1");
  EXPECT_EQ(hooks, 0);

  // The save fails: the credential is in use all the same and saved at a later pass.
  flaky.failing = {"marketplace.token"};
  // Memory and storage differ from here on: the new token is in use while the setting still holds
  // tok-1.
  ApplyRotatedCredential(ctx_, flaky, own, "tok-rotated-0123456789");
  EXPECT_EQ(Effective(cfg).Marketplace.MerchantToken, "tok-rotated-0123456789");
  EXPECT_EQ(Setting("marketplace.token"), "tok-1");
  EXPECT_EQ(hooks, 1) << "a taken credential ends the agent's lock-out";
  // The key still fails, so this pass logs the failure and the credential stays waiting for the
  // next one.
  retryUnsaved(ctx_, flaky);
  EXPECT_EQ(log.Matching("saving this till's cloud credential failed again").size(), 1u);
  flaky.failing.clear();
  // An empty device and token bring no new credential, yet the call still saves the one that is
  // waiting.
  ApplyRotatedCredential(ctx_, flaky, "", "");
  EXPECT_EQ(Setting("marketplace.token"), "tok-rotated-0123456789");
  // Setting reads the opened value, Raw the text as stored, which must be sealed.
  EXPECT_TRUE(Raw("marketplace.token").starts_with("sealed:v1:"));
  int writes = flaky.writes["marketplace.token"];
  ApplyRotatedCredential(ctx_, flaky, own, "tok-rotated-0123456789");
  ApplyRotatedCredential(ctx_, flaky, "", "");
  EXPECT_EQ(flaky.writes["marketplace.token"], writes) << "the same credential, saved already: nothing written";
  EXPECT_TRUE(log.Matching("tok-rotated").empty()) << "the credential is never logged";

  // A token pinned in the environment stays; the warning comes once.
  config::Config pinned = cfg_;
  pinned.Marketplace.MerchantToken = "tok-env-0123456789";
  cfg = Start(pinned);
  // Three different tokens, so that each call would be a real change and a repeated warning would
  // show up in the count.
  for (int i = 0; i < 3; ++i) ApplyRotatedCredential(ctx_, settings_, own, "tok-new-" + std::to_string(i) + "-0123456789");
  EXPECT_EQ(log.Matching("CV_MARKETPLACE_MERCHANT_TOKEN pins the token").size(), 1u);
  EXPECT_EQ(Effective(cfg).Marketplace.MerchantToken, "tok-env-0123456789");
}

TEST_F(EnrolTest, TermsAreRecordedSentAndLinked) {
  auto cfg = Start();
  EXPECT_TRUE(Is(SendTermsAcceptance(ctx_, cfg, settings_).error(), ErrNotRegistered));
  // A version written straight to the settings is not an acceptance; it takes
  // RecordTermsAcceptance.
  Put("marketplace.terms_version", " merchant-terms-v1.0");
  EXPECT_FALSE(AcceptedTerms(ctx_, settings_).accepted);
  ASSERT_TRUE(RecordTermsAcceptance(ctx_, settings_, "DE_at"));
  auto t = AcceptedTerms(ctx_, settings_);
  EXPECT_TRUE(t.accepted);
  EXPECT_EQ(t.locale, "de");
  cfg = StartRegistered();
  // The refusal is scripted for one request, so the second send below succeeds. The sent marker
  // must stay unset in between, or the terms would count as delivered.
  cloud_.Script("POST", "/api/v1/stores/terms", FakeCloud::Refused(403, "terms_closed"));
  auto refused = SendTermsAcceptance(ctx_, cfg, settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(terms returned 403: {"error":{"code":"terms_closed","message":"no"},"data":{}})");
  EXPECT_EQ(Setting("marketplace.terms_sent_version"), "(none)");
  ASSERT_TRUE(SendTermsAcceptance(ctx_, cfg, settings_));
  auto sent = cloud_.Requests("POST", "/api/v1/stores/terms").back();
  EXPECT_EQ(sent.headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(nlohmann::json::parse(sent.body),
            (nlohmann::json{{"store_id", "store-1"}, {"terms_version", "merchant-terms-v1.0"}, {"terms_locale", "de"}}));
  EXPECT_EQ(Setting("marketplace.terms_sent_version"), "merchant-terms-v1.0");

  // A locale is reduced to its language's site and the slash after app is not doubled. Brazilian
  // Portuguese gets the en-gb terms here, although CloudLocale below maps it to pt-pt.
  EXPECT_EQ(termsURL("DE_at", "app/"), std::string(kVendorSite) + "/de-de/app/legal/merchant-terms/");
  EXPECT_EQ(termsURL("pt-BR", ""), std::string(kVendorSite) + "/en-gb/legal/merchant-terms/");
  // An unlisted region falls back to its language's default, so en-AU gives en-gb; an unlisted
  // language or a malformed tag such as de-DEU gives en-gb.
  for (auto [in, want] : {std::pair{"de_DE", "de-de"}, {"en-US", "en-us"}, {"en-AU", "en-gb"}, {"fr", "fr-fr"},
                          {"pt-BR", "pt-pt"}, {"nl", "en-gb"}, {"english", "en-gb"}, {"de-DEU", "en-gb"}, {"fa", "fa-ir"}}) {
    EXPECT_EQ(CloudLocale(in), want) << in;
  }
  // Trailing slashes go first and then an /api ending; another last segment such as /v2 stays.
  for (auto [in, want] : {std::pair{"https://c.example/api//", "https://c.example"},
                          {"https://c.example/v2/", "https://c.example/v2"}}) {
    EXPECT_EQ(WebBase(in), want) << in;
  }
  EXPECT_EQ(PartnerURL("https://c.example/api", "a b&c", "tr"), "https://c.example/partner?lang=tr-tr&store=a%20b%26c");
}

TEST_F(EnrolTest, TheDeviceIsRegisteredUnderItsStoreWithRetries) {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  // Retry delays are recorded and return at once, so the test runs through over an hour of waiting
  // immediately. Kickable waits really sleep, otherwise an idle loop would spin. The mutex is
  // needed because background tasks call this.
  setWaitForTest([&](const Context& c, std::chrono::nanoseconds d, bool kickable) {
    if (kickable) return c.SleepFor(24h);
    std::lock_guard lock(mu);
    waits.push_back(d);
    return !c.Done();
  });
  // Six refusals and then a success make seven requests with six waits between them; the last
  // delay of the table is repeated.
  cloud_.Script("POST", "/api/v1/stores/devices/register", FakeCloud::Refused(500, "down"), 6);
  Put("till.name", " Front counter ");
  StartRegistered(true);
  const std::string own = CurrentStatus().DeviceID;
  ASSERT_TRUE(testsupport::Eventually([&] { return Setting("marketplace.device_registered") == own; }));
  // The setting is written before the key report is kicked, so the report may still be running
  // when the first wait ends.
  ASSERT_TRUE(testsupport::Eventually([&] { return runtimeIdle(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(waits, ElementsAre(30s, 120s, 300s, 900s, 1800s, 1800s));
  }
  auto reg = cloud_.DeviceRegistrations();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["device_id"], own);
  EXPECT_EQ(reg[0]["device_name"], "Front counter");
  EXPECT_EQ(reg[0]["platform"], platformText());
  EXPECT_FALSE(reg[0].value("till_id", "").empty());
  EXPECT_EQ(cloud_.KeyReports().size(), 1u) << "the key is reported after the registration";

  // The next start finds the device registered and sends nothing.
  StartRegistered(true);
  ASSERT_TRUE(testsupport::Eventually([&] { return runtimeIdle(); }));
  EXPECT_EQ(cloud_.Requests("POST", "/api/v1/stores/devices/register").size(), 7u);
}

TEST_F(EnrolTest, TheClaimCodeIsCachedForThirteenMinutesAndTheDevicesAreListed) {
  // With the clock pinned, the cache ages only through Advance: 12 minutes is still within the 13,
  // 14 is past them.
  clock::ScopedPin pin(clock::Now());
  auto cfg = Start();
  EXPECT_TRUE(Is(ClaimCode(ctx_, cfg).error(), ErrNotRegistered));
  EXPECT_EQ(Fleet(ctx_, cfg).error().message(), "till is not registered");
  cfg = StartRegistered();
  auto first = ClaimCode(ctx_, cfg);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->ClaimURL, cloud_.Base() + "/claim/1");
  pin.Advance(12min);
  EXPECT_EQ(ClaimCode(ctx_, cfg)->Code, first->Code);
  pin.Advance(2min);
  EXPECT_NE(ClaimCode(ctx_, cfg)->Code, first->Code);
  EXPECT_EQ(cloud_.Requests("POST", "/api/v1/stores/claim-code").size(), 2u);
  Put("registration.auto_registered", "true");
  MarkOperatorClaimed(ctx_, settings_);
  EXPECT_EQ(Setting("registration.auto_registered"), "");

  // Registers a second device id directly, with no name and no till id, so that the list has a
  // known entry.
  ASSERT_TRUE(registerDeviceID(ctx_, "till-x", "", "0.1.0", Effective(cfg).Marketplace, "", ""));
  auto devices = Fleet(ctx_, cfg);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].DeviceID, "till-x");
  EXPECT_EQ((*devices)[0].Name, "Till") << "a device without a name is sent as Till";
  EXPECT_EQ(cloud_.Requests("GET", "/api/v1/stores/devices").back().query, "store_id=store-1");
}

}  // namespace
}  // namespace cv::enroll
