// The tap-to-pay screens on the real server over a real attempts store, with
// a scripted payment broker: the panel of every state, the cashier's check
// and cancel (with the 2 s limit), a manager's resolution with its audit row,
// and the phone reader's progress box.

#include "internal/pages/tender/tap_pay.h"
#include "internal/paybroker/fake_target_source_test.h"

#include <gtest/gtest.h>

#include "internal/paybroker/paybroker.h"
#include "tests/support/loopback_http.h"

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/pages/salescreen/pos_fixture_test.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/tap_testing.h"

namespace cv::pages::tender {
namespace {

using testing::fixedResolver;

using payments::PaymentAttemptRepo;

// One key ties a round together: LockOnTap gives it to the attempt row and to the held leg's
// RequestID, and payBrokerAnswer sends it back as the idempotency key. The tests then read the
// attempt by it and search pages for it, so all these places must keep using the same constant.
constexpr std::string_view kKey = "att-7:0:00ff";

// Builds the broker's answer to "session_status". The defaults agree with what LockOnTap holds,
// 1200 minor units or 12.00, so a row changes just the status or the amount. The currency is "gbp"
// here and "GBP" on the attempt, and the brand is "Visa" here and "visa" on the leg afterwards:
// the paid rows thus also cover the difference in letter case.
std::string payBrokerAnswer(std::string status, int64_t amount = 1200, std::string currency = "gbp") {
  return nlohmann::json{{"id", "pi_7"},           {"idempotency_key", kKey},       {"status", status},
                        {"amount_received_minor", amount}, {"currency", currency}, {"card_brand", "Visa"},
                        {"last4", "4242"}}
      .dump();
}

// Plays the phone reader for the progress box: a test scripts the progress with Set and reads back
// which payment the page asked about and how often it cancelled. The lock is there because
// requests to the running server and the test body both touch these fields.
class progressPhoneReader final : public checkout::PhoneReaderPay {
 public:
  bool LostContact(std::string_view) const override { return false; }
  bool WasBusy(std::string_view) const override { return false; }
  // Notes the key as well as answering, so Asked() gives the key of the latest call, whether that
  // was a progress query or a cancel.
  Progress CurrentProgress(std::string_view key) const override {
    std::lock_guard lk(mu_);
    asked_ = std::string(key);
    return progress_;
  }
  // Counts the cancel but leaves progress_ as it was. A collection therefore goes on being
  // reported until the test calls Set, as a real one may for a moment after the cashier cancels.
  void CancelActive(std::string_view key) const override {
    std::lock_guard lk(mu_);
    asked_ = std::string(key);
    ++cancels_;
  }
  std::string Asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }
  void Set(Progress p) {
    std::lock_guard lk(mu_);
    progress_ = std::move(p);
  }
  int Cancels() const {
    std::lock_guard lk(mu_);
    return cancels_;
  }

