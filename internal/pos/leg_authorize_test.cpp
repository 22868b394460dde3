// The tender's payment loop against a scripted payment plug-in over a real
// registry and a real basket: what each leg's answer does to the legs, the
// money already taken and the basket's tender lock.

#include "internal/pos/decline_refusal_testing.h"
#include "internal/pos/leg_authorize.h"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "internal/pos/payments_fixture_testing.h"
#include "internal/pos/tap_gate.h"
#include "internal/pos/tender_errors.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "internal/pos/tap_testing.h"

namespace cv::pos {
namespace {

using money::Money;
using payments::testing::InstallPaymentPlugin;
using payments::testing::Script;
using payments::testing::ScriptedBus;
using postest::declineRefusal;

// A leg with only its method and amount set. Its currency is left blank, so the loop falls back to
// the sale's, and with no reader, voucher or tip a test sets just the field it is about.
pos::PaymentInput AmountLeg(std::string method, int64_t amount) {
  pos::PaymentInput p;
  p.MethodID = std::move(method);
  p.Amount = Money::FromMinor(amount);
  return p;
}

// One basket, one attempt and one scripted bus serve a whole test, so a second run meets whatever
// lock, pending legs and spent keys the first one left behind.
class LegsTest : public postest::PaymentsTest {
 protected:
  void SetUp() override {
    PaymentsTest::SetUp();
    // The environment gets a bare pointer, so bus_ keeps ownership and has to stay alive for every
    // run.
    env_.Bus = bus_.get();
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "gift-pay", "gift", "payment.gift.requested",
                                          {"payment.gift.authorize"}));
    basket_ = pos::NewServiceWithResolver(pos::Config{}, nullptr);
    // Read once and passed by every run. A test that rotates the basket's own id afterwards leaves
    // this one stale, which is how an abandoned tender is staged.
    attempt_ = basket_->TenderAttemptID();
  }
  // The tender is recorded before the loop starts, so its signature is that of the legs as asked,
  // without a tip added later. The loop amends the legs in place, which is why a retry builds a
  // new vector. No device extras are passed.
  legAuthResult Run(std::vector<pos::PaymentInput>& legs, std::string currency = "EUR") {
    return authorizePaymentLegs(ctx_, env_, *basket_, legs,
                                {currency, attempt_, recordTender({}, legs), nullptr});
  }
  // The calls for one event in the order the bus lists them. They add up over the whole test, so a
  // count covers every run so far.
  std::vector<ScriptedBus::Call> Calls(std::string_view event) {
    std::vector<ScriptedBus::Call> out;
    for (auto& c : bus_->Calls()) {
      if (c.event == event) out.push_back(c);
    }
    return out;
  }
  std::shared_ptr<ScriptedBus> bus_ = std::make_shared<ScriptedBus>();
  std::unique_ptr<pos::Service> basket_;
  std::string attempt_;
};

TEST_F(LegsTest, ACaptureTakesTheReportedTipAndReferenceAndCashPassesUnanswered) {
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"tip_amount":150,"transaction_ref":"txn-9"})"});
  // Cash comes first so that the card leg has index 1, which shows in its key below.
  std::vector<pos::PaymentInput> legs = {AmountLeg("cash", 500), AmountLeg("card", 1000)};
  legs[1].Reference = "table 4";
  auto res = Run(legs);
  ASSERT_FALSE(res.Err) << res.Err->message();
  // The tip goes on top of what was asked: 1000 + 150 = 1150.
  EXPECT_EQ(legs[1].Amount.Minor(), 1150);
  EXPECT_EQ(legs[1].TipAmount.Minor(), 150);
  EXPECT_EQ(legs[1].TraceID, "txn-9");
  ASSERT_EQ(res.Captured.size(), 1u) << "cash is not captured";
  EXPECT_EQ(res.Captured[0], (pos::CapturedLeg{"card", "EUR", res.RequestIDs[1], Money::FromMinor(1150), "txn-9",
                                               Money::FromMinor(150), ""}));
  // Cash gets a key in RequestIDs like any other leg, but no plug-in handles it, so only the
  // card's key is listed here.
  EXPECT_EQ(res.HandledRequestIDs, std::vector<std::string>{res.RequestIDs[1]});
  auto calls = Calls("payment.card.authorize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, res.RequestIDs[1]);
  // The amount sent is still 1000, since the payload is built before the answer brings a tip. The
  // plugin_id is added after the key was made, so it plays no part in the hash.
  EXPECT_EQ(nlohmann::json::parse(calls[0].payload),
            nlohmann::json::parse(R"({"method":"card","amount":1000,"reference":"table 4","currency":"EUR",
                                      "plugin_id":"acme-pay"})"));
  std::regex form(attempt_ + ":1:[0-9a-f]{16}");
  EXPECT_TRUE(std::regex_match(res.RequestIDs[1], form)) << res.RequestIDs[1];
  EXPECT_FALSE(basket_->HasPendingTender());
}

