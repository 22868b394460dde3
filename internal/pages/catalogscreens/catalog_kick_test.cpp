/*
 * Drives the kick middleware through a real test server, with time under the test's control. The
 * clock is pinned and moved by hand, and the injected timer only stores its callbacks, so a test
 * decides when a trailing wake-up fires. Each test sends requests, then looks at the channel for a
 * waiting wake-up and at the stored timers for what was armed.
 */
#include "internal/pages/catalogscreens/catalog_kick.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/pages/deps.h"
#include "platform/http/http.h"
#include "platform/http/testserver_test.h"

namespace cv::pages::catalogscreens {
namespace {

using namespace std::chrono_literals;

// The real middleware over a handler that answers the status the test asks
// for, with a timer the test fires itself and a clock it moves.
class CatalogKickTest : public ::testing::Test {
 protected:
  CatalogKickTest() : pin_(clock::Now()) {
    deps_.CloudSyncNow = std::make_shared<WakeChannel>();
    auto timer = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      armed_.push_back({d, std::move(fn)});
    };
    auto inner = [this](http::ResponseWriter& w, http::Request& r) {
      // Without a status in the query the handler never calls WriteHeader, which covers the case
      // where the middleware has recorded none.
      int status = std::stoi(std::string(r.query().Get("status").empty() ? "0" : r.query().Get("status")));
      if (status) w.WriteHeader(status);
      // A failed write shows in what the test's client reads.
      (void)w.Write("x");
    };
    server_ = std::make_unique<http::testing::TestServer>(
        catalogKickWrap(deps_, inner, std::make_shared<catalogKicker>(timer)));
  }
  long Send(std::string method, std::string path) { return client_.Do(method, server_->url(path)).status; }
  // Whether a wake-up was waiting; takes it.
  bool Woken() { return deps_.CloudSyncNow->Wait(ctx_, 0ns); }

  struct Armed {
    std::chrono::nanoseconds after;
    std::function<void()> fire;
  };
  // Members are destroyed in reverse order, so the server goes before the timers, deps and clock
  // its handler refers to.
  Context ctx_;
  clock::ScopedPin pin_;
  Deps deps_;
  std::vector<Armed> armed_;
  std::unique_ptr<http::testing::TestServer> server_;
  http::testing::CurlClient client_;
};

// The failures show the status check and the option-set and users paths the route check; a 302 is
// below 400 and still kicks.
TEST_F(CatalogKickTest, OnlySuccessfulCatalogueWritesKick) {
  struct Case {
    std::string method, path;
    bool kicks;
  } cases[] = {
      {"POST", "/api/catalog/item", true},
      {"POST", "/api/categories/reorder", true},
      {"POST", "/api/categories/c1?status=302", true},
      {"POST", "/api/catalog/item/update?status=204", true},
      {"POST", "/api/catalog/item?status=409", false},
      {"POST", "/api/catalog/item?status=400", false},
      {"POST", "/api/catalog/option-set", false},
      {"GET", "/api/catalog/item", false},
      {"POST", "/api/users", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    // More than the 10 s interval, so a case cannot be held back by the kick of the one before.
    pin_.Advance(11s);  // each case starts outside the interval
    Send(tc.method, tc.path);
    EXPECT_EQ(Woken(), tc.kicks);
  }
  EXPECT_TRUE(armed_.empty());
}

TEST_F(CatalogKickTest, ABurstGetsOneTrailingWakeUp) {
  Send("POST", "/api/catalog/item");
  EXPECT_TRUE(Woken()) << "the first write wakes at once";
  // These writes fall at 0.6, 1.2, 1.8, 2.4 and 3.0 s after the first. The one at 0.6 s arms the
  // timer for 9.4 s and the other four find it pending.
  for (int i = 0; i < 5; ++i) {
    pin_.Advance(600ms);
    Send("POST", "/api/catalog/item");
  }
  EXPECT_FALSE(Woken());
  ASSERT_EQ(armed_.size(), 1u) << "five writes arm one wake-up";
  EXPECT_EQ(armed_[0].after, 10s - 600ms) << "for the rest of the interval after the first";
  // From 3 s to 10 s, the moment the armed timer would fire.
  pin_.Advance(10s - 3s);
  armed_[0].fire();
  EXPECT_TRUE(Woken());

  // The trailing wake-up starts the next interval.
  pin_.Advance(2s);
  Send("POST", "/api/catalog/item");
  EXPECT_FALSE(Woken());
  ASSERT_EQ(armed_.size(), 2u);
  // The trailing wake-up went out at 10 s and this write comes at 12 s, so 8 s of the interval
  // remain.
  EXPECT_EQ(armed_[1].after, 8s);
}

TEST_F(CatalogKickTest, AnUntakenWakeUpIsNotDoubledAndNeverBlocks) {
  Send("POST", "/api/catalog/item");
  pin_.Advance(11s);
  // Both writes are outside each other's interval, so both send; the second finds the channel
  // already full and must not wait for room.
  EXPECT_EQ(Send("POST", "/api/catalog/item"), 200) << "answered although the loop took nothing";
  EXPECT_TRUE(Woken());
  EXPECT_FALSE(Woken());
}

// Compares the writer's address outside and inside the middleware: the same address means the
// request was passed on unwrapped.
TEST(CatalogKick, WithoutAChannelRequestsPassUnwrapped) {
  Deps deps;
  http::ResponseWriter* outer = nullptr;
  http::ResponseWriter* inner = nullptr;
  auto handler = catalogKickWrap(deps, [&](http::ResponseWriter& w, http::Request&) { inner = &w; });
  http::testing::TestServer srv([&](http::ResponseWriter& w, http::Request& r) {
    outer = &w;
    handler(w, r);
  });
  http::testing::CurlClient c;
  c.Do("POST", srv.url("/api/catalog/item"));
  EXPECT_EQ(inner, outer);
  // The middleware looks at the channel on each request, so one set after the wrapping takes
  // effect.
  deps.CloudSyncNow = std::make_shared<WakeChannel>();
  c.Do("GET", srv.url("/catalog"));
  EXPECT_EQ(inner, outer) << "reads are never wrapped";
  c.Do("POST", srv.url("/api/catalog/item"));
  EXPECT_NE(inner, outer);
}

}  // namespace
}  // namespace cv::pages::catalogscreens