 private:
  // The lock, the counter and the noted key are mutable because the interface's methods are const
  // and still have to record the call.
  mutable std::mutex mu_;
  Progress progress_;
  mutable int cancels_ = 0;
  mutable std::string asked_;
};

class TapPayTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // 2000 basis points are 20 percent, already contained in the price. The engine must be in
    // deps_ before the routes are registered and the server starts.
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
        pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, std::make_shared<fixedResolver>()));
    reader_ = std::make_shared<progressPhoneReader>();
    sale_services_.ReaderPay = reader_;
    salescreen::registerBasket(router_, deps_);
    registerTapPay(router_, deps_, sale_services_);
    // A route that answers the basket with the panel a test asks for.
    router_.Handle(
        "POST /test/tap-basket",
        [this](http::ResponseWriter& w, http::Request& r) {
          // A form that does not parse reads as empty, which the panel then shows.
          (void)r.ParseForm();
          pos::TapPanel p;
          p.State = r.FormValue("state");
          p.Method = "tap";
          p.Amount = money::Money::FromMinor(1200);
          p.Reason = r.FormValue("reason");
          p.Brand = r.FormValue("brand");
          p.Last4 = r.FormValue("last4");
          // Just "1" sets the flag; a missing field leaves the panel without the "still checking"
          // text.
          p.Still = r.FormValue("still") == "1";
          // The real check and resolve answer 200 when they show a panel. The 202 here lets a test
          // see that the renderer passes on the status it was given.
          renderTapBasket(w, r, deps_, p, 202);
        },
        auth::kSignedInRoute);
    Serve();
    // The times of recent checks live outside the fixture, so they would outlast a test. Cleared
    // here and again in TearDown, they cannot make the next test's first check fall within the 2 s
    // limit and go unasked.
    resetTapCheckTimesForTest();
    // Puts an item in the basket, so that there is a sale for a tender to be held on.
    deps_.Engine->Scan("COF");
  }
  void TearDown() override {
    resetTapCheckTimesForTest();
    PagesTest::TearDown();
  }

  // Locks the basket on a tender whose one leg is an open tap payment of
  // 12.00, with its attempt in state ("" for no attempt).
  void LockOnTap(std::string_view state = "pending", std::vector<pos::CapturedLeg> captured = {},
                 std::string provider = "acme") {
    // With an empty state the leg is locked but no attempt is written. That also serves to lock
    // the basket again while an earlier attempt under the same key is still stored.
    if (!state.empty()) {
      payments::PaymentAttempt a;
      a.Key = std::string(kKey);
      a.Provider = provider;
      a.AmountMinor = 1200;
      a.Currency = "GBP";
      // Begin alone gives a pending attempt; any other state is marked on top of it. ASSERT_TRUE
      // returns from the function it stands in, which is why this helper returns void.
      ASSERT_TRUE(PaymentAttemptRepo().Begin(ctx_, fx_->db(), a));
      if (state != "pending") {
        payments::AttemptUpdate up;
        // The fields go by position, and the last one, the reason, stays empty. An attempt
        // approved this way therefore reads "approved/" in AttemptState, while one approved by a
        // check reads "approved/charged".
        if (state == "approved") up = {"pi_7", "visa", "4242", ""};
        ASSERT_TRUE(PaymentAttemptRepo().Mark(ctx_, fx_->db(), kKey, state, up));
      }
    }
    pos::UnknownLeg leg;
    leg.MethodID = "tap";
    leg.Currency = "GBP";
    // The leg finds its attempt through this id, so it has to equal the attempt's Key.
    leg.RequestID = std::string(kKey);
    leg.Amount = money::Money::FromMinor(1200);
    leg.Tap = true;
    deps_.Engine->LockTender({.Signature = "sig-1"}, std::move(captured), {leg});
  }
  // A round of its own: no attempts, no recent check, the basket held on a
  // tap whose attempt is in state.
  void FreshTap(std::string_view state) {
    resetTapCheckTimesForTest();
    // Rounds reuse the one key, so the attempt of the round before must be gone before LockOnTap
    // begins a new one.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payment_attempts"));
    LockOnTap(state);
  }
  // Joins state and reason with a slash so that a table can hold both in one string:
  // "unknown/processing", or "pending/" when there is no reason. A missing row reads "(none)", and
  // a failed read also fails the test.
  std::string AttemptState() {
    auto a = PaymentAttemptRepo().Get(ctx_, fx_->db(), kKey);
    EXPECT_TRUE(a);
    return a && *a ? (*a)->State + "/" + (*a)->Reason : "(none)";
  }
  // Posts the check as the sale screen does, for leg 0, the one leg LockOnTap leaves open. The
  // cancel field is left out, not sent as "0", when the cashier did not ask for it.
  http::testing::CurlResult Check(bool cancel = false) {
    std::vector<std::pair<std::string, std::string>> f{{"leg", "0"}};
    if (cancel) f.emplace_back("cancel", "1");
    return PostForm("/pay/tap/check", cashier_token_, f, {"HX-Request: true"});
  }
  http::testing::CurlResult Resolve(const std::string& token, std::vector<std::pair<std::string, std::string>> f) {
    // Sends the server's own origin because the route refuses a post from elsewhere with 403. A
    // test of that refusal has to call PostForm itself.
    return PostForm("/manager/pay/tap/resolve", token, f, {"HX-Request: true", "Origin: " + Origin()});
  }
  static std::string T(std::string_view key) { return l10n::T("en", key).str(); }
  // Looks for the English text of the key anywhere in the page. A text listed as hidden must
  // therefore not be part of another text the same page shows.
  static bool Has(const std::string& body, std::string_view key) { return body.find(T(key)) != std::string::npos; }

  std::shared_ptr<progressPhoneReader> reader_;
};

