// Payments needing a manager, on the real server over a real attempts store
// with a scripted broker: the list after a restart, the gate that holds back
// tap payments of the same provider, the resolution with its refusals, and
// card money of a sale that did not go through asked of its plug-in again
// or confirmed as gone back.

#include "internal/pages/tender/tap_attention.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/pages/salescreen/pos_fixture_test.h"
#include "internal/pages/checkout/tap_gate.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/payment_reversal.h"
#include "internal/pos/payments_fixture_testing.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sales.h"
#include "internal/pos/tap_testing.h"
#include "internal/pos/till_register.h"
#include "internal/pos/unrecorded_steps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/basket_view.h"

namespace cv::pages::tender {
namespace {

using testing::fixedResolver;

using payments::PaymentAttempt;
using payments::PaymentAttemptRepo;

// The broker's view of one payment. The default amount equals Begin's 800, so "succeeded" reads as
// paid in full; a row that passes 300 makes it a mismatch.
std::string attentionBrokerAnswer(std::string_view key, std::string status, int64_t amount = 800) {
  return nlohmann::json{{"id", "pi_9"},  {"idempotency_key", key}, {"status", status}, {"amount_received_minor", amount},
                        {"currency", "gbp"}, {"card_brand", "visa"}, {"last4", "1881"}}
      .dump();
}

// Runs the routes over HTTP against a real engine and database. The tests put attempts into the
// store directly, at a chosen time and in a chosen state, and then look at three things: the
// answer, the stored state and the audit rows.
class TapAttentionTest : public testing::PagesTest {
 protected:
  // The routes go on the router before Serve starts it. They hold references to deps_ and
  // sale_services_, which is why single tests can set a payment bus later and still have it used.
  void SetUp() override {
    PagesTest::SetUp();
    // A real engine, because the set of live keys comes from the tender its basket is locked on.
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
        pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, std::make_shared<fixedResolver>()));
    registerTapAttention(router_, deps_, sale_services_);
    Serve();
  }
  // An attempt begun at the pinned time with its deadline then.
  void Begin(std::string key, std::string provider = "acme", int64_t amount = 800) {
    // No kind is set, and the resolution still asks the broker about such an attempt, as it does
    // for a tap.
    PaymentAttempt a;
    a.Key = std::move(key);
    a.Provider = std::move(provider);
    a.AmountMinor = amount;
    a.Currency = "GBP";
    ASSERT_TRUE(PaymentAttemptRepo().Begin(ctx_, fx_->db(), a));
  }
  // Locks the basket on one unresolved tap leg, which makes the key live: the list leaves it out
  // and the routes refuse to settle it.
  void LockOn(std::string key) {
    pos::UnknownLeg leg;
    leg.MethodID = "tap";
    leg.RequestID = std::move(key);
    leg.Amount = money::Money::FromMinor(800);
    leg.Tap = true;
    deps_.Engine->LockTender({.Signature = "sig"}, {}, {leg});
  }
  // Puts the HTTP status into the parsed body, so one value carries both and a test can compare
  // the whole of it.
  nlohmann::json List(const std::string& token) {
    auto res = Get("/api/pay/attempts/attention", token);
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    j["status"] = res.status;
    return j;
  }
  // Keeps the order of the answer, so callers check the sorting as well. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  std::vector<std::string> ListedKeys() {
    std::vector<std::string> out;
    auto j = List(manager_token_);
    EXPECT_EQ(j["status"], 200) << j.dump();
    for (const auto& a : j["data"]["attempts"]) out.push_back(a["key"]);
    return out;
  }
  // The session is the admin's unless a token is given, while the PIN "2222" is the manager's. The
  // audit rows can therefore show the two people apart.
  http::testing::CurlResult Resolve(std::vector<std::pair<std::string, std::string>> f, std::string token = "") {
    return PostForm("/api/pay/attempts/attention/resolve", token.empty() ? admin_token_ : token, f,
                    {"Origin: " + Origin()});
  }
  // State and reason in one string, such as "unknown/till_restarted"; an empty reason leaves the
  // slash at the end, as in "pending/". A failed read and a missing attempt both give "(none)".
  std::string State(std::string_view key) {
    auto a = PaymentAttemptRepo().Get(ctx_, fx_->db(), key);
    return a && *a ? (*a)->State + "/" + (*a)->Reason : "(none)";
  }
  // Calls the gate directly, without a sale around it. Each method becomes a leg of 800.
  Status Gate(std::vector<std::string> methods) {
    std::vector<pos::PaymentInput> legs;
    for (auto& m : methods) legs.push_back({.MethodID = m, .Amount = money::Money::FromMinor(800)});
    return checkout::tapAttentionGate(ctx_, deps_, sale_services_, *deps_.Engine, legs);
  }
};

