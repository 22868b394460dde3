#include "internal/tilllink/hub.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/tilllink/memconn_test.h"
#include "tests/support/eventually.h"

namespace cv::tilllink {
namespace {

using testsupport::Eventually;
using testsupport::kHangLimit;

using namespace std::chrono_literals;

// One till linked to the hub over an in-memory pair: the test writes its
// frames and reads what the hub sends it.
class FakeTill {
 public:
  FakeTill(Hub& hub, std::string id) : to_hub_(std::make_shared<Pipe>()), from_hub_(std::make_shared<Pipe>()) {
    serving_ = std::thread([&hub, id, this] {
      hub.ServeConn(id, std::make_unique<MemConn>(to_hub_, from_hub_));
      ended_ = true;
    });
  }
  ~FakeTill() {
    Close();
    serving_.join();
  }
  void Send(std::string_view frame) { pushFrame(*to_hub_, frame); }
  void Hello(std::string_view role) {
    Send(fmt::format(R"({{"v":1,"id":"r1-{}","type":"hello","payload":{{"role":"{}"}}}})", ++n_, role));
  }
  // The next frame of that type the hub sent (pings and pongs aside), or none within the limit.
  std::optional<Envelope> Next(std::string_view type, std::chrono::milliseconds limit = kHangLimit) {
    return nextFrame(*from_hub_, type, limit);
  }
  // Waits until the hub has finished serving this till's link.
  bool WaitEnded() { return Eventually([&] { return ended_.load(); }); }
  int CloseCode() {
    std::unique_lock lock(from_hub_->mu);
    from_hub_->cv.wait_for(lock, kHangLimit, [&] { return from_hub_->closed; });
    return from_hub_->close_code;
  }
  void Close() {
    for (auto& p : {to_hub_, from_hub_}) {
      std::lock_guard lock(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
  }

 private:
  std::shared_ptr<Pipe> to_hub_, from_hub_;
  std::thread serving_;
  std::atomic<bool> ended_{false};
  int n_ = 0;
};

TEST(Hub, NoticesGoOnlyWhereTheyBelong) {
  std::atomic<int> hello_calls{0};
  Hub hub({.config = {.PingInterval = 1h}, .Hello = [&](const Context&, std::string_view) {
             ++hello_calls;
             return tilllink::Hello{.role = "main", .version = "1.4.0"};
           }});
  EXPECT_EQ(hub.ResendHello(Context::Background()), 0);
  EXPECT_EQ(hello_calls.load(), 0);

  FakeTill a(hub, "a1"), b(hub, "b0");
  auto hello = a.Next("hello");
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->payload->find(R"("peer_till_id":"a1")"), std::string::npos) << *hello->payload;
  ASSERT_TRUE(Eventually([&] { return hub.Len() == 2; }));

  hub.Nudge({"stock", "not-a-scope"});
  for (FakeTill* t : {&a, &b}) {
    auto sync = t->Next("sync");
    ASSERT_TRUE(sync);
    EXPECT_EQ(*sync->payload, R"({"scopes":["stock"]})");
  }
  hub.Nudge({"not-a-scope"});
  EXPECT_FALSE(a.Next("sync", 300ms));

  // Only a replica that said hello hears the cloud's check-in; an update
  // needs a live till that said hello.
  a.Hello("replica");
  ASSERT_TRUE(Eventually([&] { return hub.PeerOf("a1")->hello().has_value(); }));
  hub.RelayCloudCheckin({"catalog"}, 3);
  auto checkin = a.Next("cloud_checkin");
  ASSERT_TRUE(checkin);
  EXPECT_EQ(*checkin->payload, R"({"scopes":["catalog"],"link_version":3})");
  EXPECT_FALSE(b.Next("cloud_checkin", 300ms));
  EXPECT_TRUE(Is(hub.RequestUpdate("b0", "1.5.0").error(), ErrNotLinked));
  EXPECT_TRUE(Is(hub.RequestUpdate("zz", "1.5.0").error(), ErrNotLinked));
  ASSERT_TRUE(hub.RequestUpdate("a1", "1.5.0"));
  auto fleet = a.Next("fleet");
  ASSERT_TRUE(fleet);
  EXPECT_EQ(*fleet->payload, R"({"target":"1.5.0","now":true})");

  EXPECT_EQ(hub.ResendHello(Context::Background()), 2);
  auto peers = hub.Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].TillID, "a1");
  EXPECT_TRUE(peers[0].HasHello);
  EXPECT_FALSE(peers[1].HasHello);