// Draws each panel through the test route, with no tender held, so the rows test the rendering
// alone. The last part then drops that route and checks the panel the basket picks by itself.
TEST_F(TapPayTest, PanelOfEveryState) {
  struct Row {
    std::string name;
    // The state must be the first pair: the loop takes panel[0] as the data-state it expects in
    // the page.
    std::vector<std::pair<std::string, std::string>> panel;
    std::vector<std::string> shown, hidden;
  } rows[] = {
      {"pending, still checking",
       {{"state", "pending"}, {"reason", "lookup_failed"}, {"still", "1"}},
       {"tap.pending.title", "tap.pending.body", "tap.pending.reason.lookup_failed", "tap.pending.still",
        "tap.pending.locked", "tap.check_again", "tap.cancel_payment", "tap.ask_manager"},
       {"tap.pending.reason.processing", "tap.continue"}},
      {"pending, lost phone", {{"state", "pending"}, {"reason", "reader_lost"}}, {"tap.pending.lan"},
       {"tap.pending.still", "tap.pending.reason.lookup_failed"}},
      {"pending, wrong amount", {{"state", "pending"}, {"reason", "amount_mismatch"}}, {"tap.amount_mismatch"}, {}},
      {"not paid", {{"state", "not_paid"}}, {"tap.not_paid", "tap.result.try_again", "tap.result.other_method"},
       {"tap.check_again", "tap.pending.locked"}},
      {"paid with card facts", {{"state", "paid_already"}, {"brand", "visa"}, {"last4", "4242"}},
       {"tap.paid_already", "tap.continue"}, {"tap.result.try_again"}},
      {"reader busy", {{"state", "start_failed"}, {"reason", "reader_busy"}},
       {"tap.reader.busy_result", "tap.result.try_again"}, {"tap.start_failed"}},
      {"needs a manager first", {{"state", "start_failed"}, {"reason", "needs_attention"}},
       {"tap.attention.start_refused"}, {"tap.start_failed"}},
      {"did not start", {{"state", "start_failed"}}, {"tap.start_failed", "tap.result.other_method"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = PostForm("/test/tap-basket", cashier_token_, row.panel);
    ASSERT_EQ(res.status, 202);
    EXPECT_NE(res.body.find("data-state=\"" + row.panel[0].second + "\""), std::string::npos);
    for (const auto& k : row.shown) EXPECT_TRUE(Has(res.body, k)) << k;
    for (const auto& k : row.hidden) EXPECT_FALSE(Has(res.body, k)) << k;
    EXPECT_EQ(res.body.find(kKey), std::string::npos) << "a page never carries the attempt key";
  }
  auto paid = PostForm("/test/tap-basket", cashier_token_, {{"state", "paid_already"}, {"brand", "visa"}, {"last4", "4242"}});
  EXPECT_NE(paid.body.find("visa"), std::string::npos) << paid.body;
  EXPECT_NE(paid.body.find("4242"), std::string::npos) << paid.body.substr(paid.body.find("tap-panel"), 600);
  // "Continue" asks the tender the basket is held on; it carries no leg of its own.
  EXPECT_NE(paid.body.find(R"(data-testid="tap-continue" hx-post="/api/pos/tender" hx-vals='{"again":"1"}')"),
            std::string::npos)
      << paid.body;
  // A brand alone does not identify a card to the cashier, so the panel needs both facts before it
  // shows either.
  auto bare = PostForm("/test/tap-basket", cashier_token_, {{"state", "paid_already"}, {"brand", "visa"}});
  EXPECT_EQ(bare.body.find("visa"), std::string::npos) << "brand without last four shows neither";

  // Without a panel of its own the basket shows "pending" while locked on a tap leg.
  EXPECT_EQ(Get("/ui/basket", cashier_token_).body.find("tap-panel"), std::string::npos);
  // The same page was fetched just before without a panel, so the lock made here is what brings it
  // up.
  LockOnTap();
  auto own = Get("/ui/basket", cashier_token_);
  EXPECT_NE(own.body.find(R"(data-state="pending")"), std::string::npos);
}


// Walks the check through the broker's answers. Take "requires_payment_method": the session is
// cancelled first, and the attempt becomes "cancelled/not_paid" just when that cancel succeeds. If
// the cancel fails with "busy", a card could still be presented, so the attempt turns
// "unknown/not_confirmed" and the basket stays held. In the last row the stored approval outweighs
// a broker that says "canceled".
TEST_F(TapPayTest, CheckSettlesByTheBrokersAnswer) {
  struct Row {
    std::string name;
    std::string state;        // the attempt's before
    std::string status;       // the broker's status answer; "" answers nothing
    // In minor units, set against the 1200 of the leg. The row with 1100 is a success at the
    // broker but 1.00 short, so it stays pending as "amount_mismatch" and is not taken as paid.
    int64_t received = 1200;
    bool cancel = false;      // the cashier asked to cancel
    std::string cancel_code;  // "session_cancel" fails with it; "" succeeds
    // After: the panel, its reason ("" none), the attempt, whether the basket is still locked.
    std::string panel, reason, attempt;
    // A paid tap keeps the basket locked, since the sale itself still has to be completed through
    // "Continue". The lock goes just in the rows that end as not paid.
    bool locked;
    // A session still waiting for a card is cancelled even if the cashier did not ask. One in
    // "requires_action" is cancelled when asked and left alone otherwise. With the broker
    // unreachable no cancel is sent, even though it was asked for.
    int cancels;  // "session_cancel" calls
  } rows[] = {
      {"succeeded", "pending", "succeeded", 1200, false, "", "paid_already", "", "approved/charged", true, 0},
      {"no card yet", "pending", "requires_payment_method", 1200, false, "", "not_paid", "", "cancelled/not_paid",
       false, 1},
      {"no card yet, cancel asked", "pending", "requires_payment_method", 1200, true, "", "not_paid", "",
       "cancelled/not_paid", false, 1},
      {"no card yet, cancel refused", "pending", "requires_payment_method", 1200, false, "busy", "pending",
       "not_confirmed", "unknown/not_confirmed", true, 1},
      {"broker unreachable, cancel asked", "pending", "", 1200, true, "", "pending", "lookup_failed",
       "unknown/lookup_failed", true, 0},
      {"still processing", "pending", "processing", 1200, false, "", "pending", "processing", "unknown/processing",
       true, 0},
      {"wrong amount", "unknown", "succeeded", 1100, false, "", "pending", "amount_mismatch",
       "unknown/amount_mismatch", true, 0},
      {"not confirmed, cancel asked", "pending", "requires_action", 1200, true, "", "pending", "not_confirmed",
       "unknown/not_confirmed", true, 1},
      {"not confirmed, no cancel", "pending", "requires_action", 1200, false, "", "pending", "not_confirmed",
       "unknown/not_confirmed", true, 0},
      {"approved before", "approved", "canceled", 1200, false, "", "paid_already", "", "approved/", true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FreshTap(row.state);
    pos::testing::BrokerScope broker;
    // Without a scripted answer the status query fails, which is how the "lookup_failed" row comes
    // about.
    if (!row.status.empty()) broker->Answer("session_status", payBrokerAnswer(row.status, row.received));
    broker->Answer("session_cancel", "{}", row.cancel_code);
    auto res = Check(row.cancel);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find("data-state=\"" + row.panel + "\""), std::string::npos) << res.body;
    EXPECT_EQ(AttemptState(), row.attempt);
    EXPECT_EQ(!deps_.Engine->TenderLock().empty(), row.locked);
    int cancels = 0;
    // The comparison adds 1 for a cancel and 0 for any other call, so status queries do not count.
    for (const auto& c : broker->Calls()) cancels += c.op == "session_cancel";
    EXPECT_EQ(cancels, row.cancels);
    if (row.panel == "pending") {
      EXPECT_TRUE(Has(res.body, "tap.pending.still"));
      // Stops the test here if the leg is gone, before the next line reads through it.
      ASSERT_TRUE(tapLockedLeg(deps_));
      EXPECT_EQ(tapLockedLeg(deps_)->TapReason, row.reason) << "the reason stays on the leg";
    }
    if (row.panel == "paid_already") {
      ASSERT_TRUE(tapLockedLeg(deps_));
      EXPECT_TRUE(tapLockedLeg(deps_)->TapPaid);
      // The "approved before" row gets these facts from the stored attempt, the "succeeded" row
      // from the broker's answer. Both must end up on the leg in the same form.
      EXPECT_EQ(tapLockedLeg(deps_)->TapBrand + " " + tapLockedLeg(deps_)->TapLast4, "visa 4242");
    }
    // Hands the engine its own current attempt id, so the condition of the rotation is met and the
    // next row starts on a new tender.
    deps_.Engine->RotateTenderAttemptIDIf(deps_.Engine->TenderAttemptID());
  }
}

// The sale engine's own broker over the wire to a stand-in of the payment
// cloud: a paid session settles the attempt, one the cloud never heard of
// settles it as not paid.
TEST_F(TapPayTest, TheCloudBrokerSettlesTapsOverTheWire) {
  struct Row {
    std::string name;
    testsupport::LoopbackHTTP::Reply status;
    std::string panel, attempt;
  } rows[] = {
      {"paid", {200, payBrokerAnswer("succeeded")}, "paid_already", "approved/charged"},
      {"never heard of", {404, R"({"error":{"code":"payment_not_found"}})"}, "not_paid", "cancelled/not_paid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Just the status path gets the row's reply; anything else, such as a cancel, is answered 200
    // with an empty object. The "stripe" in the path is the provider LockOnTap writes on the
    // attempt below, so the two must be changed together.
    testsupport::LoopbackHTTP cloud([&](const std::string& head) {
      return head.starts_with("POST /v1/payments/stripe/session_status ") ? row.status
                                                                          : testsupport::LoopbackHTTP::Reply{200, "{}"};
    });
    // The URL is copied into the source, which therefore does not depend on the row's local server
    // object staying alive.
    paybroker::testing::UseTargets([url = cloud.URL()](const Context&) { return paybroker::Target{url, "mt_test"}; });
    // The steps of FreshTap written out, because this attempt needs "stripe" as its provider and
    // FreshTap keeps the default.
    resetTapCheckTimesForTest();
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payment_attempts"));
    LockOnTap("pending", {}, "stripe");
    auto res = Check();
    // The source is set for the whole process. It is taken out before the ASSERT below, which
    // could end the test while the source still pointed at a server that is going away.
    paybroker::UseTargetSource(nullptr);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find("data-state=\"" + row.panel + "\""), std::string::npos) << res.body;
    EXPECT_EQ(AttemptState(), row.attempt);
    EXPECT_NE(cloud.last_head().find("Authorization: Bearer mt_test"), std::string::npos);
    deps_.Engine->RotateTenderAttemptIDIf(deps_.Engine->TenderAttemptID());
  }
}

// A split tender: 5.00 is already taken by card when the 12.00 tap turns out unpaid. The sale
// cannot go on as it was, so settling the tap must also send back the card money before the basket
// is released.
TEST_F(TapPayTest, NotChargedGivesTheCapturedLegsBack) {
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  // Set after SetUp has registered the routes, so the handlers have to see the fixture's
  // sale_services_ as it stands when the request comes.
  sale_services_.PaymentBus = bus;
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card",
                                                           "payment.card.requested"));
  bus->Subscribe("payment.card.refund");
  pos::CapturedLeg card;
  card.MethodID = "card";
  card.Currency = "GBP";
  card.RequestID = "req-card";
  card.Amount = money::Money::FromMinor(500);
  LockOnTap("pending", {card});
  pos::testing::BrokerScope broker;
  broker->Answer("session_status", payBrokerAnswer("requires_payment_method", 0));
  broker->Answer("session_cancel", "{}");
  auto res = Check();
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(R"(data-state="not_paid")"), std::string::npos);
  auto calls = bus->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The reversal's id is made from the captured leg's request id, which ties the refund to the
  // payment it undoes.
  EXPECT_EQ(calls[0].id, "reversal:req-card");
  EXPECT_TRUE(deps_.Engine->PendingTender().Empty());
  EXPECT_TRUE(deps_.Engine->TenderLock().empty()) << "the basket takes payments again";
}

