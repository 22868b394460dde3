// The status bar's cloud sign-in chip on the real server: which variant the
// stored enrolment facts and the agent's lock-out give, its words, its title
// and whether it links, for a manager and for a cashier.
#include "internal/pages/cloudstatus/cloud_auth_chip.h"

#include "internal/cloud/enrol/enrol.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::cloudstatus {
namespace {

// The markup's text, its entities read back.
std::string Plain(std::string html) {
  // The tags go before the entities are read back, so a "<" that the text itself carries as "&lt;"
  // is not taken for markup.
  html = testing::ShownText(std::move(html));
  // "&amp;" comes last in the list: "&amp;lt;" must read back as the text "&lt;", and decoding the
  // ampersand first would turn it into "<".
  for (auto [from, to] : {std::pair{"&#39;", "'"}, {"&#34;", "\""}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"},
                          {"&amp;", "&"}}) {
    // Each replacement is shorter than the entity it replaces, so repeating the search from the
    // start still comes to an end.
    for (size_t at; (at = html.find(from)) != std::string::npos;) html.replace(at, std::string_view(from).size(), to);
  }
  return html;
}

// Returns the first title attribute of the body, or "" when there is none. The value runs to the
// next raw quote, so a quote within it has to be written as an entity, which Plain then reads
// back.
std::string TitleOf(const std::string& body) {
  size_t at = body.find("title=\"");
  if (at == std::string::npos) return "";
  // The seven characters of title=" are skipped, which leaves the position at the value's first
  // character.
  at += 7;
  return Plain(body.substr(at, body.find('"', at) - at));
}

// Runs the chip's route against a settings store on the fixture's database, while the enrolment
// status and the lock-out come from fakes.
class CloudAuthChipTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The store is put in place before the route is registered, and the route before Serve, so the
    // first request finds both.
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerCloudAuthChip(router_, deps_);
    Serve();
  }
  void TearDown() override {
    // The sources are set through a free function and not held by the fixture, so they are emptied
    // here lest one test's fakes reach the next.
    setCloudAuthSourcesForTest({});
    PagesTest::TearDown();
  }
  // Both lambdas capture by value, because the chip calls them during later requests, after this
  // call's arguments are gone.
  void Fake(bool registered, bool locked, std::string code) {
    setCloudAuthSourcesForTest(
        {.status = [registered] { return enroll::EnrolmentStatus{.Registered = registered, .DeviceID = "dev-1"}; },
         .lockout = [locked, code] { return std::pair(locked, code); }});
  }
  std::string L(std::string_view key) { return l10n::T("en", key).str(); }
};

// The blocked-until setting is tried with both times: with kFuture it blocks, with kPast it no
// longer does. A refused key is stored with kPast and still blocks, so its age does not matter.
constexpr std::string_view kFuture = "2099-01-01T00:00:00Z";
constexpr std::string_view kPast = "2001-01-01T00:00:00Z";

