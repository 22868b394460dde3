// The agent's cloud requests: the store client, the JSON post with the
// till's bearer, the status error with its hints, the cloud's error envelope,
// the directive result post, and the small shared guards.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"

namespace cv::cloudsync {

const Error ErrNotRegistered("not registered");

namespace {

using namespace std::chrono_literals;

// Guards transport_override, which baseTransport reads and setStoreTransportForTest writes.
std::mutex transport_mu;
std::shared_ptr<netaccess::Transport> transport_override;

// The guard transport is made on first use and never freed, so it stays usable while other statics
// are being destroyed at exit.
std::shared_ptr<netaccess::Transport> baseTransport() {
  std::lock_guard lock(transport_mu);
  if (transport_override) return transport_override;
  static auto* guard = new std::shared_ptr<netaccess::Transport>(std::make_shared<netaccess::guardTransport>());
  return *guard;
}

// Visible in this file only, so asStatusError finds it just on errors that statusError built.
struct StatusDetail {
  StatusError e;
};
struct CloudDetail {
  CloudError e;
};

// An envelope that runs past the limit is cut, no longer parses, and so reads as having no code.
std::string_view capped(std::string_view body) { return body.substr(0, std::min(body.size(), kErrorBodyLimit)); }

std::chrono::nanoseconds clampRatio(std::chrono::nanoseconds d, double r) {
  r = std::clamp(r, 0.0, 1.0);
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * r));
}

// One of the three forms HTTP allows; nothing when it is none of them.
std::optional<Time> parseHTTPDate(std::string_view text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // sscanf needs a terminated string, which a string_view doesn't promise.
  std::string s(text);
  // Each buffer holds its field's widest match plus the terminator; wday is the long one because
  // RFC 850 spells the weekday out.
  char wday[16] = {}, mon[4] = {}, zone[4] = {};
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  bool ok = false;
  // %n is not counted in the result, hence 8 for eight fields; comparing it with the size refuses
  // trailing text.
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &h, &m, &sec, zone,
                  &used) == 8 && used == static_cast<int>(s.size()) && std::strcmp(zone, "GMT") == 0) {
    ok = true;  // IMF-fixdate
  } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &h, &m,
                         &sec, zone, &used) == 8 && used == static_cast<int>(s.size()) &&
             std::strcmp(zone, "GMT") == 0) {
    // 94 becomes 1994 and 69 becomes 2069.
    year += year < 70 ? 2000 : 1900;  // RFC 850's two-digit year
    ok = true;
  } else if (std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wday, mon, &day, &h, &m, &sec, &year, &used) ==
                 7 && used == static_cast<int>(s.size())) {
    ok = true;  // asctime
  }
  if (!ok) return std::nullopt;
  int month = 0;
  // An unknown month name leaves month at 0, for ValidDate below to judge.
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(mon, kMonths[i]) == 0) month = i + 1;
  }
  // Second 60 is let through because a leap second is written that way.
  if (!ValidDate(year, month, day) || h > 23 || m > 59 || sec > 60) return std::nullopt;
  return FromCivil({year, month, day, h, m, sec, 0}, 0);
}

}  // namespace

Error statusError(StatusError e) {
  // The text is made before e is moved away, as it needs e's path.
  std::string text = fmt::format("cloudsync: {} returned {}", e.Path, e.StatusCode);
  return Error(std::move(text)).WithDetail(StatusDetail{std::move(e)});
}

// nullptr for an error that carries no HTTP status, such as a failed connection. The pointer leads
// into err, so use it only while err lives.
const StatusError* asStatusError(const Error& err) {
  const StatusDetail* d = As<StatusDetail>(err);
  return d ? &d->e : nullptr;
}

Error cloudError(CloudError e) {
  std::string text = fmt::format("cloud answered {} {}: {}", e.Status, e.Code, e.Message);
  return Error(std::move(text)).WithDetail(CloudDetail{std::move(e)});
}

