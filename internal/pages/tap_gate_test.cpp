// Tap-to-pay outcomes on a real attempts store with a scripted broker: what
// the confirmation settles, what an assessment finds, and what survives a
// cancel at the provider, one row per (attempt state, broker answer).

#include "internal/pages/tap_gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pages/pages_fixture_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/tap_testing.h"

namespace cv::pages {
namespace {

using payments::PaymentAttempt;
using payments::PaymentAttemptRepo;

// One key for the stored attempt, the leg and the broker's default answer, so they match unless a
// row changes it on purpose.
constexpr std::string_view kKey = "att-1:0:00aa";

// Builds the broker's JSON answer. An empty id or key leaves the field out altogether, which is
// how a row tests an answer without a payment id. The brand has spaces and a capital so that the
// "visa" found later proves it was tidied.
std::string answer(std::string status, int64_t amount = 1000, std::string currency = "GBP", std::string id = "pi_1",
                   std::string key = std::string(kKey)) {
  nlohmann::json j = {{"status", status}, {"amount_received_minor", amount}, {"currency", currency},
                      {"card_brand", " Visa "}, {"last4", "4242"}};
  if (!id.empty()) j["id"] = id;
  if (!key.empty()) j["idempotency_key"] = key;
  return j.dump();
}

class TapTest : public testing::PagesTest {
 protected:
  // Opens the attempt and moves it to state ("" leaves no attempt at all).
  void Open(std::string_view state, std::string piid = "") {
    if (state.empty()) return;
    PaymentAttempt a;
    a.Key = std::string(kKey);
    a.Provider = "acme";
    a.AmountMinor = 1000;
    a.Currency = "GBP";
    ASSERT_TRUE(PaymentAttemptRepo().Begin(ctx_, fx_->db(), a));
    // Begin already leaves the attempt pending; Mark is needed only for another state or to store
    // a payment id.
    if (state == "pending" && piid.empty()) return;
    payments::AttemptUpdate up{piid, "", "", ""};
    // An approved attempt always carries full card details, because its assessment is later
    // rebuilt from them without asking the broker.
    if (state == "approved") up = {"pi_1", "visa", "4242", ""};
    ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), kKey, state, up));
  }
  // Gives nothing both when no attempt exists and when the read fails, but a failed read also
  // fails the test.
  std::optional<PaymentAttempt> Stored() {
    auto a = PaymentAttemptRepo().Get(ctx_, fx_->db(), kKey);
    EXPECT_TRUE(a);
    return a ? *a : std::nullopt;
  }
  // Carries the request id alone, so the provider, amount and currency must come from the stored
  // attempt.
  pos::UnknownLeg Leg() {
    pos::UnknownLeg l;
    l.RequestID = std::string(kKey);
    return l;
  }
};

