/*
 * Gets a replica its own cloud device through its main till, and holds the main till's side of
 * that exchange. replicaLoop requests a vouch, checks and records it, redeems its code for a token
 * of the replica's own, and then caches the relayed entitlement. If the main till has no such
 * endpoint, the replica registers its device directly with the shop's credential. VouchForReplica
 * answers the request on the main till. The identity in state() is shared, so it is copied or
 * changed under its mutex in short scopes that end before any request is sent.
 */
#include "internal/cloud/enrol/replica.h"

#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/reporting_policy.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"

namespace cv::enroll {

const Error ErrMainTillNotRegistered("enrol: main till is not registered with the cloud");
const Error ErrInvalidReplicaDevice("enrol: invalid replica device request");
const Error ErrRegistrationStopped("enrolment: registration stopped for this shop");
const Error ErrNoCloudDeviceEndpoint("enrol: main till has no cloud-device endpoint");
const Error ErrNotPairedReplica("not a paired replica");
const Error ErrRedeemRejected("redeem answer rejected");

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Waits after consecutive failures, picked by the attempt number: 30 seconds after the first, 1800
// from the fifth on.
constexpr std::chrono::nanoseconds kReplicaRetry[] = {30s, 120s, 300s, 900s, 1800s};
// Six hours; the loop goes on after a success, so vouch and entitlement are refreshed at this
// pace.
constexpr auto kAfterSuccess = 21600s;
// Caps the answer's body in bytes, for the main till's vouch and for the cloud's redemption alike.
constexpr size_t kVouchLimit = 16384;

// Lets the pinned token warning appear once per process, as the loop would otherwise repeat it
// with each vouch.
std::atomic<bool> pinned_redeem_warned{false};

std::mutex factory_mu;
// The caller must hold factory_mu. The object is never destroyed, so it stays usable while the
// process shuts down.
VouchSourceFactory& factoryOverride() {
  static auto* f = new VouchSourceFactory();
  return *f;
}

// A refused redemption: "cloud answered <status> <code>".
struct redeemError {
  int status = 0;
  // Either a well-formed code from the cloud or "(no error code)". It travels as the error's
  // detail, so the retry decision does not depend on message text.
  std::string code;
};

// Missing and wrongly typed members both give empty text, which the callers' checks then refuse or
// ignore.
std::string textIn(const json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}

// Returns a copy, because the id may be replaced as soon as the lock is released.
std::string ownDevice() {
  std::shared_lock lock(state().mu);
  return state().id.DeviceID;
}

// Asks the main till over the peer transport, which pins its TLS key.
class primarySource final : public VouchSource {
 public:
  explicit primarySource(Settings& kv) : kv_(&kv) {}
  Result<Vouch> RequestVouch(const Context& ctx, std::string_view device_id, std::string_view version) override {
    // Address and bearer are read anew for each request, so a changed pairing takes effect without
    // restarting the loop.
    std::string base = trimSlashes(TrimSpace(readSetting(ctx, *kv_, "sync.primary_url")));
    std::string bearer = TrimmedCopy(readSetting(ctx, *kv_, "sync.bearer"));
    if (base.empty() || bearer.empty()) return Fail(ErrNotPairedReplica);
    std::string body = json{{"device_id", device_id}, {"version", version}}.dump();
    netaccess::Request req = netaccess::JSONPost(base + "/api/sync/cloud-device", body);
    req.headers.push_back({"Authorization", "Bearer " + bearer});
    req.max_response_body = kVouchLimit;
    auto resp = client().Do(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->status == 200) {
      json j = json::parse(resp->body, nullptr, false);
      if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) {
        return Fail(Error("decode main till's answer: not a vouch"));
      }
      const json& d = j["data"];
      // Missing fields are not refused here: an empty or foreign device id is caught in
      // applyVouchRedeem, and an empty store or code ends the redemption early.
      Vouch v{textIn(d, "store_id"), textIn(d, "device_id"), std::nullopt, textIn(d, "redeem_code")};
      if (d.contains("entitlement") && d["entitlement"].is_object()) {
        const json& e = d["entitlement"];
        // A block without a time still becomes a Cached; RelayValues refuses it later and the
        // replica's cache stays as it is.
        Cached c{textIn(e, "last_confirmed_at"), std::nullopt};
        if (e.contains("claimed") && e["claimed"].is_boolean()) c.Claimed = e["claimed"].get<bool>();
        v.Entitlement = c;
      }
      return v;
    }
    // These three statuses are taken to mean that the main till does not offer the endpoint, which
    // makes replicaAttempt register directly. Any other failure is retried through the main till.
    if (resp->status == 401 || resp->status == 404 || resp->status == 405) return Fail(ErrNoCloudDeviceEndpoint);
    // At most 256 bytes of the answer reach the error text and so the log.
    std::string text = TrimmedCopy(std::string_view(resp->body).substr(0, std::min<size_t>(resp->body.size(), 256)));
    // This refusal keeps its status and code as a typed error, where the others become plain text.
    if (resp->status == 403 && jsonMember(resp->body, {"error"}) == "service_unavailable") {
      return Fail(RegisterHTTPError{.Op = "main till", .Status = 403, .Code = "service_unavailable", .Body = text}
                      .AsError());
    }
    return Fail(Errorf("main till answered {}: {}", resp->status, text));
  }