netaccess::Client NewStoreClient(std::chrono::nanoseconds limit) { return netaccess::Client(baseTransport(), limit); }

netaccess::Client storeClient() { return netaccess::Client(baseTransport(), 30s); }

// Works from the next client built; nullptr brings the guard transport back.
void setStoreTransportForTest(std::shared_ptr<netaccess::Transport> t) {
  std::lock_guard lock(transport_mu);
  transport_override = std::move(t);
}

// All trailing slashes go, so that appending a path that starts with "/" leaves exactly one
// between them.
Result<std::string> endpointBase(const config::Config& eff) {
  std::string base = eff.Marketplace.EndpointURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto st = enroll::CheckCloudEndpoint(base); !st) return Fail(st.error());
  return base;
}

// Address and bearer come from the same effective config. Only a 200 is a success: a 201 or 204
// also ends up as a status error through refusalOf.
Result<std::string> postBody(const Context& ctx, const config::Config& cfg, std::string_view path,
                             const std::string& body, size_t answer_limit) {
  config::Config eff = enroll::Effective(cfg);
  auto base = endpointBase(eff);
  if (!base) return Fail(base.error());
  netaccess::Request req{.method = "POST",
                         .url = *base + std::string(path),
                         .headers = {{"Content-Type", "application/json"},
                                     {"Authorization", "Bearer " + eff.Marketplace.MerchantToken}},
                         .body = netaccess::StringBody(body),
                         .content_length = static_cast<int64_t>(body.size()),
                         .max_response_body = answer_limit + 1};
  auto resp = storeClient().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // One byte more than the limit was allowed in, so an answer of exactly answer_limit passes and a
  // longer one can be told apart here.
  if (resp->body.size() > answer_limit) {
    return Fail(Errorf("cloudsync: {} answered more than {} bytes", path, answer_limit));
  }
  if (resp->status == 200) return std::move(resp->body);
  return Fail(refusalOf(path, *resp));
}

Error refusalOf(std::string_view path, const netaccess::Response& resp) {
  StatusError e{.Path = std::string(path),
                .StatusCode = resp.status,
                .RetryAfter = parseRetryAfter(resp.Get("Retry-After"), clock::Now())};
  // Only a 401 has its body read, for the code AuthTracker::observe keeps; for other statuses Code
  // stays empty.
  if (resp.status == 401) {
    e.Code = parseCloudErrorEnvelope(resp.body).first;
    e.Replaced = parseReplacedSignal(resp.body);
  }
  return statusError(std::move(e));
}

Status postResult(const Context& ctx, const config::Config& cfg, std::string_view directive_id,
                  std::string_view status, std::string_view message, const std::string& data_json) {
  ojson body = {{"store_id", enroll::Effective(cfg).Marketplace.StoreID},
                {"directive_id", directive_id},
                {"status", status},
                {"message", message}};
  if (!data_json.empty()) {
    // Text that doesn't parse, or isn't an object, drops "data" and the result is still posted.
    json data = json::parse(data_json, nullptr, false);
    if (data.is_object()) body["data"] = data;
  }
  // The message may hold invalid UTF-8, on which a default dump would throw; here it is replaced.
  auto r = postBody(ctx, cfg, "/v1/stores/directives/result", body.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!r) return Fail(r.error());
  return Ok();
}

// 0 means no usable hint: header missing, unreadable, or a date not after now. The longest answer
// is one hour.
std::chrono::nanoseconds parseRetryAfter(std::string_view header, Time now) {
  std::string_view t = TrimSpace(header);
  if (t.empty()) return 0ns;
  if (std::all_of(t.begin(), t.end(), IsDigit)) {
    // Five digits or more count as the full hour unconverted, so stoll can't overflow: "86400"
    // gives 3600 s, while "120" gives 120 s.
    if (t.size() > 4) return 3600s;
    int64_t n = std::stoll(std::string(t));
    return n >= 3600 ? std::chrono::nanoseconds(3600s) : std::chrono::nanoseconds(std::chrono::seconds(n));
  }
  auto at = parseHTTPDate(t);
  if (!at || *at <= now) return 0ns;
  return std::min<std::chrono::nanoseconds>(*at - now, 3600s);
}

