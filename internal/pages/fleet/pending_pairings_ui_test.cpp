/*
 * Runs a test server and drives the pending-pairing pages over plain HTTP: the event stream, the
 * list fragment and the notice fragment. StreamReader holds a stream open on its own thread while
 * the test body publishes, logs out or asks for more, and hands over the received text under a
 * mutex. The fixture swaps in a one-place broadcaster before the routes are registered, and its
 * Add writes requests straight into the store, so no signal is sent unless the test or the expiry
 * schedule sends one. A pinned clock is used where the outcome hangs on two moments falling
 * together.
 */
#include "internal/pages/fleet/pending_pairings_ui.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "internal/auth/service.h"
#include "internal/clock/clock.h"
#include "internal/fleet/pairing_repo.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pairingpush/broadcaster.h"
#include "tests/support/eventually.h"

namespace cv::pages::fleet {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testing::Answer;

// One open event stream, read as it arrives, until the server ends it or
// the reader leaves.
class StreamReader {
 public:
  // The transfer runs on a thread that keeps a pointer to this object, so the object must stay in
  // place until the destructor has joined it. The url and cookie are moved into the lambda because
  // the caller's strings may be gone before curl reads them.
  StreamReader(std::string url, std::string cookie) {
    thread_ = std::thread([this, url = std::move(url), cookie = std::move(cookie)] {
      CURL* c = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, cookie.c_str());
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      // libcurl must not use signals for its timeouts here, since the transfer runs beside other
      // threads.
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      // Keeps a proxy set in the environment from coming between the test and its local server.
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
      // The plus turns the lambda into a plain function pointer, which the variadic
      // curl_easy_setopt needs. Returning fewer bytes than were offered would make libcurl abort
      // the transfer.
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* self) -> size_t {
        auto* me = static_cast<StreamReader*>(self);
        std::lock_guard lock(me->mu_);
        me->text_.append(p, size * n);
        return size * n;
      });
      curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
      // The progress callback stays silent unless this is switched to 0, and without it a reader
      // could not leave an idle stream.
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION,
                       +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                         // A result other than 0 aborts the transfer. libcurl calls this even when
                         // no data arrives, so leaving does not depend on the server sending
                         // something.
                         return static_cast<StreamReader*>(self)->leave_.load() ? 1 : 0;
                       });
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
      // Bounds the whole transfer, so the join in the destructor comes to an end even if the
      // server never closes the stream.
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(testsupport::kHangLimit).count()));
      curl_easy_perform(c);
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      // Stored before ended_, so a test that has seen Ended() return true reads the final status;
      // until then status() gives 0.
      status_ = status;
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
      ended_ = true;
    });
  }
  // The flag has to be raised before the join, or the join would wait for the server or the
  // timeout.
  ~StreamReader() {
    leave_ = true;
    thread_.join();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Searches what has arrived since the stream opened, so a match from before the call counts as
  // well.
  bool Holds(std::string_view s) {
    return Eventually([&] { return text().find(s) != std::string::npos; });
  }
  bool Ended() { return Eventually([&] { return ended_.load(); }); }
  long status() const { return status_; }

 private:
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> leave_{false}, ended_{false};
  std::atomic<long> status_{0};
  std::thread thread_;
};

class PendingPairingsTest : public testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // With room for one subscriber, a single open stream is enough to bring on the 503.
    links_.PairingPush = std::make_shared<pairingpush::Broadcaster>(1);
    registerPendingPairingsUI(router_, deps_, links_);
    ServeBoth();
  }
  // life counts from the moment of creation: 600 s leaves the request pending, 0 s lets it lapse
  // at once, and -1 s makes one that has already lapsed.
  std::string Add(std::string_view name, std::string_view role, std::chrono::seconds life = 600s) {
    return cv::fleet::PairingRepo()
        .CreatePendingRequestWithRole(ctx_, fx_->db(), name, std::string(64, 'c'), role, "", life)
        .value();
  }
  Answer Fragment(const std::string& path, const std::string& token) {
    return Call("GET", path, "", {Cookie(token)}, false);
  }
};

