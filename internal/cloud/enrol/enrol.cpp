/*
 * Keeps the till's cloud identity and obtains it by registering, reconnecting to its shop or
 * starting as a new one. Init loads the stored identity into the shared State, notes which parts
 * are pinned from outside and starts the background tasks; Effective then lays that State over a
 * config, so callers pass their config and get current values. Registration attempts take turns
 * through a single slot: the request goes out in exchange, and only a valid answer is stored and
 * put in memory. state().mu guards the identity, and settings are written here without holding it.
 */
#include "internal/cloud/enrol/enrol.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/approval_key.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/reporting_policy.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/lantls/peer_transport.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"
#include "internal/netaccess/http.h"
#include "internal/secrets/keystore.h"
#include "internal/settings/settings_repo.h"
#include "internal/tasks/group.h"

namespace cv::enroll {

const Error ErrEndpointNotConfigured("marketplace endpoint is not configured");
const Error ErrAttemptNotStarted(
    "registration attempt did not start before the caller's deadline (slot held by another attempt)");
const Error ErrShopNotNamed("shop is not named yet; registration waits for a shop name");
const Error ErrKeyProofUnsupported(
    "the cloud asked for a key proof this till cannot make; the till's software is too old");
const Error ErrCannotReconnect("this till cannot reconnect or start a new shop this way");
const Error ErrIdentityFromEnvironment(
    "this till's cloud identity is set in the environment (CV_MARKETPLACE_*); remove it before pairing");
const Error ErrInsecureEndpoint("cloud endpoint must use https (plain http only on loopback)");

// Allocated once and not destroyed, so background tasks can still read it while the process exits.
State& state() {
  static auto* s = new State();
  return *s;
}

namespace {

// 35 minutes; a hold that is not released ends by itself.
constexpr auto kHoldFor = std::chrono::seconds(2100);
constexpr auto kClientTimeout = std::chrono::seconds(15);
// Covers both the wait for the attempt slot and the fetch itself, since the caller is waiting for
// the result.
constexpr auto kSigningKeyWait = std::chrono::seconds(5);
constexpr size_t kErrorBodyLimit = 512;

constexpr std::string_view kDeviceID = "marketplace.device_id";
constexpr std::string_view kStoreID = "marketplace.store_id";
constexpr std::string_view kMerchantID = "marketplace.merchant_id";
constexpr std::string_view kToken = "marketplace.token";
constexpr std::string_view kPublicKey = "marketplace.public_key";
constexpr std::string_view kEnrolledAt = "marketplace.enrolled_at";
constexpr std::string_view kDeviceRegistered = "marketplace.device_registered";
// Holds the time until which registering is pointless, because the cloud sees the device as live
// elsewhere.
constexpr std::string_view kBlockedUntil = "marketplace.device_register_blocked_until";
// Holds the time of the refusal. It has no expiry and stays until it is cleared.
constexpr std::string_view kKeyRefused = "marketplace.device_register_key_refused";

std::mutex runtime_mu;
Runtime& runtimeSlot() {
  static auto* r = new Runtime();
  return *r;
}

// The cloud directives' watch (UseCredentialWatch), installed once.
std::atomic<std::shared_ptr<const CredentialWatch>>& credentialWatch() {
  // The atomic shared pointer lets a watch be replaced while another thread is calling the old
  // one, which that thread's own reference keeps alive.
  static auto* w = new std::atomic<std::shared_ptr<const CredentialWatch>>();
  return *w;
}

// Ticks since the clock's epoch; zero means no hold.
std::atomic<int64_t> registration_held_until{0};

// Lets one registration attempt run at a time. The condition variable is the any kind because its
// wait can also be ended by a stop token.
struct Slot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool held = false;
};
Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

std::mutex compiled_key_mu;
// Unset means the compiled key applies; an empty string means there is no compiled key.
std::optional<std::string> compiled_key_override;

std::string compiledKey() {
  std::lock_guard lock(compiled_key_mu);
  if (compiled_key_override) return *compiled_key_override;
  return std::string(config::CompiledMarketplaceKey());
}

// A keyRefusedError: the cloud knows another approval key for this till.
struct KeyRefused {};
// The KeyRefused detail is what IsKeyRefused looks for. The HTTP error is kept as the cause.
Error keyRefusedError(const Error& http) {
  return Errorw(fmt::format("register: the cloud knows another approval key for this till: {}", http.message()),
                {http})
      .WithDetail(KeyRefused{});
}

// Null when the error did not come from an HTTP answer.
const RegisterHTTPError* httpErrorOf(const Error& err) { return As<RegisterHTTPError>(err); }

// One registration exchange's answer.
struct Answer {
  std::string store_id, merchant_id, token;
};

struct Request {
  std::string device_id;
  std::optional<std::string> shop_name;  // none: anonymous
  // The shop the till insists on rejoining; empty accepts whichever store the cloud answers with.
  std::string expected_store;
};

Result<Answer> decodeAnswer(const std::string& body, std::string_view expected_store) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("decode register response: not a JSON object"));
  // Without a data object the fields read as empty, so the answer fails on the missing store id or
  // token.
  const auto& data = j.contains("data") && j["data"].is_object() ? j["data"] : nlohmann::json::object();
  auto text = [&](const char* k) { return data.contains(k) && data[k].is_string() ? data[k].get<std::string>() : ""; };
  Answer a{text("store_id"), text("merchant_id"), text("token")};
  if (a.store_id.empty() || a.token.empty()) return Fail(Error("register response missing store_id or token"));
  // An answer without a merchant id uses the store id in its place, so the client id filled from
  // it is not empty.
  if (a.merchant_id.empty()) a.merchant_id = a.store_id;
  // Checked before anything is stored. The error has the same status and code as the cloud's own
  // refusal, so IsStoreNotReusable recognises both.
  if (!expected_store.empty() && a.store_id != expected_store) {
    return Fail(RegisterHTTPError{.Status = 409,
                                  .Code = "store_not_reusable",
                                  .Body = "the cloud answered for a different shop than the one this till asked to "
                                          "rejoin"}
                    .AsError());
  }
  return a;
}

