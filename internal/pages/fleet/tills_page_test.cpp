#include "internal/pages/fleet/tills_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/cloud/link/cloudlink.h"
#include "internal/fleet/primary_watch.h"
#include "internal/fleet/tills_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/fleet/sync_api.h"
#include "internal/pages/fleet/sync_link.h"
#include "internal/pages/sync_auth.h"
#include "internal/salesmirror/repo.h"
#include "internal/tilllink/hub.h"
#include "internal/tilllink/memconn_test.h"
#include "tests/support/eventually.h"

namespace cv::pages::fleet {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using Clock = std::chrono::system_clock;

// Gives each test a hub, the routes and two enrolled tills, t1 and t2, neither of them linked
// until a test calls Link. The name of t1 holds markup on purpose, so that a page which prints it
// unescaped fails.
class TillsPageTest : public testing::FleetTest {
 protected:
  // The hub goes into links_ before the registrations that are handed links_, so a route finds it
  // whether it keeps a copy or a reference.
  void SetUp() override {
    FleetTest::SetUp();
    links_.Link = newSyncLinkHub(deps_);
    // The routes hold the tokens they need; the test needs none back.
    (void)registerSyncAPI(router_, deps_, links_);
    registerTillsPage(router_, deps_, links_);
    registerTillsRoster(router_, deps_, links_);
    registerTillRotateTLSKey(router_, deps_, links_);
    ServeBoth();
    // The table holds the hash of each bearer, while a till sends the plain text: "bearer-1" in an
    // Authorization header is matched to t1 through this row.
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO tills (id, name, role, enrolled_at, bearer_hash) VALUES "
                               "('t1', 'Bar <b>', 'additional', '2026-12-18 09:00:00', ?), "
                               "('t2', 'Kiosk', 'satellite', '2026-12-18 08:00:00', ?)",
                               hashBearer("bearer-1"), hashBearer("bearer-2")));
  }
  // The order matters: closing the hub is what lets the ServeConn calls return, so a join before
  // it could wait forever. The threads use links_ and have to be over before the base fixture is
  // taken down, and a std::thread destroyed while still joinable ends the whole process.
  void TearDown() override {
    links_.Link->Close();
    for (auto& t : linked_) t.join();
    FleetTest::TearDown();
  }
  // Sends a request as the user whose session token is given, with the server's own address as
  // Origin and a form body, the way a page of this till would send it. Requests by bearer, like a
  // till's ping, use Call directly and carry no cookie.
  Answer As(const std::string& token, const std::string& method, const std::string& path,
            const std::string& form = "") {
    return Call(method, path, form,
                {Cookie(token), "Origin: " + BaseURL(true), "Content-Type: application/x-www-form-urlencoded"});
  }
  // Links a till into the hub with its hello and report; the pipe the hub writes to.
  std::shared_ptr<tilllink::Pipe> Link(const std::string& id, const std::string& report) {
    // The pipes are named from the hub's side: the test writes frames to to_hub and reads the
    // hub's frames from from_hub. The thread copies the id and both pointers because it outlives
    // this call, and it may use this because TearDown joins it.
    auto to_hub = std::make_shared<tilllink::Pipe>(), from_hub = std::make_shared<tilllink::Pipe>();
    linked_.emplace_back([this, id, to_hub, from_hub] {
      links_.Link->ServeConn(id, std::make_unique<tilllink::MemConn>(to_hub, from_hub));
    });
    // The handshake runs in a fixed order: the hub's hello is awaited first, then the till's hello
    // goes out, then its report. EXPECT is used here because the ASSERT macros need a function
    // that returns void.
    EXPECT_TRUE(tilllink::nextFrame(*from_hub, "hello", testsupport::kHangLimit));
    tilllink::pushFrame(*to_hub, R"({"v":1,"id":"h1","type":"hello","payload":{"role":"replica","version":"0.0.1"}})");
    tilllink::pushFrame(*to_hub, R"({"v":1,"id":"r1","type":"report","payload":)" + report + "}");
    // The hub reads the frames on its own thread. Without this wait a test could ask for the
    // roster before the report is stored and see a till with nothing to show.
    EXPECT_TRUE(testsupport::Eventually([&] { return links_.Link->ReportOf(id).has_value(); }));
    return from_hub;
  }
  // One thread for each call of Link, kept until TearDown joins them.
  std::vector<std::thread> linked_;
};