// Follows two attempts from pending, through the mark made at the start, to the list, and then
// checks who may read that list.
TEST_F(TapAttentionTest, ListAfterARestart) {
  // Attention depends on age, so the clock must stand still unless the test moves it.
  clock::ScopedPin pin(clock::Now());
  // The whole answer is compared, so an empty list has to be an empty array with a count of 0, not
  // null or a missing field.
  EXPECT_EQ(List(manager_token_).dump(),
            nlohmann::json({{"data", {{"attempts", nlohmann::json::array()}, {"count", 0}}},
                            {"error", nullptr},
                            {"status", 200}})
                .dump());
  Begin("k-restart");
  // One second between the two gives the list an order to keep: "k-restart" is the older one and
  // is expected first.
  pin.Advance(std::chrono::seconds(1));
  Begin("k-young");
  EXPECT_TRUE(ListedKeys().empty()) << "a pending attempt within its deadline needs nobody";

  // The start turns pending attempts a stopped till left into "unknown".
  ASSERT_TRUE(PaymentAttemptRepo().MarkPendingUnknownAtBoot(ctx_, fx_->db(), clock::Now()));
  auto j = List(manager_token_);
  // Both are listed, although the second had only just begun: after a restart nobody is left
  // waiting for its answer.
  ASSERT_EQ(j["data"]["count"], 2);
  const auto& first = j["data"]["attempts"][0];
  EXPECT_EQ(first["key"], "k-restart");
  EXPECT_EQ(first["state"], "unknown");
  EXPECT_EQ(first["reason"], "till_restarted");
  EXPECT_EQ(first["provider"], "acme");
  EXPECT_EQ(first["amount_minor"], 800);
  EXPECT_FALSE(first.contains("card_brand")) << "empty card facts are left out";
  EXPECT_TRUE(ParseRFC3339(first["created_at"].get<std::string>()));
  EXPECT_EQ(first["created_at"].get<std::string>().back(), 'Z');

  LockOn("k-young");
  EXPECT_EQ(ListedKeys(), std::vector<std::string>{"k-restart"}) << "the basket's own attempt is the sale screen's";

  auto cashier = List(cashier_token_);
  // A cashier is known but not allowed, hence 403 with a translated message; the request without a
  // session below gets 401.
  EXPECT_EQ(cashier["status"], 403);
  EXPECT_EQ(cashier["error"]["code"], "forbidden");
  EXPECT_EQ(cashier["error"]["message"], l10n::T("en", "common.error.manager_or_admin_required").str());
  EXPECT_EQ(Get("/api/pay/attempts/attention", "").status, 401);
}

// Two tap plug-ins with different providers, "acme" and "otherco", show that the gate goes by
// provider and not by tapping as such.
TEST_F(TapAttentionTest, GateHoldsBackTapPaymentsOfTheSameProvider) {
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "tap-pay", "tap", "payment.tap.requested",
                                                           {}, 0, R"({"tap": true, "provider": "acme"})"));
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "other-pay", "tap2",
                                                           "payment.tap2.requested", {}, 0,
                                                           R"({"tap": true, "provider": "otherco"})"));
  // Nothing is open yet, so a refusal later on can only come from the attempt begun next.
  EXPECT_TRUE(Gate({"tap", "cash"}));
  Begin("k-open");
  ASSERT_TRUE(PaymentAttemptRepo().MarkPendingUnknownAtBoot(ctx_, fx_->db(), clock::Now()));

  // The tap leg stands second here and first above: the gate has to look at every leg, not just
  // the first.
  auto refused = Gate({"cash", "tap"});
  ASSERT_FALSE(refused);
  // The error is unwrapped to its type because callers need the method at fault and the flag that
  // sends staff to the attention screen.
  auto* start = As<checkout::tapStartFailedError>(refused.error());
  ASSERT_NE(start, nullptr) << refused.error();
  EXPECT_EQ(start->Method, "tap");
  EXPECT_TRUE(start->NeedsAttention);
  EXPECT_TRUE(Gate({"cash", "card", "tap2"})) << "cash, a card reader and another provider pass";

  LockOn("k-open");
  EXPECT_TRUE(Gate({"tap"})) << "the basket's own locked attempt does not hold it back";

  // A listing that fails refuses rather than letting the payment through.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "ALTER TABLE payment_attempts RENAME TO payment_attempts_gone"));
  // With the table renamed the listing fails, and the gate cannot know whether an attempt is open.
  auto unreadable = Gate({"tap"});
  ASSERT_FALSE(unreadable);
  EXPECT_NE(As<checkout::tapStartFailedError>(unreadable.error()), nullptr);
}