// Posts the registration and reads its answer, answering one key proof
// demand with the approval key; nothing is stored here but the terms marker.
Result<Answer> exchange(const Context& ctx, Settings& settings, const Request& req,
                        const config::MarketplaceConfig& market) {
  const std::string url = trimSlashes(market.EndpointURL) + "/v1/stores/register";
  nlohmann::json body = {
      {"device_id", req.device_id}, {"version", std::string(buildinfo::Version())}, {"platform", platformText()}};
  // An anonymous registration leaves out both names.
  if (req.shop_name) {
    body["store_name"] = *req.shop_name;
    body["device_name"] = DeviceName(ctx, settings);
  }
  // Germany sends region de and country DE, France only country FR. A setting that cannot be read
  // leaves both out.
  if (auto country = settings.Get(ctx, "store.country"); country) {
    std::string c = country->value_or("");
    if (auto region = regionForCountry(c); !region.empty()) body["region"] = region;
    if (auto code = countryCode(c); !code.empty()) body["country"] = code;
  }
  if (auto till = ReportedTillID(ctx, settings); till && !TrimSpace(*till).empty()) {
    body["till_id"] = TrimmedCopy(*till);
  }
  if (!req.expected_store.empty()) body["expect_store_id"] = req.expected_store;
  // Taken once, so that the marker written at the end names the version that was really sent, even
  // if another is accepted meanwhile.
  TermsAcceptance terms = AcceptedTerms(ctx, settings);
  if (terms.accepted) {
    body["terms_version"] = terms.version;
    if (!terms.locale.empty()) body["terms_locale"] = terms.locale;
  }
  auto keys = approvalkey::Store::Shared();
  // There may be no store yet, so the report is made for the device alone. Without a usable key
  // the registration goes out without one.
  auto report = keys->Report(req.device_id, "");
  if (report) body["approval_key"] = {{"kid", report->kid}, {"public_key", report->public_key}, {"pop", report->pop}};

  // Sent without a bearer token: registering is how the till gets one.
  auto resp = sendJSON(ctx, "POST", url, body.dump(), "", 64 * 1024);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200 && resp->status != 201) {
    Error refused = newCloudHTTPError("", resp->status, resp->body);
    // Any other refusal ends here; only the demand for a key proof earns a second request.
    if (!httpCode(refused, 409, "key_required")) return Fail(refused);
    auto challenge = challengeOf(httpErrorOf(refused)->Body);
    // A demand without a readable challenge is one this software cannot answer. Both errors are
    // kept as causes, so IsUpdateNeeded finds the first and the refusal is not lost.
    if (!challenge) {
      return Fail(Errorw(fmt::format("{}: {}", ErrKeyProofUnsupported.message(), refused.message()),
                         {ErrKeyProofUnsupported, refused}));
    }
    // Without the key, or when signing fails below, no proof can be given, which counts as a key
    // refusal.
    if (!report) return Fail(keyRefusedError(refused));
    auto sig = keys->SignReregister(req.device_id, *challenge);
    if (!sig) return Fail(keyRefusedError(refused));
    // The second request is the first body with the signed challenge added to its approval key.
    body["approval_key"]["reregister"] = {{"challenge", *challenge}, {"sig", *sig}};
    resp = sendJSON(ctx, "POST", url, body.dump(), "", 64 * 1024);
    if (!resp) return Fail(resp.error());
    if (resp->status != 200 && resp->status != 201) {
      Error again = newCloudHTTPError("", resp->status, resp->body);
      // A repeated demand means the proof was not accepted. It is final, so the exchange is at
      // most two requests.
      return Fail(httpCode(again, 409, "key_required") ? keyRefusedError(again) : again);
    }
  }
  auto a = decodeAnswer(resp->body, req.expected_store);
  if (a && terms.accepted) {
    // Failing to save the marker is only logged; the registration already stands.
    if (auto st = settings.Set(ctx, "marketplace.terms_sent_version", terms.version); !st) {
      logging::L().Warnf("enrolment: persist terms sent marker: {}", st.error());
    }
  }
  return a;
}

// Stores a successful answer: the five settings in one write, then the
// identity in memory (which holds even when the write failed).
void adopt(const Context& ctx, Settings& settings, const Answer& a, const std::string& device_id, bool automatic,
           const config::MarketplaceConfig& market) {
  // Registering the shop also registers this device, so its id is recorded too and the next Init
  // starts no separate device task.
  std::map<std::string, std::string> values = {{std::string(kStoreID), a.store_id},
                                               {std::string(kMerchantID), a.merchant_id},
                                               {std::string(kToken), a.token},
                                               {std::string(kEnrolledAt), nowText()},
                                               {std::string(kDeviceRegistered), device_id}};
  if (auto st = settings.SetMany(ctx, values); !st) {
    logging::L().Warnf("enrolment: persist registration: {}", st.error());
  }
  setAutoRegistered(ctx, settings, automatic);
  std::string left;
  {
    // The fields change together under the exclusive lock, so no reader sees the new store with
    // the old token. The device id is not touched, since the request was made with the one already
    // in memory.
    std::unique_lock lock(state().mu);
    State& s = state();
    s.id.StoreID = a.store_id;
    s.id.MerchantID = a.merchant_id;
    s.id.Token = a.token;
    s.status_store_id = a.store_id;
  }
  setUnsaved(false);
  logging::L().Infof("enrolment: till registered with marketplace as {} (device {})", a.store_id, device_id);
  // Comes after the identity is in memory, because the report takes its store and token from
  // there.
  kickApprovalKeyReport(market);
  // Last, so that a watch that reacts at once finds the new token.
  credentialChanged();
}

