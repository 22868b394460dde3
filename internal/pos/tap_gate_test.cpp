// Tap-to-pay outcomes on a real attempts store with a scripted broker: what
// the confirmation settles, what an assessment finds, and what survives a
// cancel at the provider, one row per (attempt state, broker answer).

#include "internal/pos/decline_refusal_testing.h"
#include "internal/pos/tap_gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/pos/payments_fixture_testing.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/payment_reversal.h"
#include "internal/pos/tap_testing.h"

namespace cv::pos {
namespace {

using payments::PaymentAttempt;
using payments::PaymentAttemptRepo;
using postest::declineRefusal;

// Every attempt, broker answer and binding here uses this one key, so a table-driven test has to
// empty payment_attempts before it opens the next row's attempt.
constexpr std::string_view kGateAttemptKey = "att-1:0:00aa";

// Builds a "session_status" body. The defaults agree with the attempt Open stores (1000, GBP, this
// key) and with the id pi_1, so a row passes only the value it wants to be wrong:
// answer("succeeded", 999) is one minor unit short and otherwise a match.
std::string answer(std::string status, int64_t amount = 1000, std::string currency = "GBP", std::string id = "pi_1",
                   std::string key = std::string(kGateAttemptKey)) {
  // The brand carries spaces and a capital on purpose: the tests expect " Visa " to come back as
  // "visa" after confirmation.
  nlohmann::json j = {{"status", status}, {"amount_received_minor", amount}, {"currency", currency},
                      {"card_brand", " Visa "}, {"last4", "4242"}};
  // An empty id or key leaves its field out altogether instead of sending an empty string, so
  // those rows test an answer in which the field is missing.
  if (!id.empty()) j["id"] = id;
  if (!key.empty()) j["idempotency_key"] = key;
  return j.dump();
}

class TapTest : public postest::PaymentsTest {
 protected:
  // Opens the attempt and moves it to state ("" leaves no attempt at all).
  void Open(std::string_view state, std::string piid = "") {
    // The ASSERTs below leave only this helper when they fail; the calling test is marked failed
    // but runs on.
    if (state.empty()) return;
    PaymentAttempt a;
    a.Key = std::string(kGateAttemptKey);
    a.Provider = "acme";
    a.AmountMinor = 1000;
    a.Currency = "GBP";
    ASSERT_TRUE(PaymentAttemptRepo().Begin(ctx_, fx_->db(), a));
    // Begin already leaves a new attempt pending, so Mark is needed only for another state or to
    // store a payment id.
    if (state == "pending" && piid.empty()) return;
    payments::AttemptUpdate up{piid, "", "", ""};
    // An approved attempt gets fixed card details and pi_1, whatever piid was passed, because the
    // approved rows expect exactly these values back.
    if (state == "approved") up = {"pi_1", "visa", "4242", ""};
    ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), kGateAttemptKey, state, up));
  }
  // Tells a failed read from a missing row: the outer result failing marks the test failed, while
  // an empty inner optional means that no attempt is stored. Both return nullopt.
  std::optional<PaymentAttempt> Stored() {
    auto a = PaymentAttemptRepo().Get(ctx_, fx_->db(), kGateAttemptKey);
    EXPECT_TRUE(a);
    return a ? *a : std::nullopt;
  }
  // Only the request id is filled in. The assessment finds the attempt by it and takes the
  // provider, amount and currency from the stored row.
  pos::UnknownLeg Leg() {
    pos::UnknownLeg l;
    l.RequestID = std::string(kGateAttemptKey);
    return l;
  }
};

