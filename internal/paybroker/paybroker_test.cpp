/*
 * Checks the broker at two levels. The rule functions (who may call what, how a plug-in's body is
 * rebuilt, how an answer is cut down) run directly over tables of cases, while Call runs end to
 * end against a loopback HTTP server. A broker test first points the process's target source at
 * that server, sets the reply it wants, makes the call, and then reads the last head, body or
 * request count. Refusals are proved by that count not moving, as well as by the short error code.
 */
#include "internal/paybroker/paybroker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/netaccess/netaccess.h"
#include "internal/paybroker/fake_target_source_test.h"
#include "tests/support/loopback_http.h"

namespace cv::paybroker {
namespace {

using Json = nlohmann::json;
using testsupport::LoopbackHTTP;

// The payment cloud's stand-in: answers what the test sets, keeps the last
// request.
class BrokerTest : public ::testing::Test {
 protected:
  // The endpoint ends in a slash here, so the request line expected in CallsTheCloudWithTheBearer
  // also shows that the slash is not doubled in the path. Other tests point at the bare URL, which
  // covers the second spelling.
  void SetUp() override { Point(cloud_.URL() + "/"); }
  // The source belongs to the process, not to the fixture: left installed, it would send a later
  // test to a server that no longer exists.
  void TearDown() override { UseTargetSource(nullptr); }
  // The lambda holds copies of both strings, because the source is asked on each later Call, after
  // these parameters are gone.
  void Point(std::string endpoint, std::string token = "mt_secret") {
    testing::UseTargets([endpoint, token](const Context&) { return Target{endpoint, token}; });
  }
  // Folds success and failure into one word, so a table can compare both in the same column.
  std::string Code(const Result<std::string>& r) { return r ? "ok" : ErrorCode(r.error()); }