std::string identityDevice() {
  std::shared_lock lock(state().mu);
  return state().id.DeviceID;
}

// The caller must hold the attempt slot. Returns nothing on success; on failure the identity and
// its settings are unchanged.
std::optional<Error> registerWith(const Context& ctx, Settings& settings, const config::MarketplaceConfig& market,
                                  std::optional<std::string> shop_name, std::string expected_store) {
  Request req{.device_id = identityDevice(), .shop_name = std::move(shop_name), .expected_store = std::move(expected_store)};
  auto a = exchange(ctx, settings, req, market);
  if (!a) return a.error();
  // A registration without a shop name is recorded as automatic.
  adopt(ctx, settings, *a, req.device_id, !req.shop_name, market);
  return std::nullopt;
}

// Returns the reason why the till may not change its shop, or nothing. The status is read before
// the lock is taken, because CurrentStatus locks the same mutex and a shared mutex must not be
// locked twice by one thread.
std::optional<Error> reconnectGate(const Context& ctx, Settings& settings) {
  if (isReplica(ctx, settings) || CurrentStatus().RedeemPending) return ErrCannotReconnect;
  std::shared_lock lock(state().mu);
  const State& s = state();
  if (s.token_pinned || s.client_pinned || s.device_pinned || s.store_pinned) return ErrIdentityFromEnvironment;
  return std::nullopt;
}

// Unreadable, unset and unparsable values all give the zero time, so a damaged marker does not
// block registration.
Time readTime(const Context& ctx, Settings& settings, std::string_view key) {
  auto v = settings.Get(ctx, key);
  if (!v || !*v) return Time{};
  auto t = ParseRFC3339(TrimSpace(**v));
  return t ? t->time : Time{};
}

// Values kept sealed at rest.
bool sealedKey(std::string_view key) { return key == kToken; }

}  // namespace

// ---- shared helpers ----

Runtime runtime() {
  // Returns a copy, so callers work with it without holding the lock.
  std::lock_guard lock(runtime_mu);
  return runtimeSlot();
}

void resetRuntimeForTest() {
  std::lock_guard lock(runtime_mu);
  runtimeSlot() = Runtime{};
}

// The one client of every cloud call of the enrolment: the outbound guard
// over the peer transport (requests for the main till travel over TLS pinned
// to its key), 15 s per request, no cookies. Redirects are not followed, so
// the credential never reaches another host.
const netaccess::Client& client() {
  // Shared by all calls and not destroyed, like the other process-wide objects.
  static auto* c =
      new netaccess::Client(std::make_shared<netaccess::guardTransport>(lantls::PeerTransport()), kClientTimeout);
  return *c;
}

// A failed read looks like an unset value to the caller and leaves a warning; quietSetting does
// the same without the warning.
std::string readSetting(const Context& ctx, Settings& settings, std::string_view key) {
  auto v = settings.Get(ctx, key);
  if (!v) {
    logging::L().Warnf("enrolment: read setting {}: {}", key, v.error());
    return {};
  }
  return v->value_or("");
}

std::string quietSetting(const Context& ctx, Settings& settings, std::string_view key) {
  auto v = settings.Get(ctx, key);
  return v ? v->value_or("") : std::string();
}

// A till is a replica when it has the address of a main till; a blank address does not count.
bool isReplica(const Context& ctx, Settings& settings) {
  return !TrimSpace(readSetting(ctx, settings, "sync.primary_url")).empty();
}

std::string nowText() { return FormatRFC3339UTC(clock::Now()); }

std::string newDeviceID() {
  auto id = db::NewUUID();
  // The random source failing leaves a time-based id rather than none.
  return "till-" + (id ? *id : fmt::format("{}", clock::Now().time_since_epoch().count()));
}

std::string trimSlashes(std::string_view endpoint) {
  std::string base(endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Counts characters, not bytes, so a multi-byte one is not split: cutting "éab" at 2 keeps three
// bytes, "éa". Shorter text comes back whole.
std::string cutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) (void)DecodeRune(s, i);  // only the position is wanted
  return std::string(s.substr(0, i));
}

std::string platformText() { return fmt::format("{}/{}", logging::BuildOS(), logging::BuildArch()); }

// An empty code matches any code with that status.
bool httpCode(const Error& err, int status, std::string_view code) {
  const RegisterHTTPError* h = httpErrorOf(err);
  return h && h->Status == status && (code.empty() || h->Code == code);
}

// A refusal by the cloud is still a successful result here; callers check the status themselves.
Result<netaccess::Response> sendJSON(const Context& ctx, std::string_view method, const std::string& url,
                                     const std::string& body, std::string_view bearer, size_t limit) {
  // Checked before the request is built, so neither token nor body leaves over plain HTTP to a
  // remote host.
  if (auto st = checkEndpoint(url); !st) return Fail(st.error());
  netaccess::Request req{.method = std::string(method), .url = url, .max_response_body = limit};
  // A POST without a body still declares its type and a length of zero.
  if (!body.empty() || method == "POST") {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = netaccess::StringBody(body);
    req.content_length = static_cast<int64_t>(body.size());
  }
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  return client().Do(ctx, req);
}