// Each row is read three times against the same broker script: assessed, assessed again after a
// cancel, then confirmed. The first two must not write, so the confirmation still starts from the
// state that Open left.
TEST_F(TapTest, OneFindingPerAttemptStateAndBrokerAnswer) {
  struct Row {
    std::string name;
    std::string state;  // before; "" for no attempt
    // With pi_1 stored and pi_2 answered, confirmation refuses with not_confirmed, yet the
    // assessment still finds the customer charged: a doubtful match may not be booked, but neither
    // may it pass as unpaid.
    std::string piid;   // a payment id already stored on the attempt
    std::string status_body, status_code;  // the broker's "session_status" answer or failure code
    std::string cancel_code;               // "session_cancel" fails with this code; "" succeeds
    bool default_broker = false;           // no broker installed at all
    // ConfirmTap: "" confirmed, else the pending reason; the state after.
    std::string confirm_reason, state_after;
    // tapAssess, then tapCancelThenAssess of that finding.
    tapOutcome assess;
    // An approved attempt reads "succeeded" without the broker being asked. A declined, resolved
    // or missing one reads "unknown", although its outcome is not charged, because no broker
    // answer stands behind it.
    std::string assess_reason, view;
    // Differs from assess in one row: with requires_payment_method and a failed cancel, a card
    // could still be presented, so not charged falls back to open. A payment already canceled, or
    // unknown to the broker, keeps its finding.
    tapOutcome after_cancel;
    std::string after_cancel_reason;
  } rows[] = {
      {"succeeded for the amount, currency in other case", "pending", "", answer("succeeded"), "", "", false, "",
       "approved", outcomeCharged, "", "succeeded", outcomeCharged, ""},
      {"one minor unit short", "pending", "", answer("succeeded", 999), "", "", false, "amount_mismatch", "unknown",
       outcomeMismatch, "amount_mismatch", "succeeded", outcomeMismatch, "amount_mismatch"},
      {"another currency", "pending", "", answer("succeeded", 1000, "EUR"), "", "", false, "amount_mismatch",
       "unknown", outcomeMismatch, "amount_mismatch", "succeeded", outcomeMismatch, "amount_mismatch"},
      {"broker unsure", "unknown", "", answer("unknown"), "", "", false, "processing", "unknown", outcomeOpen,
       "processing", "unknown", outcomeOpen, "processing"},
      {"awaiting capture", "pending", "", answer("requires_capture"), "", "", false, "requires_capture", "unknown",
       outcomeOpen, "requires_capture", "unknown", outcomeOpen, "requires_capture"},
      {"canceled, and the cancel goes through", "pending", "", answer("canceled"), "", "", false, "not_confirmed",
       "unknown", outcomeNotCharged, "", "not_paid", outcomeNotCharged, ""},
      {"no card yet, and the cancel fails", "pending", "", answer("requires_payment_method"), "", "busy", false,
       "not_confirmed", "unknown", outcomeNotCharged, "", "not_paid", outcomeOpen, "not_confirmed"},
      {"canceled while the cancel fails", "pending", "", answer("canceled"), "", "busy", false, "not_confirmed",
       "unknown", outcomeNotCharged, "", "not_paid", outcomeNotCharged, ""},
      {"\"cancelled\" is no broker status", "pending", "", answer("cancelled"), "", "", false, "not_confirmed",
       "unknown", outcomeOpen, "not_confirmed", "unknown", outcomeOpen, "not_confirmed"},
      {"another payment's key", "pending", "", answer("succeeded", 1000, "GBP", "pi_1", "att-9:0:ff"), "", "", false,
       "not_confirmed", "unknown", outcomeCharged, "", "succeeded", outcomeCharged, ""},
      {"succeeded without any payment id", "pending", "", answer("succeeded", 1000, "GBP", ""), "", "", false,
       "not_confirmed", "unknown", outcomeCharged, "", "succeeded", outcomeCharged, ""},
      {"another payment id than the stored one", "unknown", "pi_1", answer("succeeded", 1000, "GBP", "pi_2"), "", "",
       false, "not_confirmed", "unknown", outcomeCharged, "", "succeeded", outcomeCharged, ""},
      {"broker holds no such payment, twice", "pending", "", "", "payment_not_found", "payment_not_found", false,
       "lookup_failed", "unknown", outcomeNotCharged, "", "not_paid", outcomeNotCharged, ""},
      {"no broker on this till", "pending", "", "", "", "", true, "lookup_failed", "unknown", outcomeOpen,
       "lookup_failed", "unknown", outcomeOpen, "lookup_failed"},
      {"unreadable answer", "pending", "", "<html>oops</html>", "", "", false, "lookup_failed", "unknown", outcomeOpen,
       "lookup_failed", "unknown", outcomeOpen, "lookup_failed"},
      {"already approved", "approved", "", answer("canceled"), "", "", false, "already_settled", "approved",
       outcomeCharged, "", "succeeded", outcomeCharged, ""},
      {"declined, though the broker says succeeded", "declined", "", answer("succeeded"), "", "", false,
       "already_settled", "declined", outcomeNotCharged, "", "unknown", outcomeNotCharged, ""},
      {"resolved by a manager", "resolved_not_charged", "", answer("succeeded"), "", "", false, "already_settled",
       "resolved_not_charged", outcomeNotCharged, "", "unknown", outcomeNotCharged, ""},
      {"no attempt", "", "", answer("succeeded"), "", "", false, "not_confirmed", "", outcomeNotCharged, "",
       "unknown", outcomeNotCharged, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // An ASSERT in this loop ends the whole test, so later rows do not run; an EXPECT lets them go
    // on.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payment_attempts"));
    Open(r.state, r.piid);
    // Held in an optional so that one row can run with no broker installed, and declared inside
    // the loop so that each row gets its own script and call list.
    std::optional<pos::testing::BrokerScope> broker;
    if (!r.default_broker) {
      broker.emplace();
      (*broker)->Answer("session_status", r.status_body, r.status_code);
      (*broker)->Answer("session_cancel", "{}", r.cancel_code);
    }
    // Taken from the state before anything runs. It decides whether the broker should be asked at
    // all, and later whether the stored reason should change.
    bool open_state = r.state == "pending" || r.state == "unknown";

    tapAssessment a = tapAssess(ctx_, env_, Leg());
    EXPECT_EQ(a.Outcome, r.assess);
    EXPECT_EQ(a.Reason, r.assess_reason);
    EXPECT_EQ(tapBrokerView(a), r.view);
    EXPECT_EQ(a.Found, !r.state.empty());
    // The count has to be checked here, since the cancel and the confirmation below may add calls
    // to the same list.
    if (broker) {
      EXPECT_EQ((*broker)->Calls().size(), open_state ? 1u : 0u) << "the broker is asked only while open";
    }
    // The script for this row says canceled, so a status of succeeded can only come from the
    // stored attempt. The currency opened as "GBP" is expected in lower case.
    if (r.state == "approved") {
      EXPECT_EQ(a.Status, (pos::TapStatus{"pi_1", "", "succeeded", 1000, "gbp", "visa", "4242"}));
    }
    // The broker's code is kept even when it leads to a firm finding: payment_not_found gives not
    // charged with an empty reason, and the code still tells why.
    if (!r.status_code.empty()) {
      EXPECT_EQ(a.Code, r.status_code);
    }

    // Works from the finding just made, as the tender would, and so also covers findings that are
    // not "not charged": those must come back with the same outcome and reason.
    tapAssessment c = tapCancelThenAssess(ctx_, env_, a);
    EXPECT_EQ(c.Outcome, r.after_cancel);
    EXPECT_EQ(c.Reason, r.after_cancel_reason);
    // Compares the whole stored row with the copy in the first finding. It must stand before
    // ConfirmTap, which does write.
    EXPECT_EQ(Stored(), a.Found ? std::optional(a.Attempt) : std::nullopt) << "assessing writes nothing";

    pos::RepoTapAttempts attempts(fx_->db());
    // Gets the key alone, so the amount, currency and payment id are checked against the stored
    // attempt and not against anything the caller claims.
    auto confirmed = pos::ConfirmTap(ctx_, attempts, kGateAttemptKey);
    auto after = Stored();
    if (r.confirm_reason.empty()) {
      ASSERT_TRUE(confirmed) << confirmed.error().message();
      EXPECT_EQ(*confirmed, (pos::TapConfirmation{"pi_1", "visa", "4242"}));
      ASSERT_TRUE(after);
      EXPECT_EQ(after->PIID, "pi_1");
      EXPECT_EQ(after->CardBrand, "visa");
    } else {
      ASSERT_FALSE(confirmed);
      // The reason is optional, and an empty one equals no string, so an error that is not a
      // pending one fails here too.
      EXPECT_EQ(pos::PaymentPendingReason(confirmed.error()), r.confirm_reason);
    }
    if (r.state_after.empty()) {
      EXPECT_FALSE(after) << "nothing is stored for a payment the till never opened";
    } else {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->State, r.state_after);
      // An attempt that was open takes the pending reason as its own. For a settled one, refused
      // with already_settled, the test asks only that its state stay as it was.
      if (open_state && !r.confirm_reason.empty()) {
        EXPECT_EQ(after->Reason, r.confirm_reason);
      }
    }
  }
}

