/*
 * Drives the diagnostics routes over HTTP against a loopback server that plays the cloud, and
 * checks the returned HTML, the audit rows and the session state. The fixture's reply_ decides
 * what that server answers, and Enrol points the till's identity at it. Session state and cloud
 * identity are global to the process, so the fixture resets them around each test. The last test
 * calls activationErrKey directly and needs no server.
 */
#include "internal/pages/settingscreens/diagnostics_settings.h"

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/cloudid/cloudid.h"
#include "internal/cloudid/fake_source_test.h"
#include "internal/diagnostics/session.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/discovery/mdns_wire.h"
#include "internal/languard/ip.h"
#include "internal/pages/settings_kv.h"
#include "internal/settings/store.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"

namespace cv::pages::settingscreens {
namespace {

class DiagnosticsPages : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // A session left by an earlier test would make activate return early, so the state is cleared
    // here as well as in TearDown.
    diagnostics::ResetForTest();
    // Keeps the pending batches inside this test's temporary folder.
    diagnostics::SetPendingDir(tmp_.path() + "/pending");
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerDiagnosticsSettings(router_, deps_);
    Serve();
  }
  void TearDown() override {
    // The source it replaces is not wanted back.
    (void)cloudid::UseSource(nullptr);
    diagnostics::ResetForTest();
    PagesTest::TearDown();
  }
  // Fills in the whole identity, since activateDiagnostics stops with ErrNotRegistered before any
  // request when it is incomplete. The port is captured by value because the function outlives
  // this call.
  void Enrol(int port) {
    (void)cloudid::testing::UseIdentity([port] {
      return cloudid::Identity{.EndpointURL = "http://127.0.0.1:" + std::to_string(port),
                               .StoreID = "store-1",
                               .MerchantToken = "tok",
                               .DeviceID = "till-9"};
    });
  }

  testsupport::TempDir tmp_{"diag-pages"};
  // Must be declared before cloud_, whose handler reads it on each request. Members are destroyed
  // in reverse order, so the server goes first and cannot read a dead reply.
  testsupport::LoopbackHTTP::Reply reply_{200, R"({"data":{"session_id":"sess-42"},"error":null})"};
  testsupport::LoopbackHTTP cloud_{[this](const std::string&) { return reply_; }};
};

