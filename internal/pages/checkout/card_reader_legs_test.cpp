// Card readers as the screens meet them over a scripted readers store and a
// real registry: the refusal answer on the real server and the state queries
// to the method's plug-in.

#include "internal/pages/checkout/card_reader_legs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/card_reader_legs_testing.h"
#include "internal/pos/sales.h"

namespace cv::pages::checkout {
namespace {

using pos::postest::ScriptedReaders;

// Runs each test on the pages fixture, with one scripted store shared by the installed test
// readers and the sale services.
class ReaderLegsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // Needs the context and database that the base SetUp prepares, so it comes second.
    ASSERT_INSTALLED(pos::postest::InstallTestReaders(ctx_, fx_->db(), *store_));
    sale_services_.CardReaders = store_;
  }
  void TearDown() override {
    // The switch belongs to no fixture object, so it is put back here before the next test can see
    // it.
    setDeviceTapToPaySupport(false);
    PagesTest::TearDown();
  }
  std::shared_ptr<ScriptedReaders> store_ = std::make_shared<ScriptedReaders>();
};

// The code "reader_required" has no text of its own, so the expected message is the general one,
// while the trigger and the body still carry the code unchanged.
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

// Walks one querier through its three outcomes: no subscriber, a declared hook whose plug-in is
// not loaded, and an answer.
TEST_F(ReaderLegsTest, StateQueriesGoToTheMethodsPlugin) {
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  sale_services_.PaymentBus = bus;
  // The querier refers to the sale services instead of copying them, so the bus subscription made
  // further down reaches it without building it anew.
  auto query = readerStateQuerier(deps_, sale_services_);
  auto none = query(ctx_, "plain", {"ref-plain-1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "readers hook not subscribed");
  auto unloaded = query(ctx_, "card", {"ref-cloud-1"});
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(), "payment gate: plugin acme-pay declares payment.card.readers but is not loaded");
  bus->Subscribe("payment.card.readers", {.answer = R"({"ref-cloud-1": "online"})"});
  auto got = query(ctx_, "card", {"ref-cloud-1"});
  ASSERT_TRUE(got) << got.error();
  // The plug-in's text comes back unparsed, character for character.
  EXPECT_EQ(*got, R"({"ref-cloud-1": "online"})");
  auto sent = nlohmann::json::parse(bus->Calls().back().payload);
  EXPECT_EQ(sent["op"], "state");
  EXPECT_EQ(sent["readers"], nlohmann::json::array({"ref-cloud-1"}));
  EXPECT_EQ(bus->Calls().back().id, "") << "no event id";
}

}  // namespace
}  // namespace cv::pages::checkout
