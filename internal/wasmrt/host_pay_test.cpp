/*
 * Runs a small C guest against the two payment calls and checks both what the guest reads back and
 * what reached the other side. The fixture puts a scripted broker and a scripted device in the
 * till's process-wide slots, and each test sets the binding in the shared HostState before it runs
 * a line. One test goes through the till's own broker to a local HTTP server instead, and the last
 * one tests the thread's dispatch binding without a guest.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/paybroker/paybroker.h"
#include "internal/paybroker/fake_target_source_test.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/pos/tap_collect.h"
#include "internal/pos/tap_confirm.h"
#include "internal/wasmrt/host_module.h"
#include "internal/wasmrt/host_pay.h"
#include "internal/wasmrt/line_guest_test.h"
#include "tests/support/loopback_http.h"

namespace cv::wasmrt {
namespace {

// One payment call per line: "call <provider> <op> <body>" ("-" for an
// empty body, "big" for 65,537 bytes) or "tap"; prints the result and what
// fits.
const char* kPayGuest = R"(
#include <stdio.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(payment_provider_call) int payment_provider_call(const char*, int, const char*, int, const char*, int, char*, int);
CV(tap_to_pay_request) int tap_to_pay_request(int, int, char*, int);
static char line[1024], out[4096], big[65537];
int main(void) {
  memset(big, ' ', sizeof big);
  while (fgets(line, sizeof line, stdin)) {
    char prov[64] = {0}, op[64] = {0}, body[512] = {0};
    int rc;
    if (strncmp(line, "tap", 3) == 0) {
      rc = tap_to_pay_request(0, 0, out, sizeof out);
    } else {
      if (sscanf(line, "call %63s %63s %511s", prov, op, body) != 3) return 2;
      const char* b = body;
      int n = (int)strlen(body);
      if (strcmp(body, "-") == 0) n = 0;
      if (strcmp(body, "big") == 0) { b = big; n = sizeof big; }
      rc = payment_provider_call(prov, strlen(prov), op, strlen(op), b, n, out, sizeof out);
    }
    printf("%d", rc);
    if (rc > 0) printf(" %.*s", rc, out);
    printf("\n");
  }
  return 0;
}
)";

// A broker that answers from a script and keeps what it was asked.
struct scriptedBroker final : pos::PaymentBroker {
  // Returned for each call until a test replaces it; it may also hold an error, which is how the
  // offline and no_dispatch cases are made.
  Result<std::string> answer = std::string("{}");
  std::vector<std::string> asked;  // "caller op body"
  Result<std::string> Call(const Context&, int caller, std::string_view provider, std::string_view op,
                           const std::string& body) override {
    // Kept as one line, such as "2 stripe/refund {...}", where 2 is the number of
    // pos::kCallerPlugin. The body is the one the host rebuilt, so a comparison shows what was
    // taken from the binding.
    asked.push_back(fmt::format("{} {}/{} {}", caller, provider, op, body));
    return answer;
  }
  std::shared_ptr<void> Bind(const pos::BrokerBinding&) override { return nullptr; }
};

// A device that answers at once, or waits for its context to end.
struct scriptedDevice final : pos::DevicePay {
  pos::TapCollectResult answer{.Status = "approved", .ProviderTxnID = "pi_1", .CardBrand = "visa", .Last4 = "4242"};
  bool hang = false;
  std::vector<pos::TapCollectRequest> asked;
  pos::TapCollectResult Collect(const Context& ctx, const pos::TapCollectRequest& req) override {
    asked.push_back(req);
    if (!hang) return answer;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The condition is never true, so the wait can end only with ctx. A context without an end
    // would block the test here.
    WaitUntil(ctx, cv, lk, [] { return false; });
    return {.Status = "pending"};
  }
};

// Meets each condition TapToPayRequest sets: an authorisation with a key, a provider and an amount
// above zero. Tests copy it and change one field to get a neighbouring case.
const pos::BrokerBinding kAuth{.Kind = pos::kBindAuthorize, .AmountMinor = 1250, .Provider = "stripe",
                               .AttemptKey = "att-1", .PI = "pi_1", .Currency = "EUR"};
// Has no attempt key and no amount, only a maximum of 500: a refund of 600 is answered with
// invalid_amount and one of 300 goes through.
const pos::BrokerBinding kRefund{.Kind = pos::kBindRefund, .Provider = "stripe", .PI = "pi_9",
                                 .MaxRefundMinor = 500, .Currency = "EUR", .RefundKey = "rf-1"};

// Gives each test an installed plug-in "acme" with both payment permissions granted and a
// HostState that is not yet bound. Tests change st_ between runs, and the next Run sees the change
// because the guest's calls are handed its address.
class PaymentCallsTest : public pluginreg::RegistryTest {
 protected:
  // The guest is compiled once for the suite. module_ points to a shared_ptr, hence the two
  // dereferences in Run.
  static void SetUpTestSuite() { module_ = new std::shared_ptr<const wasm::Module>(testing::CompileC(kPayGuest)); }
  void SetUp() override {
    // The base comes first: Plugin, Exec, DB() and ctx_ below rely on it.
    RegistryTest::SetUp();
    Plugin({.id = "acme"});
    for (const char* perm : {"net:payment_broker", "device:tap_to_pay"}) {
      Exec("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES (?, 'acme', ?, 1)",
           std::string("acme/") + perm, perm);
    }
    st_.pluginID = "acme";
    st_.db = &DB();
    st_.ctx = ctx_;
    // The slots are shared by the whole process, so the former broker and device are kept for
    // TearDown to put back.
    prev_broker_ = pos::SetPaymentBroker(broker_);
    prev_device_ = pos::SetDevicePay(device_);
  }
  void TearDown() override {
    pos::SetPaymentBroker(prev_broker_);
    pos::SetDevicePay(prev_device_);
    RegistryTest::TearDown();
  }
  // Sets both fields, since the host ignores a binding while bound is false. The binding is a
  // copy: changing b afterwards has no effect until Bind is called again.
  void Bind(const pos::BrokerBinding& b) {
    st_.binding = std::make_shared<const pos::BrokerBinding>(b);
    st_.bound = true;
  }
  std::vector<std::string> Run(const std::vector<std::string>& lines) {
    return testing::RunLines(**module_, &st_, lines);
  }
  // Reads the row by the binding's AttemptKey, which CollectTap stores as the attempt's key.
  std::string AttemptState(const std::string& key) {
    return Text("SELECT state FROM payment_attempts WHERE idempotency_key = ?", key);
  }

  static std::shared_ptr<const wasm::Module>* module_;
  std::shared_ptr<scriptedBroker> broker_ = std::make_shared<scriptedBroker>();
  std::shared_ptr<scriptedDevice> device_ = std::make_shared<scriptedDevice>();
  std::shared_ptr<pos::PaymentBroker> prev_broker_;
  std::shared_ptr<pos::DevicePay> prev_device_;
  HostState st_;
};
std::shared_ptr<const wasm::Module>* PaymentCallsTest::module_ = nullptr;

// Matches what the guest prints for a positive result, the byte count and then the text:
// {"status":"canceled"} has 21 bytes and gives 21 {"status":"canceled"}.
std::string lenPrefixed(const std::string& json) { return fmt::format("{} {}", json.size(), json); }

// Each case is one guest line under one binding. The wanted answer is either a bare negative
// number for a refusal or a JSON text with its length, and the asked column tells whether the host
// stopped the call itself or the broker did. The no_dispatch case shows the difference: the guest
// reads -2 although the broker was asked.
TEST_F(PaymentCallsTest, BrokerCallsActOnlyForTheBoundPayment) {
  struct Case {
    const char* name;
    const pos::BrokerBinding* binding;
    std::string line;
    Result<std::string> answer;
    std::string want;   // the guest's line
    std::string asked;  // what reached the broker, "" for nothing
  };
  // Carries a client_secret and a nested card, so the case that uses it shows both that the secret
  // is dropped and that brand and last4 move to the top level.
  const std::string sessionAnswer =
      R"({"id":"pi_1","status":"succeeded","card":{"brand":"visa","last4":"4242"},"client_secret":"cs_x"})";
  const std::vector<Case> cases = {
      {"onboarding without a binding", nullptr, "call stripe onboarding_status -",
       std::string(R"({"onboarded":true,"account":"acct_1"})"), lenPrefixed(R"({"onboarded":true})"),
       "2 stripe/onboarding_status {}"},
      {"status without a binding", nullptr, "call stripe session_status -", std::string("{}"), "-2", ""},
      {"another provider", &kAuth, "call other session_status -", std::string("{}"), "-2", ""},
      {"an op closed to plug-ins", &kAuth, "call stripe connection_token -", std::string("{}"), "-2", ""},
      {"status of the bound payment, secrets left out", &kAuth, "call stripe session_status -", sessionAnswer,
       lenPrefixed(R"({"card_brand":"visa","id":"pi_1","last4":"4242","status":"succeeded"})"),
       R"(2 stripe/session_status {"idempotency_key":"att-1","payment_intent_id":"pi_1"})"},
      {"status of another payment", &kAuth, R"(call stripe session_status {"payment_intent_id":"pi_2"})",
       std::string("{}"), lenPrefixed(R"({"error":{"code":"foreign_payment"}})"), ""},
      {"cancel rebuilt from the binding", &kAuth, R"(call stripe session_cancel {"payment_intent_id":"pi_1"})",
       std::string(R"({"status":"canceled"})"), lenPrefixed(R"({"status":"canceled"})"),
       R"(2 stripe/session_cancel {"payment_intent_id":"pi_1"})"},
      {"refund in an authorisation", &kAuth, "call stripe refund -", std::string("{}"), "-2", ""},
      {"refund over the bound maximum", &kRefund, R"(call stripe refund {"amount_minor":600})", std::string("{}"),
       lenPrefixed(R"({"error":{"code":"invalid_amount"}})"), ""},
      {"refund within it", &kRefund, R"(call stripe refund {"amount_minor":300})",
       std::string(R"({"refund_id":"re_1","status":"succeeded"})"),
       lenPrefixed(R"({"refund_id":"re_1","status":"succeeded"})"),
       R"(2 stripe/refund {"amount_minor":300,"payment_intent_id":"pi_9","refund_key":"rf-1"})"},
      {"an unreadable body", &kAuth, "call stripe session_status [", std::string("{}"),
       lenPrefixed(R"({"error":{"code":"failed"}})"), ""},
      {"the broker offline", &kAuth, "call stripe session_status -", Fail(Error("broker offline", "offline")),
       lenPrefixed(R"({"error":{"code":"offline"}})"),
       R"(2 stripe/session_status {"idempotency_key":"att-1","payment_intent_id":"pi_1"})"},
      {"the broker finds no dispatch", &kAuth, "call stripe session_status -",
       Fail(Error("not dispatched", "no_dispatch")), "-2",
       R"(2 stripe/session_status {"idempotency_key":"att-1","payment_intent_id":"pi_1"})"},
      {"a body over 65,536 bytes", &kAuth, "call stripe session_status big", std::string("{}"), "-4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // st_ is shared by all cases, so the last binding has to go first; otherwise a case with a
    // null binding would run under its predecessor's.
    st_.binding.reset();
    st_.bound = false;
    if (c.binding) Bind(*c.binding);
    broker_->answer = c.answer;
    broker_->asked.clear();
    EXPECT_EQ(Run({c.line}), std::vector<std::string>{c.want});
    // An empty column wants no call at all, not a call with an empty text.
    EXPECT_EQ(broker_->asked, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
  }
  // Without the grant nothing reaches the broker, and the denial is audited.
  Exec("UPDATE plugin_permissions SET granted = 0");
  broker_->asked.clear();
  // The last case left kAuth bound, so the tap would otherwise have a payment to collect; it is
  // the missing grant that gives -2.
  EXPECT_EQ(Run({"call stripe onboarding_status -", "tap"}), (std::vector<std::string>{"-2", "-2"}));
  EXPECT_TRUE(broker_->asked.empty());
  // One row for each of the two calls just made: the -2 answers in the table came with the grant
  // in place and wrote none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied'"), 2);
}

// Follows one HostState through the bindings a tap may meet: none, a refund, a good authorisation,
// an attempt already approved, a reused key with another amount, and no device at all. The order
// matters, because later steps build on the attempt rows that earlier ones left.
TEST_F(PaymentCallsTest, TapCollectsTheBoundAuthorisation) {
  EXPECT_EQ(Run({"tap"}), std::vector<std::string>{"-2"});
  Bind(kRefund);
  EXPECT_EQ(Run({"tap"}), std::vector<std::string>{"-2"});
  // Both refusals came before the device was asked.
  EXPECT_TRUE(device_->asked.empty());

  pos::BrokerBinding onReader = kAuth;
  onReader.ReaderRef = "rdr-7";
  Bind(onReader);
  // nlohmann::json sorts object keys by name, so the expected text is not in the order the host
  // adds them.
  EXPECT_EQ(Run({"tap"}), std::vector<std::string>{lenPrefixed(
                              R"({"card_brand":"visa","last4":"4242","provider_txn_id":"pi_1","status":"approved"})")});
  ASSERT_EQ(device_->asked.size(), 1u);
  const auto& req = device_->asked[0];
  EXPECT_EQ(req.Provider, "stripe");
  EXPECT_EQ(req.AmountMinor, 1250);
  // The binding says "EUR"; CollectTap lowers it for the device.
  EXPECT_EQ(req.Currency, "eur");
  EXPECT_EQ(req.IdempotencyKey, "att-1");
  EXPECT_EQ(req.ReaderRef, "rdr-7");
  // The attempt is begun and left for the till to settle.
  EXPECT_EQ(AttemptState("att-1"), "pending");

  // An approved attempt is not collected again; a key of another payment is refused.
  Exec("UPDATE payment_attempts SET state = 'approved'");
  // Still bound to att-1, whose row now reads approved, so Begin turns it down.
  EXPECT_EQ(Run({"tap"}), std::vector<std::string>{"-2"});
  pos::BrokerBinding dearer = kAuth;
  dearer.AttemptKey = "att-2";
  Bind(dearer);
  // Begins att-2 with 1250, which gives the next tap a row to clash with.
  EXPECT_EQ(Run({"tap"}).size(), 1u);
  // The same key with 9999 instead of 1250 no longer matches the row, and the guest gets -2.
  dearer.AmountMinor = 9999;
  Bind(dearer);
  EXPECT_EQ(Run({"tap"}), std::vector<std::string>{"-2"});
  // Only the first tap of att-1 and the first of att-2 got to the device; the two refused ones
  // stopped at Begin.
  EXPECT_EQ(device_->asked.size(), 2u);

  // Without a device the till declines, and says why.
  pos::SetDevicePay(nullptr);
  // A new key is needed here: att-1 is approved, and would be refused before the absent device
  // mattered.
  pos::BrokerBinding fresh = kAuth;
  fresh.AttemptKey = "att-3";
  Bind(fresh);
  EXPECT_EQ(Run({"tap"}), std::vector<std::string>{lenPrefixed(R"({"reason":"not_foreground","status":"declined"})")});
}

// The guest's call through the till's own broker to a stand-in of the
// payment cloud: the body the cloud gets is the bound payment's, and the
// guest reads the neutral answer only.
TEST_F(PaymentCallsTest, BrokerCallsReachTheCloudForTheBoundPayment) {
  testsupport::LoopbackHTTP cloud([](const std::string&) {
    return testsupport::LoopbackHTTP::Reply{
        200, R"({"payment_intent_id":"pi_1","status":"canceled","client_secret":"cs_x","card":{"last4":"4242"}})"};
  });
  // The lambda holds its own copy of the URL and sends the broker to the local server.
  paybroker::testing::UseTargets([url = cloud.URL()](const Context&) { return paybroker::Target{url, "mt_test"}; });
  // Takes the scripted broker out, so that the call runs through the till's own; TearDown restores
  // the slot.
  pos::SetPaymentBroker(nullptr);
  pos::BrokerBinding before_intent = kAuth;
  // Without a payment intent the cancel can only name the payment by its key, so the body the
  // cloud gets is {"idempotency_key":"att-1"} and not a payment_intent_id.
  before_intent.PI.clear();
  Bind(before_intent);
  // The cloud's payment_intent_id comes back as id, last4 leaves the card object, and
  // client_secret is gone.
  EXPECT_EQ(Run({"call stripe session_cancel -"}),
            std::vector<std::string>{lenPrefixed(R"({"id":"pi_1","last4":"4242","status":"canceled"})")});
  EXPECT_TRUE(cloud.last_head().starts_with("POST /v1/payments/stripe/session_cancel "));
  EXPECT_EQ(cloud.last_body(), R"({"idempotency_key":"att-1"})");
  st_.binding.reset();
  st_.bound = false;
  EXPECT_EQ(Run({"call stripe session_status -"}), std::vector<std::string>{"-2"});
  // Still the one request of the cancel: the unbound status call never left the till.
  EXPECT_EQ(cloud.requests(), 1);
  // TearDown does not reset the target source, so it is done here. The checks above are EXPECT,
  // which go on after a failure and let this line run.
  paybroker::UseTargetSource(nullptr);
}

TEST_F(PaymentCallsTest, TapPastItsDeadlineIsPendingNotAFailure) {
  device_->hang = true;
  // 300 ms is well under the 120 s of kTapCollectLimit, so it is the context's deadline that ends
  // the tap.
  auto [limited, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(300));
  st_.ctx = limited;
  Bind(kAuth);
  // The scripted device returns a status but no reason; "timeout" is added between it and the
  // guest.
  EXPECT_EQ(Run({"tap"}), std::vector<std::string>{lenPrefixed(R"({"reason":"timeout","status":"pending"})")});
  cancel();
  EXPECT_EQ(AttemptState("att-1"), "pending");
}

// Bindings nest: dropping the inner one brings the outer one back, and dropping that leaves none.
TEST(PaymentDispatchBinding, HeldOnTheDispatchingThreadUntilDropped) {
  EXPECT_FALSE(pos::DispatchBinding());
  {
    auto outer = pos::BindDispatch(kAuth);
    {
      auto inner = pos::BindDispatch(kRefund);
      EXPECT_EQ(pos::DispatchBinding(), kRefund);
      // Starts out filled, so that finding it empty proves the thread ran and saw no binding of
      // its own.
      std::optional<pos::BrokerBinding> elsewhere = kAuth;
      // join comes before the check, so elsewhere is not read while the thread may still write it.
      std::thread([&] { elsewhere = pos::DispatchBinding(); }).join();
      EXPECT_FALSE(elsewhere);
    }
    EXPECT_EQ(pos::DispatchBinding(), kAuth);
  }
  EXPECT_FALSE(pos::DispatchBinding());
}

}  // namespace
}  // namespace cv::wasmrt
