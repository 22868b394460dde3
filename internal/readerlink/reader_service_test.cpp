/*
 * Runs whole collections against a real ReaderHub, with a scripted phone at one end and a fake
 * till and broker at the other. A case sets the broker's answers and the phone's script, calls
 * CollectRemote and compares the outcome. The phone has two threads, one running the hub's side of
 * the link and one answering requests, and the fixture's mu_ guards the data the fake broker
 * shares with the test. A phone must have reported its state before a payment starts, and the
 * service must be taken out of the hub as its sink before it is destroyed.
 */
#include "internal/readerlink/reader_service.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/tilllink/hub.h"
#include "internal/tilllink/memconn_test.h"
#include "tests/support/eventually.h"

namespace cv::readerlink {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::kHangLimit;
using tilllink::Pipe;

// What a scripted phone does with a collect request.
struct PhoneScript {
  std::string ack = R"({"accepted":true})";  // "" sends no answer; "busy" answers that error
  std::string result;                        // a reader.result payload sent after the ack; "" none
  bool drop_after_ack = false;               // the phone goes away instead
};

// A phone on its reader link: it reports "ready" and answers collect
// requests as scripted.
class ScriptedPhone {
 public:
  // The serving thread uses the hub by reference, so the hub must outlive the phone. The status
  // goes into the pipe at once and waits there until the hub reads it.
  ScriptedPhone(ReaderHub& hub, std::string id, PhoneScript script, std::string state = "ready")
      : in_(std::make_shared<Pipe>()), out_(std::make_shared<Pipe>()), script_(std::move(script)) {
    serving_ = std::thread([&hub, id, this] { hub.ServeReaderConn(id, std::make_unique<tilllink::MemConn>(in_, out_)); });
    Send("reader.status", "", nlohmann::json{{"state", state}}.dump());
    answering_ = std::thread([this] { answer(); });
  }
  ~ScriptedPhone() {
    // Ends the waits of both threads; without it the joins would not return.
    Close();
    answering_.join();
    serving_.join();
  }
  // An empty reply_to leaves the field out; an answer carries the id of the request it belongs to.
  void Send(std::string_view type, std::string_view reply_to, std::string_view payload) {
    tilllink::pushFrame(*in_, fmt::format(R"({{"v":1,"id":"p-{}","type":"{}"{},"payload":{}}})", ++n_, type,
                                          reply_to.empty() ? "" : fmt::format(R"(,"reply_to":"{}")", reply_to), payload));
  }
  // May run twice, from answer and from the destructor; the second run finds the flags already
  // set.
  void Close() {
    for (auto& p : {in_, out_}) {
      std::lock_guard lock(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
  }
  std::vector<std::string> Cancels() {
    // Returns a copy, as the answering thread may still add to the list.
    std::lock_guard lk(mu_);
    return cancels_;
  }
  nlohmann::json LastCollect() {
    std::lock_guard lk(mu_);
    return collect_;
  }

 private:
  void answer() {
    for (;;) {
      std::optional<tilllink::Envelope> e;
      {
        std::unique_lock lock(out_->mu);
        out_->cv.wait(lock, [&] { return out_->closed || !out_->msgs.empty(); });
        // The loop ends only when the pipe is closed and also empty, so a cancel sent just before
        // the close is still recorded.
        if (out_->msgs.empty()) return;
        e = tilllink::Decode(out_->msgs.front()).env;
        out_->msgs.pop_front();
      }
      if (e->type == "reader.cancel") {
        std::lock_guard lk(mu_);
        cancels_.push_back(nlohmann::json::parse(e->payload.value_or("{}")).value("idempotency_key", ""));
      }
      // Other frames, such as the hub's hello, get no answer.
      if (e->type != "reader.collect") continue;
      {
        std::lock_guard lk(mu_);
        collect_ = nlohmann::json::parse(e->payload.value_or("{}"));
      }
      if (script_.ack == "busy") {
        // Sent as the reply to the request, so Request fails with a RemoteError of code busy and
        // run takes its busy path.
        Send("error", e->id, R"({"code":"busy","retryable":false})");
        continue;
      }
      // Stays silent, so run waits for the acknowledgement until AckTimeout has passed.
      if (script_.ack.empty()) continue;
      Send("reader.collect", e->id, script_.ack);
      if (script_.drop_after_ack) return Close();
      // Follows the acknowledgement without a pause, so the result may be delivered before run
      // starts to wait for it.
      if (!script_.result.empty()) Send("reader.result", "", script_.result);
    }
  }

  std::shared_ptr<Pipe> in_, out_;
  PhoneScript script_;
  std::thread serving_, answering_;
  // Atomic because the test thread and the answering thread both send frames.
  std::atomic<int> n_{0};
  std::mutex mu_;
  std::vector<std::string> cancels_;
  nlohmann::json collect_;
};

class ReaderService : public ::testing::Test {
 protected:
  // The phone's acknowledgement is waited for generously: only a phone that
  // sends none waits the limit out.
  // The fixture's phones (every reference but "rd_gone"), attempts and broker answers.
  struct book final : ReaderBook {
    // Keeps a reference to the fixture, whose maps supply the answers. They are read under its
    // mu_, as collections on other threads ask at the same time.
    explicit book(ReaderService& t) : t(t) {}
    ReaderService& t;
    std::optional<Reader> ByRef(const Context&, std::string_view ref) const override {
      if (ref == "rd_gone") return std::nullopt;
      // The id differs from the reference, so a mix-up would show: the phone links as id-rd_1
      // while the payment names rd_1.
      return Reader{.ID = "id-" + std::string(ref),
                    .Ref = std::string(ref),
                    .Name = "Phone " + std::string(ref),
                    .Provider = "acme",
                    .Active = true};
    }
    std::optional<Reader> ByID(const Context&, std::string_view id) const override {
      // Knows any id, so the token for r9 is refused for want of a link and not for want of a
      // reader.
      return Reader{.ID = std::string(id), .Name = "Phone", .Provider = "acme", .Active = true};
    }
    Result<std::optional<Attempt>> AttemptOf(const Context&, std::string_view key) const override {
      std::lock_guard lk(t.mu_);
      auto it = t.attempts_.find(std::string(key));
      // No attempt is a successful answer that holds none, which is different from a failed
      // lookup.
      if (it == t.attempts_.end()) return std::optional<Attempt>();
      return std::optional<Attempt>(it->second);
    }
    Result<std::string> Broker(const Context&, std::string_view, std::string_view op,
                               const std::string& body) const override {
      std::lock_guard lk(t.mu_);
      t.calls_.push_back(std::string(op) + " " + body);
      auto it = t.broker_.find(std::string(op));
      // An operation left out of the map fails with the code offline; a case makes a broker call
      // fail by not listing it.
      if (it == t.broker_.end()) return Fail(Error("no answer", "offline"));
      return it->second;
    }
  };
  // The phone's acknowledgement is waited for generously: only a phone that
  // sends none waits the limit out.
  ServiceConfig Config(std::chrono::nanoseconds ack_limit = kHangLimit) {
    return {.Link = readers_, .Book = std::make_shared<book>(*this), .AckTimeout = ack_limit};
  }
  DeviceRequest Pay(std::string key, int64_t amount = 1250) {
    std::lock_guard lk(mu_);
    // The stored attempt has 1250 whatever amount is asked, so Pay("att-1", 999) makes a request
    // that does not match it. The eur here against EUR in the request relies on the comparison
    // without case.
    attempts_[key] = {.Key = key, .Provider = "acme", .Currency = "eur", .State = "pending", .AmountMinor = 1250};
    return {.Provider = "acme", .Currency = "EUR", .IdempotencyKey = key, .AmountMinor = amount};
  }
  void Broker(std::map<std::string, std::string> answers) {
    std::lock_guard lk(mu_);
    broker_ = std::move(answers);
  }
  Context Within(std::chrono::seconds s) { return WithTimeout(Context(), s).first; }

  // Guards attempts_, broker_ and calls_, which the fake broker uses from the collecting threads.
  std::mutex mu_;
  std::map<std::string, Attempt> attempts_;
  std::map<std::string, std::string> broker_;
  std::vector<std::string> calls_;
  std::shared_ptr<tilllink::Hub> tills_ = std::make_shared<tilllink::Hub>(tilllink::HubOptions{.config = {.PingInterval = 1h}});
  // The service holds the hub weakly, so this pointer is what keeps it alive.
  std::shared_ptr<ReaderHub> readers_ = std::make_shared<ReaderHub>(tills_);
};

// Holds the three fields that run reads from a new session; without the client secret the payment
// would be declined as unreadable_answer.
const std::string kCreated = R"({"payment_intent_id":"pi_1","client_secret":"cs_1","location_id":"loc_1"})";
// The extra text is put in just before the closing brace, so it must begin with a comma.
std::string Said(std::string status, std::string extra = "") {
  return R"({"idempotency_key":"att-1","status":")" + status + "\"" + extra + "}";
}

TEST_F(ReaderService, EveryOutcomeOfACollection) {
  // An operation missing from broker is a call that fails. The case where the phone refuses lists
  // no session_cancel, yet its outcome stands, since run does not look at whether that cancel
  // worked.
  struct Case {
    std::string name;
    PhoneScript phone;
    std::string phone_state = "ready";
    std::map<std::string, std::string> broker;
    int64_t amount = 1250;
    std::string ref = "rd_1";
    // Given in the order status, transaction id, decline code, reason.
    DeviceResult want;
    bool lost = false, busy = false;
  } cases[] = {
      {"approved and charged", {.result = Said("approved")}, "ready",
       {{"session_create", kCreated}, {"session_status", R"({"status":"succeeded"})"}}, 1250, "rd_1",
       {"approved", "pi_1", "", ""}},
      {"approved on the phone's word alone", {.result = Said("approved")}, "ready",
       {{"session_create", kCreated}, {"session_status", R"({"status":"requires_payment_method"})"}}, 1250, "rd_1",
       {"pending", "", "", "unconfirmed"}},
      {"declined", {.result = Said("declined", R"(,"decline_code":"card_declined","reason":"insufficient_funds")")},
       "ready", {{"session_create", kCreated}, {"session_status", R"({"status":"requires_payment_method"})"}}, 1250,
       "rd_1", {"declined", "", "card_declined", "insufficient_funds"}},
      {"declined but charged after all", {.result = Said("declined")}, "ready",
       {{"session_create", kCreated}, {"session_status", R"({"status":"succeeded"})"}}, 1250, "rd_1",
       {"approved", "pi_1", "", ""}},
      {"cancelled on the phone", {.result = Said("cancelled")}, "ready",
       {{"session_create", kCreated}, {"session_status", R"({"status":"canceled"})"}, {"session_cancel", "{}"}}, 1250,
       "rd_1", {"cancelled", "", "", ""}},
      {"still pending on the phone", {.result = Said("pending")}, "ready", {{"session_create", kCreated}}, 1250, "rd_1",
       {"pending", "", "", "phone_pending"}},
      {"an unreadable result", {.result = Said("paid")}, "ready", {{"session_create", kCreated}}, 1250, "rd_1",
       {"pending", "", "", "bad_native_result"}},
      {"the phone is busy", {.ack = "busy"}, "ready", {{"session_create", kCreated}, {"session_cancel", "{}"}}, 1250,
       "rd_1", {"declined", "", "start_failed", "reader_busy"}, false, true},
      {"the phone refuses", {.ack = R"({"accepted":false})"}, "ready", {{"session_create", kCreated}}, 1250, "rd_1",
       {"declined", "", "start_failed", "reader_busy"}, false, true},
      {"no acknowledgement", {.ack = ""}, "ready", {{"session_create", kCreated}}, 1250, "rd_1",
       {"pending", "", "", "link_lost"}, true},
      {"the phone drops mid-wait", {.drop_after_ack = true}, "ready", {{"session_create", kCreated}}, 1250, "rd_1",
       {"pending", "", "", "link_lost"}, true},
      {"no session", {.result = Said("approved")}, "ready", {}, 1250, "rd_1",
       {"declined", "", "start_failed", "offline"}},
      {"an unreadable session", {.result = Said("approved")}, "ready", {{"session_create", R"({"id":"pi_1"})"}}, 1250,
       "rd_1", {"declined", "", "start_failed", "unreadable_answer"}},
      {"a reader busy elsewhere", {}, "busy", {{"session_create", kCreated}}, 1250, "rd_1",
       {"declined", "", "", "reader_busy"}},
      {"a reader needing setup", {}, "needs_setup", {{"session_create", kCreated}}, 1250, "rd_1",
       {"declined", "", "", "reader_unreachable"}},
      {"an unknown reader", {}, "ready", {{"session_create", kCreated}}, 1250, "rd_gone",
       {"declined", "", "", "reader_unreachable"}},
      {"another amount than the attempt's", {}, "ready", {{"session_create", kCreated}}, 999, "rd_1",
       {"declined", "", "", "bad_request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case starts with empty lost and busy lists. The phone that sends no
    // acknowledgement gets a limit of 200 ms, so its case ends quickly.
    Service svc(Config(c.phone.ack.empty() ? std::chrono::nanoseconds(200ms) : std::chrono::nanoseconds(kHangLimit)));
    // The service lives on the stack, so the pointer's deleter does nothing, and the sink is reset
    // at the end of the case while svc still exists.
    readers_->SetReaderSink(std::shared_ptr<ReaderSink>(&svc, [](ReaderSink*) {}));
    Broker(c.broker);
    ScriptedPhone phone(*readers_, "id-rd_1", c.phone, c.phone_state);
    // A phone that has not reported yet would be answered as reader_unreachable, whatever the case
    // is about.
    ASSERT_TRUE(Eventually([&] {
      auto s = readers_->ReaderState("id-rd_1");
      return s && s->State == c.phone_state;
    }));
    EXPECT_EQ(svc.CollectRemote(Within(60s), c.ref, Pay("att-1", c.amount)), c.want);
    EXPECT_EQ(svc.LostContact("att-1"), c.lost);
    EXPECT_EQ(svc.WasBusy("att-1"), c.busy);
    // The link is lost in two ways: the phone that closed disappears from the hub, while the
    // silent one is still linked and gets a reader.cancel.
    if (c.want.Reason == "link_lost") {
      EXPECT_TRUE(Eventually([&] { return !readers_->ReaderPeer("id-rd_1") || !phone.Cancels().empty(); }));
    }
    readers_->SetReaderSink(nullptr);
  }
}

TEST_F(ReaderService, TheCollectRequestCarriesTheSessionAndTheTimeLeft) {
  Service svc(Config());
  readers_->SetReaderSink(std::shared_ptr<ReaderSink>(&svc, [](ReaderSink*) {}));
  Broker({{"session_create", kCreated}, {"session_status", R"({"status":"succeeded"})"}});
  ScriptedPhone phone(*readers_, "id-rd_1", {.result = Said("approved")});
  ASSERT_TRUE(Eventually([&] { return readers_->ReaderState("id-rd_1") == ReaderStatus{"ready", ""}; }));
  ASSERT_EQ(svc.CollectRemote(Within(60s), "rd_1", Pay("att-1")).Status, "approved");
  auto sent = phone.LastCollect();
  // The phone is given the reference and not the id it is linked under, id-rd_1.
  EXPECT_EQ(sent["reader_id"], "rd_1");
  EXPECT_EQ(sent["client_secret"], "cs_1");
  EXPECT_EQ(sent["location_id"], "loc_1");
  EXPECT_EQ(sent["amount_minor"], 1250);
  // The exact value depends on how long the earlier steps took, so it is held between two bounds.
  EXPECT_GT(sent["timeout_ms"].get<int64_t>(), 0);
  EXPECT_LE(sent["timeout_ms"].get<int64_t>(), 55000) << "the deadline less the 5 s margin";
  readers_->SetReaderSink(nullptr);
}

// Two tills' collections on two phones: a cancel names its own payment.
TEST_F(ReaderService, ACancelStopsOnlyItsOwnPayment) {
  Service svc(Config());
  readers_->SetReaderSink(std::shared_ptr<ReaderSink>(&svc, [](ReaderSink*) {}));
  Broker({{"session_create", kCreated}, {"session_cancel", "{}"}, {"session_status", R"({"status":"succeeded"})"}});
  ScriptedPhone slow(*readers_, "id-rd_1", {});  // accepts, then waits for the card
  ScriptedPhone other(*readers_, "id-rd_2", {});
  ASSERT_TRUE(Eventually([&] {
    auto a = readers_->ReaderState("id-rd_1"), b = readers_->ReaderState("id-rd_2");
    return a && b && a->State == "ready" && b->State == "ready";
  }));
  DeviceResult first, second, refused;
  std::thread a([&] { first = svc.CollectRemote(Within(60s), "rd_1", Pay("att-a")); });
  std::thread b([&] { second = svc.CollectRemote(Within(60s), "rd_2", Pay("att-b")); });
  // Once both are on_phone, each has claimed its reader and been acknowledged, so the third
  // payment and the cancel meet a known state.
  ASSERT_TRUE(Eventually([&] {
    auto p = svc.CurrentProgress("att-a"), q = svc.CurrentProgress("att-b");
    return p && q && p->Phase == "on_phone" && q->Phase == "on_phone";
  }));
  EXPECT_EQ(svc.CurrentProgress("att-a")->ReaderName, "Phone rd_1");
  // Returns at once on the test thread, because att-a still holds rd_1.
  refused = svc.CollectRemote(Within(60s), "rd_1", Pay("att-c"));
  EXPECT_EQ(refused, (DeviceResult{"declined", "", "", "reader_busy"})) << "one collection per reader";
  EXPECT_FALSE(svc.CancelActive("att-zzz"));
  EXPECT_TRUE(svc.CancelActive("att-a"));
  a.join();
  // The broker accepts session_cancel, so stop returns before it asks for the status, whose
  // succeeded would have made the outcome approved.
  EXPECT_EQ(first, (DeviceResult{"cancelled", "", "", "cancelled"}));
  EXPECT_TRUE(svc.CurrentProgress("att-b")) << "the other payment goes on";
  // Must go over the link of rd_2, as Deliver drops a result that comes from another peer.
  other.Send("reader.result", "", R"({"idempotency_key":"att-b","status":"approved"})");
  b.join();
  EXPECT_EQ(second, (DeviceResult{"approved", "pi_1", "", ""}));
  // The phone reads the cancel on its own thread, perhaps after CollectRemote has returned, hence
  // the wait.
  EXPECT_TRUE(Eventually([&] { return slow.Cancels() == std::vector<std::string>{"att-a"}; })) << "the phone was told";
  EXPECT_TRUE(other.Cancels().empty());
  readers_->SetReaderSink(nullptr);
}

TEST_F(ReaderService, AReaderGetsFiveTokensAMinute) {
  std::atomic<int64_t> now{0};
  ServiceConfig cfg = Config();
  // Time moves only when the test sets it: five tokens fall at 0 s, the sixth finds 5 in the
  // window, and at 60 s all five have dropped out.
  cfg.Now = [&] { return Time(std::chrono::seconds(now.load())); };
  Service svc(cfg);
  Broker({{"connection_token", R"({"secret":"tok","location_id":"loc_1"})"}});
  ScriptedPhone phone(*readers_, "r1", {});
  ASSERT_TRUE(Eventually([&] { return readers_->ReaderState("r1") == ReaderStatus{"ready", ""}; }));
  for (int i = 0; i < 5; ++i) {
    auto got = svc.TokenHandler(Context(), "r1", std::nullopt);
    ASSERT_TRUE(got) << i;
    // The text can be compared whole because the reply keeps its keys in the order they were
    // added.
    EXPECT_EQ(*got->Payload, R"({"secret":"tok","location_id":"loc_1"})");
  }
  EXPECT_FALSE(svc.TokenHandler(Context(), "r1", std::nullopt)) << "a sixth within the minute";
  now = 60;
  EXPECT_TRUE(svc.TokenHandler(Context(), "r1", std::nullopt));
  EXPECT_FALSE(svc.TokenHandler(Context(), "r9", std::nullopt)) << "a reader without a link";
}

}  // namespace
}  // namespace cv::readerlink
