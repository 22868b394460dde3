#include "internal/tilllink/peer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "internal/tilllink/memconn_test.h"
#include "tests/support/eventually.h"

namespace cv::tilllink {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::kHangLimit;

class TestHost final : public PeerHost {
 public:
  std::map<std::string, RequestHandler> handlers;
  std::mutex mu;
  std::vector<std::string> messages;
  void gotHello(Peer&, std::string_view, const Hello&) override {}
  void gotMessage(Peer&, const Envelope& e) override {
    std::lock_guard lock(mu);
    messages.push_back(e.type + " " + e.payload.value_or(""));
  }
  RequestHandler handler(std::string_view type) override {
    auto it = handlers.find(std::string(type));
    return it == handlers.end() ? RequestHandler() : it->second;
  }
  std::optional<std::string> helloFor(const Context&, std::string_view) override { return R"({"role":"main"})"; }
  bool oneWay(std::string_view) override { return false; }
};

// Two peers over one in-memory pair, both running.
struct Linked {
  // b_takes_at_once: whether b's connection takes its reader's writes at
  // once, or has them queue for the writer task as a busy socket would.
  explicit Linked(Config a_cfg = {}, Config b_cfg = {}, bool b_takes_at_once = true) {
    auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
    a = std::make_unique<Peer>(&ha, 'm', "b", std::make_unique<MemConn>(ba, ab), a_cfg);
    b = std::make_unique<Peer>(&hb, 'r', "a", std::make_unique<MemConn>(ab, ba, b_takes_at_once), b_cfg);
    ta = std::thread([this] { a->run(); });
    tb = std::thread([this] { b->run(); });
  }
  ~Linked() {
    a->shutdown(close::kNormal, "test over", "");
    b->shutdown(close::kNormal, "test over", "");
    ta.join();
    tb.join();
  }
  TestHost ha, hb;
  std::unique_ptr<Peer> a, b;
  std::thread ta, tb;
};

TEST(Peer, QueueLimitsRefuseWithoutEndingTheLink) {
  // A peer that is not running queues only.
  auto p1 = std::make_shared<Pipe>(), p2 = std::make_shared<Pipe>();
  TestHost h;
  Peer p(&h, 'm', "t", std::make_unique<MemConn>(p1, p2), {.ReadLimit = 300});
  size_t base = Encode({.id = "x", .type = "n", .payload = "\"\""})->size();
  std::string filler(300 - base, 'f');
  ASSERT_EQ(Encode({.id = "x", .type = "n", .payload = "\"" + filler + "\""})->size(), 300u);
  EXPECT_TRUE(p.enqueue({.id = "x", .type = "n", .payload = "\"" + filler + "\""}));
  auto over = p.enqueue({.id = "x", .type = "n", .payload = "\"" + filler + "f\""});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrMessageTooLarge));
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(p.Notify("n", std::nullopt)) << i;
  auto full = p.Notify("n", std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrBusy));
  EXPECT_EQ(p.queued().first, 64u);

  Peer big(&h, 'm', "t", std::make_unique<MemConn>(p1, p2), {.ReadLimit = 1 << 20});
  std::string half(524250, 'h');
  ASSERT_TRUE(big.Notify("n", "\"" + half + "\""));
  auto beyond = big.Notify("n", "\"" + half + "\"");  // bytes beyond 1 MiB
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(Is(beyond.error(), ErrBusy));
}