TEST_F(TillsPageTest, TheRosterShowsEachLinkInWords) {
  // t1 is linked and reports 3 unsent sales and a pinned key; t2 is left unlinked, so one roster
  // shows both states of a link.
  auto pipe = Link("t1", R"({"version":"0.0.2","update_state":"idle","push_queue_depth":3,"tls_pinned":true})");
  Answer roster = As(manager_token_, "GET", "/ui/tills/roster");
  ASSERT_EQ(roster.status, 200) << roster.body;
  // The checks look at the piece from this till's id to the end of its table row. A search in the
  // whole body could be met by the other till's row.
  const std::string bar = PagesTest::Between(roster.body, "data-till-id=\"t1\"", "</tr>");
  EXPECT_NE(bar.find("data-link=\"up\""), std::string::npos) << bar;
  EXPECT_NE(bar.find("Bar &lt;b&gt;"), std::string::npos) << "a name is text: " << bar;
  EXPECT_NE(bar.find("3 sales waiting to be sent"), std::string::npos) << bar;
  EXPECT_NE(bar.find("Secure link"), std::string::npos) << bar;
  EXPECT_NE(bar.find("/api/sync/tills/t1/revoke"), std::string::npos) << bar;
  const std::string kiosk = PagesTest::Between(roster.body, "data-till-id=\"t2\"", "</tr>");
  EXPECT_NE(kiosk.find("data-link=\"down\""), std::string::npos) << kiosk;
  EXPECT_NE(kiosk.find("Self-order till"), std::string::npos) << kiosk;
  EXPECT_NE(roster.body.find("data-testid=\"tills-network-key-btn\""), std::string::npos) << "no rotation pending";

  // The two refusals differ by design of the routes: the fragment, which a script swaps into the
  // page, answers 403 with no body, while the full page sends the browser elsewhere with 303.
  Answer cashier = As(cashier_token_, "GET", "/ui/tills/roster");
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.body, "");
  EXPECT_EQ(As(cashier_token_, "GET", "/tills").status, 303);
  Answer page = As(manager_token_, "GET", "/tills");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("hx-get=\"/ui/tills/roster\""), std::string::npos) << "a main till refreshes its roster";
  EXPECT_NE(page.body.find("data-till-id=\"t1\""), std::string::npos) << "the roster is in the page at once";
}

// The cloud link's row: none without a client or a credential; in words with
// its state for scripts otherwise.
TEST_F(TillsPageTest, TheRosterShowsTheCloudLinkRow) {
  // Asks for the roster anew on each call, so each result reflects the settings of that moment. An
  // empty string means that the roster has no such row.
  auto row = [&] {
    Answer roster = As(manager_token_, "GET", "/ui/tills/roster");
    EXPECT_EQ(roster.status, 200) << roster.body;
    return PagesTest::Between(roster.body, "data-testid=\"tills-cloud-link\"", "</div>");
  };
  EXPECT_EQ(row(), "") << "no client";
  // The client and the cloud settings are put in place after the routes were registered, so the
  // handlers have to read them at each request. A copy taken at registration would keep the row
  // hidden for good. The client alone is not enough: the row waits for the credential as well.
  deps_.CloudLink = std::make_shared<cloudlink::Client>(cloudlink::Options{});
  EXPECT_EQ(row(), "") << "not enrolled";
  cfg_.Marketplace.EndpointURL = "https://cloud.example";
  cfg_.Marketplace.StoreID = "store-1";
  cfg_.Marketplace.MerchantToken = "tok";
  std::string periodic = row();
  EXPECT_NE(periodic.find(R"(data-cloud-link-state="periodic")"), std::string::npos) << periodic;
  EXPECT_NE(periodic.find("Cloud link:</strong> Periodic"), std::string::npos) << periodic;
  EXPECT_NE(periodic.find("checks in every 2 minutes"), std::string::npos) << periodic;
  // Changing the tier is enough to move the row from "periodic" to "connecting". Nothing in this
  // test opens a live link, so the state can be checked without a race.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "cloud.link_tier", "realtime"));
  std::string connecting = row();
  EXPECT_NE(connecting.find(R"(data-cloud-link-state="connecting")"), std::string::npos) << connecting;
  EXPECT_NE(connecting.find("Opening the live link to the cloud."), std::string::npos) << connecting;
  deps_.CloudLink.reset();
}