TEST_F(TapPayTest, ChecksAreLimitedAndNeverOverlapATender) {
  // The clock stands still from here and moves just by Advance, so the edge of the limit can be
  // hit to the millisecond.
  clock::ScopedPin pin(clock::Now());
  LockOnTap("pending");
  pos::testing::BrokerScope broker;
  broker->Answer("session_status", payBrokerAnswer("processing"));
  ASSERT_EQ(Check().status, 200);
  // "processing" settles nothing and triggers no cancel, so one check is exactly one call. The
  // counts below rest on that.
  ASSERT_EQ(broker->Calls().size(), 1u);

  pin.Advance(std::chrono::milliseconds(1999));
  auto soon = Check();
  EXPECT_EQ(soon.status, 200);
  EXPECT_TRUE(Has(soon.body, "tap.pending.still"));
  EXPECT_EQ(broker->Calls().size(), 1u) << "a check within 2 s asks nobody";

  // 1999 ms and 1 ms make exactly 2000 ms since the first check, the first moment at which a new
  // one is allowed.
  pin.Advance(std::chrono::milliseconds(1));
  // Takes the engine's turn as a running tender would. Until EndTender gives it back, a check must
  // answer without asking the broker.
  ASSERT_TRUE(deps_.Engine->TryBeginTender());
  auto busy = Check();
  EXPECT_EQ(busy.status, 200);
  EXPECT_TRUE(Has(busy.body, "tap.pending.still"));
  EXPECT_EQ(broker->Calls().size(), 1u) << "no assessment while a tender runs";
  deps_.Engine->EndTender();

  // The clock has not moved since the busy check. Had that one been noted as a check, this one
  // would fall within 2 s of it and the count would stay at 1.
  EXPECT_EQ(Check().status, 200);
  EXPECT_EQ(broker->Calls().size(), 2u) << "the busy check took no turn of its own";
}