// Walks down one object per name and gives an empty string for bad JSON, a missing step or a value
// that is not a string. Callers cannot tell these cases apart.
std::string jsonMember(std::string_view body, std::initializer_list<std::string_view> path) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  const nlohmann::json* at = &j;
  for (std::string_view k : path) {
    if (!at->is_object()) return {};
    auto it = at->find(k);
    if (it == at->end()) return {};
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

// Accepts 1 to 64 lower-case letters, digits and underscores: terms_closed passes, Terms-Closed
// does not.
bool cloudCode(std::string_view code) {
  return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_';
  });
}

// Carries both the attempt error and the context's error as causes, so a caller can test for
// either.
Error withAttemptNotStarted(const Context& ctx) {
  Error cause = ctx.Err().value_or(ErrCanceled);
  return Errorw(fmt::format("{}: {}", ErrAttemptNotStarted.message(), cause.message()), {ErrAttemptNotStarted, cause});
}

void UseCredentialWatch(std::shared_ptr<const CredentialWatch> watch) { credentialWatch().store(std::move(watch)); }

void credentialChanged() {
  // The loaded pointer keeps the watch alive for the call even if it is replaced meanwhile.
  if (auto watch = credentialWatch().load()) watch->CredentialChanged();
}

// ---- settings ----

Result<std::string> DBSettings::stored(const Context& ctx, std::string_view key, std::string_view value) {
  // Only the token is sealed. An empty one is stored as it is, so a cleared token still reads as
  // empty.
  if (!sealedKey(key) || value.empty()) return std::string(value);
  auto sealed = secrets::SealWithDefault(ctx, value);
  if (!sealed) return Fail(Wrap(sealed.error(), fmt::format("seal {}", key)));
  return *sealed;
}

Result<std::optional<std::string>> DBSettings::Get(const Context& ctx, std::string_view key) {
  auto v = settings::SettingsRepo(*db_).Get(ctx, *db_, key);
  if (!v) return Fail(v.error());
  // An unset value, one without the sealed prefix, or any value when opening is switched off is
  // returned as stored. A token saved in the clear therefore still reads.
  if (!*v || !open_sealed_ || !(*v)->starts_with(secrets::kSealedPrefix)) return v;
  auto plain = secrets::OpenWithDefault(ctx, **v);
  if (!plain) return Fail(Wrap(plain.error(), fmt::format("open {}", key)));
  return std::optional<std::string>(std::move(*plain));
}

Status DBSettings::Set(const Context& ctx, std::string_view key, std::string_view value) {
  auto v = stored(ctx, key, value);
  if (!v) return Fail(v.error());
  return settings::SettingsRepo(*db_).Set(ctx, *db_, key, *v);
}

Result<std::string> DBSettings::GetOrCreate(const Context& ctx, std::string_view key, std::string_view value) {
  // Only for keys kept in the clear (identities): a sealed value would need
  // opening on the way out.
  return settings::SettingsRepo(*db_).GetOrCreate(ctx, *db_, key, value);
}

Status DBSettings::SetMany(const Context& ctx, const std::map<std::string, std::string>& values) {
  settings::SettingsMap out;
  // All values are prepared before the write, so a failure to seal leaves every setting as it was.
  for (const auto& [k, v] : values) {
    auto s = stored(ctx, k, v);
    if (!s) return Fail(s.error());
    out[k] = std::move(*s);
  }
  return settings::SettingsRepo(*db_).SetMany(ctx, *db_, out);
}

// ---- identity ----

void setCompiledKeyForTest(std::optional<std::string> key) {
  std::lock_guard lock(compiled_key_mu);
  compiled_key_override = std::move(key);
}

