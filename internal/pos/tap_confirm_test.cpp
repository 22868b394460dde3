// Tap confirmation over attempts a test controls: the card facts that may be
// kept, and what happens when the store itself fails or the caller gives up.

#include "internal/pos/tap_confirm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/dbtest/fresh_db.h"
#include "internal/pos/tap_collect.h"
#include "internal/pos/tap_testing.h"

namespace cv::pos {
namespace {

// Brand and last4 are judged apart, so most rows spoil one and expect the other to survive. The
// two long brands sit on either side of the limit: 26 letters plus 6 digits make 32 and pass, one
// more digit makes 33 and fails. The full-width digits look like four characters but take 12 bytes
// in UTF-8, so the length check refuses them.
TEST(SafeCardFacts, KeepsOnlyWhatFitsItsPattern) {
  struct Case {
    std::string_view brand, last4, want_brand, want_last4;
  } cases[] = {
      {"  VISA ", "4242", "visa", "4242"},
      {"american_express-2 x", "0000", "american_express-2 x", "0000"},
      {std::string_view("abcdefghijklmnopqrstuvwxyz0123456"), "4242", "", "4242"},  // 33 characters
      {"abcdefghijklmnopqrstuvwxyz012345", "4242", "abcdefghijklmnopqrstuvwxyz012345", "4242"},
      {"visa.electron", "4242", "", "4242"},
      {"", "4242", "", "4242"},
      {"   ", "4242", "", "4242"},
      {"visa", " 4242", "visa", ""},
      {"visa", "42 42", "visa", ""},
      {"visa", "424", "visa", ""},
      {"visa", "42424", "visa", ""},
      {"visa", "４２４２", "visa", ""},
  };
  for (const auto& c : cases) {
    auto [brand, last4] = SafeCardFacts(c.brand, c.last4);
    // The input is printed with each failure because the rows carry no names.
    EXPECT_EQ(brand, c.want_brand) << "brand \"" << c.brand << "\"";
    EXPECT_EQ(last4, c.want_last4) << "last4 \"" << c.last4 << "\"";
  }
}

// Attempts in memory, with failures a test switches on.
class memAttempts final : public TapAttempts {
 public:
  std::optional<payments::PaymentAttempt> attempt;
  // fail_get makes the read itself fail, which differs from an empty attempt: that is a read that
  // worked and found nothing.
  bool fail_get = false, fail_mark = false;
  std::vector<std::pair<std::string, std::string>> marks;  // state, reason