// The header counts only with 429 and 503; on any other status the hint is 0.
std::chrono::nanoseconds retryAfterHint(const std::optional<Error>& err) {
  if (!err) return 0ns;
  const StatusError* s = asStatusError(*err);
  if (!s || (s->StatusCode != 429 && s->StatusCode != 503) || s->RetryAfter <= 0ns) return 0ns;
  return std::min<std::chrono::nanoseconds>(s->RetryAfter, 3600s);
}

// Doubles base n times up to cap, then scales by r. With base 30 s, cap 300 s and r 0.5, n = 1
// gives 60 s and so a 30 s wait; n = 4 would pass the cap, so 300 s and a 150 s wait.
std::chrono::nanoseconds backoffWait(std::chrono::nanoseconds base, std::chrono::nanoseconds cap, int n, double r) {
  // At least one doubling, and at most 62 so that the shift fits in an int64_t.
  n = std::clamp(n, 1, 62);
  std::chrono::nanoseconds d = cap;
  // Dividing the cap instead of multiplying base first keeps the product from overflowing.
  if (base > 0ns && cap > 0ns && cap.count() / (int64_t{1} << n) >= base.count()) {
    d = base * (int64_t{1} << n);
    if (d > cap) d = cap;
  }
  // A small r can't bring the wait under 5 s, or under d itself when d is shorter.
  return std::max(clampRatio(d, r), std::min<std::chrono::nanoseconds>(d, 5s));
}

// Bad JSON gives a discarded value rather than an exception, so callers need only test the type.
json parseCapped(std::string_view text) {
  bool deep = false;
  json j = json::parse(
      text,
      [&](int depth, json::parse_event_t, json&) {
        if (depth > kMaxJSONDepth) deep = true;
        return !deep;
      },
      false);
  // The parser merely leaves out what the callback refuses, and the rest could pass for a whole
  // document; the flag discards all of it.
  if (deep) return json(json::value_t::discarded);
  return j;
}

std::pair<std::string, std::string> parseCloudErrorEnvelope(std::string_view body) {
  json j = parseCapped(capped(body));
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return {};
  const json& e = j["error"];
  // The contains check must come first: operator[] on a const object is undefined for a missing
  // key.
  auto text = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : ""; };
  return {text("code"), text("message")};
}

CloudError decodeCloudError(const netaccess::Response& resp) {
  auto [code, message] = parseCloudErrorEnvelope(resp.body);
  return {resp.status, code, message};
}

// Takes both "device_revoked" in the error and "replaced" in the data; a device revoked for
// another reason gives nothing.
std::optional<ReplacedSignal> parseReplacedSignal(std::string_view body) {
  json j = parseCapped(capped(body));
  if (!j.is_object()) return std::nullopt;
  auto at = [](const json& o, const char* k) -> const json* {
    return o.is_object() && o.contains(k) ? &o[k] : nullptr;
  };
  const json* err = at(j, "error");
  const json* data = at(j, "data");
  const json* code = err ? at(*err, "code") : nullptr;
  const json* reason = data ? at(*data, "reason") : nullptr;
  if (!code || *code != "device_revoked" || !reason || *reason != "replaced") return std::nullopt;
  auto text = [&](const char* k) {
    const json* v = at(*data, k);
    return v && v->is_string() ? v->get<std::string>() : "";
  };
  // Either field may be "" when absent or not a string; the signal still stands.
  return ReplacedSignal{text("replaced_by"), text("replaced_at")};
}

void logTickError(const std::optional<Error>& err) {
  if (err) logging::L().Warnf("cloudsync: tick failed (will retry): {}", *err);
}