// Each row pairs one broker answer with one decision. Together they cover broker and person
// agreeing, contradicting each other, and the broker not reachable, where a reason has to carry
// the decision.
TEST_F(TapAttentionTest, Resolution) {
  clock::ScopedPin pin(clock::Now());
  struct Row {
    std::string name;
    std::string status;  // the broker's answer; "" none
    // What the broker says it received, against the 800 of the attempt.
    int64_t received = 800;
    std::string decision, reason;
    int code;
    std::string error_code;  // or, on 200, the outcome
    std::string after;       // the attempt's state/reason
    std::string mode;        // the audit row's, "" for none
  } rows[] = {
      {"broker paid, refund at provider", "succeeded", 800, "charged_refund_at_provider", "", 200, "charged_no_sale",
       "approved/charged_no_sale", "broker"},
      {"broker paid short, refund at provider", "succeeded", 300, "charged_refund_at_provider", "", 200,
       "charged_no_sale", "approved/charged_no_sale", "broker"},
      {"broker paid, not charged chosen", "succeeded", 800, "not_charged", "customer_left", 409, "broker_says_paid",
       "unknown/till_restarted", ""},
      {"broker not paid, refund chosen", "requires_payment_method", 0, "charged_refund_at_provider", "", 409,
       "nothing_to_approve", "unknown/till_restarted", ""},
      {"broker not paid, not charged", "requires_payment_method", 0, "not_charged", "", 200, "not_charged",
       "resolved_not_charged/manager_resolved", "broker"},
      {"unreachable, not charged without a reason", "", 0, "not_charged", "", 422, "reason_required",
       "unknown/till_restarted", ""},
      {"unreachable, not charged, customer left", "", 0, "not_charged", "customer_left", 200, "not_charged",
       "resolved_not_charged/manager_override", "manager_override"},
      {"unreachable, charged, card shown", "", 0, "charged_refund_at_provider", "card_shown_charged", 200,
       "charged_no_sale", "approved/charged_no_sale", "manager_override"},
      {"unknown decision", "succeeded", 800, "approve", "", 400, "bad_choice", "unknown/till_restarted", ""},
  };
  // Each row gets a key of its own, "k-1" for the first, because refused rows leave their attempt
  // open and would otherwise meet the next row.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string key = "k-" + std::to_string(++n);
    Begin(key);
    ASSERT_TRUE(PaymentAttemptRepo().MarkPendingUnknownAtBoot(ctx_, fx_->db(), clock::Now()));
    pos::testing::BrokerScope broker;
    // Without a scripted "session_status" the broker counts as unreachable, which is how the rows
    // with an empty status get there.
    if (!row.status.empty()) broker->Answer("session_status", attentionBrokerAnswer(key, row.status, row.received));
    // Scripted for each row, since "not_charged" cancels at the broker before it looks a second
    // time.
    broker->Answer("session_cancel", "{}");
    auto res = Resolve({{"key", key}, {"decision", row.decision}, {"reason", row.reason}, {"override_pin", "2222"}});
    EXPECT_EQ(res.status, row.code) << res.body;
    auto j = nlohmann::json::parse(res.body);
    // The column has two uses: on 200 it holds the outcome, otherwise the error code.
    if (row.code == 200) {
      EXPECT_EQ(j["data"]["outcome"], row.error_code);
      EXPECT_EQ(j["data"]["key"], key);
      EXPECT_EQ(j["error"], nullptr);
    } else {
      EXPECT_EQ(j["error"]["code"], row.error_code);
      EXPECT_EQ(j["data"], nullptr);
    }
    // Checked for refusals too: a decision that was turned away must leave
    // "unknown/till_restarted" in place.
    EXPECT_EQ(State(key), row.after);
    std::vector<audit::AuditEntry> audit;
    // Audit rows pile up over the table, so only those of this row's key count.
    for (auto& e : AuditRows("tap_resolve")) {
      if (e.EntityID == key) audit.push_back(e);
    }
    // A refused decision has no mode and must not leave an audit row.
    if (row.mode.empty()) {
      EXPECT_TRUE(audit.empty());
      continue;
    }
    ASSERT_EQ(audit.size(), 1u);
    // The person whose PIN was typed is the one who acted; the admin whose session it was is kept
    // beside as the one who was blocked.
    EXPECT_EQ(audit[0].ActorID, manager_);
    EXPECT_EQ(audit[0].BlockedActorID, admin_);
    auto d = nlohmann::json::parse(audit[0].DataJSON);
    EXPECT_EQ(d["mode"], row.mode);
    EXPECT_EQ(d["context"], "needs_attention");
    // The state before the decision, although the stored attempt has moved on by the time the row
    // is written.
    EXPECT_EQ(d["attempt_state"], "unknown");
    EXPECT_EQ(d["amount_minor"], 800);
    // The attempt was begun with "GBP"; the audit carries it in lower case.
    EXPECT_EQ(d["currency"], "gbp");
    // Only a broker that answered can supply the payment id and card facts. In the unreachable row
    // there is nothing to store, so it is left out.
    if (row.decision == "charged_refund_at_provider" && !row.status.empty()) {
      auto a = PaymentAttemptRepo().Get(ctx_, fx_->db(), key);
      EXPECT_EQ((*a)->PIID + " " + (*a)->CardBrand + " " + (*a)->Last4, "pi_9 visa 1881");
    }
  }
}

// A decision the full disk cannot record is refused 507 "storage_full" with
// the storage text, where it said "attempts_unreadable" and "Something went
// wrong"; the attempt stays open and nothing is audited.
TEST_F(TapAttentionTest, AFullDiskIsNamedAsTheStorageFailing) {
  clock::ScopedPin pin(clock::Now());
  Begin("k-full");
  ASSERT_TRUE(PaymentAttemptRepo().MarkPendingUnknownAtBoot(ctx_, fx_->db(), clock::Now()));
  pos::testing::BrokerScope broker;
  // No status is scripted, so the broker does not know the payment, and the reason "customer_left"
  // is what takes the request past the checks to the write.
  broker->Answer("session_cancel", "{}");
  // Refuses updates only: the attempt can still be read, so the failure falls exactly on recording
  // the decision.
  FillTheDiskFor("payment_attempts", {"UPDATE"});
  auto res = Resolve(
      {{"key", "k-full"}, {"decision", "not_charged"}, {"reason", "customer_left"}, {"override_pin", "2222"}});
  EXPECT_EQ(res.status, 507) << res.body;
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  EXPECT_EQ(j["error"]["code"], "storage_full");
  EXPECT_EQ(j["error"]["message"], l10n::T("en", "common.error.storage").str());
  FreeTheDisk();
  // Read once there is room again, to show that the refused decision was not written later on.
  EXPECT_EQ(State("k-full"), "unknown/till_restarted");
  EXPECT_TRUE(AuditRows("tap_resolve").empty());
}