TEST_F(TillsPageTest, RevocationClosesTheLinkAndEndsTheBearer) {
  // t1 needs a live link here, as closing it is one of the effects checked below.
  auto pipe = Link("t1", R"({"version":"0.0.2"})");
  EXPECT_EQ(As(cashier_token_, "POST", "/api/sync/tills/t1/revoke").status, 403);
  // An id that is not enrolled gets 404 and must leave no audit row, and neither must the
  // cashier's refused try before it.
  Answer unknown = As(manager_token_, "POST", "/api/sync/tills/nope/revoke");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_TRUE(AuditRows("till_revoked").empty()) << "nothing revoked, nothing recorded";

  Answer revoked = As(manager_token_, "POST", "/api/sync/tills/t1/revoke");
  EXPECT_EQ(revoked.status, 204) << revoked.body;
  // The HX-Trigger header makes htmx raise the event "tills-changed" in the browser, by which a
  // page can learn that the roster is out of date.
  EXPECT_EQ(revoked.Header("HX-Trigger"), "tills-changed");
  // The close may reach the pipe from another thread and after the answer, so it is polled for,
  // and the flag is read under the pipe's mutex. The code and the reason are looked at once the
  // flag has been seen.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(pipe->mu);
    return pipe->closed;
  }));
  EXPECT_EQ(pipe->close_code, 4003);
  EXPECT_EQ(pipe->close_reason, "till revoked");
  // The row is deleted, not marked. With it goes the hash of "bearer-1", which is why the ping
  // further down gets 401.
  EXPECT_EQ(Count("SELECT count(*) FROM tills WHERE id = 't1'"), "0");
  auto rows = AuditRows("till_revoked");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityID, "t1");
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_NE(rows[0].DataJSON.find(R"("name":)"), std::string::npos)
      << "the name stays on the record for what the till left behind: " << rows[0].DataJSON;
  EXPECT_EQ(Call("GET", "/api/sync/ping", "", {"Authorization: Bearer bearer-1"}).status, 401)
      << "the revoked till's next request";

  // From here on this till counts as an additional one. t2 is still enrolled, so the 409 comes
  // from the till's role and not from an unknown id, which would give 404.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://10.0.0.1:8080"));
  Answer on_replica = As(manager_token_, "POST", "/api/sync/tills/t2/revoke");
  EXPECT_EQ(on_replica.status, 409);
  EXPECT_NE(on_replica.body.find("revoke must be done on the primary till"), std::string::npos);
}

// Put back from a backup, this till waits for Bar and for a till that has
// left the roster: the page lists both with how far these books hold each.
// Releasing one takes a manager's PIN every time, ends that wait only, and
// says what may be missing; a till that follows a main till releases nothing.
TEST_F(TillsPageTest, AManagerReleasesATillGoneForGoodAndIsToldWhatMayBeMissing) {
  // The two waits differ in held_until. For t1 it is 09:40, so the page warns of what was made
  // after that; for "gone" it is empty, so everything may be missing. "gone" has no row in tills,
  // so its name Cellar has to come from this table.
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO till_catch_up (till_id, name, cause, since, held_until) VALUES "
                             "('t1', 'Bar <b>', 'restore', '2026-12-18T10:00:00Z', '2026-12-18T09:40:00Z'), "
                             "('gone', 'Cellar', 'restore', '2026-12-18T10:00:00Z', '')"));
  Answer page = As(manager_token_, "GET", "/tills");
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string card = PagesTest::Between(page.body, "data-testid=\"tills-waits\"", "</section>");
  EXPECT_NE(card.find("Bar &lt;b&gt;"), std::string::npos) << card;
  EXPECT_NE(card.find("what it made after that may be missing"), std::string::npos) << card;
  EXPECT_NE(card.find("everything it made may be missing"), std::string::npos) << "Cellar: " << card;
  EXPECT_NE(card.find("/api/sync/tills/gone/release-wait"), std::string::npos) << card;

  // Being signed in as a manager does not replace the PIN: without override_pin the answer is the
  // prompt, and nothing is released yet.
  Answer prompt = As(manager_token_, "POST", "/api/sync/tills/gone/release-wait");
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt") << "a manager is asked too: " << prompt.body;
  // A cashier is refused outright: a PIN prompt of theirs could never pass.
  Answer cashier = As(cashier_token_, "POST", "/api/sync/tills/gone/release-wait", "override_pin=2222");
  EXPECT_EQ(cashier.status, 403) << cashier.body;
  // Both waits still stand, so neither the prompt nor the refused cashier has removed one, even
  // though the cashier's request carried a PIN that works for the manager below.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_catch_up"), "2");

  Answer released = As(manager_token_, "POST", "/api/sync/tills/gone/release-wait", "override_pin=2222");
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_NE(released.body.find("Cellar released."), std::string::npos) << released.body;
  EXPECT_NE(released.body.find("Anything it sold, refunded or voided and never sent may be missing"), std::string::npos)
      << "Cellar: nothing of it held here: " << released.body;
  // The answer to a release shows the waits that remain, so the button for t1 has to be in it.
  EXPECT_NE(released.body.find("/api/sync/tills/t1/release-wait"), std::string::npos) << "Bar is still waited for";
  // The two counts belong together: one row is left and it is t1's, so the row removed was that of
  // "gone" and no other.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_catch_up WHERE till_id = 't1'"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_catch_up"), "1");
  auto rows = AuditRows("till_wait_released");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityID, "gone");
  EXPECT_EQ(rows[0].ActorID, manager_);
  // A repeat is harmless: it answers 200 as before but claims no release, and the audit still
  // holds one row. Two presses in a row therefore end like one.
  Answer again = As(manager_token_, "POST", "/api/sync/tills/gone/release-wait", "override_pin=2222");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.find("released."), std::string::npos) << "nothing to release twice: " << again.body;
  EXPECT_EQ(AuditRows("till_wait_released").size(), 1u);
  // A release changes data, so a plain GET of the same path must not trigger it.
  EXPECT_EQ(As(manager_token_, "GET", "/api/sync/tills/t1/release-wait").status, 405);

  // The PIN is right and the wait for t1 exists, so the 409 can come only from this till now
  // following a main till. The counts after it show that the wait was left alone.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://10.0.0.1:8080"));
  Answer on_replica = As(manager_token_, "POST", "/api/sync/tills/t1/release-wait", "override_pin=2222");
  EXPECT_EQ(on_replica.status, 409) << on_replica.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_catch_up WHERE till_id = 't1'"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_catch_up"), "1");
}

