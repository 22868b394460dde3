/*
 * Checks how a till reacts to its main till over the link: which pin it keeps, how it reads a
 * ping, which local pulls a message wakes and which target it dials. Each test writes settings
 * through the fixture, calls the function or a callback taken from the client's options directly,
 * and reads back settings, wake channels or the returned value. The ping test alone talks to a
 * server, a loopback one whose answer the test changes between calls. Steps within a test build on
 * each other, because reading a wake also takes it.
 */
#include "internal/pages/fleet/link_client.h"

#include <gtest/gtest.h>

#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/tilllink/client.h"
#include "internal/tilllink/envelope.h"

namespace cv::pages::fleet {
namespace {

// Three different pins of 64 lower-case hex characters. The letter of kOther is written again as
// 'E' below, so that case differs from an accepted one in its capitals alone.
const std::string kCur(64, 'c'), kNext(64, 'd'), kOther(64, 'e');

class LinkClientTest : public testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // The channels are put in place before a test builds its client, so that its callbacks have
    // something to wake and Woken has something to read.
    links_.SyncPullNow = std::make_shared<WakeChannel>();
    links_.SalesMirrorPullNow = std::make_shared<WakeChannel>();
    deps_.CloudSyncNow = std::make_shared<WakeChannel>();
  }
  // ASSERT_TRUE inside a helper leaves the helper, not the test: a failed write is reported and
  // the test runs on.
  void Set(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  // A key that was never set and one set to "" both read as "", which is what the cases with an
  // empty next pin compare against.
  std::string Get(std::string_view key) { return deps_.Settings->Get(ctx_, key).value().value_or(""); }
  // Whether a wake was pending (and takes it).
  static bool Woken(WakeChannel& ch) { return ch.Wait(Context(), std::chrono::nanoseconds(0)); }
};

// Each case states the two stored pins, the pin the link was verified against and the pin the
// hello announces, then the two stored pins expected afterwards.
TEST_F(LinkClientTest, TheHandoverOfTheMainTillsKey) {
  struct Case {
    std::string what, next_before, verified, announced;
    std::string cur_after, next_after;
  } cases[] = {
      {"a link without a pin changes nothing", "", "", kOther, kCur, ""},
      {"a next key announced in lower case is held", "", kCur, kOther, kCur, kOther},
      {"the same in upper case is ignored", "", kCur, std::string(64, 'E'), kCur, ""},
      {"the current pin announced as next is ignored", "", kCur, kCur, kCur, ""},
      {"a shorter announcement is ignored", "", kCur, std::string(63, 'e'), kCur, ""},
      {"no announcement drops the held next pin", kNext, kCur, "", kCur, ""},
      {"a link over the held next pin makes it current", kNext, kNext, "", kNext, ""},
      {"a pin that is neither changes nothing", kNext, kOther, "", kCur, kNext},
  };
  for (const Case& c : cases) {
    // Both settings are written anew for each case, so no case inherits the pins the one before it
    // left.
    Set("sync.primary_cert_pin", kCur);
    Set("sync.primary_cert_next_pin", c.next_before);
    tilllink::Hello h;
    h.next_pin = c.announced;
    // The verified pin decides what happens. With kNext held and verified, the current pin becomes
    // kNext and the held one is emptied; with kOther verified, both stay as they were, although
    // the hello announces nothing.
    applyMainHelloPins(ctx_, deps_, c.verified, h);
    EXPECT_EQ(Get("sync.primary_cert_pin"), c.cur_after) << c.what;
    EXPECT_EQ(Get("sync.primary_cert_next_pin"), c.next_after) << c.what;
  }
}

TEST_F(LinkClientTest, ThePingOfTheMainTill) {
  // The handler captures status and body by reference, so assigning them changes the next answer
  // without a new server.
  int status = 200;
  std::string body = R"({"data":{"link":0,"version":" v0.37.0 "}})";
  testsupport::TempDir dir("ping-main");
  testing::LoopbackTill main(dir.path(), [&](http::ResponseWriter& w, http::Request& r) {
    // Another path or bearer gets a 404, so a probe that succeeds has also sent the right address
    // and the right header.
    if (r.path() != "/api/sync/ping" || r.header().Get("Authorization") != "Bearer b-1") return w.WriteHeader(404);
    w.WriteHeader(status);
    // A failed write shows in what the test's client reads.
    (void)w.Write(body);
  });
  netaccess::Client client = netaccess::NewClient(testsupport::kHangLimit);
  // The base ends in a slash here and has none further down. The handler compares the whole path,
  // so the probe must not produce a double slash.
  auto level = probeLinkLevel(ctx_, client, main.Base() + "/", "b-1");
  ASSERT_TRUE(level) << level.error().message();
  EXPECT_EQ(level->link, 0) << "a link level of 0 is an answer";
  // The spaces around the version in the answer are gone.
  EXPECT_EQ(level->version, "v0.37.0");
  body = R"({"data":{"link":1,"version":"dev"}})";
  EXPECT_EQ(probeLinkLevel(ctx_, client, main.Base(), "b-1").value().version, "") << "not a release version";
  status = 401;
  bool answered = false;
  auto refused = probeLinkLevel(ctx_, client, main.Base(), "b-1", &answered);
  EXPECT_TRUE(!refused && Is(refused.error(), tilllink::ErrBearerRefused));
  EXPECT_TRUE(answered);
  status = 403;
  auto forbidden = probeLinkLevel(ctx_, client, main.Base(), "b-1");
  ASSERT_FALSE(forbidden);
  EXPECT_FALSE(Is(forbidden.error(), tilllink::ErrBearerRefused)) << "only 401 is a refusal";
  EXPECT_EQ(forbidden.error().message(), "sync link: ping answered 403 Forbidden");
}

TEST_F(LinkClientTest, WhatTheMainTillsMessagesSetOff) {
  Set("sync.pull_version", "a1");
  Set("sync.plugins_version", "p1");
  Set("sync.stock_version", "s1");
  auto client = newSyncLinkClient(deps_, links_, nullptr);
  const auto& o = client->options();
  o.OnSync(ctx_, {"tables", "orders"});
  EXPECT_FALSE(Woken(*links_.SyncPullNow));
  EXPECT_FALSE(Woken(*links_.SalesMirrorPullNow));
  // Read before the call, because the test checks a step of exactly one rather than an absolute
  // number.
  int64_t held = deps_.HeldGeneration();
  o.OnSync(ctx_, {"stock", "held_sales", "sales_mirror"});
  EXPECT_TRUE(Woken(*links_.SyncPullNow));
  EXPECT_TRUE(Woken(*links_.SalesMirrorPullNow));
  EXPECT_EQ(deps_.HeldGeneration(), held + 1);

  tilllink::Hello same;
  // The same three values as the settings written at the top, so the hello brings nothing new to
  // pull.
  same.cursors = {"a1", "p1", "s1"};
  o.OnHello(ctx_, same, "");
  EXPECT_FALSE(Woken(*links_.SyncPullNow)) << "the copies are current";
  EXPECT_TRUE(Woken(*links_.SalesMirrorPullNow)) << "a hello always wakes the sales mirror";
  EXPECT_NE(Get("sync.last_contact_at"), "") << "a hello is a contact";
  tilllink::Hello moved = same;
  // One differing cursor out of three is enough to wake the pull.
  moved.cursors.plugins = "p2";
  o.OnHello(ctx_, moved, "");
  EXPECT_TRUE(Woken(*links_.SyncPullNow));
  o.OnCloudCheckin(ctx_);
  EXPECT_TRUE(Woken(*deps_.CloudSyncNow));

  Set("sync.till_id", "t9");
  tilllink::Hello mine = o.HelloOf(ctx_);
  EXPECT_EQ(mine.till_id, "t9");
  EXPECT_EQ(mine.role, "replica");
  EXPECT_EQ(mine.sync_protocol, 1);
  EXPECT_EQ(mine.cursors, (tilllink::Cursors{"a1", "p1", "s1"}));
  EXPECT_FALSE(o.TargetOf(ctx_)) << "no main till, no link";
  Set("sync.primary_url", "http://10.0.0.1:8080/");
  EXPECT_FALSE(o.TargetOf(ctx_)) << "an address without a bearer idles too";
  Set("sync.bearer", "b-1");
  // The stored address ends in a slash and the target's does not.
  EXPECT_EQ(o.TargetOf(ctx_), (tilllink::Target{"http://10.0.0.1:8080", "b-1"}));
}

}  // namespace
}  // namespace cv::pages::fleet