// Card money given back while the disk is full: the plug-in gives it back
// but the till cannot write that down. It is never reported as settled: the
// first reversal leaves its attempt open and its problem raised, and once it
// is due on the list a manager asking again hears so (507) while it stays
// there; asked again once there is room, the plug-in hears the same id (and
// gives nothing twice) and it is settled.
TEST_F(TapAttentionTest, MoneyGivenBackOnAFullDiskIsNotReportedAsSettled) {
  clock::ScopedPin pin(clock::Now());
  // Open problems are not part of the fixture, and one left by an earlier test would satisfy the
  // check for the raised problem below.
  logging::ResetProblemsForTest();
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  // The same bus serves the routes here and the direct reversal through env, so its list of calls
  // covers both.
  sale_services_.PaymentBus = bus;
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested",
                                                          {"payment.card.refund"}));
  const pos::PaymentEnv env{.Db = &fx_->db(), .Bus = bus.get()};
  bus->Subscribe("payment.card.refund", {.answer = R"({"transaction_ref":"rev-9"})"});
  // Asks in Arabic, so the message compared below must come from the request's language and not
  // from a default.
  auto retry = [&] {
    return PostForm("/api/pay/attempts/attention/retry?lang=ar", manager_token_, {{"key", "reversal:req-9"}},
                    {"Origin: " + Origin(), "Accept: application/json"});
  };

  // Inserts still work: the reversal's attempt gets into the store as pending, and only its
  // settlement cannot be written.
  FillTheDiskFor("payment_attempts", {"UPDATE"});
  // Returns how many legs did not go back. The plug-in answered, so it is 0, even though the books
  // could not be brought up to date.
  EXPECT_EQ(pos::reversePaymentLegs(ctx_, env, {pos::postest::TestCapture("card", "req-9", 800, "txn-9")},
                                    "tender refused (test)"),
            0)
      << "it went back";
  // Pending with no reason: the row is as it was begun, while the money is already with the
  // customer.
  EXPECT_EQ(State("reversal:req-9"), "pending/");
  EXPECT_TRUE(logging::HasOpenProblem("tender.reversal_failed:req-9")) << "someone is told";
  // Makes the pending reversal old enough to need a person; before that it would count as still
  // running.
  pin.Advance(std::chrono::minutes(4));
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{"reversal:req-9"})) << "it waits on the list";

  auto full = retry();
  // The plug-in confirms again, but the disk is still full, so the answer must be an error and not
  // a 200.
  EXPECT_EQ(full.status, 507) << full.body;
  auto j = nlohmann::json::parse(full.body, nullptr, false);
  EXPECT_EQ(j["error"]["code"], "storage_full") << full.body;
  EXPECT_EQ(j["error"]["message"], l10n::T("ar", "tap.attention.retry_back_not_recorded").str()) << full.body;
  // The failed retry changed nothing in the store, so the attempt can be asked about once more.
  EXPECT_EQ(State("reversal:req-9"), "pending/");
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{"reversal:req-9"}));
  EXPECT_TRUE(logging::HasOpenProblem("tender.reversal_failed:req-9"));
  FreeTheDisk();

  auto again = retry();
  EXPECT_EQ(again.status, 200) << again.body;
  // The same request as before, and now the answer can be written; the problem raised at the start
  // closes with it.
  EXPECT_EQ(State("reversal:req-9"), "approved/answered");
  EXPECT_FALSE(logging::HasOpenProblem("tender.reversal_failed:req-9"));
  auto calls = bus->Calls();
  // One call from the first reversal, one from the retry on the full disk, one from the retry with
  // room.
  ASSERT_EQ(calls.size(), 3u);
  // The id has to stay the same over all three: with a new one the plug-in would take the question
  // for another refund and could pay out twice.
  EXPECT_EQ(calls[1].id, calls[0].id);
  EXPECT_EQ(calls[2].id, calls[0].id) << "the plug-in knows the question it answered";
}

// What a full disk kept the till from writing is shown as the till knows
// it, before and after it is written: a card charged and given back is not
// offered to anyone (never as a charge to refund at the provider), a
// reversal that did not plainly go back is listed to be asked again; nobody
// settles a step again while the storage still refuses it (507); once there
// is room the list itself writes them.
TEST_F(TapAttentionTest, WhatAFullDiskKeptIsListedAsTheTillKnowsIt) {
  clock::ScopedPin pin(clock::Now());
  auto steps = pos::UnrecordedSteps::Open("");
  // The routes and env share this one store, so a step that the direct calls below cannot write is
  // what the list and the resolution find waiting.
  sale_services_.UnrecordedSteps = steps;
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  sale_services_.PaymentBus = bus;
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested",
                                                          {"payment.card.refund"}));
  const pos::PaymentEnv env{.Db = &fx_->db(), .Bus = bus.get(), .Unrecorded = steps.get()};
  PaymentAttempt card;
  card.Key = "req-K";
  card.Provider = "acme-pay";
  card.AmountMinor = 400;
  card.Currency = "GBP";
  card.Kind = "card";
  card.Method = "card";
  // Begun while there is room, so the books do hold a row for this charge, and that row goes on
  // saying pending after the till knows better.
  ASSERT_TRUE(PaymentAttemptRepo().Begin(ctx_, fx_->db(), card));

  FillTheDiskFor("payment_attempts");
  // The write fails, and the step is kept in memory instead.
  pos::SettleStep(env, "req-K", payments::kAttemptApproved, "answered");  // the card was charged
  // The first reversal is answered, so "req-K" has been charged and given back in full.
  bus->Subscribe("payment.card.refund", {.answer = "{}"});
  pos::reversePaymentLegs(ctx_, env, {pos::postest::TestCapture("card", "req-K", 400, "txn-K")}, "tender refused (test)");
  // From here on the plug-in refuses, so the 213 of "req-L" stay owed to the customer.
  bus->Subscribe("payment.card.refund", {.refusal = R"({"decline_code":"refund_failed"})"});
  pos::reversePaymentLegs(ctx_, env, {pos::postest::TestCapture("card", "req-L", 213, "txn-L")}, "tender refused (test)");
  // Enough for a pending row to fall due. If the list went by the stored row alone, "req-K" would
  // turn up on it now.
  pin.Advance(std::chrono::minutes(4));

  // Only the refused reversal is listed: for "req-K" the kept steps outweigh the row that still
  // says pending.
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{"reversal:req-L"})) << "while the disk is full";
  auto page = Get("/payments/attention?lang=en", manager_token_);
  ASSERT_EQ(page.status, 200);
  // Offering that button for "req-K" would invite a manager to refund at the provider what has
  // already gone back.
  EXPECT_EQ(page.body.find(R"(data-testid="attention-charged")"), std::string::npos) << "nothing to pay out again";
  EXPECT_NE(page.body.find(R"(data-key="reversal:req-L")"), std::string::npos);
  auto charged = Resolve({{"key", "req-K"}, {"decision", "charged_refund_at_provider"},
                          {"reason", "card_shown_charged"}, {"override_pin", "2222"}});
  // The key itself still has a kept step, so the decision is refused before anything about the
  // attempt is weighed.
  EXPECT_EQ(charged.status, 507) << charged.body;
  auto asked = PostForm("/api/pay/attempts/attention/retry", manager_token_, {{"key", "reversal:req-L"}},
                        {"Origin: " + Origin()});
  EXPECT_EQ(asked.status, 507) << asked.body;
  EXPECT_EQ(nlohmann::json::parse(asked.body, nullptr, false)["error"]["code"], "storage_full");
  // The two calls are the reversals made directly above. The retry was turned away before it got
  // to the bus.
  EXPECT_EQ(bus->Calls().size(), 2u) << "nobody is asked again for a step not yet written";

  FreeTheDisk();
  // Reading the list is all that happens between freeing the disk and the checks below, so the
  // list must have written the steps.
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{"reversal:req-L"}));
  EXPECT_TRUE(steps->Empty()) << "the list wrote them first";
  // Charge and reversal of "req-K" are both written as answered; the reversal of "req-L" is
  // written as unknown with "declined" and so stays open for a manager.
  EXPECT_EQ(State("req-K"), "approved/answered");
  EXPECT_EQ(State("reversal:req-K"), "approved/answered");
  EXPECT_EQ(State("reversal:req-L"), "unknown/declined");
}