TEST(Peer, RequestsRepliesAndErrorAnswers) {
  Linked l({.MaxInFlight = 9}, {});
  l.hb.handlers["echo"] = [](const Context&, std::string_view, const std::optional<std::string>& p) -> Result<Reply> {
    return Reply{.Payload = p};
  };
  l.hb.handlers["typed"] = [](const Context&, std::string_view, const std::optional<std::string>&) -> Result<Reply> {
    return Reply{.Type = "x", .Payload = "1"};
  };
  l.hb.handlers["picky"] = [](const Context&, std::string_view, const std::optional<std::string>&) -> Result<Reply> {
    return Fail(RemoteError{.Code = "no_such_sale", .Retryable = false}.AsError());
  };
  // Held until the handler's own deadline ends it; running counts the
  // handlers under way on each side.
  std::atomic<int> running_b{0}, running_a{0};
  auto slow = [](std::atomic<int>& running) {
    return [&running](const Context& ctx, std::string_view, const std::optional<std::string>&) -> Result<Reply> {
      ++running;
      ctx.SleepFor(kHangLimit);
      return Fail(ctx.Err().value_or(Error("slow handler was not stopped")));
    };
  };
  l.hb.handlers["slow"] = slow(running_b);
  l.ha.handlers["slow"] = slow(running_a);
  auto r = l.a->Request(Context::Background(), "echo", R"({"k":1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"k":1})");
  EXPECT_EQ(*l.a->Request(Context::Background(), "typed", std::nullopt), "1");

  struct Case {
    std::string type;
    std::string text;
  } cases[] = {
      {"missing", "fleetlink: peer replied unknown_type (retryable=false)"},
      {"picky", "fleetlink: peer replied no_such_sale (retryable=false)"},
  };
  for (const auto& c : cases) {
    auto res = l.a->Request(Context::Background(), c.type, std::nullopt);
    ASSERT_FALSE(res) << c.type;
    EXPECT_EQ(res.error().message(), c.text);
  }

  // a's eight slow requests take every handler slot of b; b's eight take
  // every outgoing slot of b. Then a's ninth is answered busy by b, and b's
  // ninth is refused at once without being sent.
  std::vector<std::thread> slow_calls;
  std::atomic<int> timeouts{0};
  for (Peer* from : {l.a.get(), l.b.get()}) {
    for (int i = 0; i < 8; ++i) {
      slow_calls.emplace_back([&, from] {
        auto [ctx, cancel] = WithTimeout(Context::Background(), kHangLimit);
        auto res = from->Request(ctx, "slow", std::nullopt);
        if (!res && res.error().message() == "fleetlink: peer replied timeout (retryable=true)") ++timeouts;
        cancel();
      });
    }
  }
  ASSERT_TRUE(Eventually([&] { return running_b.load() == 8 && running_a.load() == 8; }))
      << running_b.load() << " and " << running_a.load() << " slow handlers under way";
  auto busy = l.a->Request(Context::Background(), "echo", std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "fleetlink: peer replied busy (retryable=true)");
  auto refused = l.b->Request(Context::Background(), "echo", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrBusy)) << refused.error().message();
  for (auto& t : slow_calls) t.join();
  EXPECT_EQ(timeouts.load(), 16);  // every handler ran into its 5 s deadline
}