 private:
  Settings* kv_;
};

std::unique_ptr<VouchSource> vouchSource(Settings& settings) {
  {
    std::lock_guard lock(factory_mu);
    // The factory runs while factory_mu is held, so it must not call setVouchSourceForTest, which
    // would lock the same mutex again.
    if (factoryOverride()) return factoryOverride()(settings);
  }
  // The source keeps a pointer to the settings, so they must outlive it.
  return std::make_unique<primarySource>(settings);
}

Result<std::string> postRedeem(const Context& ctx, std::string_view endpoint, std::string_view store,
                               std::string_view device, std::string_view code) {
  std::string body = json{{"store_id", store}, {"device_id", device}, {"code", code}}.dump();
  auto resp = sendJSON(ctx, "POST", trimSlashes(endpoint) + "/v1/stores/devices/redeem", body, "", kVouchLimit);
  if (!resp) return Fail(Wrap(resp.error(), "redeem request"));
  // Wrapping ErrRedeemRejected lets the caller recognise an unusable answer, whatever the reason
  // in the text.
  auto rejected = [](std::string_view why) {
    return Errorw(fmt::format("{}: {}", ErrRedeemRejected.message(), why), {ErrRedeemRejected});
  };
  if (resp->status == 200) {
    json j = json::parse(resp->body, nullptr, false);
    if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) return Fail(rejected("not valid JSON"));
    const json& d = j["data"];
    // The answer must name the device and store that were asked for, or this till could adopt a
    // credential meant for another.
    if (textIn(d, "device_id") != device) return Fail(rejected("it names another device"));
    if (textIn(d, "store_id") != store) return Fail(rejected("it names another store"));
    std::string token = textIn(d, "device_token");
    // Only the length is reported, which keeps the token itself out of the log.
    if (!validRotatedToken(token)) return Fail(rejected(fmt::format("malformed credential (length {})", token.size())));
    return token;
  }
  std::string c = jsonMember(resp->body, {"error", "code"});
  // A code that is not well-formed is replaced, so text from the answer does not pass into the
  // message unchecked.
  redeemError e{resp->status, cloudCode(c) ? c : "(no error code)"};
  return Fail(Error(fmt::format("cloud answered {} {}", e.status, e.code)).WithDetail(e));
}

