/*
 * Checks how the frames of phone readers are decoded and how their links start, report and end,
 * with in-memory pipes as the connection. Each FakeEnd runs the hub's serving call on a thread of
 * its own, while the test thread writes frames into one pipe and reads the other. What the hub
 * makes of them shows in ReaderState, in the Sink that takes the results and in the close code
 * left on the pipe. As this happens on other threads, the tests wait with Eventually for a state
 * before a step that depends on it.
 */
#include "internal/readerlink/reader_hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/tilllink/hub.h"
#include "internal/tilllink/memconn_test.h"
#include "tests/support/eventually.h"

namespace cv::readerlink {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::kHangLimit;
using tilllink::Pipe;

TEST(ReaderFrames, AreReadStrictly) {
  struct Case {
    std::string payload;
    std::string error;  // "" when it decodes
    // The key that can be read even from a refused payload: a bad reason still gives k1, while
    // trailing data or a bad key gives none.
    std::string lenient_key;
  } results[] = {
      {R"({"idempotency_key":"att_1:a.b-c","status":"declined","decline_code":"card_declined","reason":"insufficient_funds"})",
       "", "att_1:a.b-c"},
      {R"({"idempotency_key":"k1","status":"approved"}   )" "\n", "", "k1"},
      {R"({"idempotency_key":"k1","status":"approved"}{"x":1})", "trailing data", ""},
      {R"({"idempotency_key":"k1","status":"approved"} x)", "trailing data", ""},
      {R"({"idempotency_key":"k1","status":"declined","decline_code":"Card-Declined"})", "bad decline code", "k1"},
      {R"({"idempotency_key":"k1","status":"declined","reason":"no way"})", "bad reason", "k1"},
      {R"({"idempotency_key":"k1","status":"paid"})", "unknown status", "k1"},
      {R"({"idempotency_key":"k/1","status":"approved"})", "bad idempotency key", ""},
      {R"({"idempotency_key":")" + std::string(129, 'k') + R"(","status":"approved"})", "bad idempotency key", ""},
      {R"({"idempotency_key":"k1","status":"approved","amount":5})", "unknown key amount", "k1"},
  };
  for (const auto& c : results) {
    auto got = DecodeReaderResult(c.payload);
    EXPECT_EQ(got ? "" : got.error().message(), c.error) << c.payload;
    EXPECT_EQ(readerResultKey(c.payload), c.lenient_key) << c.payload;
  }
  // A reason such as tea_break is read as empty and the state is kept, whereas an unknown state or
  // an extra key refuses the whole status.
  EXPECT_EQ(DecodeReaderStatus(R"({"state":"ready","reason":"tea_break"})").value(), (ReaderStatus{"ready", ""}));
  EXPECT_EQ(DecodeReaderStatus(R"({"state":"busy","reason":"reader_busy"})").value(),
            (ReaderStatus{"busy", "reader_busy"}));
  EXPECT_EQ(DecodeReaderStatus(R"({"state":"asleep"})").error().message(), "unknown state");
  EXPECT_FALSE(DecodeReaderStatus(R"({"state":"ready","battery":"low"})"));
}

// One end linked over an in-memory pair: the test writes its frames and
// reads what the main till sends it.
class FakeEnd {
 public:
  FakeEnd(std::function<void(std::unique_ptr<tilllink::Conn>)> serve)
      : in_(std::make_shared<Pipe>()), out_(std::make_shared<Pipe>()) {
    serving_ = std::thread([serve, this] { serve(std::make_unique<tilllink::MemConn>(in_, out_)); });
  }
  ~FakeEnd() {
    // Closing comes first: the serving thread may be waiting for a frame, and join would then not
    // return.
    Close();
    serving_.join();
  }
  void Send(std::string_view type, std::string_view payload) {
    // The payload goes in as raw JSON, so it must be valid JSON text itself; the doubled braces
    // are fmt's escape for one brace.
    tilllink::pushFrame(*in_, fmt::format(R"({{"v":1,"id":"p-{}","type":"{}","payload":{}}})", ++n_, type, payload));
  }
  std::optional<tilllink::Envelope> Next(std::string_view type) { return tilllink::nextFrame(*out_, type, kHangLimit); }
  int CloseCode() {
    std::unique_lock lock(out_->mu);
    // Waits kHangLimit at most, then returns whatever code the pipe holds.
    out_->cv.wait_for(lock, kHangLimit, [&] { return out_->closed; });
    return out_->close_code;
  }
  void Close() {
    for (auto& p : {in_, out_}) {
      // The flag is set under the pipe's own lock so that a waiter cannot miss it between its
      // check and its sleep.
      std::lock_guard lock(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
  std::thread serving_;
  int n_ = 0;
};

// Deliver is called on a link's serving thread while the test thread polls Size, so both take mu.
struct Sink final : ReaderSink {
  std::mutex mu;
  std::vector<std::pair<ReaderResult, bool>> got;
  void Deliver(tilllink::Peer&, const ReaderResult& r, bool ok) override {
    std::lock_guard lock(mu);
    got.emplace_back(r, ok);
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

class ReaderLinks : public ::testing::Test {
 protected:
  std::unique_ptr<FakeEnd> Phone(const std::string& id) {
    return std::make_unique<FakeEnd>([this, id](std::unique_ptr<tilllink::Conn> c) { readers_.ServeReaderConn(id, std::move(c)); });
  }
  // An hour between pings keeps them out of these short tests; the limit of 3 is the one that
  // TillsAndReadersShareOneLimit fills.
  std::shared_ptr<tilllink::Hub> tills_ =
      std::make_shared<tilllink::Hub>(tilllink::HubOptions{.config = {.PingInterval = 1h, .MaxConns = 3}});
  ReaderHub readers_{tills_, {.NextPin = [] { return std::string("pin-next"); }}};
};

TEST_F(ReaderLinks, APhoneLinksReportsAndIsReplacedOrRevoked) {
  auto sink = std::make_shared<Sink>();
  readers_.SetReaderSink(sink);
  auto a = Phone("r1");
  auto hello = a->Next("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello->payload, R"({"role":"main","reader_protocol":1,"reader_id":"r1","next_pin":"pin-next"})");
  ASSERT_TRUE(Eventually([&] { return readers_.ReaderCount() == 1; }));
  EXPECT_EQ(readers_.ReaderState("r1"), ReaderStatus{}) << "linked, not reported yet";
  // No link at all gives nullopt, unlike the empty status of a phone that is linked but silent so
  // far.
  EXPECT_EQ(readers_.ReaderState("r2"), std::nullopt);

  a->Send("reader.status", R"({"state":"ready","reason":"nap"})");
  ASSERT_TRUE(Eventually([&] { return readers_.ReaderState("r1") == ReaderStatus{"ready", ""}; }));
  a->Send("reader.status", R"({"state":"ready","extra":"x"})");
  a->Send("reader.result", R"({"idempotency_key":"k1","status":"approved"})");
  a->Send("reader.result", R"({"idempotency_key":"k2","status":"approved","decline_code":"NO"})");
  ASSERT_TRUE(Eventually([&] { return sink->Size() == 2; }));
  EXPECT_EQ(sink->got[0], std::make_pair(ReaderResult{"k1", "approved", "", ""}, true));
  // The bad decline code costs the result all but its key: k2 arrives with ok false and without
  // its status.
  EXPECT_EQ(sink->got[1], std::make_pair(ReaderResult{.IdempotencyKey = "k2"}, false));
  EXPECT_EQ(readers_.ReaderState("r1"), (ReaderStatus{"ready", ""})) << "a status that does not read is dropped";

  auto b = Phone("r1");
  EXPECT_EQ(a->CloseCode(), tilllink::close::kReplaced);
  ASSERT_TRUE(b->Next("hello"));
  EXPECT_EQ(readers_.ReaderState("r1"), ReaderStatus{}) << "a new link starts without a status";
  a->Send("reader.status", R"({"state":"busy"})");
  b->Send("reader.status", R"({"state":"needs_setup","reason":"reader_needs_setup"})");
  ASSERT_TRUE(Eventually([&] { return readers_.ReaderState("r1") == ReaderStatus{"needs_setup", "reader_needs_setup"}; }));

  readers_.DisconnectReader("r1");
  // No wait is needed here: the state is gone once DisconnectReader returns.
  EXPECT_EQ(readers_.ReaderState("r1"), std::nullopt);
  EXPECT_EQ(b->CloseCode(), tilllink::close::kRevoked);
  readers_.DisconnectReader("r1");  // nothing left to end
}

TEST_F(ReaderLinks, TillsAndReadersShareOneLimit) {
  FakeEnd till([this](std::unique_ptr<tilllink::Conn> c) { tills_->ServeConn("t1", std::move(c)); });
  ASSERT_TRUE(Eventually([&] { return tills_->Len() == 1; }));
  auto a = Phone("r1");
  auto b = Phone("r2");
  // One till and two readers fill the 3 places; both readers must be counted before r3 tries, or
  // r3 could take a place itself.
  ASSERT_TRUE(Eventually([&] { return readers_.ReaderCount() == 2; }));
  auto c = Phone("r3");
  EXPECT_EQ(c->CloseCode(), tilllink::close::kTryLater);
  // r2 takes over its own place, so it gets in although the hub is full.
  auto again = Phone("r2");
  EXPECT_EQ(b->CloseCode(), tilllink::close::kReplaced) << "a linked reader may always link anew";
  EXPECT_TRUE(again->Next("hello"));
}

}  // namespace
}  // namespace cv::readerlink