// A reply that lands just as its requester goes to sleep must still wake
// it: any lost wake-up shows as a request that runs into its deadline.
TEST(Peer, EveryReplyWakesItsRequester) {
  Linked l;
  l.hb.handlers["echo"] = [](const Context&, std::string_view, const std::optional<std::string>& p) -> Result<Reply> {
    return Reply{.Payload = p};
  };
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string payload = std::to_string(t * 1000 + i);
        auto [ctx, cancel] = WithTimeout(Context::Background(), kHangLimit);
        auto r = l.a->Request(ctx, "echo", payload);
        cancel();
        if (!r || *r != payload) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// What a handler sends goes out before its answer, whether the connection
// takes each frame at once or the frames wait in the queue.
TEST(Peer, AHandlersNoticeLeavesBeforeItsAnswer) {
  for (bool takes : {true, false}) {
    Linked l({}, {}, takes);
    Peer* b = l.b.get();
    l.hb.handlers["noted"] = [b](const Context&, std::string_view, const std::optional<std::string>& p) -> Result<Reply> {
      if (auto st = b->Notify("report", p); !st) return Fail(st.error());
      return Reply{.Payload = p};
    };
    for (int i = 0; i < 50; ++i) {
      std::string payload = std::to_string(i);
      auto r = l.a->Request(Context::Background(), "noted", payload);
      ASSERT_TRUE(r) << takes << " " << i << ": " << r.error().message();
      EXPECT_EQ(*r, payload);
      std::lock_guard lock(l.ha.mu);
      ASSERT_EQ(l.ha.messages.size(), static_cast<size_t>(i + 1)) << takes;
      EXPECT_EQ(l.ha.messages.back(), "report " + payload) << takes;
    }
  }
}

// Quick requests, as a busy link carries them: each answered by the thread
// that read it, whose reading role a watching thread holds for it meanwhile.
void quickRequests(Linked& l, int n) {
  l.hb.handlers["quick"] = [](const Context&, std::string_view, const std::optional<std::string>& p) -> Result<Reply> {
    return Reply{.Payload = p};
  };
  for (int i = 0; i < n; ++i) ASSERT_TRUE(l.a->Request(Context::Background(), "quick", std::to_string(i)));
}

// The thread that read a request answers it and another takes over reading:
// frames after the request are read, in order, while its handler still runs,
// whether the request comes to a quiet link (the role is passed on at once)
// or after a run of quick ones (the role is only lent, and taken up once the
// answer runs long).
TEST(Peer, ReadingGoesOnWhileAHandlerRuns) {
  for (int quick : {0, 50}) {
    SCOPED_TRACE(testing::Message() << quick << " quick requests first");
    Linked l;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    l.hb.handlers["hold"] = [&](const Context&, std::string_view, const std::optional<std::string>&) -> Result<Reply> {
      std::unique_lock lock(mu);
      cv.wait_for(lock, kHangLimit, [&] { return release; });
      return Reply{.Payload = "\"held\""};
    };
    quickRequests(l, quick);
    std::thread holder([&] {
      auto r = l.a->Request(Context::Background(), "hold", std::nullopt);
      EXPECT_TRUE(r && *r == "\"held\"");
    });
    struct Release {  // also when a check below gives up early
      std::mutex& mu;
      std::condition_variable& cv;
      bool& release;
      std::thread& holder;
      ~Release() {
        {
          std::lock_guard lock(mu);
          release = true;
        }
        cv.notify_all();
        holder.join();
      }
    } released{mu, cv, release, holder};
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.a->Notify("report", std::to_string(round * 3 + i)));
      // The handler is held until the end of the case: the frames arrive only
      // when reading goes on without it.
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(l.hb.mu);
        return l.hb.messages.size() == static_cast<size_t>(round * 3 + 3);
      })) << "reading stopped behind the handler";
    }
    std::lock_guard lock(l.hb.mu);
    for (size_t i = 0; i < l.hb.messages.size(); ++i) EXPECT_EQ(l.hb.messages[i], "report " + std::to_string(i));
  }
}

// A handler that asks the other end in turn over the same link gets its
// answer: its reply is read while the handler waits for it, on a quiet link
// and on a busy one.
TEST(Peer, AHandlerAsksBackOverItsOwnLink) {
  for (int quick : {0, 50}) {
    SCOPED_TRACE(testing::Message() << quick << " quick requests first");
    Linked l;
    l.ha.handlers["inner"] = [](const Context&, std::string_view, const std::optional<std::string>&) -> Result<Reply> {
      return Reply{.Payload = "\"inner\""};
    };
    l.hb.handlers["outer"] = [&](const Context& ctx, std::string_view,
                                 const std::optional<std::string>&) -> Result<Reply> {
      auto r = l.b->Request(ctx, "inner", std::nullopt);
      if (!r) return Fail(r.error());
      return Reply{.Payload = *r};
    };
    quickRequests(l, quick);
    auto [ctx, cancel] = WithTimeout(Context::Background(), kHangLimit);
    auto r = l.a->Request(ctx, "outer", std::nullopt);
    cancel();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "\"inner\"");
  }
}

// A request nobody answers ends with its caller's deadline or cancellation,
// or with the link, whichever comes first.
TEST(Peer, AnUnansweredRequestEndsWithItsCallerOrTheLink) {
  auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
  TestHost h;
  Peer p(&h, 'm', "t", std::make_unique<MemConn>(ba, ab), {.PingInterval = 1h});
  std::thread running([&] { p.run(); });
  struct Case {
    std::string name;
    std::chrono::milliseconds deadline;      // zero: none
    std::chrono::milliseconds cancel_after;  // negative: never
  } cases[] = {
      {"deadline", 50ms, -1ms},
      {"cancelled while waiting", 0ms, 50ms},
      {"cancelled before", 0ms, 0ms},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = c.deadline > 0ms ? WithTimeout(Context::Background(), c.deadline) : WithCancel(Context::Background());
    if (c.cancel_after == 0ms) cancel();
    std::thread canceller([&, cancel = cancel] {
      if (c.cancel_after <= 0ms) return;
      std::this_thread::sleep_for(c.cancel_after);
      cancel();
    });
    auto r = p.Request(ctx, "nobody", std::nullopt);  // returns: nothing else would end it
    canceller.join();
    cancel();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrRequestDeadline)) << c.name << ": " << r.error().message();
  }
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    p.shutdown(close::kNormal, "test over", "");
  });
  auto r = p.Request(Context::Background(), "nobody", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrLinkClosed)) << r.error().message();
  ender.join();
  running.join();
}

