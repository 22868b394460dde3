// A paired phone that drops in the middle of a payment, through the wiring the
// program starts with: the reader service over the store and the reader link,
// the tender's tap gate, and the list of payments needing attention. The
// payment is never taken as paid or dropped: a manager sees it.
#include "internal/pages/start/reader_wiring.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/cardreaders/card_readers_repo.h"
#include "internal/pages/checkout/tap_gate.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/tender/tap_attention.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/tap_testing.h"
#include "internal/readerlink/reader_hub.h"
#include "internal/readerlink/reader_service.h"
#include "internal/tilllink/hub.h"
#include "internal/tilllink/memconn_test.h"
#include "tests/support/eventually.h"

namespace cv::pages::start {
namespace {

// Ties the pieces together: the attempt is begun under this key, the authorisation runs with it,
// and the attention list must show it.
constexpr std::string_view kKey = "att-5:0:00bb";

// The payment plug-in: its authorisation collects on the phone the payload
// names, as the plug-in does through the device-payment bridge.
class collectingBus final : public payments::PaymentBus {
 public:
  explicit collectingBus(std::shared_ptr<readerlink::Service> svc) : svc_(std::move(svc)) {}
  // Claims a subscriber for the authorisation event alone; for other events the caller is told
  // that nobody listens.
  bool HasSubscribers(std::string_view event) const override { return event == "payment.tap.authorize"; }
  Result<std::string> Publish(const Context& ctx, std::string_view event, const std::string& payload) override {
    return PublishWithID(ctx, event, "", payload);
  }
  // The event id becomes the idempotency key of the collection. The answer is ok whatever the
  // phone did, so the pending outcome the test expects can't come from this reply; the phone's own
  // result is kept in collected.
  Result<std::string> PublishWithID(const Context& ctx, std::string_view, std::string_view id,
                                    const std::string& payload) override {
    auto p = nlohmann::json::parse(payload);
    // Bounds the wait, so a collection that misses the dropped link ends in a failed expectation
    // and not in a hung test.
    auto [within, cancel] = WithTimeout(ctx, testsupport::kHangLimit);
    collected = svc_->CollectRemote(within, p.value("reader_id", ""),
                                    {.Provider = "acme", .Currency = "GBP", .IdempotencyKey = std::string(id),
                                     .AmountMinor = 1000});
    cancel();
    return std::string(R"({"ok":true})");
  }
  readerlink::DeviceResult collected;

 private:
  std::shared_ptr<readerlink::Service> svc_;
};

// Plays the phone over a pair of in-memory pipes: in_ carries what the phone sends, out_ what the
// till sends to it. One thread serves the till's end of the link, the other acts as the phone.
class ReaderWiring : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // With an hour between pings no ping falls within the test, so the closed pipe is what ends
    // the link.
    links_.ReaderLinks = std::make_shared<readerlink::ReaderHub>(
        std::make_shared<tilllink::Hub>(tilllink::HubOptions{.config = {.PingInterval = std::chrono::hours(1)}}));
    tender::registerTapAttention(router_, deps_, sale_services_);
    Serve();
  }
  // Both pipes are closed before the joins, since the threads may still be waiting on them. The
  // joinable checks cover a test that failed before the phone was linked.
  void TearDown() override {
    for (auto& p : {in_, out_}) {
      std::lock_guard lock(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
    if (serving_.joinable()) serving_.join();
    if (phone_.joinable()) phone_.join();
    PagesTest::TearDown();
  }
  // The phone reports ready, takes the collect request and goes away.
  void LinkPhoneThatDrops(const std::string& reader_id) {
    serving_ = std::thread([this, reader_id] {
      links_.ReaderLinks->ServeReaderConn(reader_id, std::make_unique<tilllink::MemConn>(in_, out_));
    });
    tilllink::pushFrame(*in_, R"({"v":1,"id":"p-1","type":"reader.status","payload":{"state":"ready"}})");
    phone_ = std::thread([this] {
      // Without a collect request in time the thread gives up and leaves the pipe open; TearDown
      // closes it.
      auto collect = tilllink::nextFrame(*out_, "reader.collect", testsupport::kHangLimit);
      if (!collect) return;
      // The request is accepted before the pipe closes, which puts the drop in the middle of the
      // payment. reply_to must carry the id of the till's own frame, or the answer belongs to no
      // request.
      tilllink::pushFrame(*in_, R"({"v":1,"id":"p-2","type":"reader.collect","reply_to":")" + collect->id +
                                    R"(","payload":{"accepted":true}})");
      std::lock_guard lock(in_->mu);
      in_->closed = true;
      in_->cv.notify_all();
    });
  }