TEST_F(TapTest, TheBrokerIsAskedAboutTheAttemptAndItsProvider) {
  Open("unknown", "pi_7");
  pos::testing::BrokerScope broker;
  // The stored id is pi_7 and not the default pi_1, so the requests below can only have taken it
  // from the attempt.
  broker->Answer("session_status", answer("requires_payment_method", 0, "GBP", "pi_7"));
  broker->Answer("session_cancel", "{}");
  // The inner call asks for the status and the outer one cancels. As the cancel succeeds, no
  // second status look follows, which makes two calls in all.
  auto a = tapCancelThenAssess(ctx_, env_, tapAssess(ctx_, env_, Leg()));
  EXPECT_EQ(a.Outcome, outcomeNotCharged);
  auto calls = broker->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "session_status");
  EXPECT_EQ(calls[1].op, "session_cancel");
  // Both operations must name the payment in the same way, by key and stored id, and go to the
  // attempt's own provider. Comparing parsed JSON ignores field order but fails on an extra field.
  for (const auto& c : calls) {
    EXPECT_EQ(c.provider, "acme");
    EXPECT_EQ(nlohmann::json::parse(c.body),
              nlohmann::json({{"idempotency_key", kGateAttemptKey}, {"payment_intent_id", "pi_7"}}));
  }
}