TEST_F(TillsPageTest, TheNetworkKeyChangesOnceWhateverThePresses) {
  EXPECT_EQ(As(cashier_token_, "POST", "/api/tills/rotate-tls-key").status, 403);
  EXPECT_TRUE(cert_->NextPin().empty()) << "a refusal starts nothing";
  // The first press starts the change and the second finds it pending: both answer 200 with the
  // same next_pin, but started is true and then false. A second key made here would leave tills
  // that were told the first pin waiting for the wrong one.
  Answer first = As(manager_token_, "POST", "/api/tills/rotate-tls-key");
  ASSERT_EQ(first.status, 200) << first.body;
  Answer second = As(manager_token_, "POST", "/api/tills/rotate-tls-key");
  auto a = nlohmann::json::parse(first.body)["data"], b = nlohmann::json::parse(second.body)["data"];
  EXPECT_EQ(a["next_pin"], cert_->NextPin());
  EXPECT_EQ(a["next_pin"].get<std::string>().size(), 64u);
  EXPECT_EQ(a["next_pin"], b["next_pin"]);
  EXPECT_EQ(a["started"], true);
  EXPECT_EQ(b["started"], false);
  // This test never calls Link, so the number of tills told is 0 although two are enrolled: the
  // count is of live links.
  EXPECT_EQ(a["linked_tills_told"], 0) << "no till linked";
  // Two presses, one audit row: it is the start of a change that is recorded, with the pin it
  // leads to.
  auto rows = AuditRows("lan_tls_rotation_started");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON)["next_pin"], a["next_pin"]);
  Answer roster = As(manager_token_, "GET", "/ui/tills/roster");
  EXPECT_EQ(roster.body.find("tills-network-key-btn"), std::string::npos) << "the button hides while pending";

  // An additional till is refused even while a change is pending, with a text that sends the user
  // to the main till.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://10.0.0.1:8080"));
  Answer joined = As(manager_token_, "POST", "/api/tills/rotate-tls-key");
  EXPECT_EQ(joined.status, 409);
  EXPECT_NE(joined.body.find("change the network key on the main till"), std::string::npos);
  // The till is made a main till again first, so that the next refusal can come only from the
  // missing key and not from the role.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", ""));
  // SetServing hands back a function that restores what was served before. It is called straight
  // after the request and ahead of the checks, so the missing key does not last into whatever runs
  // next.
  auto put_back = lantls::SetServing(nullptr);
  Answer no_tls = As(manager_token_, "POST", "/api/tills/rotate-tls-key");
  put_back();
  EXPECT_EQ(no_tls.status, 409);
  EXPECT_EQ(no_tls.Header("X-CV-Response"), "refused");
  EXPECT_NE(no_tls.body.find("no network security key"), std::string::npos) << no_tls.body;
}

