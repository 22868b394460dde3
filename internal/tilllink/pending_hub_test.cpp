/*
 * Plays a waiting device against PendingHub over in-memory pipes, with no socket or HTTP request
 * involved. ServeConn blocks for the life of a link, so each Waiting runs it on its own thread
 * while the test thread sends frames, calls Resolve or Close on the hub and reads what comes back
 * through the pipes. Links come up asynchronously, so a test that needs one open first waits for a
 * sign of it, such as Len or a pong. The hub must be declared before its devices, whose threads
 * use it until they are joined.
 */
#include "internal/tilllink/pending_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/tilllink/memconn_test.h"
#include "tests/support/eventually.h"

namespace cv::tilllink {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::kHangLimit;
using Wall = std::chrono::system_clock;

// Pings so rare that no case meets one, however slow the machine.
const Config kQuiet{.PingInterval = std::chrono::hours(1), .PeerTimeout = std::chrono::hours(2)};

// A device waiting on the hub over an in-memory pair.
class Waiting {
 public:
  Waiting(PendingHub& hub, std::string id, Wall::time_point expires = {}, PendingRecheck recheck = nullptr)
      : to_hub_(std::make_shared<Pipe>()), from_hub_(std::make_shared<Pipe>()) {
    // Started in the body, not the initialiser list: the thread writes ended_, which is declared
    // after serving_ and would not be initialised yet.
    serving_ = std::thread([&hub, id, expires, recheck, this] {
      hub.ServeConn(id, std::make_unique<MemConn>(to_hub_, from_hub_), expires, recheck);
      ended_ = true;
    });
  }
  ~Waiting() {
    // Both directions are closed before the join, so that a link still open ends and ServeConn
    // returns; otherwise the join could block for good.
    for (auto& p : {to_hub_, from_hub_}) {
      std::lock_guard lock(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
    serving_.join();
  }
  void Send(std::string_view frame) { pushFrame(*to_hub_, frame); }
  std::optional<Envelope> Next(std::string_view type) { return nextFrame(*from_hub_, type, kHangLimit); }
  // The close the hub ended the link with.
  std::pair<int, std::string> Closed() {
    // If no close comes within the limit, the fields are returned as they stand, so a hang shows
    // up as a failed comparison.
    std::unique_lock lock(from_hub_->mu);
    from_hub_->cv.wait_for(lock, kHangLimit, [&] { return from_hub_->closed; });
    return {from_hub_->close_code, from_hub_->close_reason};
  }
  bool Ended() { return Eventually([&] { return ended_.load(); }); }

 private:
  // Shared with the MemConn handed to the hub, so frames and the close stay readable after the hub
  // has dropped its end.
  std::shared_ptr<Pipe> to_hub_, from_hub_;
  std::thread serving_;
  std::atomic<bool> ended_{false};
};

std::string Outcome(const std::optional<Envelope>& e) {
  if (!e || !e->payload) return "(none)";
  return *e->payload;
}

TEST(PendingHub, OutcomesReachTheWaitingDevice) {
  PendingHub hub(kQuiet);
  struct Case {
    std::string label;
    std::string recheck;                    // what the recheck answers
    std::vector<std::string> resolutions;   // Resolve calls once the link is up
    bool expires;                           // the request lapses at once
    std::string want;
  } cases[] = {
      {"approved before the socket opened", "approved", {}, false, R"({"status":"approved"})"},
      {"approved while it waits, then denied", "", {"approved", "denied"}, false, R"({"status":"approved"})"},
      {"denied while it waits", "", {"denied"}, false, R"({"status":"denied"})"},
      {"lapsed with a recheck that finds nothing", "", {}, true, R"({"status":"expired"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the device, because the serving thread counts in it until the device is
    // destroyed.
    std::atomic<int> asked{0};
    // The expiry asks the recheck once more; it is empty then too.
    auto recheck = [&, answer = c.recheck] {
      return asked++ == 0 ? answer : std::string();
    };
    Waiting device(hub, "req-1", c.expires ? Wall::now() - 1s : Wall::time_point{}, recheck);
    if (!c.resolutions.empty()) {
      // Resolve reaches only an open link, and the recheck must have given its empty answer first,
      // so that the outcome can come from Resolve alone.
      ASSERT_TRUE(Eventually([&] { return hub.Len() == 1 && asked.load() > 0; }));
      for (const auto& r : c.resolutions) hub.Resolve("req-1", r);
    }
    EXPECT_EQ(Outcome(device.Next("pairing")), c.want);
    EXPECT_EQ(device.Closed(), (std::pair<int, std::string>{1000, "resolved"}));
    // The close can be seen before ServeConn returns; waiting here keeps the next case's "req-1"
    // from meeting this link.
    ASSERT_TRUE(device.Ended());
  }
  EXPECT_EQ(hub.Len(), 0u);
}

TEST(PendingHub, FramesFromTheDevice) {
  PendingHub hub(kQuiet);
  {
    Waiting device(hub, "req-ping");
    device.Send(R"({"v":1,"id":"d1","type":"ping"})");
    auto pong = device.Next("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->reply_to, "d1");
    EXPECT_EQ(pong->id.substr(0, 2), "pl");
    // The pong has already shown that the link is up, so no wait on Len is needed.
    hub.Resolve("req-ping", "denied");
    EXPECT_EQ(Outcome(device.Next("pairing")), R"({"status":"denied"})");
  }
  struct Case {
    std::string label, frame;
    std::pair<int, std::string> want;
  } cases[] = {
      {"a ping id of 65 bytes", R"({"v":1,"id":")" + std::string(65, 'x') + R"(","type":"ping"})", {1002, "bad frame"}},
      {"a hello", R"({"v":1,"id":"d2","type":"hello","payload":{}})", {1002, "unexpected frame"}},
      {"no JSON", "not json", {1002, "bad frame"}},
      {"a bye", R"({"v":1,"id":"d3","type":"bye","payload":{"reason":"done"}})", {-1, "bye"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous device's destructor has joined its thread, so reusing the id replaces nothing.
    Waiting device(hub, "req-frames");
    device.Send(c.frame);
    EXPECT_EQ(device.Closed(), c.want);
  }
}

TEST(PendingHub, AdmissionReplacementSilenceAndClose) {
  PendingHub hub(Config{.PingInterval = 20ms, .PeerTimeout = 60ms});
  {
    // A device that never sends a frame is let go at a ping tick after the time-out.
    Waiting silent(hub, "req-silent");
    EXPECT_EQ(silent.Closed(), (std::pair<int, std::string>{4008, "no frame within timeout"}));
  }
  PendingHub full(kQuiet);
  std::vector<std::unique_ptr<Waiting>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<Waiting>(full, "req-" + std::to_string(i)));
    // Waiting for each link in turn, Len going 1, 2 up to 8, makes sure the ninth device is the
    // one turned away.
    ASSERT_TRUE(Eventually([&] { return full.Len() == size_t(i + 1); }));
  }
  {
    Waiting ninth(full, "req-9");
    EXPECT_EQ(ninth.Closed(), (std::pair<int, std::string>{1013, "too many pending links"}));
  }
  // The hub is full, yet "req-0" is admitted, since it takes over its own slot.
  Waiting again(full, "req-0");
  EXPECT_EQ(waiting[0]->Closed(), (std::pair<int, std::string>{4001, "replaced by a newer link"}));
  ASSERT_TRUE(waiting[0]->Ended());
  full.Resolve("req-0", "approved");
  EXPECT_EQ(Outcome(again.Next("pairing")), R"({"status":"approved"})") << "the newer link hears it";

  full.Close();
  auto bye = waiting[1]->Next("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->payload.value_or(""), R"({"reason":"shutdown"})");
  EXPECT_EQ(waiting[1]->Closed(), (std::pair<int, std::string>{1001, "shutting down"}));
  // Close returns after the links have ended, so Len is checked at once, without polling.
  EXPECT_EQ(full.Len(), 0u);
  Waiting late(full, "req-late");
  EXPECT_EQ(late.Closed(), (std::pair<int, std::string>{1001, "shutting down"}));
}

}  // namespace
}  // namespace cv::tilllink