  // Declared before cloud_, whose handler reads it through this: members are destroyed in reverse
  // order, so the server goes first. The handler returns a copy on each request, so assigning
  // reply_ changes the next answer without touching the server.
  LoopbackHTTP::Reply reply_{200, R"({"status":"succeeded"})"};
  LoopbackHTTP cloud_{[this](const std::string&) { return reply_; }};
  Context ctx_;
};

// A payment whose intent is not known yet: PI stays empty, and only the attempt key can identify
// it.
const Binding kPay{.Kind = BindingPayment, .AmountMinor = 750, .Provider = "stripe", .AttemptKey = "att-1",
                   .Currency = "EUR"};
// Copied from kPay, so the two differ in PI alone and a different result in the table comes from
// that field. Constants of one source file are initialised from top to bottom, so kPay must stay
// above.
const Binding kPayWithPI = [] {
  Binding b = kPay;
  b.PI = "pi_1";
  return b;
}();
// Bound to "other" while the table asks for "stripe" throughout, so the binding must count as none
// for that call.
const Binding kOtherProvider = [] {
  Binding b = kPay;
  b.Provider = "other";
  return b;
}();
// Carries no attempt key, so a refund body that names one cannot match. The ceiling of 500 is what
// the boundary cases below are built around.
const Binding kRefund{.Kind = BindingRefund, .Provider = "stripe", .PI = "pi_9", .MaxRefundMinor = 500,
                      .Currency = "EUR", .RefundKey = "rf-1"};

// The two callers' rights differ in both directions: refund is open to the plug-in but not to the
// till, connection_token and session_create the other way round. "charge" stands for an operation
// nobody may call.
TEST(PayBrokerRules, OperationsByCallerAndProvider) {
  struct Case {
    const char* op;
    bool plugin, till;
  };
  for (const Case& c : {Case{"connection_token", false, true}, Case{"onboarding_status", true, true},
                        Case{"session_create", false, true}, Case{"session_status", true, true},
                        Case{"session_cancel", true, true}, Case{"refund", true, false},
                        Case{"charge", false, false}}) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(Allowed(CallerPlugin, "stripe", c.op), c.plugin);
    EXPECT_EQ(Allowed(CallerTill, "stripe", c.op), c.till);
    // Provider names are matched with their case, so "Stripe" is refused even for operations the
    // till may call.
    EXPECT_FALSE(Allowed(CallerTill, "Stripe", c.op));
    // 0 is neither of the Caller values and gets no rights at all.
    EXPECT_FALSE(Allowed(0, "stripe", c.op));
  }
}

// Success is compared as text, not as parsed JSON, so these cases also pin the key order of the
// rebuilt body: alphabetical, with no spaces.
TEST(PayBrokerRules, PluginBodiesAreRebuiltFromTheBinding) {
  struct Case {
    const char* name;
    // Null stands for a call made outside any dispatch.
    const Binding* b;
    const char* op;
    std::string body;
    std::string want;  // the body sent, or the error code
  };
  // The refund limits run on both sides of the edge: with a maximum of 500, 500 is sent, while 501
  // and 0 are invalid_amount. A status request sends the attempt key and adds the intent once it
  // is known; a cancel sends the intent alone once known, and the attempt key before that. A blank
  // body counts as no body, but "[1]", valid JSON that is not an object, fails.
  const std::vector<Case> cases = {
      {"onboarding outside a dispatch", nullptr, "onboarding_status", R"({"x":1})", "{}"},
      {"status outside a dispatch", nullptr, "session_status", "", "no_dispatch"},
      {"status of the payment", &kPay, "session_status", "", R"({"idempotency_key":"att-1"})"},
      {"status once its intent is known", &kPayWithPI, "session_status", R"({"id":"pi_1"})",
       R"({"idempotency_key":"att-1","payment_intent_id":"pi_1"})"},
      {"status naming another intent", &kPayWithPI, "session_status", R"({"id":"pi_2"})", "foreign_payment"},
      {"status naming another attempt", &kPay, "session_status", R"({"attempt_key":"att-2"})", "foreign_payment"},
      {"a key of another type counts as absent", &kPay, "session_status", R"({"idempotency_key":7})",
       R"({"idempotency_key":"att-1"})"},
      {"cancel before the intent is known", &kPay, "session_cancel", "  ", R"({"idempotency_key":"att-1"})"},
      {"cancel after", &kPayWithPI, "session_cancel", R"({"payment_intent_id":"pi_1"})",
       R"({"payment_intent_id":"pi_1"})"},
      {"cancel of another intent", &kPayWithPI, "session_cancel", R"({"payment_intent_id":"pi_3"})",
       "foreign_payment"},
      {"cancel in a refund", &kRefund, "session_cancel", "", "no_dispatch"},
      {"refund of the maximum", &kRefund, "refund", R"({"amount_minor":500})",
       R"({"amount_minor":500,"payment_intent_id":"pi_9","refund_key":"rf-1"})"},
      {"refund over it", &kRefund, "refund", R"({"amount_minor":501})", "invalid_amount"},
      {"refund of nothing", &kRefund, "refund", R"({"amount_minor":0})", "invalid_amount"},
      {"refund without an amount", &kRefund, "refund", "{}", "invalid_amount"},
      {"refund of a text amount", &kRefund, "refund", R"({"amount_minor":"300"})", "invalid_amount"},
      {"refund naming the attempt key", &kRefund, "refund", R"({"amount_minor":1,"idempotency_key":"att-1"})",
       "foreign_payment"},
      {"refund in a payment", &kPayWithPI, "refund", R"({"amount_minor":1})", "no_dispatch"},
      {"a body that is not JSON", &kPay, "session_status", "[1]", "failed"},
      {"a binding of another provider", &kOtherProvider, "session_status", "", "no_dispatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = hostBody(c.b, "stripe", c.op, c.body);
    // A body and an error code can share the column without confusion, since every body starts
    // with a brace and no code does.
    EXPECT_EQ(got ? *got : ErrorCode(got.error()), c.want);
  }
}

// The input mixes keys to keep with ones that must vanish: client_secret, account and the full
// card number. The card's own last4, 4242, must win over the 0000 at the top level.
TEST(PayBrokerRules, NeutralKeepsOnlyTheFifteenKeys) {
  std::string answer = R"({"payment_intent_id":"pi_1","status":"succeeded","client_secret":"cs_x",)"
                       R"("card":{"brand":"visa","last4":"4242","number":"4242424242424242"},"last4":"0000",)"
                       R"("amount_received_minor":750,"retry_after_s":3,"account":"acct_9"})";
  EXPECT_EQ(Json::parse(Neutral(answer)),
            Json::parse(R"({"id":"pi_1","status":"succeeded","card_brand":"visa","last4":"4242",)"
                        R"("amount_received_minor":750,"retry_after_s":3})"));
  // Anything but a JSON object gives an empty object instead of an error, so the reader can parse
  // the result either way.
  EXPECT_EQ(Neutral("[1,2]"), "{}");
  EXPECT_EQ(Neutral("not json"), "{}");
  // When both spellings of the id are present, "id" wins and payment_intent_id is not used.
  EXPECT_EQ(Json::parse(Neutral(R"({"id":"pi_a","payment_intent_id":"pi_b"})")), Json::parse(R"({"id":"pi_a"})"));
}

// Wrapping an error must not hide its code, while an error from elsewhere collapses to "failed"
// whatever it says.
TEST(PayBrokerRules, ErrorCodesOfWrappedAndForeignErrors) {
  EXPECT_EQ(ErrorCode(Wrap(ErrNotEnrolled, "tap")), "not_enrolled");
  EXPECT_EQ(ErrorCode(Error("something else", "whatever")), "failed");
}

TEST_F(BrokerTest, CallsTheCloudWithTheBearer) {
  auto got = Call(ctx_, CallerTill, "stripe", "session_status", R"({"idempotency_key":"att-1"})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"status":"succeeded"})");
  std::string head = cloud_.last_head();
  EXPECT_TRUE(head.starts_with("POST /v1/payments/stripe/session_status HTTP/1.1")) << head;
  EXPECT_NE(head.find("Authorization: Bearer mt_secret"), std::string::npos);
  EXPECT_NE(head.find("Accept: application/json"), std::string::npos);
  // The till's body arrives byte for byte, unlike a plug-in's, which is rebuilt.
  EXPECT_EQ(cloud_.last_body(), R"({"idempotency_key":"att-1"})");
  // An empty body goes out as an empty object.
  ASSERT_TRUE(Call(ctx_, CallerTill, "stripe", "connection_token", ""));
  EXPECT_EQ(cloud_.last_body(), "{}");
}

// Each row breaks one condition and leaves the others good where it can, so the code returned
// tells which check refused the call.
TEST_F(BrokerTest, RefusalsBeforeAnyTraffic) {
  struct Case {
    const char* name;
    int caller;
    const char* provider;
    const char* op;
    std::string body;
    std::string endpoint;  // "" keeps the fake cloud; "-" for no resolver
    std::string want;
  };
  // One byte over the cap: 65537 spaces.
  const std::string big(kMaxBody + 1, ' ');
  const std::vector<Case> cases = {
      {"capital provider", CallerTill, "Stripe", "session_status", "{}", "", "op_not_allowed"},
      {"refund from the till", CallerTill, "stripe", "refund", "{}", "", "op_not_allowed"},
      {"token for a plug-in", CallerPlugin, "stripe", "connection_token", "{}", "", "op_not_allowed"},
      {"session for a plug-in", CallerPlugin, "stripe", "session_create", "{}", "", "op_not_allowed"},
      {"plug-in outside a dispatch", CallerPlugin, "stripe", "session_status", "", "", "no_dispatch"},
      {"not enrolled", CallerTill, "stripe", "session_status", "{}", "-", "not_enrolled"},
      {"plain http to the LAN", CallerTill, "stripe", "session_status", "{}", "http://192.168.1.5", "insecure_endpoint"},
      {"another scheme", CallerTill, "stripe", "session_status", "{}", "ftp://127.0.0.1", "insecure_endpoint"},
      {"no host", CallerTill, "stripe", "session_status", "{}", "https://", "insecure_endpoint"},
      {"a body over the cap", CallerTill, "stripe", "session_status", big, "", "request_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.endpoint == "-") {
      UseTargetSource(nullptr);
    } else {
      // Set again for each row, since the previous one may have removed the source or pointed it
      // elsewhere.
      Point(c.endpoint.empty() ? cloud_.URL() : c.endpoint);
    }
    EXPECT_EQ(Code(Call(ctx_, c.caller, c.provider, c.op, c.body)), c.want);
  }
  // Checked once after the loop: a single request from any row would show here.
  EXPECT_EQ(cloud_.requests(), 0);
  // A source that is installed but has no target answers the same as no source at all.
  testing::UseTargets([](const Context&) { return std::optional<Target>(); });
  EXPECT_EQ(Code(Call(ctx_, CallerTill, "stripe", "session_status", "{}")), "not_enrolled");
  // An endpoint without a token also counts as not enrolled, so no request goes out with an empty
  // bearer.
  Point(cloud_.URL(), "");
  EXPECT_EQ(Code(Call(ctx_, CallerTill, "stripe", "session_status", "{}")), "not_enrolled");
}

// Plain HTTP is accepted for the loopback address and for the name localhost; the table above
// shows it refused for 192.168.1.5.
TEST_F(BrokerTest, LoopbackHostsMayBePlainHTTP) {
  for (std::string endpoint : {cloud_.URL(), "http://localhost:" + std::to_string(cloud_.port())}) {
    SCOPED_TRACE(endpoint);
    Point(endpoint);
    EXPECT_EQ(Code(Call(ctx_, CallerTill, "stripe", "onboarding_status", "{}")), "ok");
  }
}

TEST_F(BrokerTest, BodiesAtTheCapBothWays) {
  // A JSON text of exactly n bytes.
  auto sized = [](size_t n) { return R"({"id":")" + std::string(n - 9, 'a') + R"("})"; };
  // The wrapper takes 9 bytes, 7 before the letters and 2 after, so a size of 65536 holds 65527
  // letters. This guards the helper itself: a miscount would move the boundary being tested.
  ASSERT_EQ(sized(kMaxBody).size(), kMaxBody);
  EXPECT_EQ(Code(Call(ctx_, CallerTill, "stripe", "session_status", sized(kMaxBody))), "ok");
  EXPECT_EQ(cloud_.last_body().size(), kMaxBody);
  reply_ = {200, sized(kMaxBody)};
  auto got = Call(ctx_, CallerTill, "stripe", "session_status", "{}");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxBody);
  // One byte more is refused outright, not cut to the cap, since a shortened JSON text could not
  // be parsed.
  reply_ = {200, sized(kMaxBody + 1)};
  EXPECT_EQ(Code(Call(ctx_, CallerTill, "stripe", "session_status", "{}")), "response_too_large");
}

// The cloud's own code is passed on only when it has an acceptable form. Capitals, 65 characters
// or a body that is not JSON fall back to "http_" and the status, so a 409 with "Not-Found"
// becomes http_409.
TEST_F(BrokerTest, ErrorAnswersCarryTheirCode) {
  struct Case {
    const char* name;
    LoopbackHTTP::Reply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a redirect is not followed", {302, "", "Location: https://elsewhere.example/\r\n"}, "http_302"},
      {"the cloud's code", {410, R"({"error":{"code":"payment_not_found"}})"}, "payment_not_found"},
      {"a code with capitals", {409, R"({"error":{"code":"Not-Found"}})"}, "http_409"},
      {"a code too long", {409, R"({"error":{"code":")" + std::string(65, 'a') + R"("}})"}, "http_409"},
      {"no JSON", {503, "down"}, "http_503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_ = c.reply;
    auto got = Call(ctx_, CallerTill, "stripe", "session_status", "{}");
    ASSERT_FALSE(got);
    EXPECT_EQ(ErrorCode(got.error()), c.want);
    // The status stays readable from the error's detail even when the short code came from the
    // body.
    const auto* he = As<HTTPError>(got.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Status, c.reply.status);
    // Error texts may end up in logs or on screen, so the bearer must not appear in them.
    EXPECT_EQ(got.error().message().find("mt_secret"), std::string::npos);
  }
}

TEST_F(BrokerTest, UnreachableCloudIsOffline) {
  Point("http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()));
  EXPECT_EQ(Code(Call(ctx_, CallerTill, "stripe", "session_status", "{}")), "offline");
  // A cloud that does not answer before the caller's time runs out.
  Point(cloud_.URL());
  cloud_.Hold();
  // Gives up after 300 ms, well before the broker's own limit, so it is the caller's deadline that
  // ends this call.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto got = Call(ctx, CallerTill, "stripe", "session_status", "{}");
  // Released before the assertion, because a failing ASSERT leaves the function at once and the
  // server would go on holding.
  cloud_.Release();
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorCode(got.error()), "offline");
  EXPECT_NE(got.error().message().find("stripe/session_status"), std::string::npos);
  // The demo till sends nothing at all.
  netaccess::SetDemo(true);
  // Compared with a count taken here, not with 0, because the held call above may already have
  // been counted.
  int before = cloud_.requests();
  EXPECT_EQ(Code(Call(ctx_, CallerTill, "stripe", "session_status", "{}")), "offline");
  // The demo switch is global to the process. The check before it is an EXPECT, which does not
  // return on failure, so this reset is reached.
  netaccess::SetDemo(false);
  EXPECT_EQ(cloud_.requests(), before);
}

// The broker's own limit: a cloud that holds its answer past 15 s is
// unreachable, whatever time the caller would have given.
TEST_F(BrokerTest, ACloudSlowerThanTheLimitIsOffline) {
  // No timeout is put on ctx_, so the broker's limit has to end the call; the test therefore takes
  // about 15 seconds of real time.
  cloud_.Hold();
  auto got = Call(ctx_, CallerTill, "stripe", "session_status", "{}");
  cloud_.Release();
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorCode(got.error()), "offline");
  // Exactly one request: the broker does not try again after its limit runs out.
  EXPECT_EQ(cloud_.requests(), 1);
}

TEST_F(BrokerTest, PluginCallsSeeTheBoundPaymentOnly) {
  reply_ = {200, R"({"payment_intent_id":"pi_1","status":"succeeded","client_secret":"cs_x","extra":1})"};
  {
    // The handle needs a name: as a discarded temporary it would be dropped at the end of the
    // statement, and the binding with it.
    auto bound = WithBinding(kPayWithPI);
    auto got = Call(ctx_, CallerPlugin, "stripe", "session_status", R"({"payment_intent_id":"pi_1"})");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Json::parse(*got), Json::parse(R"({"id":"pi_1","status":"succeeded"})"));
    // The plug-in named only the intent; the attempt key was added from the binding.
    EXPECT_EQ(Json::parse(cloud_.last_body()), Json::parse(R"({"idempotency_key":"att-1","payment_intent_id":"pi_1"})"));
    // The till's own call reads the answer as it came.
    auto own = Call(ctx_, CallerTill, "stripe", "session_status", "{}");
    ASSERT_TRUE(own);
    EXPECT_NE(own->find("client_secret"), std::string::npos);
    {
      // An empty binding has Kind 0 and hides the outer one while it lives, so a nested scope can
      // take the payment away.
      auto inner = WithBinding(Binding{});
      EXPECT_EQ(Code(Call(ctx_, CallerPlugin, "stripe", "session_status", "")), "no_dispatch");
    }
    // Dropping the inner handle brings the outer binding back instead of clearing the thread.
    EXPECT_TRUE(BindingFrom());
  }
  EXPECT_FALSE(BindingFrom());
  EXPECT_EQ(Code(Call(ctx_, CallerPlugin, "stripe", "session_status", "")), "no_dispatch");
}

}  // namespace
}  // namespace cv::paybroker