// The amount, tip and trace columns hold what the leg must show afterwards. In the overflow row
// the room left above the tip is 0, less than the 1000 already on the leg, so the tip is dropped
// and the payment still passes.
TEST_F(LegsTest, WhatAPluginsAnswerMayChangeOnTheLeg) {
  struct Row {
    std::string name, answer, voucher, trace_before;
    int64_t amount, tip;
    std::string trace;
  } rows[] = {
      {"tip on a card leg", R"({"tip_amount":150})", "", "", 1150, 150, ""},
      {"tip on a voucher leg is ignored", R"({"tip_amount":150})", "V-1", "", 1000, 0, ""},
      {"tip that would overflow", R"({"tip_amount":9223372036854775807})", "", "", 1000, 0, ""},
      {"reference replaces the trace id", R"({"transaction_ref":" txn-2 "})", "", "old", 1000, 0, "txn-2"},
      {"reference with a space is ignored", R"({"transaction_ref":"txn 2"})", "", "old", 1000, 0, "old"},
      {"reference of 129 characters is ignored", R"({"transaction_ref":")" + std::string(129, 'x') + R"("})", "",
       "", 1000, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Subscribing again has to replace the previous row's answer. Neither the voucher nor the
    // trace id enters the payload, so all rows ask under the same key.
    bus_->Subscribe("payment.card.authorize", {.answer = r.answer});
    std::vector<pos::PaymentInput> legs = {AmountLeg("card", 1000)};
    legs[0].VoucherID = r.voucher;
    legs[0].TraceID = r.trace_before;
    auto res = Run(legs);
    ASSERT_FALSE(res.Err) << res.Err->message();
    EXPECT_EQ(legs[0].Amount.Minor(), r.amount);
    EXPECT_EQ(legs[0].TipAmount.Minor(), r.tip);
    EXPECT_EQ(legs[0].TraceID, r.trace);
    ASSERT_EQ(res.Captured.size(), 1u);
    // The capture grows only by the tip the leg accepted, so that a later give-back covers exactly
    // what was taken.
    EXPECT_EQ(res.Captured[0].Amount.Minor(), r.amount);
  }
}

TEST_F(LegsTest, RequestIDsRepeatForTheSameTenderAndFollowItsLegs) {
  bus_->Subscribe("payment.card.authorize", {.answer = "{}"});
  auto ids = [&](int64_t second, std::string currency) {
    std::vector<pos::PaymentInput> legs = {AmountLeg("card", 700), AmountLeg("card", second)};
    auto res = Run(legs, currency);
    EXPECT_FALSE(res.Err);
    return res.RequestIDs;
  };
  auto first = ids(300, "EUR");
  EXPECT_EQ(ids(300, "EUR"), first);
  auto changed = ids(301, "EUR");
  // Each key hashes its own leg's payload, so changing the second amount from 300 to 301 leaves
  // the first key alone.
  EXPECT_EQ(changed[0], first[0]);
  EXPECT_NE(changed[1], first[1]);
  EXPECT_NE(ids(300, "eur")[0], first[0]) << "a currency that is not three capitals leaves the payload";
  // The last call on the bus belongs to the "eur" run just above, so this check depends on that
  // line coming first.
  EXPECT_FALSE(nlohmann::json::parse(bus_->Calls().back().payload).contains("currency"));
}

TEST_F(LegsTest, ADeclineAfterACaptureGivesTheCaptureBack) {
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-1"})"});
  bus_->Subscribe("payment.card.refund");
  // The provider has answered, so this is a decline and not an open outcome: the basket is not
  // locked and the card leg before it is reversed.
  bus_->Subscribe("payment.gift.authorize", {.refusal = declineRefusal("card_declined")});
  std::vector<pos::PaymentInput> legs = {AmountLeg("card", 1000), AmountLeg("gift", 500)};
  auto res = Run(legs);
  ASSERT_TRUE(res.Err);
  ASSERT_TRUE(As<paymentDeclinedError>(*res.Err));
  EXPECT_EQ(As<paymentDeclinedError>(*res.Err)->Method, "gift");
  auto refunds = Calls("payment.card.refund");
  ASSERT_EQ(refunds.size(), 1u);
  // The reversal's id is built from the key of the capture it undoes, which ties the refund to
  // that one payment.
  EXPECT_EQ(refunds[0].id, "reversal:" + res.RequestIDs[0]);
  // The reference from the card's answer became the leg's trace id, went from there into the
  // capture, and reaches the refund as the payment to undo.
  EXPECT_EQ(nlohmann::json::parse(refunds[0].payload)["original_payments"][0]["transaction_ref"], "txn-1");
  EXPECT_FALSE(basket_->HasPendingTender());
  EXPECT_EQ(basket_->TenderLock(), "");
}

