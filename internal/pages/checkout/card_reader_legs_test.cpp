// Card reader legs over a scripted readers store and a real registry: the
// reader choice, the busy set and the refusal answer on the real server.

#include "internal/pages/checkout/card_reader_legs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/sales.h"

namespace cv::pages::checkout {
namespace {

using payments::testing::InstallPaymentPlugin;

class scriptedReaders : public CardReaderStore {
 public:
  std::map<std::string, std::vector<CardReader>> by_method;
  mutable std::vector<std::string> touched;
  Result<std::vector<CardReader>> ListByMethod(const Context&, std::string_view method) const override {
    auto it = by_method.find(std::string(method));
    return it == by_method.end() ? std::vector<CardReader>{} : it->second;
  }
  Status TouchLastUsed(const Context&, std::string_view id) const override {
    touched.emplace_back(id);
    return Ok();
  }
};

CardReader Reader(std::string id, std::string kind, std::string transport, bool unattended = false) {
  return {.ID = id, .Name = id, .PluginID = "acme-pay", .ReaderRef = "ref-" + id, .Kind = std::move(kind),
          .Transport = std::move(transport), .UnattendedDefault = unattended};
}

pos::PaymentInput ReaderLeg(std::string method, std::string reader = "") {
  pos::PaymentInput p;
  p.MethodID = std::move(method);
  p.Amount = money::Money::FromMinor(1000);
  p.ReaderRowID = std::move(reader);
  return p;
}

class ReaderLegsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    for (std::string m : {"card", "multi", "tap"}) {
      ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", m, "payment." + m + ".requested",
                                            {"payment." + m + ".readers"}));
    }
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "plain-pay", "plain", "payment.plain.requested"));
    store_->by_method["card"] = {Reader("cloud-1", "cloud", "internet")};
    store_->by_method["multi"] = {Reader("cloud-2", "cloud", "internet"), Reader("phone-1", "phone", "internet", true),
                                  Reader("sdk-1", "sdk", "bluetooth"), Reader("odd-1", "cloud", "usb")};
    store_->by_method["tap"] = {Reader("tap-1", "tap_to_pay", "device_own")};
    auto plain = Reader("plain-1", "cloud", "internet");
    plain.PluginID = "plain-pay";
    store_->by_method["plain"] = {plain};
    deps_.CardReaders = store_;
  }
  void TearDown() override {
    setDeviceTapToPaySupport(false);
    PagesTest::TearDown();
  }
  std::shared_ptr<scriptedReaders> store_ = std::make_shared<scriptedReaders>();
};