  hub.Close();
  for (FakeTill* t : {&a, &b}) {
    auto bye = t->Next("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ(*bye->payload, R"({"reason":"shutdown"})");
    EXPECT_EQ(t->CloseCode(), close::kGoingAway);
  }
}

TEST(Hub, ReportsOutliveLinksUntilTheTillIsRemoved) {
  std::vector<std::string> hooked;
  std::mutex mu;
  Hub hub({.config = {.PingInterval = 1h, .MaxReports = 2}, .OnReport = [&](std::string_view id, const Report&) {
             std::lock_guard lock(mu);
             hooked.emplace_back(id);
           }});
  auto report = [](FakeTill& t, int n) {
    t.Send(fmt::format(R"({{"v":1,"id":"r1-{}","type":"report","payload":{{"version":"1.{}.0","push_queue_depth":-1}}}})",
                       n, n));
  };
  {
    FakeTill a(hub, "a");
    report(a, 1);
    ASSERT_TRUE(Eventually([&] { return hub.ReportOf("a").has_value(); }));
    EXPECT_EQ(hub.ReportOf("a")->push_queue_depth, 0);
  }
  ASSERT_TRUE(Eventually([&] { return hub.Len() == 0; }));
  EXPECT_EQ(hub.ReportOf("a")->version, "1.1.0");  // the link ended, the report stays
  {
    FakeTill b(hub, "b"), c(hub, "c");
    report(b, 2);
    ASSERT_TRUE(Eventually([&] { return hub.ReportOf("b").has_value(); }));
    report(b, 3);  // replaces its own, evicts nothing
    ASSERT_TRUE(Eventually([&] { return hub.ReportOf("b")->version == "1.3.0"; }));
    EXPECT_TRUE(hub.ReportOf("a"));
    report(c, 4);  // a third till evicts the oldest
    ASSERT_TRUE(Eventually([&] { return hub.ReportOf("c").has_value(); }));
    EXPECT_FALSE(hub.ReportOf("a"));
    hub.Disconnect("b");
    EXPECT_EQ(b.CloseCode(), close::kRevoked);
    EXPECT_FALSE(hub.ReportOf("b"));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(hooked, (std::vector<std::string>{"a", "b", "b", "c"}));
}

TEST(Hub, ANewerLinkReplacesTheOlderOne) {
  Hub hub({.config = {.PingInterval = 1h, .MaxConns = 1}});
  FakeTill first(hub, "t");
  ASSERT_TRUE(Eventually([&] { return hub.Len() == 1; }));
  FakeTill other(hub, "u");  // the hub is full after its upgrade: 1013
  EXPECT_EQ(other.CloseCode(), close::kTryLater);
  FakeTill second(hub, "t");
  EXPECT_EQ(first.CloseCode(), close::kReplaced);
  ASSERT_TRUE(second.Next("hello"));
  auto newer = hub.PeerOf("t");
  ASSERT_TRUE(first.WaitEnded()) << "the hub finished with the older link";
  EXPECT_EQ(hub.Len(), 1);  // the old link's end left the new entry alone
  EXPECT_EQ(hub.PeerOf("t"), newer);
}

// A till that has said nothing for longer than the peer timeout cannot be
// asked to update, whether or not its link has been closed for it yet; the
// link then ends with "no frame".
TEST(Hub, ASilentTillIsNotAskedToUpdate) {
  {
    // Silence is measured against a limit no busy machine reaches here.
    Hub hub({.config = {.PingInterval = 1h, .PeerTimeout = kHangLimit}});
    FakeTill t(hub, "t");
    t.Hello("replica");
    ASSERT_TRUE(Eventually([&] { return hub.PeerOf("t") && hub.PeerOf("t")->hello().has_value(); }));
    ASSERT_TRUE(hub.RequestUpdate("t", "1.5.0")) << "a till that just spoke is live";
    ASSERT_TRUE(t.Next("fleet"));
  }
  Hub hub({.config = {.PingInterval = 1h, .PeerTimeout = 300ms}});
  FakeTill t(hub, "t");
  t.Hello("replica");
  // Silent from the moment the hub has the hello (or has already dropped the
  // link of a till that was slow to say it).
  ASSERT_TRUE(Eventually([&] {
    auto p = hub.PeerOf("t");
    return !p || p->hello().has_value();
  }));
  std::this_thread::sleep_for(350ms);
  auto silent = hub.RequestUpdate("t", "1.5.0");
  ASSERT_FALSE(silent);
  EXPECT_TRUE(Is(silent.error(), ErrNotLinked));
  // The link's close is the last frame: a request sent would stand before it.
  EXPECT_EQ(t.CloseCode(), close::kNoFrame);
  EXPECT_FALSE(t.Next("fleet")) << "nothing is sent to a silent till";
  EXPECT_TRUE(Eventually([&] { return hub.Len() == 0; }));
}

// The frame hook hears of a link at most once per period, whatever the
// number of frames; an unset period means 30 s. A busy machine may spread a
// burst over more than one period, so the calls are bounded by the time the
// case took rather than counted exactly.
TEST(Hub, TheFrameHookIsThrottledPerLink) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds every;
    int want_after_burst;  // calls per till at least, after a burst, a pause and another burst
  };
  const std::vector<Case> cases = {
      {"a 250 ms period: once per burst", 250ms, 2},
      {"unset: 30 s, so once for both bursts", 0ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::map<std::string, int> calls;
    Hub hub({.config = {.PingInterval = 1h}, .OnFrame = [&](std::string_view id) {
               std::lock_guard lock(mu);
               ++calls[std::string(id)];
             },
             .OnFrameEvery = c.every});
    FakeTill a(hub, "a"), b(hub, "b");
    ASSERT_TRUE(Eventually([&] { return hub.Len() == 2; }));
    auto burst = [&](int round) {
      for (int i = 0; i < 5; ++i) {
        for (FakeTill* t : {&a, &b}) {
          t->Send(fmt::format(R"({{"v":1,"id":"r1-{}{}","type":"sync","payload":{{"scopes":["stock"]}}}})", round,
                              i));
        }
      }
    };
    auto count = [&](const std::string& id) {
      std::lock_guard lock(mu);
      return calls[id];
    };
    const auto begun = std::chrono::steady_clock::now();
    burst(1);
    ASSERT_TRUE(Eventually([&] { return count("a") >= 1 && count("b") >= 1; })) << "each link has its own period";
    std::this_thread::sleep_for(400ms);
    burst(2);
    EXPECT_TRUE(Eventually([&] { return count("a") >= c.want_after_burst && count("b") >= c.want_after_burst; }))
        << count("a") << ", " << count("b");
    std::this_thread::sleep_for(300ms);  // room for calls that should not come
    const auto period = c.every > 0ms ? c.every : std::chrono::nanoseconds(30s);
    const int at_most = 1 + static_cast<int>((std::chrono::steady_clock::now() - begun) / period);
    EXPECT_LE(count("a"), at_most) << "at most one call per period";
    EXPECT_LE(count("b"), at_most) << "at most one call per period";
  }
}

}  // namespace
}  // namespace cv::tilllink