TEST_F(LegsTest, AnUnknownOutcomeLocksTheBasketAndARetrySettlesIt) {
  bus_->Subscribe("payment.card.authorize", {.answer = "{}"});
  bus_->Subscribe("payment.card.refund");
  bus_->Subscribe("payment.gift.authorize", {.refusal = declineRefusal("outcome_unknown")});
  std::vector<pos::PaymentInput> legs = {AmountLeg("card", 1000), AmountLeg("gift", 500)};
  auto res = Run(legs);
  ASSERT_TRUE(res.Err);
  ASSERT_TRUE(As<paymentOutcomeUnknownError>(*res.Err));
  EXPECT_EQ(As<paymentOutcomeUnknownError>(*res.Err)->Method, "gift");
  // Locking returns before any reversal, and the card capture is handed to the basket with the
  // open gift leg.
  EXPECT_TRUE(Calls("payment.card.refund").empty()) << "nothing is given back while a card may be charged";
  EXPECT_EQ(basket_->TenderLock(), tenderSignature(legs));
  auto pending = basket_->PendingTender();
  ASSERT_EQ(pending.Captured.size(), 1u);
  EXPECT_EQ(pending.Captured[0].RequestID, res.RequestIDs[0]);
  ASSERT_EQ(pending.Unknown.size(), 1u);
  EXPECT_EQ(pending.Unknown[0].RequestID, res.RequestIDs[1]);
  // The refusal carried no pending reason and the gift method is not registered as a tap one.
  EXPECT_FALSE(pending.Unknown[0].Tap);

  // The plug-in now fails for another reason than a refusal of its own: the
  // tender stays locked, since the first try's outcome is still open.
  bus_->Unsubscribe("payment.gift.authorize");
  std::vector<pos::PaymentInput> again = {AmountLeg("card", 1000), AmountLeg("gift", 500)};
  // While the lock still matches this tender's signature, a failure counts as unknown unless it is
  // a handler exit error, so a plug-in that cannot be reached does not release the basket.
  auto locked = Run(again);
  ASSERT_TRUE(locked.Err);
  EXPECT_TRUE(As<paymentOutcomeUnknownError>(*locked.Err)) << locked.Err->message();
  EXPECT_EQ(locked.RequestIDs, res.RequestIDs);
  EXPECT_EQ(basket_->TenderLock(), tenderSignature(legs));

  bus_->Subscribe("payment.gift.authorize", {.answer = "{}"});
  std::vector<pos::PaymentInput> settled = {AmountLeg("card", 1000), AmountLeg("gift", 500)};
  auto done = Run(settled);
  ASSERT_FALSE(done.Err) << done.Err->message();
  EXPECT_EQ(done.RequestIDs, res.RequestIDs) << "a retry asks the plug-in under the same keys";
  // The pending card capture has the same key as the one just taken, so it is not treated as
  // superseded.
  EXPECT_TRUE(Calls("payment.card.refund").empty()) << "the same capture repeated is not given back";
  EXPECT_EQ(basket_->TenderLock(), "");
  EXPECT_FALSE(basket_->HasPendingTender());
}