// Every case must leave the till without a session, which also lets the next case start clean on
// the same fixture.
TEST_F(DiagnosticsPages, ActivationAnswers) {
  struct Case {
    const char* name;
    bool enrolled;
    bool reachable;
    int status;
    const char* body;
    const char* code;
    const char* want;  // a text of the card
    // Zero shows that activation gave up before reaching the server; one shows that the answer
    // itself was judged.
    int requests;      // to the cloud
  } cases[] = {
      {"a code of spaces never asks the cloud", true, true, 200, "", "   ", "Enter the activation code you received", 0},
      {"a till that is not enrolled", false, true, 200, "", "A1", "not registered with Corvane Cloud yet", 0},
      {"the cloud out of reach", true, false, 200, "", "A1", "Corvane Cloud could not be reached", 0},
      {"an invalid code, even answered 401", true, true, 401, R"({"error":{"code":"invalid_code","message":"x"}})", "A1",
       "That code is not valid for this shop", 1},
      {"a used code", true, true, 409, R"({"error":{"code":"code_unavailable"}})", "A1", "already used or has expired", 1},
      {"credentials refused", true, true, 401, R"({"error":{"code":"other"}})", "A1", "did not accept this till", 1},
      {"any other refusal", true, true, 500, "oops", "A1", "Corvane Cloud refused this request", 1},
      {"an answer without a session", true, true, 200, R"({"data":{}})", "A1", "Corvane Cloud could not be reached", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server counts across all cases, so each case compares the difference.
    int before = cloud_.requests();
    // A closed port makes the connection fail, which takes the path without a CloudError and
    // leaves the server's count unchanged.
    if (c.enrolled) Enrol(c.reachable ? cloud_.port() : testsupport::ClosedLoopbackPort());
    else
      // The source it replaces is not wanted back.
      (void)cloudid::UseSource(nullptr);
    reply_ = {c.status, c.body};
    auto got = PostForm("/api/settings/diagnostics/activate", manager_token_, {{"code", c.code}});
    // Refusals are shown inside the card, so the status stays 200 even when the cloud answered 401
    // or 500.
    EXPECT_EQ(got.status, 200);
    EXPECT_NE(got.body.find(c.want), std::string::npos) << got.body;
    EXPECT_EQ(got.body.find("value=\"A1\""), std::string::npos);  // the code is never written back
    EXPECT_EQ(cloud_.requests() - before, c.requests);
    EXPECT_FALSE(diagnostics::IsActive());
  }
}

// Follows one session through activation, a repeated activation, the chip for two roles, a refused
// stop, the question, its cancelling and the final stop. The steps build on each other, so their
// order matters.
TEST_F(DiagnosticsPages, ASessionFromOnToOff) {
  Enrol(cloud_.port());
  // The spaces around the code test the trimming: the request to the cloud must carry "A1".
  auto on = PostForm("/api/settings/diagnostics/activate", manager_token_, {{"code", " A1 "}});
  ASSERT_EQ(on.status, 200);
  EXPECT_NE(on.body.find("Diagnostic mode is now on."), std::string::npos) << on.body;
  EXPECT_NE(on.body.find("<code dir=\"ltr\">sess-42</code>"), std::string::npos);
  // The chip arrives in the same response as the card, so the page needs no second request to show
  // it.
  EXPECT_NE(on.body.find(R"(<span id="diagnostics-chip" hx-swap-oob="innerHTML"><span class="diagnostics-chip on")"),
            std::string::npos);
  EXPECT_NE(cloud_.last_body().find(R"("code":"A1")"), std::string::npos) << cloud_.last_body();
  EXPECT_NE(cloud_.last_head().find("POST /v1/stores/diagnostics/activate"), std::string::npos);
  auto audits = AuditRows("diagnostics_activated");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].EntityID, "sess-42");
  // The inventory of this build's own machine.
  auto [id, events] = diagnostics::RecentForIssueReport();
  ASSERT_FALSE(events.empty());
  // The environment event is emitted ahead of any plug-in events, so it is the first one recorded.
  auto env = nlohmann::json::parse(events[0]);
  EXPECT_EQ(env["type"], "environment");
  EXPECT_EQ(env["os"], "linux");
  EXPECT_EQ(env["till_id"], "till-9");

  // A second activation finds the session on and changes nothing.
  int asked = cloud_.requests();
  EXPECT_NE(PostForm("/api/settings/diagnostics/activate", manager_token_, {{"code", "B2"}}).body.find("sess-42"),
            std::string::npos);
  EXPECT_EQ(cloud_.requests(), asked);

  // A cashier sees the chip without a link and cannot stop the session.
  auto chip = Get("/ui/diagnostics-chip", cashier_token_);
  EXPECT_NE(chip.body.find("diagnostics-chip on"), std::string::npos);
  EXPECT_EQ(chip.body.find("href="), std::string::npos);
  EXPECT_NE(Get("/ui/diagnostics-chip", manager_token_).body.find("href=\"/settings#settings-diagnostics\""),
            std::string::npos);
  // Sends the confirmation as well, so the permission is the one thing that can stop this request.
  auto refused = PostForm("/api/settings/diagnostics/stop", cashier_token_, {{"confirm", "1"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(diagnostics::IsActive());

  // The inventory recorded at activation waits in the buffer.
  auto ask = PostForm("/api/settings/diagnostics/stop", manager_token_, {});
  // The single event is the environment one from activation. It is still buffered, hence zero
  // batches.
  EXPECT_NE(ask.body.find("0 unsent batches (1 events) on this till will be discarded"), std::string::npos) << ask.body;
  auto yes = PostForm("/api/settings/diagnostics/stop", manager_token_, {{"confirm", "yes"}});
  EXPECT_NE(yes.body.find("diagnostics-confirm"), std::string::npos);
  EXPECT_TRUE(diagnostics::IsActive());
  // The closing quote in the searched text keeps "diagnostics-stopped" from matching, so this
  // finds the stop button and not the notice.
  EXPECT_NE(PostForm("/api/settings/diagnostics/cancel-stop", manager_token_, {}).body.find("diagnostics-stop\""),
            std::string::npos);
  auto off = PostForm("/api/settings/diagnostics/stop", manager_token_, {{"confirm", "1"}});
  EXPECT_FALSE(diagnostics::IsActive());
  EXPECT_NE(off.body.find("Diagnostic mode is off."), std::string::npos) << off.body;
  // The empty span has to be there: it is what clears the chip from the open page.
  EXPECT_TRUE(off.body.ends_with(R"(<span id="diagnostics-chip" hx-swap-oob="innerHTML"></span>)")) << off.body;
  auto stopped = AuditRows("diagnostics_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].EntityID, "sess-42");
  EXPECT_EQ(Get("/ui/diagnostics-chip", cashier_token_).body, "");
  // A manager's stop in an earlier request shows no notice of an end by support.
  auto later = PostForm("/api/settings/diagnostics/cancel-stop", manager_token_, {});
  EXPECT_EQ(later.body.find("diagnostics-ended-remotely"), std::string::npos);
  // The stopped notice belongs to the response of the stop request alone, as a later view is built
  // with Stopped false.
  EXPECT_EQ(later.body.find("diagnostics-stopped"), std::string::npos);
}

// Activates through the diagnostics namespace instead of the route, so no inventory is emitted and
// the stop question has nothing to count.
TEST_F(DiagnosticsPages, AnEndBySupportIsShown) {
  // Wraps the same store the handlers use, so the end that Revoke records is what the card reads
  // back.
  storeKV kv(*deps_.Settings);
  ASSERT_TRUE(diagnostics::Activate(ctx_, kv, "s1", clock::Now()));
  auto ask = PostForm("/api/settings/diagnostics/stop", manager_token_, {});
  EXPECT_NE(ask.body.find("Nothing is waiting to upload. Turn diagnostic mode off?"), std::string::npos) << ask.body;
  ASSERT_TRUE(diagnostics::Revoke(ctx_, kv, "s1"));
  // Cancel-stop serves as a plain way to fetch the card, since it changes no state.
  auto card = PostForm("/api/settings/diagnostics/cancel-stop", manager_token_, {});
  EXPECT_NE(card.body.find("Diagnostic mode: OFF"), std::string::npos);
  EXPECT_NE(card.body.find("The last session was ended by Corvane support"), std::string::npos) << card.body;
}

TEST_F(DiagnosticsPages, TheSupportSummaryCountsDroppedDiscoveryPackets) {
  // Reads the counter out of the card's text. The label is 26 characters long, and stoll stops at
  // the first character that is not a digit, so the HTML after the number does no harm. A missing
  // label gives -1.
  auto count = [&] {
    std::string body = PostForm("/api/settings/diagnostics/cancel-stop", manager_token_, {}).body;
    size_t at = body.find("lan: mdns_dropped_packets=");
    EXPECT_NE(at, std::string::npos) << body;
    return at == std::string::npos ? -1 : std::stoll(body.substr(at + 26));
  };
  // The test compares two readings because packets dropped earlier in the process may already have
  // been counted.
  long long before = count();
  // The length is given because the bytes begin with a zero, which would otherwise end the string
  // at once. Three bytes are too few for the twelve-byte DNS header, so the packet is rejected.
  EXPECT_FALSE(discovery::mdns::AcceptPacket(std::string("\0\0\x84", 3), *languard::IP::Parse("192.168.1.9"), {}));
  EXPECT_EQ(count(), before + 1);
}

TEST(Diagnostics, ActivationErrorKeys) {
  EXPECT_EQ(activationErrKey(ErrNotRegistered), "settings.diagnostics.err_not_registered");
  // Wrapping must not hide the cause, because Is looks through the added context.
  EXPECT_EQ(activationErrKey(Wrap(ErrNotRegistered, "activate")), "settings.diagnostics.err_not_registered");
  EXPECT_EQ(activationErrKey(Error("connection refused")), "settings.diagnostics.err_unreachable");
  // The pair 401 and "invalid_code" fits two rules and pins their order, while 403 with an empty
  // code fits none and falls through to err_refused.
  EXPECT_EQ(activationErrKey(Error("x").WithDetail(CloudError{401, "invalid_code"})), "settings.diagnostics.err_invalid_code");
  EXPECT_EQ(activationErrKey(Error("x").WithDetail(CloudError{403, ""})), "settings.diagnostics.err_refused");
}

}  // namespace
}  // namespace cv::pages::settingscreens