  Result<std::optional<payments::PaymentAttempt>> Get(const Context&, std::string_view) override {
    if (fail_get) return Fail(Error("disk I/O error"));
    return attempt;
  }
  Status Mark(const Context&, std::string_view, std::string_view state,
              const payments::AttemptUpdate& up) override {
    // Recorded before the failure is returned, so marks counts tries and not successes. The
    // attempt itself is not changed, so a later Get still shows its old state.
    marks.emplace_back(state, up.Reason);
    if (fail_mark) return Fail(Error("database is locked"));
    return Ok();
  }
};

// The currency is lower case while several scripted answers say GBP, so a confirmation also proves
// the comparison ignores case. PIID is left unset, so the broker's id is the one taken.
payments::PaymentAttempt pendingAttempt() {
  payments::PaymentAttempt a;
  a.Key = "k1";
  a.Provider = "acme";
  a.AmountMinor = 1000;
  a.Currency = "gbp";
  a.State = "pending";
  return a;
}

TEST(ConfirmTap, StoreFailuresNeverSettleTheAttempt) {
  testing::BrokerScope broker;
  // The answer matches pendingAttempt in full, so only the store's failure can keep the payment
  // from being confirmed.
  broker->Answer("session_status",
                 R"({"id":"pi_1","status":"succeeded","amount_received_minor":1000,"currency":"GBP"})");

  memAttempts unreadable;
  // ConfirmTap stops at the failed read, before it reaches the broker or any mark.
  unreadable.fail_get = true;
  auto r = ConfirmTap(Context::Background(), unreadable, "k1");
  ASSERT_FALSE(r);
  EXPECT_EQ(PaymentPendingReason(r.error()), "lookup_failed");
  EXPECT_TRUE(unreadable.marks.empty()) << "an unread attempt is not written";
  EXPECT_TRUE(broker->Calls().empty());

  memAttempts unwritable;
  unwritable.attempt = pendingAttempt();
  // Here the read and the broker's answer are both good, and only the write of the approval fails.
  // The error is not ErrAttemptAlreadySettled, so the outcome is lookup_failed.
  unwritable.fail_mark = true;
  r = ConfirmTap(Context::Background(), unwritable, "k1");
  ASSERT_FALSE(r);
  EXPECT_EQ(PaymentPendingReason(r.error()), "lookup_failed");
  // The "tap confirm: " prefix shows the error that wraps both the pending reason and the store's
  // failure; the plain pending error has no prefix.
  EXPECT_EQ(r.error().message(), "tap confirm: payment outcome not confirmed: lookup_failed");
  EXPECT_EQ(unwritable.marks.size(), 1u) << "the approval is tried once and not turned into an open mark";
}

TEST(ConfirmTap, ACallerThatGaveUpHoldsTheAttemptOpen) {
  testing::BrokerScope broker;
  memAttempts attempts;
  attempts.attempt = pendingAttempt();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the first check of the context is the one that answers, ahead of
  // any broker question.
  cancel();
  auto r = ConfirmTap(ctx, attempts, "k1");
  ASSERT_FALSE(r);
  EXPECT_EQ(PaymentPendingReason(r.error()), "context_cancelled");
  EXPECT_EQ(r.error().message(), "payment outcome not confirmed: context_cancelled");
  ASSERT_EQ(attempts.marks.size(), 1u);
  // The mark is recorded although ctx is cancelled, with the same reason the caller receives.
  EXPECT_EQ(attempts.marks[0], (std::pair<std::string, std::string>{"unknown", "context_cancelled"}));
  EXPECT_TRUE(broker->Calls().empty()) << "the broker is not asked for a caller that left";
}

TEST(TapBrokerStatus, ReadsOnlyTheNeutralKeysAndRefusesAnUnreadableAnswer) {
  testing::BrokerScope broker;
  auto a = pendingAttempt();
  // With a payment id set, the request body must name both the key and the id; without one it
  // would hold the key alone.
  a.PIID = "pi_9";
  // client_secret and amount_received_minor_x have no field in TapStatus, and the second must not
  // be mistaken for the amount.
  broker->Answer("session_status",
                 R"({"id":"pi_9","status":"succeeded","amount_received_minor":1000,"currency":"gbp",
                     "card_brand":"visa","last4":"4242","client_secret":"s3cr3t","amount_received_minor_x":1})");
  auto s = TapBrokerStatus(Context::Background(), a);
  ASSERT_TRUE(s) << s.error().message();
  // The answer echoes no idempotency key, so that field stays empty and this is not an error.
  EXPECT_EQ(*s, (TapStatus{"pi_9", "", "succeeded", 1000, "gbp", "visa", "4242"}));
  auto calls = broker->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].provider, "acme");
  // Both sides are parsed so that the order of keys and the spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(calls[0].body),
            nlohmann::json::parse(R"({"idempotency_key":"k1","payment_intent_id":"pi_9"})"));

  // The first does not parse and the second parses but is no object; the last two are objects
  // whose known keys have the wrong type. All four must give the same error.
  for (std::string bad : {"<html>", "[]", R"({"status":7})", R"({"amount_received_minor":"10"})"}) {
    broker->Answer("session_status", bad);
    auto r = TapBrokerStatus(Context::Background(), a);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "tap status: unreadable broker answer") << bad;
  }
  // Now the broker call itself fails. TapBrokerStatus must pass the error on unchanged, because
  // tapAssess reads payment_not_found from its code as not charged.
  broker->Answer("session_status", "", "payment_not_found");
  auto nf = TapBrokerStatus(Context::Background(), a);
  ASSERT_FALSE(nf);
  EXPECT_EQ(BrokerErrorCode(nf.error()), "payment_not_found");
}