// Goes through the refusals in turn, with one attempt for each state: too young, locked by the
// basket, and settled. Then it lets the first one grow old enough and settles it.
TEST_F(TapAttentionTest, ResolutionRefusals) {
  clock::ScopedPin pin(clock::Now());
  Begin("k-pending");
  // Puts "k-pending" 30 seconds past its deadline, which the last row of the table shows is still
  // too early.
  pin.Advance(std::chrono::seconds(30));
  Begin("k-locked");
  // Marked with an empty update, so its reason is empty and State gives "unknown/".
  ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), "k-locked", "unknown", {}));
  Begin("k-done");
  ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), "k-done", "declined", {}));
  // Unknown would be open to a decision; the lock alone is what keeps this one from the route.
  LockOn("k-locked");
  // Nothing is scripted on it, because none of the refusals below may get as far as the broker.
  pos::testing::BrokerScope broker;
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    // Empty stands for the admin's session. The cashier's row shows that a manager's PIN does not
    // help a session without the right.
    std::string token;
    int code;
    std::string error_code, message_key;
  } rows[] = {
      {"no PIN", {{"key", "k-pending"}, {"decision", "not_charged"}}, "", 403, "step_up_required",
       "common.error.manager_or_admin_required"},
      {"a cashier with a manager's PIN", {{"key", "k-pending"}, {"decision", "not_charged"}, {"override_pin", "2222"}},
       cashier_token_, 403, "step_up_required", "common.error.manager_or_admin_required"},
      {"no key", {{"decision", "not_charged"}, {"override_pin", "2222"}}, "", 400, "bad_request",
       "tap.resolve.bad_choice"},
      {"a key of 201 bytes", {{"key", std::string(201, 'k')}, {"decision", "not_charged"}, {"override_pin", "2222"}},
       "", 400, "bad_request", "tap.resolve.bad_choice"},
      {"no such attempt", {{"key", "k-nope"}, {"decision", "not_charged"}, {"override_pin", "2222"}}, "", 404,
       "not_found", "tap.attention.gone"},
      {"the basket's own attempt", {{"key", "k-locked"}, {"decision", "not_charged"}, {"override_pin", "2222"}}, "",
       409, "in_progress", "tap.attention.in_progress"},
      {"settled already", {{"key", "k-done"}, {"decision", "not_charged"}, {"override_pin", "2222"}}, "", 409,
       "settled", "tap.attention.gone"},
      {"pending 30 s past its deadline", {{"key", "k-pending"}, {"decision", "not_charged"}, {"override_pin", "2222"}},
       "", 409, "in_progress", "tap.attention.in_progress"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = Resolve(row.form, row.token);
    EXPECT_EQ(res.status, row.code) << res.body;
    auto j = nlohmann::json::parse(res.body);
    EXPECT_EQ(j["error"]["code"], row.error_code);
    EXPECT_EQ(j["error"]["message"], l10n::T("en", row.message_key).str());
  }
  // After the whole table both attempts are as they were set up, so no refusal wrote anything.
  EXPECT_EQ(State("k-pending"), "pending/");
  EXPECT_EQ(State("k-locked"), "unknown/");
  // Proves the order of the checks: each refusal came before the payment service was asked or told
  // to cancel.
  EXPECT_TRUE(broker->Calls().empty());

  // A resolution already running for the key keeps a second one out.
  ASSERT_TRUE(processKeyedInFlight().acquire("k-pending"));
  // The key is held by hand, in the same place the handler takes its hold, to stand for a request
  // still under way.
  auto busy = Resolve({{"key", "k-pending"}, {"decision", "not_charged"}, {"override_pin", "2222"}});
  // Released before the checks, so a failing one cannot leave the key held for the requests that
  // follow.
  processKeyedInFlight().release("k-pending");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(nlohmann::json::parse(busy.body)["error"]["code"], "in_progress");

  // Once it needs attention, a second resolution after the first finds it settled.
  pin.Advance(std::chrono::seconds(31));
  // The broker knows the payment and says it is unpaid, so no reason has to be sent along.
  broker->Answer("session_status", attentionBrokerAnswer("k-pending", "requires_payment_method", 0));
  broker->Answer("session_cancel", "{}");
  auto first = Resolve({{"key", "k-pending"}, {"decision", "not_charged"}, {"override_pin", "2222"}});
  EXPECT_EQ(first.status, 200) << first.body;
  // Word for word the same request. It finds the attempt decided and must not settle or audit it
  // again.
  auto second = Resolve({{"key", "k-pending"}, {"decision", "not_charged"}, {"override_pin", "2222"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(nlohmann::json::parse(second.body)["error"]["code"], "settled");
}

// A refund whose payout nobody knows the end of holds the goods and money
// it may have paid back. A manager's word that nothing went back settles it
// and gives that hold up; the word that it was paid back belongs to the
// refund screen, and leaves the hold standing.
TEST_F(TapAttentionTest, ARefundSettledAsNotPaidBackGivesItsHoldUp) {
  // An item at 333 with untracked stock, so no stock level can get in the way of the sale or the
  // returns.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, base_price, stock_untracked) VALUES "
                                   "('item-odd', 'Odd', 333, 1)"));
  const std::string location = *pos::ResolveStockLocationID(ctx_, fx_->db(), "");
  auto odd = [&](double qty) {
    return pos::SaleLineInput{.ItemID = "item-odd", .Name = "Odd", .Qty = qty,
                              .UnitPrice = money::Money::FromMinor(333), .LocationID = location};
  };
  // Two pieces at 333 make 666, the most that can ever be given back on this sale.
  pos::SaleInput sold{.CashierID = cashier_, .Lines = {odd(2)},
                      .Payments = {{.MethodID = "card", .Amount = money::Money::FromMinor(666), .TraceID = "t-1"}},
                      .ActorID = cashier_};
  auto sale = pos::CompleteSale(ctx_, fx_->db(), sold);
  ASSERT_TRUE(sale) << sale.error();
  // The return of one piece. HoldReturn below sets its 333 aside under "ret-1" before any payout
  // is known.
  pos::SaleInput back{.SaleType = "return", .SaleID = "ret-1", .CashierID = cashier_, .Lines = {odd(1)},
                      .Payments = {{.MethodID = "card", .Amount = money::Money::FromMinor(333)}},
                      .OriginalSaleID = *sale, .ActorID = cashier_};
  ASSERT_TRUE(pos::HoldReturn(ctx_, fx_->db(), back, 333, ""));
  const std::string key = "refund:" + *sale + ":card:att-1:abc";
  // The detail's "return_id" is the link from the attempt to its hold. The attempt is settled by
  // its key, and the hold to give up is found through this id.
  PaymentAttempt a{.Key = key, .Provider = "acme-pay", .AmountMinor = 333, .Currency = "gbp", .Kind = "refund",
                   .Method = "card", .SaleID = *sale, .Detail = R"({"receipt":"1","return_id":"ret-1"})"};
  ASSERT_TRUE(PaymentAttemptRepo().Begin(ctx_, fx_->db(), a));
  ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), key, "unknown", {.Reason = "outcome_unknown"}));
  // A failed read gives -1, so it cannot pass for a hold that is gone.
  auto held = [&] {
    return fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM refund_holds WHERE id = 'ret-1'").Get<int64_t>().value_or(-1);
  };

  // A valid PIN and a reason are both sent, so the refusal comes from the kind of attempt and
  // nothing else.
  auto on_screen = Resolve({{"key", key}, {"decision", "charged_refund_at_provider"}, {"override_pin", "2222"},
                            {"reason", "terminal_shows_none"}});
  EXPECT_EQ(on_screen.status, 409) << on_screen.body;
  EXPECT_EQ(held(), 1) << "no word on it yet: the hold stands";
  auto settled = Resolve({{"key", key}, {"decision", "not_charged"}, {"override_pin", "2222"},
                          {"reason", "terminal_shows_none"}});
  ASSERT_EQ(settled.status, 200) << settled.body;
  // No payment service can be asked about a plug-in's refund, so it is settled as the manager's
  // override.
  EXPECT_EQ(State(key), "resolved_not_charged/manager_override");
  EXPECT_EQ(held(), 0) << "nothing went back: the goods can be refunded again";
  // Returns both pieces, 666 in all. With the first hold still standing only 333 would be left, so
  // this can succeed only if the hold was really given up.
  pos::SaleInput both{.SaleType = "return", .SaleID = "ret-2", .CashierID = cashier_, .Lines = {odd(2)},
                      .Payments = {{.MethodID = "card", .Amount = money::Money::FromMinor(666)}},
                      .OriginalSaleID = *sale, .ActorID = cashier_};
  EXPECT_TRUE(pos::HoldReturn(ctx_, fx_->db(), both, 666, ""));
}