TEST(TillPeerView, FromTheLastHelloAndReport) {
  // One fixed time serves all the cases. The limit is tested to the millisecond, 12 s against
  // 12.001 s, and reading the clock again for each case would blur it.
  const Clock::time_point now = Clock::now();
  // Builds a till that has said hello and whose last frame is age old. An empty state stands for a
  // till that has not reported, so HasReport stays false.
  auto peer = [&](std::string version, std::string state, Clock::duration age = 1s, std::string role = "replica") {
    tilllink::PeerInfo p;
    p.HasHello = true;
    p.hello.role = role;
    p.hello.version = version;
    p.LastFrame = now - age;
    p.HasReport = !state.empty();
    p.report.update_state = state;
    return p;
  };
  // Fields that a case leaves out keep their defaults and are compared too, so each case also says
  // what must not be set. With "0.37.0" as the own version, "0.38" is newer, and "dev" gives no
  // comparison at all. "failed:Net Timeout!" becomes the state "failed" with the code
  // "nettimeout": lower case, the space and the exclamation mark dropped. A till silent for too
  // long loses Linked but keeps its role and version.
  struct Case {
    std::string what;
    tilllink::PeerInfo peer;
    tillPeerView want;
  } cases[] = {
      {"an older release, idle: can be updated", peer("0.36.0", "idle"),
       {.Linked = true, .Role = "replica", .Version = "0.36.0", .VersionCmp = "older", .UpdateState = "idle",
        .CanUpdateNow = true, .HasReport = true}},
      {"the last frame 12 s ago is still linked", peer("0.37.0", "", 12s),
       {.Linked = true, .Role = "replica", .Version = "0.37.0", .VersionCmp = "same"}},
      {"12.001 s ago it is not", peer("0.37.0", "", 12001ms), {.Role = "replica", .Version = "0.37.0", .VersionCmp = "same"}},
      {"failed with a code in other letters", peer("0.38", "failed:Net Timeout!"),
       {.Linked = true, .Role = "replica", .Version = "0.38", .VersionCmp = "newer", .UpdateState = "failed",
        .UpdateCode = "nettimeout", .HasReport = true}},
      {"failed as unsupported: by hand", peer("0.36.0", "failed:unsupported"),
       {.Linked = true, .Role = "replica", .Version = "0.36.0", .VersionCmp = "older", .UpdateState = "manual",
        .HasReport = true}},
      {"failed with a bare colon", peer("dev", "failed:"),
       {.Linked = true, .Role = "replica", .Version = "dev", .UpdateState = "failed", .HasReport = true}},
      {"a code longer than 32 kept characters", peer("dev", "failed:" + std::string(40, 'a')),
       {.Linked = true, .Role = "replica", .Version = "dev", .UpdateState = "failed", .UpdateCode = std::string(32, 'a'),
        .HasReport = true}},
      {"downloading cannot be updated now", peer("0.36.0", "downloading"),
       {.Linked = true, .Role = "replica", .Version = "0.36.0", .VersionCmp = "older", .UpdateState = "downloading",
        .HasReport = true}},
      {"another state word is dropped; a primary role is not shown", peer("0.37.0", "rebooting", 1s, "primary"),
       {.Linked = true, .Version = "0.37.0", .VersionCmp = "same", .HasReport = true}},
  };
  // CanUpdateNow is expected in a single case, a linked till on an older release that reports
  // "idle". The same release while downloading, or failed as unsupported, does not qualify.
  for (const Case& c : cases) EXPECT_EQ(tillPeerViewOf("0.37.0", now, c.peer), c.want) << c.what;
  // A peer without hello and report gives the default view, in which even Linked is false.
  EXPECT_EQ(tillPeerViewOf("0.37.0", now, {}), tillPeerView{}) << "no live link";
}

// A stand-in main till: the ping answers what the test sets.
class PromoteTest : public TillsPageTest {
 protected:
  // The base SetUp comes first because it provides the settings written here. The main till is a
  // member, so it already runs and has an address by now. These rows turn the till into t9, an
  // additional till whose receipts start with "9-".
  void SetUp() override {
    TillsPageTest::SetUp();
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", main_.Base()));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "my-bearer"));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.till_id", "t9"));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.receipt_prefix", "9-"));
  }
  std::atomic<int> ping_status_{200};
  testsupport::TempDir main_dir_{"promote-main"};
  // The body is the same whatever the status, so the status alone decides in these tests: with 200
  // the main till counts as alive and blocks the promotion, with 401 the promotion goes through.
  testing::LoopbackTill main_{main_dir_.path(), [this](http::ResponseWriter& w, http::Request&) {
                       w.WriteHeader(ping_status_.load());
                       // A failed write shows in what the test's client reads.
                       (void)w.Write(R"({"data":{"link":1,"version":"0.1.0"}})");
                     }};
};