// Fills cfg in place with the stored identity and starts the tasks that are needed. The tasks keep
// a reference to settings, so it must outlive the task group.
void Init(const Context& ctx, config::Config& cfg, Settings& settings, tasks::Group& wg, bool start_tasks) {
  // A hold or move left from an earlier start must not carry over into this one.
  ReleaseRegistration();
  resetMoveState();
  // The store's pin is read from the environment itself, while the other pins follow from config
  // fields that are already filled.
  const char* env_store = std::getenv("CV_MARKETPLACE_STORE_ID");
  bool store_pinned = env_store && *env_store;
  config::MarketplaceConfig& m = cfg.Marketplace;
  {
    // Must be set before anything is kicked below, since the key report takes its context and task
    // group from here.
    std::lock_guard lock(runtime_mu);
    runtimeSlot() = Runtime{.ctx = ctx,
                            .wg = &wg,
                            .tasks = start_tasks,
                            .configured = true,
                            .demo = cfg.Demo,
                            .never_register = cfg.NeverRegister,
                            .e2e_auto_register = cfg.E2EAutoRegister,
                            .host_id = cfg.HostID};
  }
  // A repair that fails logs why and is tried again at the next boot.
  if (m.DeviceID.empty() && m.ClientID.empty()) (void)repairCopiedIdentity(ctx, settings);
  bool replica = isReplica(ctx, settings);
  Identity id{.DeviceID = readSetting(ctx, settings, kDeviceID),
              .StoreID = readSetting(ctx, settings, kStoreID),
              .MerchantID = readSetting(ctx, settings, kMerchantID),
              .Token = readSetting(ctx, settings, kToken),
              .PublicKey = readSetting(ctx, settings, kPublicKey)};
  // The first start takes the configured device id or makes a new one, and saves it so that later
  // starts keep the same identity.
  if (id.DeviceID.empty()) {
    id.DeviceID = !m.DeviceID.empty() ? m.DeviceID : newDeviceID();
    if (auto st = settings.Set(ctx, kDeviceID, id.DeviceID); !st) {
      logging::L().Warnf("enrolment: persist device_id: {}", st.error());
    }
  }
  std::string vouched;
  // A replica whose device is already recorded as registered is waiting for its credential.
  // CurrentStatus reports this as RedeemPending for as long as the device id stays the same.
  if (replica && m.ClientID.empty() && readSetting(ctx, settings, kDeviceRegistered) == id.DeviceID) {
    vouched = id.DeviceID;
  }
  {
    std::unique_lock lock(state().mu);
    State& s = state();
    s.id = id;
    // The pins must be taken before the config is filled further down; afterwards every stored
    // value would look as if it had been configured.
    s.client_pinned = !m.ClientID.empty();
    s.store_pinned = store_pinned;
    s.token_pinned = !m.MerchantToken.empty();
    s.device_pinned = !m.DeviceID.empty();
    s.identity_reset = false;
    s.vouched_device_id = vouched;
    s.status_store_id = !m.ClientID.empty() ? m.StoreID : id.StoreID;
  }
  setUnsaved(false);
  if (m.DeviceID.empty()) m.DeviceID = id.DeviceID;
  if (m.ClientID.empty()) m.ClientID = id.MerchantID;
  // The stored store replaces a configured one unless the environment pins it: with store-1 in the
  // config and store-2 stored, store-2 is used.
  if (!id.StoreID.empty() && !store_pinned) m.StoreID = id.StoreID;
  // A compiled key overrides both the configured and the stored one; the stored key is the last
  // resort.
  if (std::string key = compiledKey(); !key.empty()) {
    m.PublicKey = key;
  } else if (m.PublicKey.empty()) {
    m.PublicKey = id.PublicKey;
  }
  if (m.MerchantToken.empty()) m.MerchantToken = id.Token;
  kickApprovalKeyReportUnlessStopped(ctx, settings, m);
  // Without an endpoint or tasks the identity is loaded but nothing runs in the background.
  if (m.EndpointURL.empty() || !start_tasks) return;
  bool client_configured;
  {
    std::shared_lock lock(state().mu);
    client_configured = state().client_pinned;
  }
  if (!replica && !client_configured) startAutoRegister(ctx, cfg, settings);
  std::string name = DeviceName(ctx, settings);
  // A replica gets its credential through its own loop and does not register its device here.
  if (replica && !client_configured) {
    wg.Go("enroll.replicaLoop", [ctx, &settings, m] { replicaLoop(ctx, settings, m); });
    return;
  }
  // Needed when the shop's credential is there but this device id is not recorded under it, as
  // after an earlier failed registration.
  bool device_needed = !replica && !client_configured && !m.StoreID.empty() && !m.MerchantToken.empty() &&
                       readSetting(ctx, settings, kDeviceRegistered) != id.DeviceID;
  if (device_needed) {
    wg.Go("enroll.run", [ctx, &settings, m, name] { runDeviceTask(ctx, name, settings, m); });
  }
}

// Returns a copy of the config with the current identity laid over it. The caller's config may
// date from the start, so a value in memory replaces it unless pinned: after a move from store-1
// to store-2 a config that still says store-1 yields store-2.
config::Config Effective(const config::Config& cfg) {
  config::Config out = cfg;
  config::MarketplaceConfig& m = out.Marketplace;
  {
    std::shared_lock lock(state().mu);
    const State& s = state();
    // After an identity reset the copied values in the config belong to the old identity, so
    // memory wins even where it is empty.
    if (m.DeviceID.empty() || (s.identity_reset && !s.device_pinned)) m.DeviceID = s.id.DeviceID;
    if (m.ClientID.empty() || (s.identity_reset && !s.client_pinned)) m.ClientID = s.id.MerchantID;
    if ((!s.id.StoreID.empty() || s.identity_reset) && !s.store_pinned) m.StoreID = s.id.StoreID;
    // A key already in the config stays; the one in memory fills a gap.
    if (m.PublicKey.empty()) m.PublicKey = s.id.PublicKey;
    if (m.MerchantToken.empty() || (!s.token_pinned && (!s.id.Token.empty() || s.identity_reset))) {
      m.MerchantToken = s.id.Token;
    }
  }
  if (std::string key = compiledKey(); !key.empty()) m.PublicKey = key;
  return out;
}

EnrolmentStatus CurrentStatus() {
  std::shared_lock lock(state().mu);
  const State& s = state();
  // Store and token are both needed, and each may come from a pin or from memory.
  bool ready = (s.store_pinned || !s.id.StoreID.empty()) && (s.token_pinned || !s.id.Token.empty());
  EnrolmentStatus st{.Registered = s.client_pinned || ready, .StoreID = s.status_store_id, .DeviceID = s.id.DeviceID};
  // The vouch counts only for the device id it was given for, so a till with a new id is not
  // pending.
  st.RedeemPending = !st.Registered && !s.vouched_device_id.empty() && s.vouched_device_id == s.id.DeviceID;
  return st;
}

// A pinned store is not kept in the identity, so it has to come from the config. The lock is
// released first because both branches take it again.
std::string StoreInUse(const config::Config& cfg) {
  bool pinned;
  {
    std::shared_lock lock(state().mu);
    pinned = state().store_pinned;
  }
  return pinned ? Effective(cfg).Marketplace.StoreID : CurrentStatus().StoreID;
}

bool CredentialsComplete(const config::MarketplaceConfig& m) {
  return !m.EndpointURL.empty() && !m.StoreID.empty() && !m.MerchantToken.empty();
}

bool HasCredentials(const config::Config& cfg) { return CredentialsComplete(Effective(cfg).Marketplace); }

// The setting comes before the config, and a placeholder name counts as no name. An empty result
// means the shop is not named yet.
std::string shopName(const Context& ctx, const config::Config& cfg, Settings& settings) {
  if (auto v = settings.Get(ctx, "store.name"); v) {
    std::string name(TrimSpace(v->value_or("")));
    if (!config::IsPlaceholderStoreName(name)) return name;
  }
  std::string configured(TrimSpace(cfg.StoreName));
  return config::IsPlaceholderStoreName(configured) ? std::string() : configured;
}