  std::shared_ptr<tilllink::Pipe> in_ = std::make_shared<tilllink::Pipe>(), out_ = std::make_shared<tilllink::Pipe>();
  std::thread serving_, phone_;
};

TEST_F(ReaderWiring, APhoneThatDropsMidPaymentLeavesItForAManager) {
  // The provider "acme" has to agree in the plug-in's settings, the bus's request and the attempt.
  ASSERT_TRUE(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "tap-pay", "tap", "payment.tap.requested", {},
                                                      0, R"({"tap": true, "provider": "acme"})"));
  auto reader = cardreaders::CardReaderRepo(deps_.Db).CreatePaired(
      ctx_, std::string(64, 'b'), "pin-1",
      {.Name = "Counter phone", .MethodKey = "tap", .PluginID = "tap-pay", .ReaderRef = "phone-3", .Kind = "phone",
       .Transport = "internet"});
  ASSERT_TRUE(reader) << reader.error();
  // Wired before the phone connects, so the service is already the result sink when the first
  // frame arrives.
  auto svc = wireReaderLink(deps_, links_, sale_services_);
  ASSERT_TRUE(svc);
  auto bus = std::make_shared<collectingBus>(svc);
  sale_services_.PaymentBus = bus;
  LinkPhoneThatDrops(reader->ID);
  // The ready frame is handled on the serving thread; starting the payment earlier would race with
  // it.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return links_.ReaderLinks->ReaderState(reader->ID) == readerlink::ReaderStatus{"ready", ""};
  }));

  payments::PaymentAttempt a{.Key = std::string(kKey), .Provider = "acme", .AmountMinor = 1000, .Currency = "GBP"};
  ASSERT_TRUE(payments::PaymentAttemptRepo().Begin(ctx_, fx_->db(), a));
  pos::testing::BrokerScope broker;
  broker->Answer("session_create", R"({"payment_intent_id":"pi_5","client_secret":"cs_5"})");
  // The broker can't say how the session ended, so nothing settles the payment once the phone is
  // gone.
  broker->Answer("session_status", "", "broker_unavailable");
  nlohmann::json payload = {{"method", "tap"}, {"amount", 1000}, {"reader_kind", "phone"}, {"reader_id", "phone-3"}};
  // The payload names the phone by its ReaderRef, "phone-3", while the link above was opened under
  // reader->ID.
  auto out = checkout::tapAuthorize(ctx_, deps_, sale_services_, "tap", kKey, 1000, payload, "GBP");

  // The reason changes on the way up: the service reports "link_lost", and the tender turns it
  // into a pending payment with the reason "reader_lost".
  EXPECT_EQ(bus->collected, (readerlink::DeviceResult{.Status = "pending", .Reason = "link_lost"}));
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(pos::PaymentPendingReason(*out.Err), "reader_lost");
  auto listed = Get("/api/pay/attempts/attention", manager_token_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto attempts = nlohmann::json::parse(listed.body)["data"]["attempts"];
  ASSERT_EQ(attempts.size(), 1u) << listed.body;
  EXPECT_EQ(attempts[0]["key"], kKey);
  // "unknown" is the point of the test: the attempt is recorded neither as paid nor as failed.
  EXPECT_EQ(attempts[0]["state"], "unknown");
  EXPECT_EQ(attempts[0]["reason"], "reader_lost");
}

}  // namespace
}  // namespace cv::pages::start