TEST_F(TapTest, ACallerThatGaveUpStillLeavesTheAttemptHeldOpen) {
  Open("pending");
  pos::testing::BrokerScope broker;
  broker->Answer("session_status", answer("succeeded"));
  auto [gone, cancel] = WithCancel(ctx_);
  // Cancelled before ConfirmTap starts. The attempt must still be written, so that write cannot
  // depend on the caller's context being alive.
  cancel();
  pos::RepoTapAttempts attempts(fx_->db());
  auto r = pos::ConfirmTap(gone, attempts, kGateAttemptKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(pos::PaymentPendingReason(r.error()), "context_cancelled");
  auto after = Stored();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, "unknown");
  EXPECT_EQ(after->Reason, "context_cancelled");
  // The broker would have said succeeded, but it is not asked for a caller that has gone; the
  // attempt stays unknown to be looked at later.
  EXPECT_TRUE(broker->Calls().empty());
}

TEST_F(TapTest, AnUnreadableStoreIsNeverTakenForNotCharged) {
  // Dropping the table makes the read fail, where deleting the row would make it find nothing. A
  // missing attempt counts as not charged, so the two cases must stay apart.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TABLE payment_attempts"));
  pos::testing::BrokerScope broker;
  auto a = tapAssess(ctx_, env_, Leg());
  EXPECT_EQ(a.Outcome, outcomeOpen);
  // The reason is the same as for a failed broker look-up; the code is what shows that the till's
  // own store was at fault.
  EXPECT_EQ(a.Code, "attempt_unreadable");
  EXPECT_EQ(a.Reason, "lookup_failed");
  EXPECT_TRUE(broker->Calls().empty());
}

// Gives the same answer for every key, as set by the row. CurrentProgress and CancelActive keep
// the defaults of the base class.
class flakyPhoneReader final : public PhoneReaderPay {
 public:
  bool lost = false, busy = false;
  bool LostContact(std::string_view) const override { return lost; }
  bool WasBusy(std::string_view) const override { return busy; }
};

// Turns an error into one short text a row can state, such as "start_failed tap busy", and no
// error into "". The checks run in order, so an error that fits several kinds is named by the
// first.
std::string describe(const std::optional<Error>& err) {
  if (!err) return "";
  if (auto reason = pos::PaymentPendingReason(*err)) return "pending " + *reason;
  if (const auto* sf = As<tapStartFailedError>(*err)) {
    return fmt::format("start_failed {}{}{}", sf->Method, sf->ReaderBusy ? " busy" : "",
                       sf->NeedsAttention ? " attention" : "");
  }
  if (As<payments::HandlerExitError>(*err)) return "plugin refused";
  return err->message();
}