TEST_F(LegsTest, ARetryForAnotherAmountGivesTheSupersededCaptureBack) {
  bus_->Subscribe("payment.card.authorize", {.answer = "{}"});
  bus_->Subscribe("payment.card.refund");
  bus_->Subscribe("payment.gift.authorize", {.refusal = declineRefusal("outcome_unknown")});
  std::vector<pos::PaymentInput> legs = {AmountLeg("card", 1000), AmountLeg("gift", 500)};
  auto first = Run(legs);
  ASSERT_TRUE(first.Err);
  // At 1500 the payload differs, so the leg at index 0 gets a new key. The earlier capture of 1000
  // is then not among this run's keys and is given back, while the open gift leg is only logged.
  std::vector<pos::PaymentInput> other = {AmountLeg("card", 1500)};
  auto res = Run(other);
  ASSERT_FALSE(res.Err) << res.Err->message();
  auto refunds = Calls("payment.card.refund");
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(refunds[0].id, "reversal:" + first.RequestIDs[0]);
  EXPECT_FALSE(basket_->HasPendingTender());
}

TEST_F(LegsTest, ATapPaymentThatCouldNotStartGivesEarlierCapturesBack) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "tap-pay", "tap", "payment.tap.requested", {}, 0,
                                        R"({"tap": true, "provider": "acme"})"));
  pos::testing::BrokerScope broker;
  bus_->Subscribe("payment.card.authorize", {.answer = "{}"});
  bus_->Subscribe("payment.card.refund");
  // A tap that never started cannot have charged anyone. The loop tests for this error before it
  // weighs unknown outcomes, so the basket is not locked.
  bus_->Subscribe("payment.tap.authorize", {.refusal = declineRefusal("start_failed")});
  std::vector<pos::PaymentInput> legs = {AmountLeg("card", 1000), AmountLeg("tap", 500)};
  auto res = Run(legs);
  ASSERT_TRUE(res.Err);
  const auto* sf = As<tapStartFailedError>(*res.Err);
  ASSERT_TRUE(sf) << res.Err->message();
  EXPECT_EQ(sf->Method, "tap");
  EXPECT_EQ(Calls("payment.card.refund").size(), 1u);
  EXPECT_FALSE(basket_->HasPendingTender());
}

TEST_F(LegsTest, TheFiscalDeviceLegPaysLessChangeAndMustShowItsReceipt) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "okc-dev", "okc", "payment.okc.requested"));
  bus_->Subscribe("payment.card.authorize", {.answer = "{}"});
  bus_->Subscribe("payment.card.refund");
  bus_->Subscribe("payment.okc.authorize", {.answer = R"({"fiscal_device":{"receipt_no":"R-77"}})"});
  nlohmann::json extras = {{"device_serial", "KX-1"}};
  std::vector<pos::PaymentInput> legs = {AmountLeg("okc", 2000)};
  // The device is asked for the amount less the change: 2000 - 300 = 1700. The capture below
  // records the same figure.
  legs[0].ChangeGiven = Money::FromMinor(300);
  // Called directly because the fixture's helper passes no extras. They are merged into the
  // payload of device legs only.
  auto res = authorizePaymentLegs(ctx_, env_, *basket_, legs, {"EUR", attempt_, recordTender({}, legs), &extras});
  ASSERT_FALSE(res.Err) << res.Err->message();
  auto sent = nlohmann::json::parse(Calls("payment.okc.authorize").at(0).payload);
  EXPECT_EQ(sent["amount"], 1700);
  EXPECT_EQ(sent["device_serial"], "KX-1");
  ASSERT_EQ(res.Captured.size(), 1u);
  EXPECT_EQ(res.Captured[0].Amount.Minor(), 1700);
  ASSERT_TRUE(res.DeviceEvidence);
  EXPECT_EQ(res.DeviceEvidence->ReceiptNo, "R-77");

  // A receipt number of blanks counts as no evidence, so the leg is refused although the device
  // approved it.
  bus_->Subscribe("payment.okc.authorize", {.answer = R"({"fiscal_device":{"receipt_no":"  "}})"});
  std::vector<pos::PaymentInput> blank = {AmountLeg("card", 500), AmountLeg("okc", 2000)};
  auto refused = Run(blank);
  ASSERT_TRUE(refused.Err);
  EXPECT_TRUE(As<fiscalDeviceNoReceiptError>(*refused.Err));
  EXPECT_EQ(Calls("payment.card.refund").size(), 1u) << "the card leg before it is given back";
  // The entry left is the card leg already refunded. After a refusal this list tells what was
  // taken, not what is still held.
  EXPECT_EQ(refused.Captured.size(), 1u) << "the device leg itself is not among the captures";
}