// Several rows hold facts for more than one variant, and so fix the order: replaced beats a
// revoked lock-out, and blocked beats the register variant that an unclaimed shop's lock-out would
// otherwise give.
TEST_F(CloudAuthChipTest, VariantWordsTitleAndLinkFollowTheFirstCaseThatApplies) {
  // The fields are filled by position, so each row reads: name, settings, registered, locked,
  // code, variant, words, manager's title, cashier's title.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
    bool registered = true, locked = false;
    std::string code;
    std::string variant;          // "" for an empty answer
    std::string words;            // of the manager's chip
    std::string manager_title;    // a part of it
    std::string cashier_title;    // a part of it
  };
  const std::string hint = L("status.cloud_auth.hint"), short_hint = L("status.cloud_auth.blocked_hint_short");
  // Names are expected between the isolate marks U+2068 and U+2069, as in the row for "Front 2".
  // The times are matched by a fragment such as "2026-03-01", which leaves the rest of the format
  // open, and a time that can't be parsed shows as "-".
  const Case cases[] = {
      {"nothing to report", {}, true, false, "", "", "", "", ""},
      {"two refusals are no lock-out yet", {{"entitlement.claimed", "true"}}, true, false, "unauthorized", "", "", "",
       ""},
      {"a claimed shop's locked-out till needs pairing", {{"entitlement.claimed", "true"}}, true, true, "unauthorized",
       "repair", L("status.cloud_auth.needs_pairing"), hint, hint},
      {"an unclaimed shop's locked-out till registers anew", {}, true, true, "token_retired", "register",
       L("status.cloud_auth.locked_out"), L("status.cloud_auth.locked_out_hint"), short_hint},
      {"a claimed value other than true is no owner", {{"entitlement.claimed", "yes"}}, true, true, "unauthorized",
       "register", L("status.cloud_auth.locked_out"), L("status.cloud_auth.locked_out_hint"), short_hint},
      {"revoked whatever the owner", {{"entitlement.claimed", "true"}}, true, true, "device_revoked", "revoked",
       L("status.cloud_auth.revoked"), hint, hint},
      {"replaced wins over a lock-out",
       {{"till_identity.replaced", "1"},
        {"till_identity.replaced_by", "Front 2"},
        {"till_identity.replaced_at", "2026-03-01T10:00:00Z"}},
       true, true, "device_revoked", "replaced", "Replaced by \u2068Front 2\u2069", "2026-03-01", "2026-03-01"},
      {"a replacement time that is not RFC 3339",
       {{"till_identity.replaced", "1"}, {"till_identity.replaced_at", "yesterday"}}, true, false, "", "replaced",
       "Replaced by " + L("status.replaced.unnamed"), "on -", "on -"},
      {"restored and holding no credential", {{"till_identity.restored_at", "2026-03-01T10:00:00Z"}}, false, false, "",
       "restored", L("status.cloud_auth.restored"), L("status.cloud_auth.restored_hint"),
       L("status.cloud_auth.restored_hint")},
      {"restored but holding a new credential", {{"till_identity.restored_at", "2026-03-01T10:00:00Z"}}, true, false,
       "", "", "", "", ""},
      {"an additional till never shows restored",
       {{"till_identity.restored_at", "2026-03-01T10:00:00Z"}, {"sync.primary_url", "https://10.0.0.2:8443"}}, false,
       false, "", "", "", "", ""},
      {"registration blocked until a later time", {{"marketplace.device_register_blocked_until", std::string(kFuture)}},
       false, false, "", "blocked", L("status.cloud_auth.blocked"), "can reconnect to the cloud from \u2068",
       short_hint},
      {"a blocked-until time in the past", {{"marketplace.device_register_blocked_until", std::string(kPast)}}, false,
       false, "", "", "", "", ""},
      {"a registered till that is not locked out is not blocked",
       {{"marketplace.device_register_blocked_until", std::string(kFuture)}}, true, false, "", "", "", "", ""},
      {"a locked-out registered till is blocked",
       {{"marketplace.device_register_blocked_until", std::string(kFuture)}}, true, true, "unauthorized", "blocked",
       L("status.cloud_auth.blocked"), "can reconnect to the cloud from", short_hint},
      {"the approval key refused", {{"marketplace.device_register_key_refused", std::string(kPast)}}, false, false, "",
       "blocked", L("status.cloud_auth.blocked"), L("status.cloud_auth.key_refused_hint"), short_hint},
      {"a key refusal no longer matters once registered",
       {{"marketplace.device_register_key_refused", std::string(kPast)}}, true, false, "", "", "", "", ""},
  };
  // Holds every key that a row above sets. A new row with another key needs it here too, or its
  // value would leak into the rows after it.
  const char* keys[] = {"entitlement.claimed",        "till_identity.replaced",
                        "till_identity.replaced_by",  "till_identity.replaced_at",
                        "till_identity.restored_at",  "sync.primary_url",
                        "marketplace.device_register_blocked_until", "marketplace.device_register_key_refused"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys are emptied and not deleted, so the row "nothing to report" also shows that the chip
    // takes an empty value as unset.
    for (const char* k : keys) ASSERT_TRUE(deps_.Settings->Set(ctx_, k, ""));
    for (const auto& [k, v] : c.settings) ASSERT_TRUE(deps_.Settings->Set(ctx_, k, v));
    // The server is already running here, so these fakes count only because the chip asks its
    // sources anew for each request.
    Fake(c.registered, c.locked, c.code);
    for (bool manager : {true, false}) {
      SCOPED_TRACE(manager ? "manager" : "cashier");
      auto res = Get("/ui/cloud-auth-chip", manager ? manager_token_ : cashier_token_);
      ASSERT_EQ(res.status, 200);
      // Having nothing to show is still a 200, with an empty body, for both roles.
      if (c.variant.empty()) {
        EXPECT_EQ(res.body, "");
        continue;
      }
      EXPECT_NE(res.body.find("data-cloud-auth=\"" + c.variant + "\""), std::string::npos) << res.body;
      EXPECT_NE(res.body.find("is-" + c.variant), std::string::npos);
      // The words are compared whole and for both roles, although the field speaks of the manager:
      // nothing but the title and the link may differ for a cashier.
      EXPECT_EQ(Plain(res.body), c.words);
      const std::string title = TitleOf(res.body);
      EXPECT_NE(title.find(manager ? c.manager_title : c.cashier_title), std::string::npos) << title;
      // Comparing with the role checks both directions: the manager's chip must have the link and
      // the cashier's must not.
      EXPECT_EQ(res.body.find("href=\"/settings#registration\"") != std::string::npos, manager) << res.body;
    }
  }
}

// Calls the choice directly with lock-out, code and owner. Without a lock-out even
// "device_revoked" gives "". With one, that code gives "revoked" though the shop has no owner, and
// the other two codes leave it to the owner: "repair" with one, "register" without.
TEST(CloudAuthChipVariant, OnlyALockOutShowsAndItsCodeAndOwnerDecide) {
  EXPECT_EQ(cloudAuthChipVariant(false, "device_revoked", true), "");
  EXPECT_EQ(cloudAuthChipVariant(true, "device_revoked", false), "revoked");
  EXPECT_EQ(cloudAuthChipVariant(true, "token_retired", true), "repair");
  EXPECT_EQ(cloudAuthChipVariant(true, "unauthorized", false), "register");
}

}  // namespace
}  // namespace cv::pages::cloudstatus
