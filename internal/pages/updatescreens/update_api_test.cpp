// The update routes against the real server with a scripted release and install.
#include <nlohmann/json.hpp>

#include "internal/pages/update_answers.h"
#include "internal/pages/updatescreens/updates_fixture_test.h"
#include "internal/pos/service.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/updates/release.h"

namespace cv::pages::updatescreens {
namespace {

using pages::testing::ShownText;
using testing::UpdatesTest;

// A cashier is signed in, so the router lets the request through and the handlers' own check must
// refuse it. The Android route is left out because it accepts a cashier with a manager's PIN.
TEST_F(UpdatesTest, EveryUpdateRouteButAndroidIsForManagers) {
  struct Route {
    std::string method, path;
  } routes[] = {{"POST", "/api/update/apply"}, {"GET", "/api/update/status"}, {"GET", "/api/update/notes"},
                {"POST", "/api/update/check"}, {"POST", "/api/settings/update-schedule"}};
  for (const auto& r : routes) {
    auto res = r.method == "GET" ? Get(r.path, cashier_token_) : PostForm(r.path, cashier_token_, {});
    EXPECT_EQ(res.status, 403) << r.path;
    EXPECT_EQ(res.body, "manager only\n") << r.path;
  }
  // Shows that the right is checked before the release check, not just that the answer is a
  // refusal.
  EXPECT_EQ(checks_, 0) << "nothing is asked of the release service for them";
  // This route words its refusal through the translations, so its body differs from the plain
  // "manager only". No till t1 is set up; the right is checked before the lookup.
  auto forbidden = PostForm("/api/tills/t1/update-now", cashier_token_, {});
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, "Manager or admin required\n");
}

// Walks one till through the answers of the check route. The steps build on each other: the
// release offered, the stored schedule and the stuck flag carry over from one to the next.
TEST_F(UpdatesTest, CheckAnswersWhatThisTillCanDoWithTheNewestRelease) {
  auto check = [&] { return ShownText(PostForm("/api/update/check", manager_token_, {}).body); };
  EXPECT_EQ(check(), "✗ Could not reach the update server — try again later") << "no check has succeeded yet";
  {
    // The scripted status is shared with the server's handlers, so it is replaced under the lock.
    // Latest stays empty here, which leads to the failure branch, and Problem then selects the
    // message.
    std::lock_guard lock(mu_);
    status_ = {.Problem = std::string(updates::kPlainHTTPRefused)};
  }
  EXPECT_EQ(check(), "✗ The update address uses plain http to another computer, which this till refuses. Set an "
                     "https address for updates.");
  // The second argument marks the release as not newer. The version shown is the running one,
  // which the fixture sets to 0.36.3.
  Offer("0.36.3", false);
  EXPECT_EQ(check(), "✓ Up to date (v0.36.3)");
  // Markup in the version proves the escaping: the body must hold &lt;b&gt; and not a tag.
  Offer("0.36.4<b>");
  auto offer = PostForm("/api/update/check", manager_token_, {});
  EXPECT_EQ(offer.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(offer.body.find("⬆ v0.36.4&lt;b&gt; — "), std::string::npos) << offer.body;
  EXPECT_NE(offer.body.find(R"(hx-post="/api/update/apply" hx-swap="none" hx-confirm="Install the update now?)"),
            std::string::npos)
      << offer.body;
  EXPECT_NE(offer.body.find(R"(data-confirm-ok="Update now")"), std::string::npos);

  // Sets up the blocked case: no in-app install and an unwritable folder. The schedule counts as
  // on because nothing has been stored for it yet.
  supported_ = false;
  // The flag belongs to the process and not to this fixture's server, so it is reset before the
  // test relies on it.
  updates::SetAutoUpdateStuck(false);
  unwritable_ = true;
  EXPECT_EQ(check(), "⬆ Update available v0.36.4&lt;b&gt; — automatic updates are on, but this till&#39;s program folder "
                     "can&#39;t be written");
  EXPECT_TRUE(updates::AutoUpdateStuck());
  // With the schedule off there is nothing to be stuck, so the same till now gets the general
  // text. This check leaves the flag alone, so it is still set for the last step.
  Store("update.auto_enabled", "false");
  EXPECT_EQ(check(), "⬆ Update available v0.36.4&lt;b&gt; — In-app update isn&#39;t available for this install");
  supported_ = true;
  check();
  EXPECT_FALSE(updates::AutoUpdateStuck()) << "offering the install clears the flag";
}

// Covers the apply route's JSON bodies byte for byte, including the final newline, and the status
// for each kind of failure.
TEST_F(UpdatesTest, ApplyAnswersTheUpdateEnvelope) {
  auto apply = [&] { return PostForm("/api/update/apply", manager_token_, {}); };
  Offer("0.36.3", false);
  auto current = apply();
  EXPECT_EQ(current.status, 200);
  EXPECT_EQ(current.Header("Content-Type"), "application/json");
  EXPECT_EQ(current.body, R"j({"data":{"already_current":true,"message":"Already up to date (v0.36.3)"},"error":null})j" "\n");
  // With nothing newer the installer must not be called at all; the answer alone would not show
  // that.
  EXPECT_TRUE(Installs().empty());

  Offer("0.36.4");
  auto done = apply();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"j({"data":{"message":"Update installed — the till restarts now","version":"0.36.4"},"error":null})j" "\n");

  // Errors are told apart by their kind or by their text, so the table has both. In the disk case
  // the need is rounded up and the free room down: 48,200,001 bytes reads as 49 MB and 12,999,999
  // as 12 MB, so the message does not promise room that is missing.
  struct Case {
    Error err;
    int status;
    std::string body;
  } failures[] = {
      {Error("releases API: v0.36.4 is no longer offered; already on the latest version"), 200,
       R"j({"data":{"already_current":true,"message":"Already up to date (v0.36.3)"},"error":null})j" "\n"},
      {selfupdate::ErrBusy, 409,
       R"j({"data":null,"error":"An update is already being installed. Wait for the till to restart."})j" "\n"},
      {Errorw("release signature check failed: x", {updates::ErrSignature}), 502,
       R"j({"data":null,"error":"The downloaded update failed its safety check and was not installed. Try again later."})j" "\n"},
      {Error("checksum mismatch: got a want b"), 502,
       R"j({"data":null,"error":"The downloaded update failed its safety check and was not installed. Try again later."})j" "\n"},
      {Errorw("Get \"u\": Could not connect", {updates::ErrNetwork}), 502,
       R"j({"data":null,"error":"Could not reach the update server — try again later"})j" "\n"},
      {Error("release asset is not on the trusted release host: https://x"), 502,
       R"j({"data":null,"error":"The update could not be installed. Try again later."})j" "\n"},
      // A disk short of room is said with what it needs and what it has, not
      // "try again later" (it would fail again).
      {Errorw("install new binary: needs more room", {selfupdate::ErrNoRoomForUpdate})
           .WithDetail(selfupdate::NoRoomForUpdate{.Needed = 48'200'001, .Free = 12'999'999}),
       507,
       R"j({"data":null,"error":"The update could not be installed: it needs 49 MB free on the disk that holds the till's program, and only 12 MB are free. Nothing was changed. Free some space on it, then update again."})j" "\n"},
      {Errorw("install new binary: copy x: no space left on device", {selfupdate::ErrNoRoomForUpdate}), 507,
       R"j({"data":null,"error":"The update could not be installed: the disk that holds the till's program is short of free space. Nothing was changed. Free some space on it, then update again."})j" "\n"},
  };
  // 0.36.4 is still on offer from above, so each case gets past the check and fails in the
  // installer. The first one still ends in 200, naming the running 0.36.3.
  for (const auto& f : failures) {
    FailInstallsWith(Fail(f.err));
    auto res = apply();
    EXPECT_EQ(res.status, f.status) << f.err.message();
    EXPECT_EQ(res.body, f.body) << f.err.message();
  }

  supported_ = false;
  auto unsupported = apply();
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_EQ(unsupported.body, R"j({"data":null,"error":"In-app update isn't available for this install"})j" "\n");
  // Support is switched back on so that the open basket is the only thing left to stop the update.
  supported_ = true;
  deps_.Engine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
  pos::BasketLine tea;
  tea.Name = "Tea";
  tea.Qty = 1;
  // The basket is what the test reads back; this step's own answer is not under test.
  (void)deps_.Engine->AddLineWithModifiers({}, 1, tea);
  // The earlier applies have already raised the counter, so the test compares with its value now
  // and not with zero.
  int before = checks_;
  auto open_sale = apply();
  EXPECT_EQ(open_sale.status, 409);
  EXPECT_EQ(open_sale.body, R"j({"data":null,"error":"A sale is open or a shift is being closed. Finish it, then update."})j" "\n");
  EXPECT_EQ(checks_, before) << "an open sale stops it before anything is fetched";
}

// Both routes work from what the till already knows. The count of release checks at the end is
// what proves it, so no check may be added to this test.
TEST_F(UpdatesTest, StatusAndNotesReadWithoutANetworkCall) {
  auto status = Get("/api/update/status", manager_token_);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Cache-Control"), "no-store");
  auto j = nlohmann::json::parse(status.body);
  // Without an install since the start, the running and installed versions agree and no restart is
  // pending.
  EXPECT_EQ(j["data"]["running_version"], j["data"]["installed_version"]);
  EXPECT_EQ(j["data"]["restart_pending"], false);
  EXPECT_TRUE(j["error"].is_null());

  auto none = Get("/api/update/notes", manager_token_);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "") << "nothing newer, nothing to show";
  // The offer reaches the notes route through the remembered status, without a check in between.
  Offer("0.36.4");
  auto notes = Get("/api/update/notes", manager_token_);
  EXPECT_EQ(notes.status, 200);
  EXPECT_EQ(notes.Header("Cache-Control"), "no-store");
  EXPECT_EQ(ShownText(notes.body), "The notes of this update can&#39;t be shown here. Read them on the release page");
  EXPECT_NE(notes.body.find(R"(href="https://releases.example/v" target="_blank")"), std::string::npos) << notes.body;
  EXPECT_EQ(checks_, 0);
}

// The cases share one store and run in order, so each expected value is what has built up so far.
// Moving a case changes what the later ones must expect.
TEST_F(UpdatesTest, TheScheduleFormStoresOnlyValidTimesAndPolicies) {
  // "<absent>" stands for a key that was never stored, as opposed to one stored empty. The refused
  // cases come first so that they can prove nothing was written, not even the valid 02:30 beside a
  // bad policy. The fifth and sixth forms lack fleet_follow and keep "nightly"; the last one sends
  // next_idle, which is stored as empty.
  struct Case {
    pages::testing::Fields form;
    int status;
    std::string body, enabled, time, follow;
  } cases[] = {
      {{{"enabled", "on"}, {"time", "24:00"}}, 400, "time must be HH:MM\n", "<absent>", "<absent>", "<absent>"},
      {{{"time", "3:00"}}, 400, "time must be HH:MM\n", "<absent>", "<absent>", "<absent>"},
      {{{"enabled", "on"}, {"time", "02:30"}, {"fleet_follow", "later"}}, 400,
       "fleet_follow must be next_idle or nightly\n", "<absent>", "<absent>", "<absent>"},
      {{{"enabled", "on"}, {"time", " 02:30 "}, {"fleet_follow", "nightly"}}, 204, "", "", "02:30", "nightly"},
      {{{"enabled", "1"}, {"time", "23:59"}}, 204, "", "", "23:59", "nightly"},
      {{}, 204, "", "false", "", "nightly"},
      {{{"enabled", "on"}, {"time", "04:00"}, {"fleet_follow", "next_idle"}}, 204, "", "", "04:00", ""},
  };
  for (const auto& c : cases) {
    auto res = PostForm("/api/settings/update-schedule", manager_token_, c.form);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(Stored("update.auto_enabled"), c.enabled);
    EXPECT_EQ(Stored("update.auto_time"), c.time);
    EXPECT_EQ(Stored("update.fleet_follow"), c.follow);
  }
}

// Follows the ways to authorise: none, a wrong PIN, the right PIN from a cashier's session, and a
// manager's session without a PIN.
TEST_F(UpdatesTest, AndroidInstallIsAuthorisedByAManagerAndRecorded) {
  // A newer release must be on offer, or the route would answer "already up to date" before it
  // looks at the PIN.
  Offer("0.36.4");
  auto no_pin = PostForm("/api/update/android-install", cashier_token_, {});
  EXPECT_EQ(no_pin.status, 403);
  EXPECT_EQ(no_pin.body, R"j({"data":null,"error":"A manager's PIN is needed to install the update."})j" "\n");
  auto wrong = PostForm("/api/update/android-install", cashier_token_, {{"manager_pin", "1111"}});
  EXPECT_EQ(wrong.status, 403);
  auto pin = PostForm("/api/update/android-install", cashier_token_, {{"manager_pin", "2222"}});
  EXPECT_EQ(pin.status, 200) << pin.body;
  EXPECT_EQ(pin.body, R"j({"data":{"message":"Update allowed — the download starts."},"error":null})j" "\n");
  auto session = PostForm("/api/update/android-install", manager_token_, {});
  EXPECT_EQ(session.status, 200);
  auto rows = AuditRows("update_authorized");
  // One row for the PIN and one for the session; the two refusals before them left none.
  ASSERT_EQ(rows.size(), 2u);
  // The same manager session that was enough a moment ago is refused once the till is a self-order
  // kiosk.
  Store("display.mode", "self_order");
  EXPECT_EQ(PostForm("/api/update/android-install", manager_token_, {}).status, 403) << "a kiosk always asks for a PIN";
  EXPECT_EQ(AuditRows("update_authorized").size(), 2u) << "a refusal writes no row";
  EXPECT_TRUE(Installs().empty()) << "the server itself installs nothing";
}

// Checks the order of the gates: the main-till test comes before the till is looked up, so t1 need
// not exist for the first answer.
TEST_F(UpdatesTest, UpdateNowIsForTheMainTillsLinkedTills) {
  Store("sync.primary_url", "https://main.local:8080");
  auto replica = PostForm("/api/tills/t1/update-now", manager_token_, {});
  EXPECT_EQ(replica.status, 409);
  EXPECT_EQ(replica.body, "update a till from the main till\n");
  // An empty address makes this the main till again. The request then gets as far as the lookup,
  // which finds no t1.
  Store("sync.primary_url", "");
  EXPECT_EQ(PostForm("/api/tills/t1/update-now", manager_token_, {}).body, "till not found\n");
}

}  // namespace
}  // namespace cv::pages::updatescreens