class GateTest : public TapTest {
 protected:
  void SetUp() override {
    TapTest::SetUp();
    // The environment holds plain pointers while the fixture owns the objects. A test that
    // replaces bus_ must set env_.Bus again, or it would point at a destroyed bus.
    env_.Bus = bus_.get();
    env_.ReaderPay = reader_.get();
  }
  // The entry's method is "tap" in every case; it is the config that decides whether the leg goes
  // through the gate.
  void Install(std::string config) {
    ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "tap-pay", "tap",
                                                            "payment.tap.requested", {}, 0, config));
  }
  // Takes the payload by value because tapAuthorize wants one it can change. The amount is fixed
  // at 1000, so a test of another amount calls tapAuthorize itself.
  tapAuthResult Authorize(nlohmann::json payload = {{"method", "tap"}, {"amount", 1000}}) {
    return tapAuthorize(ctx_, env_, "tap", kGateAttemptKey, 1000, payload, "GBP");
  }
  std::shared_ptr<payments::testing::ScriptedBus> bus_ = std::make_shared<payments::testing::ScriptedBus>();
  std::shared_ptr<flakyPhoneReader> reader_ = std::make_shared<flakyPhoneReader>();
};

TEST_F(GateTest, TheGateSettlesEachPluginOutcomeWithTheBroker) {
  Install(R"({"tap": true, "provider": "acme"})");
  // The plug-in's word alone does not settle a leg. A card_declined refusal ends declined when the
  // broker says canceled, approved with pi_1 and no error when it says succeeded, and unknown when
  // the broker cannot be reached.
  struct Row {
    std::string name;
    std::string state;  // stored before the call; "" none
    std::string stored_reason;
    // The refusal's code matters as well: with the broker at canceled, card_declined settles the
    // attempt as declined, while outcome_unknown leaves it unknown.
    std::optional<std::string> refusal;  // the plug-in refuses, printing this
    std::string status_body, status_code, cancel_code;
    bool phone = false, lost = false, busy = false;
    // Outcome: handled, the confirmed payment id ("" none), describe(error),
    // the attempt afterwards ("" none) with its reason, and whether the
    // plug-in was asked.
    bool handled;
    std::string confirmed, err, state_after, reason_after;
    bool plugin_called;
  } rows[] = {
      {"approved for this leg before", "approved", "", std::nullopt, "", "", "", false, false, false, true, "pi_1",
       "", "approved", "", false},
      {"approved but belongs to no sale", "approved", "charged_no_sale", std::nullopt, "", "", "", false, false, false,
       false, "", "start_failed tap attention", "approved", "charged_no_sale", false},
      {"answered, broker confirms", "pending", "", std::nullopt, answer("succeeded"), "", "", false, false, false,
       true, "pi_1", "", "approved", "charged", true},
      {"answered, broker still processing", "pending", "", std::nullopt, answer("processing"), "", "", false, false,
       false, true, "", "pending processing", "unknown", "processing", true},
      {"phone reader lost contact", "pending", "", std::nullopt, "", "broker_unavailable", "", true, true, false, true,
       "", "pending reader_lost", "unknown", "reader_lost", true},
      {"lost contact is only asked of a phone leg", "pending", "", std::nullopt, "", "broker_unavailable", "", false,
       true, false, true, "", "pending lookup_failed", "unknown", "lookup_failed", true},
      {"plug-in cannot tell", "pending", "", declineRefusal("outcome_unknown"), answer("canceled"), "", "", false,
       false, false, true, "", "plugin refused", "unknown", "not_confirmed", true},
      {"could not start, reader busy, nothing charged", "pending", "", declineRefusal("start_failed"), "",
       "payment_not_found", "", true, false, true, true, "", "start_failed tap busy", "cancelled", "start_failed",
       true},
      {"declined, nothing charged", "pending", "", declineRefusal("card_declined"), answer("canceled"), "", "", false,
       false, false, true, "", "plugin refused", "declined", "declined", true},
      {"failed, yet the broker shows it paid", "pending", "", declineRefusal("card_declined"), answer("succeeded"), "",
       "", false, false, false, true, "pi_1", "", "approved", "charged", true},
      {"failed and the broker is unreachable", "pending", "", declineRefusal("card_declined"), "", "broker_unavailable",
       "", false, false, false, true, "", "pending lookup_failed", "unknown", "lookup_failed", true},
      {"failed, cancel fails, still no card", "pending", "", declineRefusal("card_declined"),
       answer("requires_payment_method"), "", "busy", false, false, false, true, "", "pending not_confirmed",
       "unknown", "not_confirmed", true},
      {"failed before opening any attempt", "", "", declineRefusal("card_declined"), answer("succeeded"), "", "", false,
       false, false, true, "", "plugin refused", "", "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payment_attempts"));
    Open(r.state);
    if (!r.stored_reason.empty()) {
      // Needs no WHERE, as the table holds just the attempt opened above.
      ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE payment_attempts SET reason = ?", r.stored_reason));
    }
    pos::testing::BrokerScope broker;
    broker->Answer("session_status", r.status_body, r.status_code);
    broker->Answer("session_cancel", "{}", r.cancel_code);
    // A new bus for each row starts with no subscribers and no recorded calls, which the
    // plugin_called check relies on.
    bus_ = std::make_shared<payments::testing::ScriptedBus>();
    env_.Bus = bus_.get();
    bus_->Subscribe("payment.tap.authorize", {.answer = R"({"ok":true})", .refusal = r.refusal});
    reader_->lost = r.lost;
    reader_->busy = r.busy;
    nlohmann::json payload = {{"method", "tap"}, {"amount", 1000}};
    // reader_kind is what makes the gate ask the phone reader about lost contact; the same lost
    // flag without it ends as lookup_failed. The reader_id must turn up in the binding.
    if (r.phone) payload.update({{"reader_kind", "phone"}, {"reader_id", "phone-3"}});

    auto out = Authorize(payload);
    // False in one row only, the approval that belongs to no sale: there the plug-in is not asked
    // and the error calls for a manager.
    EXPECT_EQ(out.Handled, r.handled);
    EXPECT_EQ(out.Confirmation ? out.Confirmation->PIID : "", r.confirmed);
    EXPECT_EQ(describe(out.Err), r.err);
    auto after = Stored();
    EXPECT_EQ(after ? after->State : "", r.state_after);
    EXPECT_EQ(after ? after->Reason : "", r.reason_after);
    EXPECT_EQ(!bus_->Calls().empty(), r.plugin_called);
    if (r.plugin_called) {
      pos::BrokerBinding want{pos::kBindAuthorize, 1000, "acme", std::string(kGateAttemptKey), "", 0, "GBP", "",
                              r.phone ? "phone-3" : ""};
      // Fatal, since the next line reads the first binding. One leg may open just one, limited to
      // its amount, provider, key and currency.
      ASSERT_EQ(broker->Bindings().size(), 1u);
      EXPECT_EQ(broker->Bindings()[0], want);
      EXPECT_FALSE(broker->Bound()) << "the binding ends with the plug-in's call";
      EXPECT_EQ(bus_->Calls()[0].id, kGateAttemptKey);
    }
  }
}