// Answers whether a fresh code soon may mend a failed redemption.
bool redeemOwnCredential(const Context& ctx, Settings& settings, std::string_view device,
                         const config::MarketplaceConfig& m, const Vouch& v) {
  // An ordinary till keeps its credential, and a vouch without a code simply has nothing to
  // redeem.
  if (v.RedeemCode.empty() || !isReplica(ctx, settings)) return false;
  std::string persisted_store, current;
  bool store_pinned, token_pinned;
  {
    // Copies what is needed in one go, so that the values match each other and the lock is not
    // held during the request.
    std::shared_lock lock(state().mu);
    persisted_store = state().id.StoreID;
    current = state().id.Token;
    store_pinned = state().store_pinned;
    token_pinned = state().token_pinned;
  }
  if (token_pinned) {
    // exchange returns the earlier value, so only the first caller logs, even when two threads
    // arrive together.
    if (!pinned_redeem_warned.exchange(true)) {
      logging::L().Warnf(
          "enrolment: the main till relayed a code for this replica's own cloud credential, but "
          "CV_MARKETPLACE_MERCHANT_TOKEN pins the token, so it was not redeemed; unset it before the shop's shared "
          "token is retired");
    }
    return false;
  }
  if (device.empty() || v.StoreID.empty() || TrimSpace(m.EndpointURL).empty()) {
    logging::L().Infof(
        "enrolment: not redeeming this replica's cloud credential: no store, device or marketplace endpoint yet");
    return false;
  }
  if (!ValidRedeemCode(v.RedeemCode)) {
    logging::L().Warnf("enrolment: ignored a malformed redeem code from the main till (length {})", v.RedeemCode.size());
    return false;
  }
  // A pinned shop wins over the stored setting, and the shop held in memory serves only when that
  // is empty. If all are empty the vouched shop is accepted, since there is nothing to contradict
  // it.
  std::string own = store_pinned ? TrimmedCopy(m.StoreID) : TrimmedCopy(readSetting(ctx, settings, "marketplace.store_id"));
  if (own.empty()) own = TrimmedCopy(persisted_store);
  if (!own.empty() && own != v.StoreID) {
    logging::L().Warnf(
        "enrolment: the main till vouched for this replica under store {}, but this till belongs to store {}; not "
        "redeeming",
        Quote(v.StoreID), Quote(own));
    return false;
  }
  auto token = postRedeem(ctx, m.EndpointURL, v.StoreID, device, v.RedeemCode);
  if (!token) {
    // Empty when the request itself failed or the answer was rejected, hence the checks of e
    // before its fields are used.
    const redeemError* e = As<redeemError>(token.error());
    // Refusals that a fresh code would not mend return false, so the loop waits its full six
    // hours. A 409 with device_revoked ends here, while a 503 without one of the listed codes
    // falls through and is retried after 30 seconds on the first attempt.
    if (Is(token.error(), ErrRedeemRejected) ||
        (e && (e->status == 403 || e->code == "already_redeemed" || e->code == "device_revoked"))) {
      logging::L().Warnf(
          "enrolment: redeeming this replica's own cloud credential was refused: {}; keeping the current credential",
          token.error());
      return false;
    }
    if (e && e->code == "device_exists") {
      logging::L().Infof("enrolment: this replica's device already holds a cloud credential: {}", token.error());
      return false;
    }
    logging::L().Infof(
        "enrolment: redeeming this replica's own cloud credential failed (will retry with a fresh code soon): {}",
        token.error());
    return true;
  }
  // The cloud handed out the token already in use, so there is nothing to store.
  if (*token == current) return false;
  if (!adoptOwnCredential(ctx, settings, *token, v.StoreID)) return false;
  logging::L().Infof("enrolment: this replica now uses its own cloud credential (device {})", device);
  return false;
}

void applyRelayedEntitlement(const Context& ctx, Settings& settings, const std::optional<Cached>& c) {
  if (!c) return;
  auto values = RelayValues(*c);
  if (!values) {
    logging::L().Warnf("enrolment: ignoring the main till's entitlement (cache kept): {}", values.error());
    return;
  }
  const std::string relayed = (*values)["entitlement.last_confirmed_at"];
  auto mine = ParseRFC3339(TrimSpace(readSetting(ctx, settings, "entitlement.last_confirmed_at")));
  auto theirs = ParseRFC3339(relayed);
  // A replica that has the later confirmation keeps it: own 09:00 against relayed 08:00 changes
  // nothing. Equal times are written again, and an own time that is missing or unreadable is
  // replaced.
  if (mine && theirs && mine->time > theirs->time) return;
  // The flag is written before its time. If the flag cannot be stored, the function returns with
  // the old time in place, so the cache never claims a newer confirmation than its flag has.
  for (std::string_view key : {"entitlement.claimed", "entitlement.last_confirmed_at"}) {
    auto it = values->find(std::string(key));
    // The claimed flag is missing when the main till does not know it; the replica then keeps its
    // own.
    if (it == values->end()) continue;
    if (auto st = settings.Set(ctx, key, it->second); !st) {
      logging::L().Warnf("enrolment: persist relayed {}: {} (will retry on the next vouch)", key, st.error());
      return;
    }
  }
}