// Card money a tender gave back whose plug-in was stopped mid-way: it is
// listed as money to give back, a manager's "not charged" or "refund at the
// provider" cannot put it away, asking again while the plug-in cannot run
// decides nothing, asking once it runs settles it, and so does a manager's
// word that the terminal shows it went back.
TEST_F(TapAttentionTest, CardMoneyToGiveBackIsAskedAgainOrConfirmedNeverPutAway) {
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  sale_services_.PaymentBus = bus;
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested",
                                                          {"payment.card.refund"}));
  const pos::PaymentEnv env{.Db = &fx_->db(), .Bus = bus.get()};
  // The plug-in breaks off in the middle, so the till cannot tell whether the money went back.
  bus->Subscribe("payment.card.refund", {.stopped = true});
  // The 2 is the number of legs not given back: neither is confirmed. One is asked again later,
  // the other is confirmed by hand.
  ASSERT_EQ(pos::reversePaymentLegs(ctx_, env,
                                    {pos::postest::TestCapture("card", "req-1", 800, "txn-1"),
                                     pos::postest::TestCapture("card", "req-2", 450, "txn-2")},
                                    "tender refused (test)"),
            2);
  // Listed at once, with no time passed: an unknown outcome does not have to wait for a deadline
  // as a pending one does.
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{"reversal:req-1", "reversal:req-2"}));
  auto page = Get("/payments/attention?lang=en", manager_token_);
  ASSERT_EQ(page.status, 200);
  // The page has to offer the retry and name both the kind and the reason, so that staff see money
  // owed and not a charge.
  EXPECT_NE(page.body.find(R"(data-testid="attention-retry")"), std::string::npos);
  EXPECT_NE(page.body.find(l10n::T("en", "payments.attention.kind.reversal").str()), std::string::npos);
  EXPECT_NE(page.body.find(l10n::T("en", "payments.attention.reason.plugin_stopped").str()), std::string::npos);

  auto retry = [&](const std::string& key, const std::string& token) {
    return PostForm("/api/pay/attempts/attention/retry", token, {{"key", key}}, {"Origin: " + Origin()});
  };
  // The rows run in order and build on each other: the first six leave the reversal open, the
  // seventh settles it, and the last finds it settled.
  struct Row {
    std::string name;
    // A function and not a finished result, so that a row which changes the bus does so only when
    // its turn comes.
    std::function<http::testing::CurlResult()> act;
    int code;
    std::string error_code;  // "" on 200
    std::string after;       // reversal:req-1's state/reason
  } rows[] = {
      {"not charged", [&] { return Resolve({{"key", "reversal:req-1"}, {"decision", "not_charged"},
                                            {"reason", "terminal_shows_none"}, {"override_pin", "2222"}}); },
       409, "reversal_open", "unknown/plugin_stopped_mid_step"},
      {"refund at the provider", [&] { return Resolve({{"key", "reversal:req-1"},
                                                       {"decision", "charged_refund_at_provider"},
                                                       {"reason", "card_shown_charged"}, {"override_pin", "2222"}}); },
       409, "reversal_open", "unknown/plugin_stopped_mid_step"},
      {"gone back without a PIN", [&] { return Resolve({{"key", "reversal:req-1"}, {"decision", "given_back"}}); },
       403, "step_up_required", "unknown/plugin_stopped_mid_step"},
      {"asked again by a cashier", [&] { return retry("reversal:req-1", cashier_token_); }, 403, "forbidden",
       "unknown/plugin_stopped_mid_step"},
      {"asked again while it is stopped", [&] { return retry("reversal:req-1", manager_token_); }, 409,
       "still_open", "unknown/plugin_stopped_mid_step"},
      {"asked again while it is not loaded",
       [&] {
         // Nobody listens for the event any more. This differs from the row before, where the
         // plug-in was reached and broke off.
         bus->Unsubscribe("payment.card.refund");
         return retry("reversal:req-1", manager_token_);
       },
       409, "plugin_not_running", "unknown/plugin_stopped_mid_step"},
      {"asked again once it runs",
       [&] {
         // The plug-in is back and answers, so the same request that failed twice now settles the
         // reversal.
         bus->Subscribe("payment.card.refund", {.answer = R"({"transaction_ref":"rev-1"})"});
         return retry("reversal:req-1", manager_token_);
       },
       200, "", "approved/answered"},
      {"asked again when it went back", [&] { return retry("reversal:req-1", manager_token_); }, 409, "settled",
       "approved/answered"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = row.act();
    EXPECT_EQ(res.status, row.code) << res.body;
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    if (row.code == 200) {
      EXPECT_EQ(j["data"]["state"], "approved");
    } else {
      EXPECT_EQ(j["error"]["code"], row.error_code) << res.body;
    }
    // The stored state is compared after each row, so a refusal that moved it would show at the
    // row that did it.
    EXPECT_EQ(State("reversal:req-1"), row.after);
  }
  const auto calls = bus->Calls();
  // Nothing but refund events went out: asking again must not charge the card.
  for (const auto& c : calls) EXPECT_EQ(c.event, "payment.card.refund");
  EXPECT_EQ(calls.back().id, "reversal:req-1") << "asked again under its own id";
  // The ask while it was stopped, the one while it was not loaded and the one that worked. The
  // cashier's and the one after settling were refused before the plug-in was asked and leave no
  // row.
  EXPECT_EQ(AuditRows("reversal_retry").size(), 3u) << "every ask a manager made of the plug-in";

  // The other one a manager settles on the terminal's word.
  auto back = Resolve({{"key", "reversal:req-2"}, {"decision", "given_back"}, {"override_pin", "2222"}});
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(nlohmann::json::parse(back.body)["data"]["outcome"], "given_back");
  // The reason keeps a person's word apart from the plug-in's own confirmation, which is stored as
  // "answered".
  EXPECT_EQ(State("reversal:req-2"), "approved/confirmed_on_terminal");
  EXPECT_TRUE(ListedKeys().empty());
  auto audit = AuditRows("tap_resolve");
  // Only the accepted decision is there; the three refused ones on the other reversal left
  // nothing.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].ActorID, manager_);
  // "given back" is no decision for any other kind of payment.
  Begin("k-tap");
  // Unknown, so the state lets it through and the two refusals below can only come from its kind.
  ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), "k-tap", "unknown", {}));
  auto wrong = Resolve({{"key", "k-tap"}, {"decision", "given_back"}, {"override_pin", "2222"}});
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(retry("k-tap", manager_token_).status, 400) << "only card money to give back is asked again here";
}