TEST_F(TapPayTest, RefusalsWithoutATapLeg) {
  auto anon = PostForm("/pay/tap/check", "", {});
  EXPECT_NE(anon.status, 200) << "sign-in comes first";
  for (auto [method, path] : {std::pair{"POST", "/pay/tap/check"}, {"GET", "/ui/pay/tap/resolve"}}) {
    SCOPED_TRACE(path);
    // The POST row goes through Check(), which has the path built in; the path in the table then
    // serves as the trace's label.
    auto res = std::string(method) == "GET" ? Get(path, cashier_token_) : Check();
    EXPECT_EQ(res.status, 409);
    EXPECT_TRUE(Has(res.body, "tap.nothing_pending")) << res.body;
  }
  // The manager's PIN is valid, so the 409 comes from the missing tap and not from a lack of
  // rights.
  auto resolve = Resolve(admin_token_, {{"decision", "approve"}, {"override_pin", "2222"}});
  EXPECT_EQ(resolve.status, 409);
  EXPECT_TRUE(Has(resolve.body, "tap.nothing_pending"));
}

TEST_F(TapPayTest, ResolveViewOffersWhatTheAnswerAllows) {
  LockOnTap("pending");
  pos::testing::BrokerScope broker;
  auto ask = Get("/ui/pay/tap/resolve", cashier_token_);
  ASSERT_EQ(ask.status, 200);
  EXPECT_NE(ask.body.find(l10n::TM("en", "tap.ask_manager.hint", {{"amount", std::string("£12.00")}})),
            std::string::npos)
      << ask.body;
  EXPECT_EQ(ask.body.find("override_pin"), std::string::npos) << "a cashier gets no choices";
  // The view asks the broker just for someone who may decide; a cashier opening it causes no call.
  EXPECT_TRUE(broker->Calls().empty());

  struct Row {
    std::string name, status;
    int64_t received;
    // The expected data-broker value. A wrong amount still reads "succeeded" here; the difference
    // shows in the choices offered. With 15.00 received for 12.00 due, the view names both £15.00
    // and the £3.00 between them.
    std::string broker_view;
    std::vector<std::string> offered, not_offered;
  } rows[] = {
      {"paid", "succeeded", 1200, "succeeded", {"tap-resolve-approve"}, {"tap-resolve-not-charged", "name=\"reason\""}},
      {"wrong amount", "succeeded", 1500, "succeeded", {"tap-resolve-override", "mismatch_refund_later", "£15.00", "£3.00"},
       {"tap-resolve-approve", "tap-resolve-not-charged"}},
      {"not paid", "requires_payment_method", 0, "not_paid", {"tap-resolve-not-charged"},
       {"tap-resolve-approve", "customer_left"}},
      {"not known", "", 0, "unknown", {"tap-resolve-not-charged", "tap-resolve-approve", "customer_left",
       "card_shown_charged", "card_not_charged"}, {"tap-resolve-override"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One broker scope serves all the rows, so the last row sets an error code explicitly and does
    // not rely on an answer being absent.
    broker->Answer("session_status", row.status.empty() ? "" : payBrokerAnswer(row.status, row.received),
                   row.status.empty() ? "broker_unavailable" : "");
    auto res = Get("/ui/pay/tap/resolve", manager_token_);
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("data-broker=\"" + row.broker_view + "\""), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("override_pin"), std::string::npos);
    for (const auto& k : row.offered) EXPECT_NE(res.body.find(k), std::string::npos) << k;
    for (const auto& k : row.not_offered) EXPECT_EQ(res.body.find(k), std::string::npos) << k;
  }
}

// What the broker says limits what a manager may decide. Paid in full allows "approve", a wrong
// amount allows "override" with a reason, and not paid allows "not_charged". If the broker does
// not know, either outcome can be chosen, but a listed reason is required. A decision against the
// broker's answer is refused with 409, a missing or unlisted reason with 422, an unknown decision
// with 400.
TEST_F(TapPayTest, ManagerResolution) {
  struct Row {
    std::string name;
    std::string state;   // the attempt's before
    std::string status;  // the broker's answer, "" for none
    int64_t received = 1200;
    std::string decision, reason;
    int code;
    std::string answer;  // the panel shown, or the refusal's key
    std::string attempt_after;
    // The mode tells whose word settled it: "broker" when the decision follows the broker's answer
    // or an earlier approval, "manager_override" when the manager decided without that backing.
    std::string audit;   // "mode/outcome", "" for no row
    std::string card;    // the leg's brand and last four once paid
  } rows[] = {
      {"broker paid, approved", "pending", "succeeded", 1200, "approve", "", 200, "paid_already", "approved/charged",
       "broker/approved", "visa 4242"},
      {"broker paid, not charged chosen", "pending", "succeeded", 1200, "not_charged", "customer_left", 409,
       "tap.resolve.broker_says_paid", "pending/", "", ""},
      {"wrong amount accepted", "pending", "succeeded", 1500, "override", "mismatch_refund_later", 200,
       "paid_already", "approved/manager_override", "manager_override/approved_mismatch", "visa 4242"},
      {"wrong amount, any reason", "pending", "succeeded", 1500, "override", "customer_left", 200, "paid_already",
       "approved/manager_override", "manager_override/approved_mismatch", "visa 4242"},
      {"wrong amount without a reason", "pending", "succeeded", 1500, "override", "", 422,
       "tap.resolve.reason_required", "pending/", "", ""},
      {"wrong amount approved", "pending", "succeeded", 1500, "approve", "", 409, "tap.resolve.broker_says_paid",
       "pending/", "", ""},
      {"not paid, not charged", "pending", "requires_payment_method", 0, "not_charged", "", 200, "not_paid",
       "resolved_not_charged/manager_resolved", "broker/not_charged", ""},
      {"not paid, approved", "pending", "requires_payment_method", 0, "approve", "customer_left", 409,
       "tap.resolve.nothing_to_approve", "pending/", "", ""},
      {"unknown, not charged", "pending", "", 0, "not_charged", "customer_left", 200, "not_paid",
       "resolved_not_charged/manager_override", "manager_override/not_charged", ""},
      {"unknown, approved", "unknown", "", 0, "approve", "customer_left", 200, "paid_already",
       "approved/manager_override", "manager_override/approved_without_broker", " "},
      {"unknown, no reason", "pending", "", 0, "approve", "", 422, "tap.resolve.reason_required", "pending/", "", ""},
      {"unknown, made-up reason", "pending", "", 0, "not_charged", "felt_like_it", 422,
       "tap.resolve.reason_required", "pending/", "", ""},
      {"approved before", "approved", "", 1200, "approve", "", 200, "paid_already", "approved/", "broker/approved", " "},
      {"a choice never offered", "pending", "succeeded", 1200, "maybe", "", 400, "tap.resolve.bad_choice",
       "pending/", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payment_attempts"));
    // Clears the resolutions of the rows before, so that finding exactly one audit row means this
    // request wrote it.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log WHERE action = 'tap_resolve'"));
    LockOnTap(row.state);
    pos::testing::BrokerScope broker;
    if (!row.status.empty()) broker->Answer("session_status", payBrokerAnswer(row.status, row.received));
    broker->Answer("session_cancel", "{}");
    // A refused resolution must leave the attempt exactly as it was, so those rows are compared
    // with this and not with attempt_after.
    std::string before = AttemptState();
    // The signed-in admin asks, the manager's PIN approves.
    auto res = Resolve(admin_token_, {{"decision", row.decision}, {"reason", row.reason}, {"override_pin", "2222"}});
    EXPECT_EQ(res.status, row.code) << res.body;
    if (row.code == 200) {
      EXPECT_NE(res.body.find("data-state=\"" + row.answer + "\""), std::string::npos) << res.body;
    } else {
      EXPECT_TRUE(Has(res.body, row.answer)) << res.body;
    }
    EXPECT_EQ(AttemptState(), row.code == 200 ? row.attempt_after : before);
    auto audit = AuditRows("tap_resolve");
    if (row.audit.empty()) {
      EXPECT_TRUE(audit.empty());
    } else {
      ASSERT_EQ(audit.size(), 1u);
      // The actor is the manager whose PIN approved; the admin who was signed in and asked is kept
      // beside it as the blocked actor. Two different people are used so that a mix-up would show.
      EXPECT_EQ(audit[0].ActorID, manager_);
      EXPECT_EQ(audit[0].BlockedActorID, admin_);
      EXPECT_EQ(audit[0].EntityType, "payment_attempt");
      EXPECT_EQ(audit[0].EntityID, kKey);
      auto d = nlohmann::json::parse(audit[0].DataJSON);
      EXPECT_EQ(d["mode"].get<std::string>() + "/" + d["outcome"].get<std::string>(), row.audit);
      EXPECT_EQ(d["decision"], row.decision);
      EXPECT_EQ(d["manager_id"], manager_);
      EXPECT_EQ(d["amount_minor"], 1200);
      EXPECT_EQ(d["currency"], "GBP");
      EXPECT_EQ(d["reason_text"], T("tap.resolve.audit_reason"));
      EXPECT_EQ(d.contains("reason"), !row.reason.empty());
      // The received amount is recorded just when there is one, and 0 in the table stands for
      // none. The "approved before" row has no broker answer and still expects the field, which is
      // why it carries 1200.
      EXPECT_EQ(d.contains("received_minor"), row.received != 0);
    }
    if (row.answer == "paid_already") {
      ASSERT_TRUE(tapLockedLeg(deps_));
      // Brand and last four are joined by a space, so a leg without card facts gives the single
      // space that some rows expect.
      EXPECT_EQ(tapLockedLeg(deps_)->TapBrand + " " + tapLockedLeg(deps_)->TapLast4, row.card);
    }
    if (row.answer == "not_paid") {
      EXPECT_TRUE(deps_.Engine->TenderLock().empty());
    }
    deps_.Engine->RotateTenderAttemptIDIf(deps_.Engine->TenderAttemptID());
  }
}

// A tap payment whose settling the full disk keeps from its attempt is
// never shown as settled: the manager's resolution and the cashier's check
// answer 507 with the storage text, the basket stays held on the tap, no
// card money is given back and no resolution is audited; with room again
// the same resolution goes through.
TEST_F(TapPayTest, ASettlingTheFullDiskCannotRecordChangesNothing) {
  struct Row {
    std::string name;
    std::string state, status;  // the attempt's before; the broker's answer, "" for none
    // Picks the request for both halves of the round; a check takes no form, so its row leaves
    // that empty.
    bool check;                 // the cashier's check, else the manager's resolution
    std::vector<std::pair<std::string, std::string>> form;
  } rows[] = {
      {"not paid, not charged", "pending", "requires_payment_method", false,
       {{"decision", "not_charged"}, {"override_pin", "2222"}}},
      {"unknown, not charged", "pending", "", false,
       {{"decision", "not_charged"}, {"reason", "customer_left"}, {"override_pin", "2222"}}},
      {"broker paid, approved", "pending", "succeeded", false, {{"decision", "approve"}, {"override_pin", "2222"}}},
      {"unknown, approved", "unknown", "", false,
       {{"decision", "approve"}, {"reason", "customer_left"}, {"override_pin", "2222"}}},
      {"checked, not paid", "pending", "requires_payment_method", true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FreshTap(row.state);
    pos::testing::BrokerScope broker;
    if (!row.status.empty()) broker->Answer("session_status", payBrokerAnswer(row.status, 1200));
    broker->Answer("session_cancel", "{}");
    const std::string before = AttemptState();
    // Just updates of the attempts fail. The audit log can still be written, so finding it empty
    // below shows that the resolution stops at the failed update and does not record itself
    // regardless.
    FillTheDiskFor("payment_attempts", {"UPDATE"});
    auto res = row.check ? Check() : Resolve(admin_token_, row.form);
    FreeTheDisk();
    EXPECT_TRUE(RefusedForTheDisk(res, false));
    EXPECT_EQ(AttemptState(), before);
    EXPECT_FALSE(deps_.Engine->TenderLock().empty()) << "the basket stays held on the tap";
    auto leg = tapLockedLeg(deps_);
    EXPECT_TRUE(leg && !leg->TapPaid) << "the tap is not taken as paid";
    EXPECT_TRUE(AuditRows("tap_resolve").empty());
    // Restores the lock if it was lost, so the second half still has a tap to settle. No attempt
    // is begun, since the row from FreshTap is still stored.
    if (!leg) LockOnTap("");

    // The first check would otherwise put the second within its 2 s limit, and that one would
    // answer without asking the broker.
    resetTapCheckTimesForTest();
    auto again = row.check ? Check() : Resolve(admin_token_, row.form);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_NE(AttemptState(), before);
    // This time the resolution was audited. Its row has to go, or the next round's check for an
    // empty audit log would find it.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log WHERE action = 'tap_resolve'"));
    deps_.Engine->RotateTenderAttemptIDIf(deps_.Engine->TenderAttemptID());
  }
}

TEST_F(TapPayTest, ResolutionNeedsAManagersPIN) {
  LockOnTap("pending");
  pos::testing::BrokerScope broker;
  // The broker would report the tap as paid, so an "approve" that slipped past a refusal would
  // change the attempt and show up below.
  broker->Answer("session_status", payBrokerAnswer("succeeded"));
  struct Row {
    std::string name, token, pin;
    // A false value sends a foreign Origin together with a valid manager and PIN, so the origin
    // alone accounts for that 403.
    bool same_origin = true;
  } rows[] = {
      {"cashier with a manager's PIN", cashier_token_, "2222"},
      {"manager with a wrong PIN", manager_token_, "9999"},
      {"manager without a PIN", manager_token_, ""},
      {"manager's PIN cross-site", manager_token_, "2222", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> headers{"HX-Request: true"};
    headers.push_back(row.same_origin ? "Origin: " + Origin() : "Origin: https://elsewhere.example");
    auto res = PostForm("/manager/pay/tap/resolve", row.token, {{"decision", "approve"}, {"override_pin", row.pin}},
                        headers);
    EXPECT_EQ(res.status, 403);
    // The rows share one attempt, which works because none of them may change it.
    EXPECT_EQ(AttemptState(), "pending/");
  }
  EXPECT_TRUE(broker->Calls().empty()) << "a refused resolution asks the broker nothing";
  EXPECT_TRUE(AuditRows("tap_resolve").empty());
}

TEST_F(TapPayTest, PhoneReaderProgress) {
  auto idle = Get("/ui/pay/tap/remote", cashier_token_);
  ASSERT_EQ(idle.status, 200);
  // While idle the box does not poll. It waits for the page to send a request to the tender path
  // and starts asking from there.
  EXPECT_NE(idle.body.find("detail.requestConfig.path=='/api/pos/tender'"), std::string::npos) << idle.body;
  EXPECT_EQ(idle.body.find("every 1s"), std::string::npos);

  // 42.9 s left shows as 42, since the part of a second is dropped. The clock is not pinned here,
  // and the 900 ms leave room for the request to take its time before the number would fall to 41.
  reader_->Set({true, "Counter phone", "on_phone", clock::Now() + std::chrono::milliseconds(42900)});
  auto active = Get("/ui/pay/tap/remote", cashier_token_);
  EXPECT_NE(active.body.find("every 1s"), std::string::npos);
  EXPECT_NE(active.body.find(l10n::TM("en", "tap.progress.title", {{"reader", std::string("Counter phone")}})),
            std::string::npos);
  EXPECT_TRUE(Has(active.body, "tap.remote.on_phone"));
  EXPECT_NE(active.body.find(l10n::TM("en", "tap.progress.timeout", {{"seconds", int64_t{42}}})), std::string::npos)
      << active.body;

  auto cancelling = PostForm("/pay/tap/remote/cancel", cashier_token_, {}, {"HX-Request: true"});
  EXPECT_EQ(cancelling.status, 200);
  EXPECT_EQ(reader_->Cancels(), 1);
  // The phone is asked by the engine's own tender attempt id. The cancel request names no payment,
  // so it cannot reach another register's.
  EXPECT_EQ(reader_->Asked(), deps_.Engine->TenderAttemptID()) << "the register basket's own payment only";
  EXPECT_TRUE(Has(cancelling.body, "tap.cancelling"));
  // The reader still reports "on_phone" at this point, so the "cancelling" phase comes from the
  // cancel request itself.
  EXPECT_NE(cancelling.body.find(R"(data-phase="cancelling")"), std::string::npos);

  // The deadline passed 5 s ago. The countdown must stop at 0 and not show -5.
  reader_->Set({true, "Counter phone", "waiting", clock::Now() - std::chrono::seconds(5)});
  auto late = Get("/ui/pay/tap/remote", cashier_token_);
  EXPECT_TRUE(Has(late.body, "tap.remote.waiting"));
  EXPECT_NE(late.body.find(l10n::TM("en", "tap.progress.timeout", {{"seconds", int64_t{0}}})), std::string::npos);

  // An empty progress stands for a collection that ended just before the cashier pressed cancel.
  reader_->Set({});
  auto ended = PostForm("/pay/tap/remote/cancel", cashier_token_, {}, {"HX-Request: true"});
  EXPECT_EQ(ended.body.find("cancelling"), std::string::npos) << "an ended collection shows the idle box";
  EXPECT_NE(Get("/ui/pay/tap/remote", "").status, 200);
}

}  // namespace
}  // namespace cv::pages::tender