TEST_F(PromoteTest, OnlyAnAdditionalTillWhoseMainTillIsGoneWithAManagersPIN) {
  // The typed word is checked ahead of the PIN: this request has no PIN either, yet it gets 400
  // and not the prompt.
  Answer lower = As(manager_token_, "POST", "/api/sync/promote", "confirm=promote");
  EXPECT_EQ(lower.status, 400);
  EXPECT_NE(lower.body.find("Type PROMOTE in capital letters"), std::string::npos) << lower.body;
  Answer prompt = As(manager_token_, "POST", "/api/sync/promote", "confirm=PROMOTE");
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt") << "a manager is asked too: " << prompt.body;
  // The prompt carries the typed word along as a form field. Without it the post with the PIN
  // would arrive unconfirmed and fail with 400.
  EXPECT_NE(prompt.body.find("name=\"confirm\" value=\"PROMOTE\""), std::string::npos) << prompt.body;
  // A cashier is refused outright, where a PIN prompt of theirs that no PIN
  // could pass said "Manager or admin required" with 200.
  Answer cashier = As(cashier_token_, "POST", "/api/sync/promote", "confirm=PROMOTE&override_pin=2222");
  EXPECT_EQ(cashier.status, 403) << "a cashier cannot promote: " << cashier.body;
  EXPECT_EQ(deps_.SyncPrimaryURL(ctx_), main_.Base());

  // Word and PIN are right, and still the promotion stops, because the main till answers its ping
  // with 200.
  Answer answered = As(manager_token_, "POST", "/api/sync/promote", "confirm=PROMOTE&override_pin=2222");
  EXPECT_EQ(answered.status, 409) << answered.body;
  EXPECT_NE(answered.body.find("two main tills in one shop would split its books"), std::string::npos);
  EXPECT_EQ(deps_.SyncPrimaryURL(ctx_), main_.Base()) << "nothing changed";

  ping_status_ = 401;
  Answer promoted = As(manager_token_, "POST", "/api/sync/promote", "confirm=PROMOTE&override_pin=2222");
  EXPECT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_NE(promoted.body.find("✓ This till is now the shop&#39;s main till."), std::string::npos) << promoted.body;
  EXPECT_EQ(deps_.SyncPrimaryURL(ctx_), "");
  // The promotion clears the sync settings, with one exception: the receipt prefix stays, so this
  // till's receipts go on under "9-". If it were dropped, new numbers could clash with those of
  // other tills.
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE key LIKE 'sync.%' AND key != 'sync.receipt_prefix'"), "0");
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE key = 'sync.receipt_prefix'"), "1");
  auto rows = AuditRows("till_promoted");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].EntityID, "-");

  Answer again = As(manager_token_, "POST", "/api/sync/promote", "confirm=PROMOTE&override_pin=2222");
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("already a main till"), std::string::npos) << again.body;
}