// Card money to give back whose plug-in was uninstalled since: asking again
// reaches nobody, and the answer names the plug-in as staff knew it and sends
// them to the store that brings it back, not to its card on the Plugins page,
// which went with it.
TEST_F(TapAttentionTest, AskingAnUninstalledPlugInAgainSaysWhereItComesBack) {
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  sale_services_.PaymentBus = bus;
  // A tender of its own that the plug-in brought, which outlives it.
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "zap-pay", "zap", "payment.zap.requested",
                                                          {"payment.zap.refund"}));
  // The method keeps the id of the plug-in that brought it and stays in place when that plug-in
  // goes.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO payment_methods (id, name, type, is_active, plugin_id) VALUES "
                                   "('zap', 'Zap', 'card', 1, 'zap-pay')"));
  // A name unlike the id, so the message checked below shows which of the two staff get to read.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugin_catalog SET name = 'Zap Pay' WHERE id = 'zap-pay'"));
  const pos::PaymentEnv env{.Db = &fx_->db(), .Bus = bus.get()};
  bus->Subscribe("payment.zap.refund", {.stopped = true});
  ASSERT_EQ(pos::reversePaymentLegs(ctx_, env, {pos::postest::TestCapture("zap", "req-1", 800, "txn-1")},
                                    "tender refused (test)"),
            1);
  // Removes the plug-in alone. The method and the catalogue entry remain, and the name for the
  // message can still be found.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM plugins WHERE id = 'zap-pay'"));
  // Counted after the reversal that broke off, so any later call must come from the retry.
  const size_t calls = bus->Calls().size();

  auto res = PostForm("/api/pay/attempts/attention/retry", manager_token_, {{"key", "reversal:req-1"}},
                      {"Origin: " + Origin()});
  EXPECT_EQ(res.status, 409) << res.body;
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  EXPECT_EQ(j["error"]["code"], "plugin_not_running") << res.body;
  // The whole sentence is compared, because it must tell staff both ways out: the store, or the
  // terminal. The marks around the name are the isolates the handler adds.
  EXPECT_EQ(j["error"]["message"],
            "\u2068Zap Pay\u2069 is no longer installed, so it was not asked. Install it again from the Plugin Store "
            "and retry, or give the money back on the card terminal and confirm that here.");
  EXPECT_EQ(bus->Calls().size(), calls) << "nobody to ask";
  // An ask that reached nobody decides nothing: the reason from the first try stays, and the money
  // is still owed.
  EXPECT_EQ(State("reversal:req-1"), "unknown/plugin_stopped_mid_step");
}