bool AwaitingShopName(const Context& ctx, const config::Config& cfg, Settings& settings) {
  return !CurrentStatus().Registered && !isReplica(ctx, settings) && shopName(ctx, cfg, settings).empty();
}

void ForgetReplicaVouch() {
  std::unique_lock lock(state().mu);
  state().vouched_device_id.clear();
}

void HoldRegistration() {
  registration_held_until.store((clock::Now() + kHoldFor).time_since_epoch().count());
}

bool RegistrationHeld() {
  int64_t until = registration_held_until.load();
  // The hold runs out by comparison with the clock; nothing has to clear it.
  return until != 0 && clock::Now().time_since_epoch().count() < until;
}

void ReleaseRegistration() { registration_held_until.store(0); }

// Blocks until the slot is free and returns false when the context ends first. Each true needs
// exactly one releaseAttempt. The slot does not know its holder, so a second call from the same
// attempt would wait for itself.
bool acquireAttempt(const Context& ctx) {
  Slot& s = slot();
  std::unique_lock lock(s.mu);
  if (!s.cv.wait(lock, ctx.Token(), [&] { return !s.held; })) return false;
  s.held = true;
  return true;
}

void releaseAttempt() {
  Slot& s = slot();
  {
    std::lock_guard lock(s.mu);
    // Releasing a slot that is not held means the pairing is broken and two attempts could run at
    // once, so the process stops instead of going on.
    if (!s.held) {
      logging::L().Errorf("enroll: releaseAttempt called without a matching acquireAttempt");
      std::abort();
    }
    s.held = false;
  }
  // Notified after unlocking, so the woken waiter can take the mutex at once. One is enough,
  // because only one can enter.
  s.cv.notify_one();
}

// A replica uses the name synced to it, even an empty one; a main till prefers its own name and
// falls back to the synced one.
std::string DeviceName(const Context& ctx, Settings& settings) {
  std::string synced = TrimmedCopy(readSetting(ctx, settings, "sync.till_name"));
  if (isReplica(ctx, settings)) return synced;
  std::string own = TrimmedCopy(readSetting(ctx, settings, "till.name"));
  return own.empty() ? synced : own;
}

Result<std::string> ReportedTillID(const Context& ctx, Settings& settings) {
  for (std::string_view key : {"sync.till_id", "till_identity.cloud_id", "lan_discovery.till_id"}) {
    auto v = settings.Get(ctx, key);
    // A failed read ends the search. Going on to the next key could report a different id for the
    // same till.
    if (!v) return Fail(v.error());
    if (std::string id(TrimSpace(v->value_or(""))); !id.empty()) return id;
  }
  // Created once: the pairing screens and the LAN link may create it at the
  // same moment, and a till whose identity changed under them would show a
  // peer another verification code than its own.
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  return settings.GetOrCreate(ctx, "lan_discovery.till_id", *id);
}

// ---- signing key ----

std::string signingKeyURL(std::string_view endpoint) {
  std::string base = trimSlashes(endpoint);
  if (base.ends_with("/api")) base.resize(base.size() - 4);
  return base + "/ui/api/signing-key";
}

// Plain HTTP passes only for loopback addresses, so credentials do not cross a network in the
// clear. The scheme must be in lower case.
Status checkEndpoint(std::string_view url) {
  if (url.starts_with("https://")) return Ok();
  if (url.starts_with("http://") && config::isLoopbackURL(url)) return Ok();
  return Fail(ErrInsecureEndpoint);
}

Status fetchSigningKey(const Context& ctx, std::string_view endpoint, Settings& settings) {
  auto resp = sendJSON(ctx, "GET", signingKeyURL(endpoint), "", "", 64 * 1024);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Errorf("signing-key returned {}", resp->status));
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("data") || !j["data"].is_object()) {
    return Fail(Error("decode signing-key response: not a JSON object with data"));
  }
  const auto& data = j["data"];
  auto text = [&](const char* k) { return data.contains(k) && data[k].is_string() ? data[k].get<std::string>() : ""; };
  std::string algorithm = text("algorithm");
  if (algorithm != "ed25519") return Fail(Errorf("unsupported signing algorithm \"{}\"", algorithm));
  std::string hex = text("public_key_hex");
  // An ed25519 public key has 32 bytes, which is 64 hex digits.
  bool valid = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!valid) return Fail(Error("signing-key response is not a valid ed25519 public key"));
  {
    // A key the till already holds is never replaced by a fetched one.
    std::unique_lock lock(state().mu);
    if (!state().id.PublicKey.empty()) return Ok();
    state().id.PublicKey = hex;
  }
  // If saving fails the key still serves this process, and the next start fetches it again.
  if (auto st = settings.Set(ctx, kPublicKey, hex); !st) {
    logging::L().Warnf("enrolment: persist public_key: {}", st.error());
  }
  logging::L().Infof("enrolment: marketplace signing key pinned ({}…)", hex.substr(0, 12));
  return Ok();
}

// Returns the effective config, fetching the signing key first when it is missing. Failure is not
// an error here: the config then comes back without a key, and the next call tries again.
config::Config EnsureSigningKey(const Context& ctx, const config::Config& cfg, Settings& settings) {
  config::Config eff = Effective(cfg);
  if (!eff.Marketplace.PublicKey.empty() || eff.Marketplace.EndpointURL.empty()) return eff;
  auto [limited, cancel] = WithTimeout(ctx, kSigningKeyWait);
  // Whoever holds the slot may be fetching the same key. When the wait runs out, the caller goes
  // on without it.
  if (!acquireAttempt(limited)) {
    cancel();
    return eff;
  }
  // Looked up again with the slot held, since the attempt before this one may have brought the
  // key.
  bool missing;
  {
    std::shared_lock lock(state().mu);
    missing = state().id.PublicKey.empty();
  }
  if (missing) {
    if (auto st = fetchSigningKey(limited, eff.Marketplace.EndpointURL, settings); !st) {
      logging::L().Infof("enrolment: lazy signing-key fetch failed (next plugin action retries): {}", st.error());
    }
  }
  // Built anew, because the earlier copy was made before the key arrived.
  eff = Effective(cfg);
  releaseAttempt();
  cancel();
  return eff;
}