TEST_F(PromoteTest, APromotedTillTakesItsCopyIntoItsBooks) {
  // The till's own sale is not voided here, while the copy below holds it as voided. The promotion
  // has to bring that change over.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO sales (id, receipt_no, subtotal, total, local_date) VALUES "
                                   "('own', '9-1', 250, 250, '2026-03-14')"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sales_mirror.enabled", "1"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sales_mirror.epoch", "old-epoch"));
  // Each record gets a void time of 11:00, completed ones included. That is the latest time in the
  // copy, later than the sale at 10:00 and the hold at 10:05, and it is where the 11:00 in the
  // note and in held_until comes from.
  auto sale = [](std::string id, std::string till, std::string status) {
    return salesmirror::MirrorRecord{
        .Seq = 5, .Op = "sale",
        .Sale = salesmirror::MirrorSale{.ID = id, .OriginTillID = till, .ReceiptNo = "R-" + id, .Status = status,
                                        .SaleType = "sale", .TenderType = "cash", .Currency = "GBP",
                                        .CreatedAt = "2026-03-14 10:00:00", .VoidedAt = "2026-03-14 11:00:00",
                                        .LocalDate = "2026-03-14"}};
  };
  // A return the old main till made of a sale this till's copy never got.
  salesmirror::MirrorRecord lone = sale("r9", "main-1", "completed");
  // The link names "never-copied", which is neither in this till's sales nor among the records. A
  // refund without its sale cannot go into the books, so r9 is the one that has to fail and stay
  // in the copy.
  lone.Sale->SaleType = "return";
  lone.Sale->Links = {{.ID = "k9", .OriginalSaleID = "never-copied", .Reason = "return"}};
  // A refund another till was making of the sale m1 when the old main till stopped.
  salesmirror::MirrorRecord held = sale("m1", "t2", "completed");
  // The hold covers the one unit of 250 and belongs to t2, the till that was making the refund.
  held.Sale->RefundHolds = {{.ID = "h1", .TillID = "t2", .Method = "cash", .Total = 250,
                             .Lines = {{.ItemID = "item-1", .Qty = 1, .UnitPrice = 250}},
                             .CreatedAt = "2026-03-14T10:05:00Z"}};
  salesmirror::SalesMirrorRepo repo(fx_->db());
  // Fills the copy as a transfer from the old main till would, under the epoch set above. "own"
  // comes with origin t0 and not t9, yet no wait for t0 is expected later, as the sale is one this
  // till holds itself.
  ASSERT_TRUE(repo.ApplyStatePage(ctx_, "", {.Epoch = "old-epoch", .MainTillID = "main-1", .ResumeSeq = 5,
                                             .Records = {held, sale("own", "t0", "voided"), lone},
                                             .Options = {.OwnTillID = "t9"}}));
  ping_status_ = 401;
  Answer promoted = As(manager_token_, "POST", "/api/sync/promote", "confirm=PROMOTE&override_pin=2222");
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  // Each line traces to one record: m1 is added, "own" is marked voided, h1 is carried over as a
  // hold, and r9 fails and is named with its reason. The counts are 1 throughout, so the order of
  // the lines is checked as well.
  EXPECT_TRUE(pages::testing::AppearInOrder(
      pages::testing::ShownText(promoted.body),
      {"Copied sales from the other tills added to this till&#39;s record: 1.",
       "Sales on this till marked voided as in the copy: 1.",
       "Refunds and voids the other tills were making when the old main till stopped, held back here as it held "
       "them: 1.",
       "✗ Copied sales that could not be added and stay in the copy: 1 (see the problems list).",
       "✗ R-r9: they refund sales this till does not hold yet. They are added by themselves once those sales "
       "arrive: have the tills that made them join this one."}))
      << promoted.body;
  // The hold keeps its id and its till. If it were put down to this till or lost, the same sale
  // could be refunded a second time while t2 is away.
  EXPECT_EQ(Count("SELECT count(*) FROM refund_holds WHERE id = 'h1' AND original_sale_id = 'm1' AND till_id = 't2'"),
            "1");
  bool named = false;
  // The list may hold other problems too, so it is searched for the right key and text and not
  // compared as a whole.
  for (const auto& p : logging::OpenProblems(clock::Now(), std::chrono::nanoseconds(0))) {
    named |= p.Key == "sales_mirror.adopt_failed" && p.Msg.find("R-r9 refund a sale this till does not hold yet") !=
                                                         std::string::npos;
  }
  EXPECT_TRUE(named) << "the problems list names it, why, and what to do";
  EXPECT_EQ(Count("SELECT value FROM settings WHERE key = 'sync.sales_mirror_adopt_pending'"), "1")
      << "tried again until its sale arrives";
  // A sale that is taken over keeps the till that made it, t2, while the own sale below is changed
  // in place and not added again.
  EXPECT_EQ(Count("SELECT count(*) FROM sales WHERE id = 'm1' AND till_id = 't2'"), "1");
  EXPECT_EQ(Count("SELECT count(*) FROM sales WHERE id = 'own' AND status = 'voided'"), "1");
  EXPECT_EQ(Count("SELECT count(*) FROM sales_mirror_log"), "0") << "the other tills get these by a transfer";
  // The old main till's epoch must not live on here, since this till now starts a record of its
  // own.
  EXPECT_NE(deps_.Settings->Get(ctx_, "sales_mirror.epoch").value().value_or(""), "old-epoch");
  auto rows = AuditRows("sales_adopted");
  ASSERT_EQ(rows.size(), 1u);
  // The whole object is compared, so a key that is new or missing fails as surely as a wrong
  // count. The order in waiting_for counts too, as JSON arrays are compared item by item.
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON),
            (nlohmann::json{{"adopted", 1}, {"failed", 1}, {"voided", 1}, {"holds_carried", 1},
                            {"holds_of_made_returns", 0}, {"own_outside_z", 0}, {"late_outside_z", 0},
                            {"own_late_counted", 0}, {"waiting_for", {"main-1", "t2"}}}));
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE key = 'reports.eod_window_floor'"), "0")
      << "the copy holds no Z of the old main till";
  // The copy may lag behind what the other tills did: this till waits for
  // each of them, its own sales aside, and the note says how far the copy
  // of each goes and what ends the wait.
  EXPECT_TRUE(pages::testing::AppearInOrder(
      pages::testing::ShownText(promoted.body),
      {"Refunds, voids and holds of a till&#39;s sales wait until it has joined this till again",
       "main-1\u2069, the previous main till: the copy holds its records up to \u206814/03/2026 11:00\u2069.",
       "t2\u2069: the copy holds its records up to \u206814/03/2026 11:00\u2069."}))
      << promoted.body;
  // Both tills are held to 11:00, the latest time their records show. The total of two below
  // proves that there is no wait for this till itself or for t0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_catch_up WHERE till_id IN ('main-1', 't2') AND cause = 'promotion' AND "
                  "held_until = '2026-03-14T11:00:00Z'"),
            "2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_catch_up"), "2");
}