// Runs assessing, cancelling and confirming against the same broker answer, as they judge it
// differently. Money reported under another key or payment id cannot be confirmed, yet assessing
// calls it charged, so nobody treats the customer as not having paid. 999 received for 1000 is a
// mismatch for both.
TEST_F(TapTest, OneFindingPerAttemptStateAndBrokerAnswer) {
  struct Row {
    std::string name;
    std::string state;  // before; "" for no attempt
    std::string piid;   // a payment id already stored on the attempt
    std::string status_body, status_code;  // the broker's "session_status" answer or failure code
    std::string cancel_code;               // "session_cancel" fails with this code; "" succeeds
    bool default_broker = false;           // no broker installed at all
    // ConfirmTap: "" confirmed, else the pending reason; the state after.
    std::string confirm_reason, state_after;
    // tapAssess, then tapCancelThenAssess of that finding.
    tapOutcome assess;
    std::string assess_reason, view;
    // Differs from the first finding in one row: no card was presented and the cancel fails. The
    // payment could then still go through, so not charged becomes open. A payment the broker
    // already calls canceled stays not charged even if the cancel fails.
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
    // All rows use the same key, so the previous attempt has to go before the next is opened.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payment_attempts"));
    Open(r.state, r.piid);
    // Held in an optional so that the row without a broker really installs none, and so that each
    // scripted broker ends with its row.
    std::optional<pos::testing::BrokerScope> broker;
    if (!r.default_broker) {
      broker.emplace();
      (*broker)->Answer("session_status", r.status_body, r.status_code);
      (*broker)->Answer("session_cancel", "{}", r.cancel_code);
    }
    bool open_state = r.state == "pending" || r.state == "unknown";

    // Assessing and cancelling come before ConfirmTap, which changes the stored state and would
    // alter what they find.
    tapAssessment a = tapAssess(ctx_, deps_, Leg());
    EXPECT_EQ(a.Outcome, r.assess);
    EXPECT_EQ(a.Reason, r.assess_reason);
    EXPECT_EQ(tapBrokerView(a), r.view);
    EXPECT_EQ(a.Found, !r.state.empty());
    if (broker) {
      // A settled or missing attempt is decided from the store alone; a pending or unknown one
      // costs exactly one question.
      EXPECT_EQ((*broker)->Calls().size(), open_state ? 1u : 0u) << "the broker is asked only while open";
    }
    if (r.state == "approved") {
      // Rebuilt from the stored attempt, with the currency in lower case; the broker's scripted
      // "canceled" plays no part.
      EXPECT_EQ(a.Status, (pos::TapStatus{"pi_1", "", "succeeded", 1000, "gbp", "visa", "4242"}));
    }
    if (!r.status_code.empty()) {
      // The broker's own failure code is kept on the finding. Here payment_not_found matters, as
      // it means not charged, while other failed lookups leave the payment open.
      EXPECT_EQ(a.Code, r.status_code);
    }

    tapAssessment c = tapCancelThenAssess(ctx_, deps_, a);
    EXPECT_EQ(c.Outcome, r.after_cancel);
    EXPECT_EQ(c.Reason, r.after_cancel_reason);
    EXPECT_EQ(Stored(), a.Found ? std::optional(a.Attempt) : std::nullopt) << "assessing writes nothing";

    // Confirms through the real store, so the state and reason checked below are what a later
    // request would read.
    pos::RepoTapAttempts attempts(fx_->db());
    auto confirmed = pos::ConfirmTap(ctx_, attempts, kKey);
    auto after = Stored();
    if (r.confirm_reason.empty()) {
      ASSERT_TRUE(confirmed) << confirmed.error().message();
      EXPECT_EQ(*confirmed, (pos::TapConfirmation{"pi_1", "visa", "4242"}));
      ASSERT_TRUE(after);
      EXPECT_EQ(after->PIID, "pi_1");
      EXPECT_EQ(after->CardBrand, "visa");
    } else {
      ASSERT_FALSE(confirmed);
      EXPECT_EQ(pos::PaymentPendingReason(confirmed.error()), r.confirm_reason);
    }
    if (r.state_after.empty()) {
      EXPECT_FALSE(after) << "nothing is stored for a payment the till never opened";
    } else {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->State, r.state_after);
      // The pending reason is stored only on an attempt that was still open; one already settled
      // keeps its state, even when the broker now says something else.
      if (open_state && !r.confirm_reason.empty()) {
        EXPECT_EQ(after->Reason, r.confirm_reason);
      }
    }
  }
}

TEST_F(TapTest, TheBrokerIsAskedAboutTheAttemptAndItsProvider) {
  Open("unknown", "pi_7");
  pos::testing::BrokerScope broker;
  // Answers with the stored payment id. No card has been presented, so the finding is not charged
  // and the cancel then confirms it.
  broker->Answer("session_status", answer("requires_payment_method", 0, "GBP", "pi_7"));
  broker->Answer("session_cancel", "{}");
  auto a = tapCancelThenAssess(ctx_, deps_, tapAssess(ctx_, deps_, Leg()));
  EXPECT_EQ(a.Outcome, outcomeNotCharged);
  auto calls = broker->Calls();
  // One status question and one cancel: after a successful cancel the broker is not asked again.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "session_status");
  EXPECT_EQ(calls[1].op, "session_cancel");
  // Both calls name the provider, key and payment id of the stored attempt, since the leg knows
  // only the key.
  for (const auto& c : calls) {
    EXPECT_EQ(c.provider, "acme");
    EXPECT_EQ(nlohmann::json::parse(c.body),
              nlohmann::json({{"idempotency_key", kKey}, {"payment_intent_id", "pi_7"}}));
  }
}

// A missing attempt means not charged, as the table above shows, so a failed read must not look
// like one. It stays open with a code of its own, and the broker is not asked, because the
// provider is known only from the store.
TEST_F(TapTest, AnUnreadableStoreIsNeverTakenForNotCharged) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TABLE payment_attempts"));
  pos::testing::BrokerScope broker;
  auto a = tapAssess(ctx_, deps_, Leg());
  EXPECT_EQ(a.Outcome, outcomeOpen);
  EXPECT_EQ(a.Code, "attempt_unreadable");
  EXPECT_EQ(a.Reason, "lookup_failed");
  EXPECT_TRUE(broker->Calls().empty());
}

}  // namespace
}  // namespace cv::pages