// The sale's first device receipt is its evidence; one on a card leg is
// never taken for it.
TEST_F(LegsTest, OneDeviceReceiptPerSaleFromItsDeviceLegsOnly) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "okc-dev", "okc", "payment.okc.requested"));
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"fiscal_device":{"receipt_no":"C-1"}})"});
  bus_->Subscribe("payment.okc.authorize", {.answer = R"({"fiscal_device":{"receipt_no":"\u200bR-1 ","z_no":4}})"});
  std::vector<pos::PaymentInput> legs = {AmountLeg("card", 500), AmountLeg("okc", 700), AmountLeg("okc", 300)};
  auto res = Run(legs);
  ASSERT_FALSE(res.Err) << res.Err->message();
  ASSERT_TRUE(res.DeviceEvidence);
  EXPECT_EQ(*res.DeviceEvidence, (fiscal::DeviceEvidence{.Kind = "okc", .ReceiptNo = "R-1", .ZNo = 4}));

  bus_->Subscribe("payment.okc.authorize", {.answer = "{}"});
  std::vector<pos::PaymentInput> card_only = {AmountLeg("card", 500)};
  // The card still answers with receipt C-1, yet the result stays empty because evidence is read
  // from device legs alone.
  auto card = Run(card_only);
  ASSERT_FALSE(card.Err);
  EXPECT_FALSE(card.DeviceEvidence);
}

TEST(DeviceAuthorizePayloadExtras, TheSaleAsTheDeviceSeesIt) {
  pos::SaleInput in;
  in.Currency = "TRY";
  in.TaxInclusive = true;
  in.Discount = Money::FromMinor(150);
  pos::SaleLineInput line;
  line.Name = "Çay";
  line.Qty = 1.5;
  line.UnitPrice = Money::FromMinor(2000);
  line.TaxRateBasisPoints = 1000;
  line.LineDiscount = Money::FromMinor(50);
  in.Lines = {line};
  pos::ChargeInput service;
  service.Amount = Money::FromMinor(120);
  // Charges are summed into one figure: 120 + 120 = 240.
  in.Charges = {service, service};
  std::vector<pos::PaymentInput> legs(2);
  legs[0].MethodID = "cash";
  legs[0].Amount = Money::FromMinor(2000);
  legs[0].ChangeGiven = Money::FromMinor(400);
  legs[1].MethodID = "okc";
  legs[1].Amount = Money::FromMinor(1000);
  // The total covers all legs, cash included, each less its change: (2000 - 400) + 1000 = 2600.
  EXPECT_EQ(deviceAuthorizePayloadExtras(legs, in), nlohmann::json::parse(R"({
    "currency":"TRY","total":2600,"tax_inclusive":true,"sale_discount":150,"service_charge":240,
    "lines":[{"name":"Çay","qty":1.5,"unit_price":2000,"tax_rate_bp":1000,"line_discount":50}]})"));
  // With no lines the device still gets an empty array rather than null.
  auto empty = deviceAuthorizePayloadExtras({}, pos::SaleInput{});
  EXPECT_EQ(empty["lines"], nlohmann::json::array());
  EXPECT_EQ(empty["service_charge"], 0);
}

TEST_F(LegsTest, ATenderAbandonedDuringAuthorisationStops) {
  bus_->Subscribe("payment.card.authorize", {.answer = "{}"});
  bus_->Subscribe("payment.card.refund");
  std::vector<pos::PaymentInput> legs = {AmountLeg("card", 1000), AmountLeg("card", 200)};
  // The id is rotated before the run, but the loop first compares ids once a leg has been
  // answered. The first card leg is therefore sent and captured, and the second is not.
  ASSERT_TRUE(basket_->RotateTenderAttemptIDIf(attempt_));
  auto res = Run(legs);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(As<tenderAbandonedError>(*res.Err));
  EXPECT_EQ(Calls("payment.card.authorize").size(), 1u) << "no further leg is sent";
  // The basket never took this capture over, so the loop itself has to reverse it.
  EXPECT_EQ(Calls("payment.card.refund").size(), 1u) << "the capture nobody else saw is given back";
}

}  // namespace
}  // namespace cv::pos