// A tap plug-in the runtime had to stop may have had the card charged: its
// attempt is left unknown for a manager, even when the broker's first look
// shows the session cancelled.
TEST_F(GateTest, APlugInTheRuntimeStopsLeavesItsAttemptUnknown) {
  Install(R"({"tap": true, "provider": "acme"})");
  Open("pending");
  pos::testing::BrokerScope broker;
  // The same answer lets a card_declined refusal settle as declined, so what keeps this attempt
  // unknown is that the plug-in was stopped.
  broker->Answer("session_status", answer("canceled"), "");
  bus_->Subscribe("payment.tap.authorize", {.stopped = true});
  auto out = Authorize();
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(payments::OutcomeUnknown(*out.Err)) << out.Err->message();
  auto after = Stored();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, "unknown");
  EXPECT_EQ(after->Reason, "not_confirmed");
  EXPECT_TRUE(after->NeedsAttention(cv::clock::Now()));
}

TEST_F(GateTest, AnApprovalForAnotherAmountIsNotReused) {
  Install(R"({"tap": true, "provider": "acme"})");
  Open("approved");
  pos::testing::BrokerScope broker;
  bus_->Subscribe("payment.tap.authorize", {.answer = "{}"});
  nlohmann::json payload = {{"method", "tap"}, {"amount", 1200}};
  // The stored approval is for 1000 and this leg asks for 1200. The confirmation then meets an
  // attempt that is already approved, so the leg ends pending and does not pass as paid.
  auto out = tapAuthorize(ctx_, env_, "tap", kGateAttemptKey, 1200, payload, "GBP");
  EXPECT_EQ(bus_->Calls().size(), 1u) << "the plug-in is asked for the new amount";
  EXPECT_EQ(describe(out.Err), "pending already_settled");
}