// (retry soon, error)
std::pair<bool, std::optional<Error>> applyVouchRedeem(const Context& ctx, Settings& settings,
                                                       const config::MarketplaceConfig& m, const Vouch& v) {
  std::string device = ownDevice();
  // A vouch for another device must leave no trace, so this check comes before any write.
  if (v.DeviceID != device) {
    return {false, Errorf("enrol: main till vouched for device {}, this till is {}", Quote(v.DeviceID), Quote(device))};
  }
  // Stored before the copy in memory changes, so a failed write leaves both as they were and the
  // attempt is repeated.
  if (auto st = settings.Set(ctx, "marketplace.device_registered", device); !st) {
    return {false, Errorw(fmt::format("enrol: persist marketplace.device_registered: {}", st.error().message()),
                          {st.error()})};
  }
  if (isReplica(ctx, settings)) {
    std::unique_lock lock(state().mu);
    state().vouched_device_id = device;
  }
  // Written only once, so later vouches do not move the time of the first enrolment. A failed
  // write is only logged, because the vouch holds without it.
  if (TrimSpace(readSetting(ctx, settings, "marketplace.enrolled_at")).empty()) {
    if (auto st = settings.Set(ctx, "marketplace.enrolled_at", nowText()); !st) {
      logging::L().Warnf("enrolment: persist enrolled_at: {}", st.error());
    }
  }
  retryUnsaved(ctx, settings);
  bool soon = redeemOwnCredential(ctx, settings, device, m, v);
  // Runs whatever the redemption gave, so a replica without its own token still receives the
  // entitlement.
  applyRelayedEntitlement(ctx, settings, v.Entitlement);
  return {soon, std::nullopt};
}

// (delay before the next attempt, success)
std::pair<std::chrono::nanoseconds, bool> replicaAttempt(const Context& ctx, Settings& settings, VouchSource& source,
                                                         size_t attempt, const config::MarketplaceConfig& m) {
  // The index stops at the last entry: attempt 7 uses entry 4, which is 1800 seconds.
  std::chrono::nanoseconds delay = kReplicaRetry[std::min(attempt, std::size(kReplicaRetry) - 1)];
  auto v = source.RequestVouch(ctx, ownDevice(), buildinfo::Version());
  if (!v && Is(v.error(), ErrNoCloudDeviceEndpoint)) {
    // No wait is added here; the loop goes straight to waitFor, which decides whether it ends.
    if (!acquireAttempt(ctx)) return {0ns, false};
    std::optional<Error> err;
    {
      // Gives the attempt back at the end of this block, before the loop starts its long wait. It
      // may be created only after acquireAttempt succeeded.
      AttemptGuard release;
      config::MarketplaceConfig with = m;
      // Shop and token are taken together from one call, so that a token is not sent with another
      // shop's id.
      std::tie(with.StoreID, with.MerchantToken) = currentStoreAuth(m);
      if (!with.StoreID.empty() && !with.MerchantToken.empty()) {
        if (auto st = registerDevice(ctx, DeviceName(ctx, settings), settings, with); !st) err = st.error();
      }
    }
    if (!err) return {kAfterSuccess, true};
    logging::L().Infof("enrolment: register replica device under store failed (will retry): {}", *err);
    return {delay, false};
  }
  // Without a main till's address and bearer, quick retries are pointless, so the longest delay
  // applies from the first attempt.
  if (!v && Is(v.error(), ErrNotPairedReplica)) return {kReplicaRetry[std::size(kReplicaRetry) - 1], false};
  if (!v) {
    logging::L().Infof("enrolment: main till could not register this replica in the cloud (will retry): {}", v.error());
    return {delay, false};
  }
  auto [soon, err] = applyVouchRedeem(ctx, settings, m, *v);
  if (err) {
    logging::L().Infof("enrolment: record main till's vouch failed (will retry): {}", *err);
    return {delay, false};
  }
  // Counts as a failure although the vouch was recorded: the short delay brings another vouch with
  // a fresh code, and repeated trouble lengthens the wait.
  if (soon) return {delay, false};
  return {kAfterSuccess, true};
}

}  // namespace

bool ValidRedeemCode(std::string_view code) {
  // FullMatch ties the pattern to the whole text, so an empty code, a blank or a 129th character
  // fails. The pattern is compiled once, on first use.
  static const re2::RE2 pattern("[A-Za-z0-9_-]{1,128}");
  return re2::RE2::FullMatch(re2::StringPiece(code.data(), code.size()), pattern);
}

void setVouchSourceForTest(VouchSourceFactory f) {
  std::lock_guard lock(factory_mu);
  // An empty function brings back the source that asks the real main till.
  factoryOverride() = std::move(f);
}