TEST_F(PendingPairingsTest, TheStreamSignalsChangesAndEndsWithTheSession) {
  // The interval is reached through a reference and outlives this test, which is why the last line
  // puts 20 s back.
  pairingStreamPingEvery() = 50ms;
  EXPECT_EQ(Fragment("/api/pairings/stream", cashier_token_).status, 403);
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://192.168.1.10:8080"));
  EXPECT_EQ(Fragment("/api/pairings/stream", manager_token_).status, 204) << "a till that follows a main till";
  // Cleared again before the stream is opened, which would otherwise get the 204 too.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", ""));

  // A session of the stream's own, so that logging it out leaves manager_token_ alone.
  std::string token = SignIn("2222");
  StreamReader stream(BaseURL(false) + "/api/pairings/stream", Cookie(token));
  // The first ping shows that the stream holds its place. Without this wait the second request
  // could arrive first and take it.
  ASSERT_TRUE(stream.Holds(": ping")) << stream.text();
  Answer second = Fragment("/api/pairings/stream", manager_token_);
  EXPECT_EQ(second.status, 503) << "every place is taken";
  EXPECT_EQ(second.Header("Retry-After"), "60");

  links_.PairingPush->Publish();
  // The blank line at the end matters: it is what completes an event in the event-stream format.
  EXPECT_TRUE(stream.Holds("event: pairing\ndata: {}\n\n")) << stream.text();

  deps_.AuthSvc->Logout(ctx_, token);
  EXPECT_TRUE(stream.Ended()) << "the next keep-alive ends a stream whose session is gone";
  EXPECT_EQ(stream.status(), 200);
  pairingStreamPingEvery() = 20s;
}

TEST_F(PendingPairingsTest, TheListAndTheNotice) {
  EXPECT_NE(Fragment("/ui/tills/pending-pairings", manager_token_).body.find("No device is asking to pair."),
            std::string::npos);
  EXPECT_EQ(Fragment("/ui/pairing-notice", manager_token_).body.find("pairing-notice\""), std::string::npos)
      << "nothing waits: only the stream's marker";
  std::string bar, kiosk, phone;
  {
    // In one second whatever the machine's speed, so their ids order them.
    clock::ScopedPin pin(clock::Now());
    bar = Add("Bar", "additional");
    kiosk = Add("Kiosk", "satellite");
    phone = Add("Phone", "card_reader");
  }
  // Lapsed when made, so it must be missing from the list and from the count of three below.
  Add("Gone", "additional", -1s);

  Answer list = Fragment("/ui/tills/pending-pairings", manager_token_);
  ASSERT_EQ(list.status, 200);
  std::string shown = pages::testing::ShownText(list.body);
  for (std::string_view part : {"Bar", "Kiosk", "Waiting for the device"}) {
    EXPECT_NE(shown.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(shown.find("Phone"), std::string::npos) << "card readers are listed where readers are paired";
  EXPECT_EQ(shown.find("Gone"), std::string::npos);
  // The search is limited to the kiosk's own row, up to the end of its role menu, so another row's
  // selected option cannot satisfy it.
  EXPECT_NE(Between(list.body, "data-request-id=\"" + kiosk, "</select>").find("value=\"satellite\" selected"),
            std::string::npos)
      << "the role the device asked for comes preselected";
  EXPECT_EQ(Fragment("/ui/tills/pending-pairings", cashier_token_).status, 403);

  Answer notice = Fragment("/ui/pairing-notice", manager_token_);
  EXPECT_NE(pages::testing::ShownText(notice.body).find("3 devices waiting to pair with this till"), std::string::npos)
      << notice.body;
  // Made in one second, they come in the order of their ids.
  std::vector<std::string> ids{bar, kiosk, phone};
  std::sort(ids.begin(), ids.end());
  EXPECT_NE(notice.body.find("data-pairing-fingerprint=\"" + ids[0] + "," + ids[1] + "," + ids[2] + "\""),
            std::string::npos)
      << "every waiting request, card readers too: " << notice.body;
  EXPECT_NE(notice.body.find("data-pairing-stream=\"/api/pairings/stream\""), std::string::npos);
  // The notice answers a cashier with an empty body, where the list above answers 403.
  EXPECT_EQ(Fragment("/ui/pairing-notice", cashier_token_).body, "");
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://192.168.1.10:8080"));
  EXPECT_EQ(Fragment("/ui/pairing-notice", manager_token_).body, "");
}

TEST_F(PendingPairingsTest, ARequestPendingAtStartIsSignalledWhenItLapses) {
  // The till's clock stands still, so the request, lapsing the instant it is
  // made, is still pending when the start looks (a busy machine may take
  // past the second otherwise).
  clock::ScopedPin pin(clock::Now());
  // Subscribed before the expiry is scheduled, so a signal sent at once is not missed.
  auto sub = links_.PairingPush->Subscribe();
  ASSERT_TRUE(sub.Ok);
  Add("Bar", "additional", 0s);
  schedulePendingPairingExpiryNudges(ctx_, deps_, links_);
  // The deadline is on the steady clock because the pinned clock does not move. kSignal tells a
  // published change from the wait merely running out.
  EXPECT_EQ(sub.Slot->WaitUntil(ctx_, std::chrono::steady_clock::now() + testsupport::kHangLimit),
            pairingpush::Signal::Wake::kSignal);
  sub.Unsubscribe();
}

}  // namespace
}  // namespace cv::pages::fleet