TEST_F(ReaderLegsTest, EveryManagedLegGetsOneReader) {
  struct Case {
    std::string name;
    std::string surface;
    pos::PaymentInput leg;
    std::string bound;  // the reader bound, "" for none
    std::string code;   // the refusal, "" for none
  } cases[] = {
      {"one cloud reader", "pos", ReaderLeg("card"), "cloud-1", ""},
      {"two eligible on the till", "pos", ReaderLeg("multi"), "", "reader_required"},
      {"the leg names one", "pos", ReaderLeg("multi", "phone-1"), "phone-1", ""},
      {"an ineligible one named", "pos", ReaderLeg("multi", "sdk-1"), "", "card_reader.invalid"},
      {"a mispaired one named", "pos", ReaderLeg("multi", "odd-1"), "", "card_reader.invalid"},
      {"a removed one named", "pos", ReaderLeg("card", "gone-1"), "", "card_reader.invalid"},
      {"kiosk takes the unattended one", "kiosk", ReaderLeg("multi"), "phone-1", ""},
      {"tap without device support", "pos", ReaderLeg("tap"), "", "reader_required"},
      {"tap never on the kiosk", "kiosk", ReaderLeg("tap"), "", "card_reader.kiosk_none"},
      {"no readers hook: unbound", "pos", ReaderLeg("plain", "plain-1"), "", ""},
      {"no readers: unbound", "pos", ReaderLeg("cash"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pos::PaymentInput> legs{c.leg};
    auto release = resolveReaderLegs(ctx_, deps_, legs, c.surface);
    if (!c.code.empty()) {
      ASSERT_FALSE(release);
      const auto* e = As<cardReaderError>(release.error());
      ASSERT_NE(e, nullptr) << release.error();
      EXPECT_EQ(e->Code, c.code);
      EXPECT_EQ(e->Method, c.leg.MethodID);
      EXPECT_EQ(release.error().message(), fmt::format("card reader: {} (method {})", c.code, c.leg.MethodID));
      continue;
    }
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(legs[0].ReaderRowID, c.bound);
    EXPECT_EQ(legs[0].ReaderRef, c.bound.empty() ? "" : "ref-" + c.bound);
    (*release)();
  }
  setDeviceTapToPaySupport(true);
  std::vector<pos::PaymentInput> legs{ReaderLeg("tap")};
  auto release = resolveReaderLegs(ctx_, deps_, legs, "pos");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(legs[0].ReaderKind, "tap_to_pay");
  (*release)();
}

TEST_F(ReaderLegsTest, AReaderServesOneTenderAtATime) {
  std::vector<pos::PaymentInput> first{ReaderLeg("card"), ReaderLeg("card")};
  auto release = resolveReaderLegs(ctx_, deps_, first, "pos");
  ASSERT_TRUE(release) << "two legs of one tender share the reader";
  std::vector<pos::PaymentInput> second{ReaderLeg("multi", "phone-1"), ReaderLeg("card")};
  auto refused = resolveReaderLegs(ctx_, deps_, second, "pos");
  ASSERT_FALSE(refused);
  EXPECT_EQ(As<cardReaderError>(refused.error())->Code, "card_reader.busy");
  EXPECT_TRUE(acquireReader("phone-1")) << "the refusal gave back what it had taken";
  releaseReader("phone-1");
  (*release)();
  (*release)();  // a second call gives back nothing more
  auto again = resolveReaderLegs(ctx_, deps_, second, "pos");
  ASSERT_TRUE(again) << "free once the first tender ended";
  (*again)();
}

TEST_F(ReaderLegsTest, TheRefusalTellsTheScreenWhichMethodNeedsAReader) {
  router_.Handle(
      "GET /test/reader-error",
      [](http::ResponseWriter& w, http::Request& r) {
        writeCardReaderError(w, r, {409, "reader_required", "multi"});
      },
      auth::kSignedInRoute);
  Serve();
  auto res = Get("/test/reader-error", cashier_token_);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(nlohmann::json::parse(res.Header("HX-Trigger")),
            nlohmann::json::parse(R"({"card-reader-needed": {"method": "multi", "code": "reader_required"}})"));
  auto body = nlohmann::json::parse(res.body);
  EXPECT_TRUE(body["data"].is_null());
  EXPECT_EQ(body["error"]["code"], "reader_required");
  EXPECT_EQ(body["error"]["method"], "multi");
  EXPECT_EQ(body["error"]["message"], "Choose the card reader for this payment");
}

TEST_F(ReaderLegsTest, StateQueriesGoToTheMethodsPlugin) {
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  deps_.PaymentBus = bus;
  auto query = readerStateQuerier(deps_);
  auto none = query(ctx_, "plain", {"ref-plain-1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "readers hook not subscribed");
  auto unloaded = query(ctx_, "card", {"ref-cloud-1"});
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(), "payment gate: plugin acme-pay declares payment.card.readers but is not loaded");
  bus->Subscribe("payment.card.readers", {.answer = R"({"ref-cloud-1": "online"})"});
  auto got = query(ctx_, "card", {"ref-cloud-1"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, R"({"ref-cloud-1": "online"})");
  auto sent = nlohmann::json::parse(bus->Calls().back().payload);
  EXPECT_EQ(sent["op"], "state");
  EXPECT_EQ(sent["readers"], nlohmann::json::array({"ref-cloud-1"}));
  EXPECT_EQ(bus->Calls().back().id, "") << "no event id";

  touchReaderLastUsed(ctx_, deps_, "");
  touchReaderLastUsed(ctx_, deps_, "cloud-1");
  EXPECT_EQ(store_->touched, std::vector<std::string>{"cloud-1"});
}

}  // namespace
}  // namespace cv::pages::checkout