// Gives a replica a new device id when the stored one was made for another till, as happens with a
// copied database. With device_till_id "till-1" and sync.till_id "till-9" the id is replaced; once
// both say "till-9" it is kept. True is returned only when all the settings were written, and
// state() is not touched here.
bool repairCopiedIdentity(const Context& ctx, Settings& settings) {
  std::string till = TrimmedCopy(readSetting(ctx, settings, "sync.till_id"));
  if (TrimSpace(readSetting(ctx, settings, "sync.primary_url")).empty() || till.empty()) return false;
  if (readSetting(ctx, settings, "marketplace.device_till_id") == till) return false;
  std::string old = readSetting(ctx, settings, "marketplace.device_id");
  // Only chooses the wording of the log line; the repair is the same either way.
  bool registered = !old.empty() && !readSetting(ctx, settings, "marketplace.device_registered").empty();
  std::string fresh = newDeviceID();
  // device_till_id must stay last, since it marks the repair as done. If an earlier write fails,
  // the two till ids still differ and the next run repeats everything with another new id.
  for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"marketplace.device_id", fresh},
                            {"marketplace.device_registered", ""},
                            {"marketplace.enrolled_at", ""},
                            {"marketplace.paired_at", ""},
                            {"marketplace.device_till_id", till}}) {
    if (auto st = settings.Set(ctx, key, value); !st) {
      logging::L().Warnf("enrolment: repair replica identity: persist {}: {} (will retry next boot)", key, st.error());
      return false;
    }
  }
  if (registered) {
    logging::L().Infof(
        "enrolment: this replica carried another till's cloud device identity ({}); minted its own ({}) and will "
        "register it through the main till",
        old, fresh);
  } else {
    logging::L().Infof("enrolment: replica minted its own cloud device id {}", fresh);
  }
  return true;
}

void replicaLoop(const Context& ctx, Settings& settings, config::MarketplaceConfig m) {
  // Made once for the whole loop, so a factory set later does not affect a loop already running.
  auto source = vouchSource(settings);
  for (size_t attempt = 0;;) {
    auto [delay, ok] = replicaAttempt(ctx, settings, *source, attempt, m);
    // A success starts the delays over, so the next failure is followed by 30 seconds again.
    attempt = ok ? 0 : attempt + 1;
    if (!waitFor(ctx, delay, false)) return;
  }
}

// A single attempt for a caller that waits for the result. It does not fall back to direct
// registration, and it drops the retry flag, so a failed redemption is not reported as an error.
std::optional<Error> registerOnReplica(const Context& ctx, Settings& settings, const config::MarketplaceConfig& m) {
  auto v = vouchSource(settings)->RequestVouch(ctx, ownDevice(), buildinfo::Version());
  if (!v) return Wrap(v.error(), "replica: register through the main till");
  return applyVouchRedeem(ctx, settings, m, *v).second;
}

Result<Vouch> VouchForReplica(const Context& ctx, const config::Config& cfg, Settings* settings,
                              std::string_view raw_till, std::string_view raw_device, std::string_view name,
                              std::string_view version) {
  // Refuses only when the shop is stopped and the till was registered automatically; with null
  // settings the check is skipped.
  if (settings && Stopped(ctx, *settings) && AutoRegistered(ctx, *settings)) return Fail(ErrRegistrationStopped);
  config::Config eff = Effective(cfg);
  auto [store, token] = currentStoreAuth(eff.Marketplace);
  if (eff.Marketplace.EndpointURL.empty() || store.empty() || token.empty()) return Fail(ErrMainTillNotRegistered);
  static const re2::RE2 device_form("[A-Za-z0-9._:-]{1,128}");
  std::string device = TrimmedCopy(raw_device), till = TrimmedCopy(raw_till);
  // The main till's own id is refused, because a replica running on a copied database could
  // otherwise register over it.
  if (till.empty() || !re2::RE2::FullMatch(device, device_form) || device == eff.Marketplace.DeviceID) {
    return Fail(ErrInvalidReplicaDevice);
  }
  config::MarketplaceConfig m = eff.Marketplace;
  // Shop and token are both replaced by the pair read above, so the registration uses exactly the
  // values that were checked.
  m.StoreID = store;
  m.MerchantToken = token;
  auto code = registerDeviceID(ctx, device, name, CutUTF8(version, 64), m, till, "");
  if (!code) return Fail(code.error());
  logging::L().Infof("enrolment: registered replica till {} as device {} under store {}", till, device, store);
  // Entitlement is left empty here, and the code is filled in only if it proves usable.
  Vouch v{store, device, std::nullopt, ""};
  // The device is registered by now, so a missing or malformed code does not fail the vouch. The
  // replica then keeps the credential it has.
  if (ValidRedeemCode(*code)) {
    v.RedeemCode = *code;
  } else if (!code->empty()) {
    logging::L().Warnf("enrolment: the cloud's redeem code for replica device {} is malformed (length {}); not relayed",
                       device, code->size());
  }
  return v;
}

}  // namespace cv::enroll