// Card money owed back whose plug-in this till never had (a till that joined
// another holds the other's open payments and none of its plug-ins): asking
// again reaches nobody, and the answer says the plug-in is not on this till
// and how to give the money back at the terminal, not that a plug-in failed
// to confirm.
TEST_F(TapAttentionTest, AskingAPlugInThisTillDoesNotHaveSaysSo) {
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  sale_services_.PaymentBus = bus;
  // Written by hand, with no plug-in installed anywhere in the test: the till holds the payment
  // but has nothing that could serve it.
  PaymentAttempt charged;
  charged.Key = "att:0:card";
  charged.Provider = "acme-pay";
  charged.PluginID = "acme-pay";
  charged.Kind = std::string(payments::kKindCard);
  charged.Method = "card";
  charged.AmountMinor = 300;
  charged.Currency = "GBP";
  ASSERT_TRUE(PaymentAttemptRepo().Begin(ctx_, fx_->db(), charged));
  // Approved as charged, with the provider's reference: the money was surely taken, which is what
  // makes it owed back.
  ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), charged.Key, payments::kAttemptApproved,
                                        {.PIID = "txn-1", .Reason = std::string(payments::kReasonCharged)}));
  // Opens the reversal from the stored charge. Its key is the charge's own with "reversal:" in
  // front, so "att:0:card" becomes "reversal:att:0:card".
  ASSERT_TRUE(pos::OweReversal(ctx_, fx_->db(), **PaymentAttemptRepo().Get(ctx_, fx_->db(), charged.Key)));

  auto res = PostForm("/api/pay/attempts/attention/retry", manager_token_, {{"key", "reversal:att:0:card"}},
                      {"Origin: " + Origin()});
  EXPECT_EQ(res.status, 409) << res.body;
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  EXPECT_EQ(j["error"]["code"], "plugin_not_running") << res.body;
  // The plug-in has no better name on this till, so its id stands in the text. The wording also
  // differs from the uninstalled case: it was not here to begin with.
  EXPECT_EQ(j["error"]["message"],
            "\u2068acme-pay\u2069 is not installed on this till, so it was not asked. Install it from the Plugin "
            "Store and retry, or give the money back on the card terminal and confirm that here.");
  EXPECT_TRUE(bus->Calls().empty()) << "nobody to ask";
  // The reason OweReversal gave it is still there, so the list goes on saying why the money is
  // owed.
  EXPECT_EQ(State("reversal:att:0:card"), "unknown/no_sale_stored") << "still owed back";
}

}  // namespace
}  // namespace cv::pages::tender