// A provider that is missing or has a capital is refused before any binding is opened. A missing
// subscriber shows only once the binding exists. With "tap" as a string, the entry takes the
// ordinary card path, unbound.
TEST_F(GateTest, EntriesThatAreNotUsableTapEntries) {
  struct Row {
    std::string config, err;
    bool subscribed, bound;
  } rows[] = {
      {R"({"tap": true, "provider": "Acme"})", R"(payment gate: tap entry "tap" declares no valid provider)", true,
       false},
      {R"({"tap": true})", R"(payment gate: tap entry "tap" declares no valid provider)", true, false},
      {R"({"tap": true, "provider": "acme"})", R"(payment gate: tap entry "tap" has no authorize subscriber)", false,
       true},
      {R"({"tap": "yes", "provider": "acme"})", "", true, false},  // an ordinary card entry
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.config);
    // Each row installs the same method anew, so the entry of the row before has to go first.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM plugin_entries"));
    Install(r.config);
    bus_ = std::make_shared<payments::testing::ScriptedBus>();
    env_.Bus = bus_.get();
    if (r.subscribed) bus_->Subscribe("payment.tap.authorize", {.answer = "{}"});
    pos::testing::BrokerScope broker;
    auto out = Authorize();
    EXPECT_EQ(describe(out.Err), r.err);
    EXPECT_FALSE(out.Confirmation);
    EXPECT_EQ(broker->Bindings().size(), r.bound ? 1u : 0u);
    // The plug-in is called in the last row alone, the one with both a subscriber and no expected
    // error.
    EXPECT_EQ(bus_->Calls().size(), r.subscribed && r.err.empty() ? 1u : 0u);
  }
}

TEST_F(GateTest, AReversedTapLegIsBoundToItsPaymentAndAmount) {
  Install(R"({"tap": true, "provider": "acme"})");
  // Installed without a tap config, so its leg is reversed without a binding and shows that the
  // binding depends on the entry.
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card",
                                                          "payment.card.requested"));
  bus_->Subscribe("payment.tap.refund");
  bus_->Subscribe("payment.card.refund");
  pos::testing::BrokerScope broker;
  // The third argument is the leg's payment id. Of the four legs below, req-3 has none and req-4
  // is not a tap leg, which leaves two bindings.
  auto leg = [](std::string method, std::string request, std::string ref) {
    return pos::CapturedLeg{std::move(method), "GBP", std::move(request), money::Money::FromMinor(1000),
                            std::move(ref), money::Money::FromMinor(0), ""};
  };
  EXPECT_EQ(reversePaymentLegs(ctx_, env_,
                               {leg("tap", "req-1", "pi_1"), leg("tap", "", "pi_2"), leg("tap", "req-3", ""),
                                leg("card", "req-4", "txn-4")},
                               "test"),
            0);
  // A refund's limit is its maximum of 1000, with the authorisation amount left at 0. Its key is
  // "reversal:" followed by the leg's request id.
  pos::BrokerBinding want{pos::kBindRefund, 0, "acme", "", "pi_1", 1000, "GBP", "reversal:req-1", ""};
  ASSERT_EQ(broker->Bindings().size(), 2u) << "every tap leg with a payment id is bound, under its reversal's key";
  EXPECT_EQ(broker->Bindings()[0], want);
  // A leg without a request id is bound under the key drawn for its reversal.
  const pos::BrokerBinding drawn = broker->Bindings()[1];
  EXPECT_EQ(drawn.PI, "pi_2");
  EXPECT_EQ(drawn.MaxRefundMinor, 1000);
  // The drawn part cannot be known beforehand, so only the prefix is compared.
  EXPECT_TRUE(drawn.RefundKey.starts_with("reversal:leg-")) << drawn.RefundKey;
  EXPECT_FALSE(broker->Bound());
}

}  // namespace
}  // namespace cv::pos