// ---- registration ----

std::string RegisterHTTPError::Text() const {
  return fmt::format("{} returned {}: {}", Op.empty() ? "register" : Op, Status, Body);
}

// The struct travels with the error as its detail, so later checks read status and code instead of
// parsing the text.
Error RegisterHTTPError::AsError() const { return Error(Text()).WithDetail(*this); }

Error newCloudHTTPError(std::string_view op, int status, std::string_view body) {
  RegisterHTTPError e{.Op = std::string(op), .Status = status};
  // The text is limited for logs and messages, while the code below is read from the whole body,
  // so a long answer does not lose it.
  e.Body = std::string(TrimSpace(body.substr(0, std::min(body.size(), kErrorBodyLimit))));
  e.Code = jsonMember(body, {"error", "code"});
  return e.AsError();
}

std::optional<std::string> challengeOf(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) return std::nullopt;
  const auto& d = j["data"];
  if (!d.contains("challenge") || !d["challenge"].is_string()) return std::nullopt;
  std::string c = d["challenge"].get<std::string>();
  // Takes 1 to 128 characters without line breaks; anything else counts as no challenge.
  if (c.empty() || c.size() > 128 || c.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return c;
}

// Accepts two letters in either case with blanks around them: " de " gives DE, "Germany" gives an
// empty string.
std::string countryCode(std::string_view country) {
  std::string c(TrimSpace(country));
  for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (c.size() != 2 || !std::isupper(static_cast<unsigned char>(c[0])) ||
      !std::isupper(static_cast<unsigned char>(c[1]))) {
    return {};
  }
  return c;
}

std::string regionForCountry(std::string_view country) { return countryCode(country) == "DE" ? "de" : ""; }

// Remembers the refusals that make further automatic attempts pointless; EnsureRegistered reads
// them. Other errors leave both markers as they are, and a success clears them.
void noteRegisterOutcome(const Context& ctx, Settings& settings, const std::optional<Error>& err) {
  Time now = clock::Now();
  if (err) {
    if (auto live = IsDeviceLive(*err)) {
      // The cloud's time is limited to 73 hours from now, so a date 100 hours ahead blocks for 73.
      // A missing or past date blocks for one hour.
      Time until = *live != Time{} && *live > now ? std::min(*live, now + std::chrono::hours(73))
                                                  : now + std::chrono::hours(1);
      if (auto st = settings.Set(ctx, kBlockedUntil, FormatRFC3339UTC(until)); !st) {
        logging::L().Warnf("enrolment: persist register block: {}", st.error());
      }
    } else if (IsKeyRefused(*err)) {
      if (auto st = settings.Set(ctx, kKeyRefused, FormatRFC3339UTC(now)); !st) {
        logging::L().Warnf("enrolment: persist key refusal: {}", st.error());
      }
    }
    return;
  }
  for (std::string_view key : {kBlockedUntil, kKeyRefused}) {
    auto v = settings.Get(ctx, key);
    // Skipped when already empty, to spare a write after each ordinary registration.
    if (!v || v->value_or("").empty()) continue;
    if (auto st = settings.Set(ctx, key, ""); !st) logging::L().Warnf("enrolment: clear {}: {}", key, st.error());
  }
}

// The caller must hold the attempt slot.
Registered registerLocked(const Context& ctx, const config::Config& cfg, Settings& settings, bool anonymous) {
  config::Config eff = Effective(cfg);
  std::optional<Error> err;
  // Asked again inside the slot, because the attempt this one waited for may have registered the
  // till.
  if (!CurrentStatus().Registered) {
    // A replica takes its own path whatever the caller asked for. An anonymous registration needs
    // no shop name; a named one without a name fails without a request.
    if (isReplica(ctx, settings)) {
      err = registerOnReplica(ctx, settings, eff.Marketplace);
    } else if (anonymous) {
      err = registerWith(ctx, settings, eff.Marketplace, std::nullopt, "");
    } else if (auto name = shopName(ctx, cfg, settings); !name.empty()) {
      err = registerWith(ctx, settings, eff.Marketplace, name, "");
    } else {
      err = ErrShopNotNamed;
    }
    noteRegisterOutcome(ctx, settings, err);
  }
  bool has_key;
  {
    std::shared_lock lock(state().mu);
    has_key = !eff.Marketplace.PublicKey.empty() || !state().id.PublicKey.empty();
  }
  // The key is fetched even when the registration failed, since it needs no credential.
  if (!has_key) {
    auto st = fetchSigningKey(ctx, eff.Marketplace.EndpointURL, settings);
    // The registration's error comes first and is not replaced by the key's.
    if (!st && !err) err = st.error();
  }
  return {CurrentStatus(), err};
}

Registered RegisterNow(const Context& ctx, const config::Config& cfg, Settings& settings, bool anonymous) {
  if (Effective(cfg).Marketplace.EndpointURL.empty()) return {CurrentStatus(), ErrEndpointNotConfigured};
  if (!acquireAttempt(ctx)) return {CurrentStatus(), withAttemptNotStarted(ctx)};
  // Gives the slot back on every return below.
  AttemptGuard release;
  return registerLocked(ctx, cfg, settings, anonymous);
}