void logPushError(std::string_view label, const Error& err) {
  logging::L().Warnf("cloudsync: {} failed (will retry): {}", label, err);
}

// Counts 401s since the last success. Other failures neither add nor reset, so 401, 503, 401, 401
// reaches the three that lock out.
void AuthTracker::observe(const std::optional<Error>& err) {
  std::lock_guard lock(mu);
  if (!err) {
    fails = 0;
    code.clear();
    return;
  }
  const StatusError* s = asStatusError(*err);
  if (!s || s->StatusCode != 401) return;
  ++fails;
  // Codes other than these two are folded into "unauthorized", so the chip has just three to show.
  code = s->Code == "token_retired" || s->Code == "device_revoked" ? s->Code : "unauthorized";
}

bool AuthTracker::lockedOut() {
  std::lock_guard lock(mu);
  return fails >= 3;
}

AuthTracker& authTracker() {
  static auto* t = new AuthTracker();
  return *t;
}

std::pair<bool, std::string> AuthChipStatus() {
  AuthTracker& t = authTracker();
  // Count and code are read under one lock, so the code belongs to the count that was tested.
  std::lock_guard lock(t.mu);
  if (t.fails < 3) return {false, ""};
  return {true, t.code};
}

void ClearAuthLockout() { authTracker().observe(std::nullopt); }

std::atomic<uint64_t>& credentialGeneration() {
  static std::atomic<uint64_t> g{0};
  return g;
}

// Unlike ClearAuthLockout it also moves the generation on, so whoever kept the earlier value can
// see that it changed.
void EndAuthLockout() {
  ClearAuthLockout();
  credentialGeneration().fetch_add(1);
}

namespace {
// Back-off state of the snapshot push, shared by the whole process; a zero not_before means no
// wait.
struct SnapshotGuard {
  std::mutex mu;
  int count = 0;
  Time not_before{};
  std::string last_reason;
};
SnapshotGuard& snapshotGuard() {
  static auto* g = new SnapshotGuard();
  return *g;
}
}  // namespace

void resetSnapshotGuard() {
  SnapshotGuard& g = snapshotGuard();
  std::lock_guard lock(g.mu);
  g.count = 0;
  g.not_before = Time{};
  g.last_reason.clear();
}

bool snapshotInBackoff() {
  SnapshotGuard& g = snapshotGuard();
  std::lock_guard lock(g.mu);
  return clock::Now() < g.not_before;
}

// Waits 300 s, 600 s, 1200 s and so on to 19200 s at the seventh refusal, then 21600 s from the
// eighth. The bool tells whether the reason is a new one.
std::pair<std::chrono::nanoseconds, bool> snapshotRefused(std::string_view reason) {
  SnapshotGuard& g = snapshotGuard();
  std::lock_guard lock(g.mu);
  ++g.count;
  std::chrono::nanoseconds delay = g.count >= 8 ? std::chrono::nanoseconds(21600s)
                                                : std::chrono::nanoseconds(300s * (int64_t{1} << (g.count - 1)));
  g.not_before = clock::Now() + delay;
  // Compared before last_reason is overwritten, or it would never differ.
  bool changed = reason != g.last_reason;
  g.last_reason = std::string(reason);
  return {delay, changed};
}

// Records the reason only: count and not_before stay as they were, so no wait starts. True the
// first time in a row.
bool snapshotOversize() {
  SnapshotGuard& g = snapshotGuard();
  std::lock_guard lock(g.mu);
  bool changed = g.last_reason != "oversize";
  g.last_reason = "oversize";
  return changed;
}

bool skipOnceLog::first(std::string_view id) {
  std::lock_guard lock(mu_);
  if (seen_.find(id) != seen_.end()) return false;
  // Keeps memory bounded: the 257th distinct id empties the set, after which an older id counts as
  // first again.
  if (seen_.size() >= 256) seen_.clear();
  seen_.emplace(id);
  return true;
}

}  // namespace cv::cloudsync