// The broker may name the payment and its card in more than one shape; every
// shape it allows ends up on the stored attempt, not just the flat one.
TEST(ConfirmTap, StoresTheCardFactsAndPaymentIdOfEveryAnswerShape) {
  struct Case {
    // answer holds only the parts that differ between shapes; the loop adds the rest.
    std::string name, answer;
    std::string want_piid, want_brand, want_last4;
  } cases[] = {
      {"flat keys", R"({"id":"pi_1","card_brand":"Visa","last4":"4242"})", "pi_1", "visa", "4242"},
      {"card object", R"({"id":"pi_1","card":{"brand":"mastercard","last4":"5454"}})", "pi_1", "mastercard", "5454"},
      {"id only as payment_intent_id", R"({"payment_intent_id":"pi_7","card_brand":"amex","last4":"0005"})", "pi_7",
       "amex", "0005"},
      {"both, the card object wins", R"({"payment_intent_id":"pi_7","card_brand":"visa","last4":"1111",
         "card":{"brand":"maestro","last4":"2222"}})",
       "pi_7", "maestro", "2222"},
      {"an empty card object keeps the flat facts", R"({"id":"pi_1","card_brand":"visa","last4":"4242","card":{}})",
       "pi_1", "visa", "4242"},
      {"an id and a payment_intent_id: the id holds", R"({"id":"pi_1","payment_intent_id":"pi_2"})", "pi_1", "", ""},
      {"card facts that fail their pattern are dropped", R"({"id":"pi_1","card":{"brand":"vi.sa","last4":"42"}})",
       "pi_1", "", ""},
  };
  auto fx = dbtest::FreshDB::MustMake();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row begins an attempt under the same key k1 in one shared database, so the row before
    // must be cleared first.
    ASSERT_TRUE(fx->db().Exec(Context::Background(), "DELETE FROM payment_attempts"));
    ASSERT_TRUE(payments::PaymentAttemptRepo().Begin(Context::Background(), fx->db(), pendingAttempt()));
    auto body = nlohmann::json::parse(c.answer);
    // These four fields match pendingAttempt in every row, so each one gets past ConfirmTap's
    // checks and only the naming of id and card is under test.
    body["status"] = "succeeded";
    body["amount_received_minor"] = 1000;
    body["currency"] = "GBP";
    body["idempotency_key"] = "k1";
    testing::BrokerScope broker;
    broker->Answer("session_status", body.dump());

    // The real store is used here, not memAttempts, so the values are followed into the database.
    RepoTapAttempts attempts(fx->db());
    auto r = ConfirmTap(Context::Background(), attempts, "k1");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (TapConfirmation{c.want_piid, c.want_brand, c.want_last4}));
    // Read back separately, because r shows only what ConfirmTap returned and not what was stored.
    auto stored = payments::PaymentAttemptRepo().Get(Context::Background(), fx->db(), "k1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->State, "approved");
    EXPECT_EQ((*stored)->PIID, c.want_piid);
    EXPECT_EQ((*stored)->CardBrand, c.want_brand);
    EXPECT_EQ((*stored)->Last4, c.want_last4);
  }
}

TEST(CollectTapPayment, AlwaysAnswersAResult) {
  struct quitter final : DevicePay {
    // Counts the requests that reach the device, which shows whether a bad request was stopped
    // before it.
    int calls = 0;
    TapCollectResult Collect(const Context&, const TapCollectRequest&) override {
      ++calls;
      return {.Status = "pending"};
    }
  };
  auto device = std::make_shared<quitter>();
  // The device is process-wide, so the previous one is kept and put back at the end.
  auto previous = SetDevicePay(device);
  const TapCollectRequest ok{.Provider = "stripe", .AmountMinor = 100, .Currency = "eur", .IdempotencyKey = "k"};
  // Each case copies the good request and changes one field, so a refusal can come only from that
  // field.
  auto with = [&](auto change) {
    TapCollectRequest r = ok;
    change(r);
    return CollectTapPayment(Context::Background(), r);
  };
  const TapCollectResult bad{.Status = "declined", .Reason = "bad_request"};
  EXPECT_EQ(with([](auto& r) { r.Provider = "other"; }), bad);
  EXPECT_EQ(with([](auto& r) { r.IdempotencyKey.clear(); }), bad);
  EXPECT_EQ(with([](auto& r) { r.AmountMinor = 0; }), bad);
  EXPECT_EQ(device->calls, 0);
  // A device that answers nothing definite after its caller gave up: what became of the call.
  auto [gone, cancel] = WithCancel(Context::Background());
  cancel();
  // The same device answer gains a reason only when the caller's context is cancelled; the next
  // check, with a live context, expects none.
  EXPECT_EQ(CollectTapPayment(gone, ok), (TapCollectResult{.Status = "pending", .Reason = "context_cancelled"}));
  EXPECT_EQ(CollectTapPayment(Context::Background(), ok), TapCollectResult{.Status = "pending"});
  // With no device installed the request is declined, not left pending.
  SetDevicePay(nullptr);
  EXPECT_EQ(CollectTapPayment(Context::Background(), ok),
            (TapCollectResult{.Status = "declined", .Reason = "not_foreground"}));
  // The checks above are EXPECTs, which go on after a failure, so this line is still reached.
  SetDevicePay(previous);
}

}  // namespace
}  // namespace cv::pos
