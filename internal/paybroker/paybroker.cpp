/*
 * Sends payment operations to the cloud for two kinds of caller, the till and plug-ins, and
 * decides what each may ask and see. Call checks the operation against a table, rebuilds a
 * plug-in's body from the binding of the current thread, resolves the target and posts. A plug-in
 * therefore works only on the payment or refund that WithBinding set up around its dispatch, while
 * the till's body goes out as given. Answers come back filtered for plug-ins, and failures carry a
 * short code that ErrorCode reads. The target source has to be installed first, or calls end in
 * ErrNotEnrolled.
 */
#include "internal/paybroker/paybroker.h"

#include <atomic>

#include <array>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"

namespace cv::paybroker {

// The second argument is the code ErrorCode hands on. An error added here must join the list in
// that function too, or it is reported as "failed".
const Error ErrOpNotAllowed("paybroker: provider/op not allowed", "op_not_allowed");
const Error ErrNotEnrolled("paybroker: till not enrolled with the cloud", "not_enrolled");
const Error ErrOffline("paybroker: cloud unreachable", "offline");
const Error ErrResponseTooLarge("paybroker: response too large", "response_too_large");
const Error ErrRequestTooLarge("paybroker: request too large", "request_too_large");
const Error ErrInsecureEndpoint("paybroker: cloud endpoint is not https", "insecure_endpoint");
const Error ErrNoDispatch("paybroker: not inside a bound payment dispatch", "no_dispatch");
const Error ErrForeignPayment("paybroker: payment is not the one bound to this dispatch", "foreign_payment");
const Error ErrInvalidAmount("paybroker: refund amount out of range", "invalid_amount");
const Error ErrUnreadableBody("paybroker: unreadable request body", "failed");

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = std::chrono::seconds(15);

// An allow list: Neutral drops a member of the cloud's answer that is not named here, so a new
// field stays hidden until it is added.
constexpr std::array<const char*, 15> kNeutralKeys = {
    "id",           "status", "amount_minor", "amount_received_minor", "currency",
    "idempotency_key", "card_brand", "last4", "refunded_minor", "last_error_code",
    "refund_id",    "onboarded", "charges_enabled", "ready", "retry_after_s"};

struct opRule {
  const char* op;
  bool plugin, till;
};
// The flags are plug-in, then till. A refund is open to plug-ins only, while a connection token
// and a new session are open to the till only.
constexpr std::array<opRule, 6> kOps = {{{"connection_token", false, true},
                                         {"onboarding_status", true, true},
                                         {"session_create", false, true},
                                         {"session_status", true, true},
                                         {"session_cancel", true, true},
                                         {"refund", true, false}}};

// Points into the innermost live bindingScope of this thread. Work handed to another thread does
// not see the binding.
thread_local const Binding* t_binding = nullptr;

// Scopes nest like a stack: they must be released in reverse order, on the thread that made them.
// The destructor restores the previous binding only when both hold.
struct bindingScope {
  Binding binding;
  const Binding* previous = nullptr;
  std::thread::id thread = std::this_thread::get_id();
  ~bindingScope() {
    if (thread == std::this_thread::get_id() && t_binding == &binding) t_binding = previous;
  }
};

// The start's target source (UseTargetSource), installed once.
std::atomic<std::shared_ptr<const TargetSource>>& targetSource() {
  // Allocated once and never deleted, so calls made while the process exits still find it.
  static auto* s = new std::atomic<std::shared_ptr<const TargetSource>>();
  return *s;
}

const netaccess::Client& client() {
  static const netaccess::Client c = netaccess::NewClient(kTimeout);
  return c;
}

std::string elapsed(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return fmt::format("{}ms", ms);
}

bool secureEndpoint(std::string_view endpoint) {
  auto u = boost::urls::parse_uri(endpoint);
  // A text without a scheme or without a host is refused, not completed.
  if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
  std::string scheme = ToLowerASCII(u->scheme());
  if (scheme == "https") return true;
  // Plain http passes for a loopback address only, as the bearer token would otherwise cross the
  // network unencrypted.
  return scheme == "http" && config::isLoopbackURL(endpoint);
}

// The cloud's error code when it is one of ours: [0-9a-z_], at most 64 bytes.
std::string cloudCode(std::string_view answer) {
  // With false as third argument broken JSON gives a discarded value instead of an exception, and
  // that is not an object either.
  auto doc = Json::parse(answer, nullptr, false);
  if (!doc.is_object()) return {};
  auto e = doc.find("error");
  if (e == doc.end() || !e->is_object()) return {};
  auto c = e->find("code");
  if (c == e->end() || !c->is_string()) return {};
  std::string code = c->get<std::string>();
  // The code ends up in log lines and error texts, so an answer outside the expected form is
  // dropped whole rather than cut or escaped.
  if (code.size() > 64) return {};
  for (char ch : code) {
    if (!IsDigit(ch) && !(ch >= 'a' && ch <= 'z') && ch != '_') return {};
  }
  return code;
}

// A string member, or empty when absent or of another type.
std::string textOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Copies the binding into the scope it returns. The caller must hold the handle for the whole
// dispatch; dropping it ends the binding at once.
std::shared_ptr<void> WithBinding(const Binding& b) {
  auto s = std::make_shared<bindingScope>();
  s->binding = b;
  s->previous = t_binding;
  t_binding = &s->binding;
  return s;
}

std::optional<Binding> BindingFrom() {
  // A binding of kind 0 counts as none.
  if (!t_binding || t_binding->Kind == 0) return std::nullopt;
  return *t_binding;
}

void UseTargetSource(std::shared_ptr<const TargetSource> source) { targetSource().store(std::move(source)); }

bool Allowed(int caller, std::string_view provider, std::string_view op) {
  if (provider != "stripe") return false;
  for (const auto& r : kOps) {
    // A caller that is neither plug-in nor till gets false for every operation.
    if (op == r.op) return caller == CallerPlugin ? r.plugin : caller == CallerTill ? r.till : false;
  }
  return false;
}

// Builds the body from the binding. The guest's own body is only compared with it, apart from the
// refund amount, so other members a plug-in adds never reach the cloud.
Result<std::string> hostBody(const Binding* b, std::string_view provider, std::string_view op,
                               std::string_view body) {
  // Concerns no single payment, so it needs no binding, and the guest's body is not even read.
  if (op == "onboarding_status") return std::string("{}");
  if (!b || b->Kind == 0 || b->Provider != provider) return Fail(ErrNoDispatch);
  Json guest = Json::object();
  if (!TrimSpace(body).empty()) {
    guest = Json::parse(body, nullptr, false);
    if (!guest.is_object()) return Fail(ErrUnreadableBody);
  }
  const bool payment = b->Kind == BindingPayment;
  // A guest may leave the payment out, but one it names must be the bound one.
  for (const char* k : {"payment_intent_id", "id"}) {
    if (auto v = textOf(guest, k); !v.empty() && v != b->PI) return Fail(ErrForeignPayment);
  }
  for (const char* k : {"idempotency_key", "attempt_key"}) {
    // Attempt keys belong to payments: under a refund binding any non-empty key is refused.
    if (auto v = textOf(guest, k); !v.empty() && (!payment || v != b->AttemptKey)) return Fail(ErrForeignPayment);
  }
  Json out = Json::object();
  if (op == "refund") {
    if (b->Kind != BindingRefund || b->PI.empty() || b->RefundKey.empty()) return Fail(ErrNoDispatch);
    auto a = guest.find("amount_minor");
    // A number written as 5.0 is a float to the parser and is refused here.
    if (a == guest.end() || !a->is_number_integer()) return Fail(ErrInvalidAmount);
    // An unsigned value above INT64_MAX would turn negative or wrap in the conversion; 0 stands in
    // for it and fails the range check below.
    int64_t amount = a->is_number_unsigned() && a->get<uint64_t>() > INT64_MAX ? 0 : a->get<int64_t>();
    // With MaxRefundMinor at 500, the amounts 1 to 500 pass and 501 is refused.
    if (amount <= 0 || amount > b->MaxRefundMinor) return Fail(ErrInvalidAmount);
    out = {{"payment_intent_id", b->PI}, {"refund_key", b->RefundKey}, {"amount_minor", amount}};
  } else if (op == "session_cancel") {
    // The tender binds a payment before its intent is known: until then the
    // attempt key names it, as the till's own cancel does.
    if (!payment) return Fail(ErrNoDispatch);
    if (!b->PI.empty()) {
      out = {{"payment_intent_id", b->PI}};
    } else if (!b->AttemptKey.empty()) {
      out = {{"idempotency_key", b->AttemptKey}};
    } else {
      return Fail(ErrNoDispatch);
    }
  } else if (op == "session_status") {
    // Sends both names when both are known; under a refund binding only the payment intent can
    // serve.
    if (payment && !b->AttemptKey.empty()) out["idempotency_key"] = b->AttemptKey;
    if (!b->PI.empty()) out["payment_intent_id"] = b->PI;
    if (out.empty()) return Fail(ErrNoDispatch);
  } else {
    return Fail(ErrOpNotAllowed);
  }
  return out.dump();
}

Result<std::string> Call(const Context& ctx, int caller, std::string_view provider, std::string_view op,
                         std::string_view body) {
  // Comes before the binding and the target are looked at, so a forbidden operation gets the same
  // answer whether or not the till is enrolled.
  if (!Allowed(caller, provider, op)) return Fail(ErrOpNotAllowed);
  std::string sent(body);
  if (caller == CallerPlugin) {
    auto b = BindingFrom();
    auto rebuilt = hostBody(b ? &*b : nullptr, provider, op, body);
    if (!rebuilt) return Fail(rebuilt.error());
    sent = std::move(*rebuilt);
  }
  std::optional<Target> target;
  if (auto source = targetSource().load()) target = source->Resolve(ctx);
  // No source, no target, an empty endpoint and an empty token all count as not enrolled.
  if (!target || target->Endpoint.empty() || target->Token.empty()) return Fail(ErrNotEnrolled);
  if (!secureEndpoint(target->Endpoint)) {
    logging::L().Warnf("paybroker: {}/{} refused: the cloud endpoint is not https", provider, op);
    return Fail(ErrInsecureEndpoint);
  }
  // Measured on what is actually sent, which for a plug-in is the rebuilt body.
  if (sent.size() > kMaxBody) return Fail(ErrRequestTooLarge);
  if (sent.empty()) sent = "{}";
  std::string url = target->Endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += fmt::format("/v1/payments/{}/{}", provider, op);
  netaccess::Request req = netaccess::JSONPost(std::move(url), std::move(sent));
  req.headers.push_back({"Authorization", "Bearer " + target->Token});
  req.headers.push_back({"Accept", "application/json"});
  // One byte more than is accepted, so that an answer over the limit can be told from one exactly
  // at it.
  req.max_response_body = kMaxBody + 1;
  auto [limited, cancel] = WithTimeout(ctx, kTimeout);
  const auto start = Clock::now();
  auto res = client().Do(limited, req);
  cancel();
  if (!res) {
    logging::L().Warnf("paybroker: {}/{} unreachable after {}", provider, op, elapsed(start));
    // The message gains the provider and operation, and ErrOffline goes along so that ErrorCode
    // can still recognise the failure.
    return Fail(Errorw(fmt::format("{}: {}/{}", ErrOffline.message(), provider, op), {ErrOffline}));
  }
  if (res->body.size() > kMaxBody) {
    logging::L().Warnf("paybroker: {}/{} status={} response over {} bytes, refused", provider, op, res->status,
                       kMaxBody);
    return Fail(ErrResponseTooLarge);
  }
  if (res->status >= 200 && res->status <= 299) {
    logging::L().Infof("paybroker: {}/{} status={} in {}", provider, op, res->status, elapsed(start));
    return caller == CallerPlugin ? FilterForWASM(res->body) : std::move(res->body);
  }
  HTTPError he{res->status, cloudCode(res->body)};
  logging::L().Warnf("paybroker: {}/{} status={} code=\"{}\" in {}", provider, op, he.Status, he.Code,
                     elapsed(start));
  std::string text = he.Code.empty() ? fmt::format("paybroker: cloud answered {}", he.Status)
                                     : fmt::format("paybroker: cloud answered {} ({})", he.Status, he.Code);
  // A 402 with the code "card_declined" keeps that code; a 503 without a usable one becomes
  // "http_503". The HTTPError goes along as the detail, which ErrorCode reads first.
  std::string code = he.Code.empty() ? fmt::format("http_{}", he.Status) : he.Code;
  return Fail(Error(std::move(text), std::move(code)).WithDetail(he));
}

// Reduces an answer to the neutral keys. {"payment_intent_id":"p1","card":{"last4":"4242"},"x":1}
// becomes {"id":"p1","last4":"4242"}; anything that is not an object becomes "{}".
std::string Neutral(std::string_view answer) {
  auto doc = Json::parse(answer, nullptr, false);
  if (!doc.is_object()) return "{}";
  Json out = Json::object();
  for (const char* k : kNeutralKeys) {
    if (auto it = doc.find(k); it != doc.end()) out[k] = *it;
  }
  // The payment intent's id stands in only when the answer has no "id" of its own.
  if (!out.contains("id")) {
    if (auto it = doc.find("payment_intent_id"); it != doc.end()) out["id"] = *it;
  }
  // Runs after the flat keys were copied, so non-empty values of the nested card replace them.
  if (auto card = doc.find("card"); card != doc.end() && card->is_object()) {
    for (auto [from, to] : {std::pair{"brand", "card_brand"}, std::pair{"last4", "last4"}}) {
      if (auto v = textOf(*card, from); !v.empty()) out[to] = v;
    }
  }
  // dump throws on text that is not valid UTF-8; the caller then gets an empty object, not an
  // exception.
  try {
    return out.dump();
  } catch (const Json::exception&) {
    return "{}";
  }
}

std::string ErrorCode(const Error& err) {
  if (const auto* he = As<HTTPError>(err)) return he->Code.empty() ? fmt::format("http_{}", he->Status) : he->Code;
  for (const Error* e : {&ErrOpNotAllowed, &ErrNotEnrolled, &ErrOffline, &ErrResponseTooLarge, &ErrRequestTooLarge,
                         &ErrInsecureEndpoint, &ErrNoDispatch, &ErrForeignPayment, &ErrInvalidAmount,
                         &ErrUnreadableBody}) {
    if (Is(err, *e)) return std::string(e->code());
  }
  return "failed";
}

}  // namespace cv::paybroker