TEST(Peer, CoalescedNoticesComeFirstAndSilenceEndsTheLink) {
  auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
  TestHost h;
  Peer p(&h, 'm', "t", std::make_unique<MemConn>(ba, ab), {.PingInterval = 1h, .PeerTimeout = 600ms});
  ASSERT_TRUE(p.Notify("queued", std::nullopt));
  p.markDirty(1u << *scopeBit("stock"));
  p.markDirty(1u << *scopeBit("admin"));
  p.markFleet("1.2.0", true);
  p.markFleet("1.3.0", true);
  auto start = std::chrono::steady_clock::now();
  p.run();  // nothing arrives: the link ends by itself
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(p.closeCode(), close::kNoFrame);
  EXPECT_EQ(p.closeReason(), "no frame within timeout");
  EXPECT_GE(took, 600ms);
  std::vector<std::string> frames(ab->msgs.begin(), ab->msgs.end());
  ASSERT_GE(frames.size(), 4u);
  auto tail = [](const std::string& f) { return f.substr(f.find("\"type\"")); };
  EXPECT_EQ(tail(frames[0]), R"("type":"hello","payload":{"role":"main"}})");
  EXPECT_EQ(tail(frames[1]), R"("type":"sync","payload":{"scopes":["admin","stock"]}})");
  EXPECT_EQ(tail(frames[2]), R"("type":"fleet","payload":{"target":"1.3.0","now":true}})");
  EXPECT_EQ(tail(frames[3]), R"("type":"queued"})");
}

TEST(Peer, CheckInRelaysAreSpacedAndMerged) {
  auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
  TestHost h;
  Peer p(&h, 'm', "t", std::make_unique<MemConn>(ba, ab),
         {.PingInterval = 1h, .PeerTimeout = 12s, .CloudCheckinEvery = 2s});  // the liveness tick every 2 s
  std::thread running([&] { p.run(); });
  auto checkins = [&] {
    std::vector<std::string> out;
    std::lock_guard lock(ab->mu);
    for (const auto& m : ab->msgs) {
      if (m.find(R"("type":"cloud_checkin")") != std::string::npos) out.push_back(m.substr(m.find("\"payload\"")));
    }
    return out;
  };
  auto start = std::chrono::steady_clock::now();
  p.markCheckin({"a"}, 3);
  ASSERT_TRUE(Eventually([&] { return !checkins().empty(); }));
  p.markCheckin({"b"}, 2);
  p.markCheckin({"c"}, 1);
  ASSERT_TRUE(Eventually([&] { return checkins().size() >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s) << "the second waits its turn";
  auto got = checkins();
  EXPECT_EQ(got, (std::vector<std::string>{R"("payload":{"scopes":["a"],"link_version":3}})",
                                           R"("payload":{"scopes":["b","c"],"link_version":2}})"}));
  p.shutdown(close::kNormal, "test over", "");
  running.join();
}

TEST(Peer, ByeEndsTheLinkAndShutdownKeepsTheFirstCode) {
  auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
  TestHost h;
  Peer p(&h, 'm', "t", std::make_unique<MemConn>(ba, ab), {});
  {
    std::lock_guard lock(ba->mu);
    ba->msgs.push_back(R"({"v":1,"id":"z1","type":"ping"})");
    ba->msgs.push_back(R"({"v":1,"id":"z2","type":"bye"})");
  }
  p.run();
  EXPECT_EQ(p.peerBye(), "shutdown");
  EXPECT_EQ(p.closeCode(), close::kBye);
  EXPECT_EQ(ab->close_code, close::kBye);
  p.shutdown(close::kRevoked, "till revoked", "");
  EXPECT_EQ(p.closeCode(), close::kBye);
}

}  // namespace
}  // namespace cv::tilllink