bool CanReconnect(const Context& ctx, Settings& settings) { return !reconnectGate(ctx, settings); }

Registered Reconnect(const Context& ctx, const config::Config& cfg, Settings& settings) {
  config::Config eff = Effective(cfg);
  if (eff.Marketplace.EndpointURL.empty()) return {CurrentStatus(), ErrEndpointNotConfigured};
  if (auto gate = reconnectGate(ctx, settings)) return {CurrentStatus(), gate};
  if (!acquireAttempt(ctx)) return {CurrentStatus(), withAttemptNotStarted(ctx)};
  AttemptGuard release;
  std::string store, token;
  {
    // Read after the slot is taken, since the attempt before this one may have changed the
    // identity.
    std::shared_lock lock(state().mu);
    store = state().id.StoreID;
    token = state().id.Token;
  }
  if (store.empty() || token.empty()) return {CurrentStatus(), ErrCannotReconnect};
  // Passing the current store makes the till refuse an answer for a different shop, so a reconnect
  // cannot move it unnoticed.
  auto err = registerWith(ctx, settings, eff.Marketplace, shopName(ctx, cfg, settings), store);
  noteRegisterOutcome(ctx, settings, err);
  return {CurrentStatus(), err};
}

Registered StartAsNewStore(const Context& ctx, const config::Config& cfg, Settings& settings) {
  config::Config eff = Effective(cfg);
  if (eff.Marketplace.EndpointURL.empty()) return {CurrentStatus(), ErrEndpointNotConfigured};
  if (auto gate = reconnectGate(ctx, settings)) return {CurrentStatus(), gate};
  if (!acquireAttempt(ctx)) return {CurrentStatus(), withAttemptNotStarted(ctx)};
  AttemptGuard release;
  // The till keeps its shop and credential until the cloud has given it a
  // new one: only a valid answer replaces them.
  std::string name = shopName(ctx, cfg, settings);
  if (name.empty()) return {CurrentStatus(), ErrShopNotNamed};
  // A new device id, so the cloud does not see the old device coming back, and no expected store.
  Request req{.device_id = newDeviceID(), .shop_name = name};
  auto a = exchange(ctx, settings, req, eff.Marketplace);
  if (!a) {
    noteRegisterOutcome(ctx, settings, a.error());
    return {CurrentStatus(), a.error()};
  }
  // The markers concern the old device id and would otherwise keep blocking the new one.
  for (std::string_view key : {kBlockedUntil, kKeyRefused}) {
    if (auto st = settings.Set(ctx, key, ""); !st) logging::L().Warnf("enrolment: new shop: clear {}: {}", key, st.error());
  }
  std::string previous = switchIdentity(ctx, settings, false, req.device_id,
                                        adoption{req.device_id, a->store_id, a->merchant_id, a->token});
  logging::L().Infof("enrolment: till registered with marketplace as {} (device {})", a->store_id, req.device_id);
  storeLeft(ctx, previous, a->store_id);
  // Resolved again, because eff still carries the shop that was just left.
  kickApprovalKeyReport(Effective(cfg).Marketplace);
  credentialChanged();
  return {CurrentStatus(), std::nullopt};
}

// Makes one attempt before a marketplace call and returns the effective config whatever the
// outcome, so the call itself shows what is missing. A hold, a stop or a remembered refusal
// prevents the attempt.
config::Config EnsureRegistered(const Context& ctx, const config::Config& cfg, Settings& settings) {
  bool skip = RegistrationHeld() || CurrentStatus().Registered || registrationStopped(ctx, settings) ||
              RegisterBlockedUntil(ctx, settings) != Time{} || KeyRefusedAt(ctx, settings) != Time{};
  if (!skip) {
    // The shop must have a name before this registers, even though the registration itself is
    // anonymous and does not send it.
    if (shopName(ctx, cfg, settings).empty()) {
      logging::L().Infof("enrolment: registration waits until the shop is named (marketplace call will surface it)");
    } else if (auto r = RegisterNow(ctx, cfg, settings, true); r.err) {
      logging::L().Infof("enrolment: lazy registration failed (marketplace call will surface it): {}", *r.err);
    }
  }
  return Effective(cfg);
}

// Nothing means another kind of error. The zero time means the device is live but the cloud gave
// no readable date, for which noteRegisterOutcome uses one hour.
std::optional<Time> IsDeviceLive(const Error& err) {
  const RegisterHTTPError* h = httpErrorOf(err);
  if (!h || h->Status != 409 || h->Code != "device_live") return std::nullopt;
  if (auto t = ParseRFC3339(TrimSpace(jsonMember(h->Body, {"data", "usable_from"})))) return t->time;
  return Time{};
}

Time RegisterBlockedUntil(const Context& ctx, Settings& settings) {
  Time t = readTime(ctx, settings, kBlockedUntil);
  // A block that has passed reads as no block, so the setting need not be cleared for registration
  // to go on.
  return t > clock::Now() ? t : Time{};
}

Time KeyRefusedAt(const Context& ctx, Settings& settings) { return readTime(ctx, settings, kKeyRefused); }

bool IsKeyRefused(const Error& err) { return As<KeyRefused>(err) != nullptr; }
bool IsUpdateNeeded(const Error& err) { return Is(err, ErrKeyProofUnsupported); }
bool IsRateLimited(const Error& err) { return httpCode(err, 429, ""); }
bool IsStoreNotReusable(const Error& err) { return httpCode(err, 409, "store_not_reusable"); }
bool IsServiceRefused(const Error& err) { return httpCode(err, 403, "service_unavailable"); }

Status CheckCloudEndpoint(std::string_view url) { return checkEndpoint(url); }

}  // namespace cv::enroll