// The old main till's last Z closed its day: this till's next Z starts
// there, counts the own sale that reached the old main till after it, and
// the note names the own sale that never reached it.
TEST_F(PromoteTest, ThePromotedTillsNextZStartsAtTheOldMainTillsLastZ) {
  // Three own sales made at the same minute, an hour before the old main till's Z at 22:00. What
  // tells them apart is set up next: when, or whether, each one reached the old main till.
  for (const char* id : {"pushed", "late", "unsent"}) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO sales (id, receipt_no, subtotal, total, local_date, created_at) "
                                     "VALUES (?, ?, 100, 100, '2026-03-14', '2026-03-14T21:00:00Z')",
                               id, std::string("9-") + id));
  }
  // "pushed" arrived at 21:00:05, before the Z, and so is in it. "late" arrived at 22:30, after
  // it. "unsent" gets no row, as it never arrived.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO mirror_sale_arrivals (id, completed_at) VALUES "
                                   "('pushed', '2026-03-14 21:00:05'), ('late', '2026-03-14 22:30:00')"));
  // The cursor is set to the outbox entry of "late", so "pushed" and "late" count as sent and
  // "unsent", inserted after them, does not.
  ASSERT_TRUE(deps_.Settings->Set(
      ctx_, "sync.push_cursor", Count("SELECT seq FROM sync_push_outbox WHERE entry_id = 'late'")));
  salesmirror::MirrorClose z{.ID = "z", .OriginTillID = "main-1", .Kind = "eod", .Period = "2026-03-14",
                             .ContentJSON = "{}", .CreatedAt = "2026-03-14 22:00:00"};
  // The copy holds a single record, the close, and no sales. There is nothing to take over, and
  // only the start of the next Z and the late sales are at stake.
  ASSERT_TRUE(salesmirror::SalesMirrorRepo(fx_->db())
                  .ApplyStatePage(ctx_, "", {.Epoch = "e", .MainTillID = "main-1", .ResumeSeq = 5,
                                             .Records = {{.Seq = 5, .Op = "close", .Close = z}},
                                             .Options = {.OwnTillID = "t9"}}));
  ping_status_ = 401;
  Answer promoted = As(manager_token_, "POST", "/api/sync/promote", "confirm=PROMOTE&override_pin=2222");
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  // The one sale counted here is "unsent": made at 21:00, before the close, but unknown to the
  // till that closed.
  EXPECT_NE(promoted.body.find("<p class=\"muted\">⚠ Sales made before the previous main till&#39;s last close "
                               "that may be in no Z report: 1. Check them in Reports.</p>"),
            std::string::npos)
      << promoted.body;
  // The floor is the time of the old main till's Z. Without it this till's next Z would reach
  // further back and count "pushed" a second time.
  EXPECT_EQ(deps_.Settings->Get(ctx_, "reports.eod_window_floor").value().value_or(""), "2026-03-14 22:00:00");
  // Only "late" gets a recorded_at, its arrival at 22:30. That lies after the floor of 22:00, so
  // the next Z counts it although it was made at 21:00. The other two keep none, shown as "-". All
  // three have the same created_at, so the id sets the order.
  EXPECT_EQ(fx_->db()
                .QueryRow(ctx_, "SELECT group_concat(id || '=' || COALESCE(recorded_at, '-'), ' ') FROM (SELECT * "
                                "FROM sales ORDER BY created_at, id)")
                .Get<std::string>()
                .value_or("?"),
            "late=2026-03-14 22:30:00 pushed=- unsent=-");
  // The arrivals have done their work once the sales are stamped, and none may be left behind.
  EXPECT_EQ(Count("SELECT count(*) FROM mirror_sale_arrivals"), "0");
  auto rows = AuditRows("sales_adopted");
  ASSERT_EQ(rows.size(), 1u);
  // own_outside_z is "unsent" and own_late_counted is "late"; "pushed" shows up in neither. The
  // empty list is spelled out as json::array() because a bare pair of braces would not give an
  // empty array.
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON),
            (nlohmann::json{{"adopted", 0}, {"failed", 0}, {"voided", 0}, {"holds_carried", 0},
                            {"holds_of_made_returns", 0}, {"own_outside_z", 1},
                            {"late_outside_z", 0}, {"own_late_counted", 1}, {"waiting_for", nlohmann::json::array()}}));
}

TEST_F(PromoteTest, TheJoinedTillsPageShowsItsLink) {
  // The watch is put into deps_ after the routes were registered, so the page has to look it up at
  // each request. It shares the settings with the page.
  auto watch = std::make_shared<cv::fleet::PrimaryWatch>(deps_.Settings);
  deps_.PrimaryWatch = watch;
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.last_contact_at", "2026-12-18T09:30:00Z"));
  // The page's state after the failures is what is checked.
  for (int i = 0; i < 3; ++i) (void)watch->ContactFailed(ctx_);
  Answer page = As(manager_token_, "GET", "/tills");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("data-testid=\"tills-link-unreachable\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("data-testid=\"tills-promote\""), std::string::npos);
  // The additional till shows its own link and the promotion instead of the roster's actions, in
  // line with the 409 that a revocation gets there.
  EXPECT_EQ(page.body.find("tills-revoke"), std::string::npos) << "no revocation on an additional till";
  // Without a bearer the till cannot identify itself to its main till. The failed contacts still
  // stand, yet the page has to ask for a new join, as waiting for the main till would not help.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", ""));
  page = As(manager_token_, "GET", "/tills");
  EXPECT_NE(page.body.find("data-testid=\"tills-link-rejoin\""), std::string::npos) << page.body;
}

}  // namespace
}  // namespace cv::pages::fleet
