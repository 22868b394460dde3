/*
 * Trades a pairing code for a shop, a device id and a credential, and makes them the till's
 * identity. Pair does this in one go for a running till; PairFirstTill only asks the cloud and
 * hands back the result, which Commit stores later. Both check the input before any request and
 * read the whole answer before anything changes. switchIdentity then saves the settings first and
 * updates the shared state under its mutex second, and afterwards the shop left and the changed
 * credential are announced. Pair and Commit hold the enrolment attempt throughout.
 */
#include "internal/cloud/enrol/pairing.h"

#include <re2/re2.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cloud/enrol/approval_key.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/reporting_policy.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"

namespace cv::enroll {

const Error ErrPairCodeInvalid("enter the pairing code from the shop's cloud account");
const Error ErrReplicaWithoutShop(
    "this till has not received its shop from its main till yet; sync with the main till before pairing");
const Error ErrPairOtherShop("the pairing code belongs to a different shop than this till's main till");
// Serves as the base of the more precise errors made by rejected(), so callers can match any
// unreadable answer with one value.
const Error ErrPairAnswerRejected("pair answer rejected");

namespace {

constexpr std::string_view kPairFailed = "enrol.pair_failed";
constexpr size_t kPairAnswerLimit = 16384;

// The listener of shops left (UseStoreLeaving), installed once.
std::atomic<std::shared_ptr<const StoreLeaving>>& storeLeaving() {
  // Allocated once and never freed, so a call late in the program's exit still finds it.
  static auto* l = new std::atomic<std::shared_ptr<const StoreLeaving>>();
  return *l;
}

using json = nlohmann::json;

// The lenient reader: a missing field and one of the wrong type both give an empty text. The
// contains check must come first, because operator[] on a const object may not be used with a
// missing key.
std::string member(const json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}

// A plain text field: absent or null is empty, another type fails.
bool plainText(const json& j, const char* k, std::string& out) {
  // A missing field leaves out as it was. Use this rather than member() where a wrong type must
  // fail the whole answer.
  if (!j.contains(k) || j[k].is_null()) return true;
  if (!j[k].is_string()) return false;
  out = j[k].get<std::string>();
  return true;
}

// Wrong types in the text fields and the decimals fail the profile; an odd shop type, prefix or
// main till flag is just left out. A value that could not be parsed is no object either, so it
// fails at the first check.
Result<PairProfile> profileOf(const json& j) {
  if (!j.is_object()) return Fail(Error("shop profile is not an object"));
  PairProfile p;
  if (!plainText(j, "name", p.Name) || !plainText(j, "country", p.Country) || !plainText(j, "currency", p.Currency) ||
      !plainText(j, "catalog_master", p.CatalogMaster)) {
    return Fail(Error("shop profile field of the wrong type"));
  }
  if (j.contains("currency_decimals") && !j["currency_decimals"].is_null()) {
    // 2 is accepted, while 2.0 and "2" are refused.
    if (!j["currency_decimals"].is_number_integer()) return Fail(Error("shop profile field of the wrong type"));
    p.CurrencyDecimals = j["currency_decimals"].get<int64_t>();
  }
  // One to three capitals and a hyphen, with I, M, O, R and T left out: "AB-" is taken, "TA-",
  // "A1-" and "ABCD-" are not.
  static const re2::RE2 prefix("[A-HJ-LNPQSU-Z]{1,3}-");
  std::string type = member(j, "shop_type");
  // An unknown type leaves ShopType untouched, so a type added in the cloud later does not stop a
  // till from pairing.
  for (std::string_view known : {"cafe", "retail", "service", "hospitality", "market_stall", "other"}) {
    if (type == known) p.ShopType = type;
  }
  p.HadMainTill = j.contains("had_main_till") && j["had_main_till"].is_boolean() && j["had_main_till"].get<bool>();
  std::string rp = member(j, "receipt_prefix");
  if (re2::RE2::FullMatch(rp, prefix)) p.ReceiptPrefix = rp;
  return p;
}

// What a good answer holds. postPairFull returns it only with a store, a merchant and a
// well-formed token; the profile and the replaced till may be absent.
struct PairAnswer {
  std::string store_id, merchant_id, token;
  std::optional<PairProfile> store;
  std::optional<ReplacedTill> replaced;
};

Error rejected(std::string_view why) {
  return Errorw(fmt::format("{}: {}", ErrPairAnswerRejected.message(), why), {ErrPairAnswerRejected});
}

// Turns an answer other than 200 into an error. The three refusals that setup can act on get their
// own detail; the rest become a RegisterHTTPError. The body's raw text is not copied into the
// error, only a code that passed cloudCode.
Error pairRefusal(int status, const std::string& body, bool first_till) {
  // Parsing does not throw here: a broken body gives a value that is no object, so data and till
  // below become empty objects.
  json j = json::parse(body, nullptr, false);
  std::string code = jsonMember(body, {"error", "code"});
  if (!cloudCode(code)) code.clear();
  const json data = j.is_object() && j.contains("data") && j["data"].is_object() ? j["data"] : json::object();
  const json till = data.contains("existing_till") && data["existing_till"].is_object() ? data["existing_till"]
                                                                                        : json::object();
  auto cut = [](std::string_view s, size_t n) { return cutRunes(TrimSpace(s), n); };
  // These codes count only for a first till with status 409. The same store_has_till in answer to
  // Pair ends as the general error.
  if (first_till && status == 409) {
    if (code == "store_has_till") {
      return Error("pair: the shop already has a till")
          .WithDetail(StoreHasTillError{cut(member(till, "name"), 80), cut(member(till, "last_used_at"), 40)});
    }
    std::string device = TrimmedCopy(member(till, "device_id"));
    // This id comes back later as the target to replace, so it is never shortened, as a cut id
    // would name another device. Over 200 bytes it falls through to the general error.
    if (code == "replace_confirm_required" && !device.empty() && device.size() <= 200) {
      ReplaceConfirmError e{device, cut(member(till, "name"), 80), cut(member(till, "last_used_at"), 40), {}};
      // An unreadable profile is left out here, since the question to the user can be asked
      // without it.
      if (data.contains("store")) {
        if (auto p = profileOf(data["store"])) e.Store = *p;
      }
      return Error("pair: confirm replacing the shop's main till").WithDetail(std::move(e));
    }
    if (code == "main_till_online") {
      return Error("pair: the main till is still online").WithDetail(MainTillOnlineError{cut(member(data, "last_seen"), 40)});
    }
  }
  return RegisterHTTPError{.Op = "pair", .Status = status, .Code = code, .Body = code.empty() ? "(no error code)" : code}
      .AsError();
}

// One pair request and the reading of its answer.
Result<PairAnswer> postPairFull(const Context& ctx, std::string_view endpoint, std::string_view code,
                                std::string_view device_id, bool first_till, std::string_view device_name,
                                std::string_view replace_device_id) {
  json body = {{"code", code}, {"device_id", device_id}, {"device_name", device_name},
               {"version", std::string(buildinfo::Version())}, {"platform", platformText()}};
  // Without a usable approval key the pairing still goes on; the request then simply lacks the
  // field.
  if (auto r = approvalkey::Store::Shared()->Report(device_id, "")) {
    body["approval_key"] = {{"kid", r->kid}, {"public_key", r->public_key}, {"pop", r->pop}};
  }
  if (first_till) {
    body["first_till"] = true;
    if (!replace_device_id.empty()) body["replace_device_id"] = replace_device_id;
  }
  auto resp = sendJSON(ctx, "POST", trimSlashes(endpoint) + "/v1/stores/pair", body.dump(), "", kPairAnswerLimit);
  if (!resp) return Fail(Wrap(resp.error(), "pair request"));
  // Only 200 counts as success, so even a 202 is read as a refusal here.
  if (resp->status != 200) return Fail(pairRefusal(resp->status, resp->body, first_till));
  json j = json::parse(resp->body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) return Fail(rejected("not valid JSON"));
  const json& d = j["data"];
  PairAnswer a;
  std::string replaced_id, replaced_name;
  if (!plainText(d, "store_id", a.store_id) || !plainText(d, "merchant_id", a.merchant_id) ||
      !plainText(d, "device_token", a.token)) {
    return Fail(rejected("not valid JSON"));
  }
  // A null store is the same as none, but a malformed one rejects the whole answer. The replaced
  // till below is only information, so it is dropped when unreadable.
  if (d.contains("store") && !d["store"].is_null()) {
    auto p = profileOf(d["store"]);
    if (!p) return Fail(rejected("not valid JSON"));
    a.store = *p;
  }
  if (d.contains("replaced") && d["replaced"].is_object()) {
    std::string rid = cutRunes(TrimSpace(member(d["replaced"], "device_id")), 200);
    if (!rid.empty()) a.replaced = ReplacedTill{rid, cutRunes(TrimSpace(member(d["replaced"], "name")), 80)};
  }
  if (TrimSpace(a.store_id).empty()) return Fail(rejected("no store"));
  if (TrimSpace(a.merchant_id).empty()) return Fail(rejected("no merchant"));
  // The message gives the length only, because this error is logged and must not carry the
  // credential.
  if (!validRotatedToken(a.token)) return Fail(rejected(fmt::format("malformed credential (length {})", a.token.size())));
  return a;
}

struct inputCheck {
  config::Config eff;
  bool replica = false;
};

// settings absent: the setup path, which refuses every pin, also on a replica.
Result<inputCheck> pairInputRefusal(const Context& ctx, const config::Config& cfg, Settings* settings,
                                    std::string_view code) {
  // Expects a trimmed code, as its callers pass it; trimmed to nothing, it is refused here before
  // any request.
  if (code.empty() || code.size() > 128) return Fail(ErrPairCodeInvalid);
  inputCheck c{Effective(cfg), false};
  if (TrimSpace(c.eff.Marketplace.EndpointURL).empty()) return Fail(ErrEndpointNotConfigured);
  c.replica = settings && isReplica(ctx, *settings);
  std::shared_lock lock(state().mu);
  const State& s = state();
  // A pinned value would win over the one the pairing brings. A pinned store is allowed on a
  // replica, because a replica keeps its store and switchIdentity does not write it there.
  if (s.token_pinned || s.client_pinned || s.device_pinned || (s.store_pinned && !c.replica)) {
    return Fail(ErrIdentityFromEnvironment);
  }
  return c;
}

// Clears the problem that a failed attempt reported under the same key, so it does not outlive a
// success.
void pairedWith(std::string_view store, std::string_view device) {
  logging::ResolveProblems(kPairFailed);
  logging::L().Infof("enrolment: this till is now paired with store {} as device {}", store, device);
}

}  // namespace

Result<PairProfile> DecodePairProfile(std::string_view text) { return profileOf(json::parse(text, nullptr, false)); }

void UseStoreLeaving(std::shared_ptr<const StoreLeaving> listener) { storeLeaving().store(std::move(listener)); }

void storeLeft(const Context&, std::string_view previous, std::string_view now) {
  std::string prev = TrimmedCopy(previous), next = TrimmedCopy(now);
  // The local copy keeps the listener alive during the call, even if UseStoreLeaving replaces it
  // meanwhile.
  auto listener = storeLeaving().load();
  // Silent when there was no shop before or it stays the same: store-1 to store-2 reports store-1,
  // store-1 to store-1 nothing. A replica passes an empty previous store and so never gets here.
  if (listener && !prev.empty() && prev != next) listener->StoreLeft(prev);
}

// Looks in the pinned configuration or else the saved setting, and falls back to the identity in
// memory when that is empty. It locks the state itself, so a caller must not hold that mutex.
std::string ownStore(const Context& ctx, const config::Config& eff, Settings& settings, bool pinned) {
  std::string own = pinned ? TrimmedCopy(eff.Marketplace.StoreID)
                           : TrimmedCopy(readSetting(ctx, settings, "marketplace.store_id"));
  if (own.empty()) {
    std::shared_lock lock(state().mu);
    own = TrimmedCopy(state().id.StoreID);
  }
  return own;
}

// Writes the new identity to the settings and to memory and returns the store held before, empty
// on a replica. Without an adoption it leaves just the new device id and clears the credential,
// and on a till that is no replica the shop too.
std::string switchIdentity(const Context& ctx, Settings& settings, bool replica, std::string_view device_id,
                           const std::optional<adoption>& adopt) {
  // Must be read before SetMany overwrites it, or storeLeft would compare the new store with
  // itself.
  std::string previous = replica ? "" : TrimmedCopy(readSetting(ctx, settings, "marketplace.store_id"));
  std::string now = adopt ? nowText() : "";
  std::map<std::string, std::string> values = {
      {"marketplace.token", adopt ? adopt->token : ""},
      {"marketplace.enrolled_at", now},
      {"marketplace.paired_at", now},
      {"marketplace.device_registered", adopt ? std::string(device_id) : ""},
      {"marketplace.device_till_id", ""},
      {"marketplace.device_id", std::string(device_id)},
      {"till_identity.replaced", ""},
      {"till_identity.replaced_by", ""},
      {"till_identity.replaced_at", ""},
      {"till_identity.restored_at", ""},
  };
  // A replica gets its shop from its main till, so neither the settings nor the memory below may
  // change it. Instead the device is tied to the replica's own till id.
  if (!replica) {
    values["marketplace.store_id"] = adopt ? adopt->store_id : "";
    values["marketplace.merchant_id"] = adopt ? adopt->merchant_id : "";
  } else if (std::string till = TrimmedCopy(readSetting(ctx, settings, "sync.till_id")); !till.empty()) {
    values["marketplace.device_till_id"] = till;
  }
  if (adopt) values["registration.auto_registered"] = "";
  bool saved = true;
  // A failed save is logged but does not stop the switch: the cloud has already issued the
  // credential, and the old one would no longer match the new pairing.
  if (auto st = settings.SetMany(ctx, values); !st) {
    saved = false;
    logging::L().Warnf("enrolment: pair: persist the new identity: {}", st.error());
  }
  {
    // Token, device and shop change under one exclusive lock, so a reader holding the lock never
    // sees the new token with the old device.
    std::unique_lock lock(state().mu);
    State& s = state();
    s.id.DeviceID = std::string(device_id);
    s.id.Token = adopt ? adopt->token : "";
    s.vouched_device_id.clear();
    s.identity_reset = true;
    if (!replica) {
      s.id.StoreID = adopt ? adopt->store_id : "";
      s.id.MerchantID = adopt ? adopt->merchant_id : "";
      s.status_store_id = s.id.StoreID;
    }
  }
  // A credential in use but not saved is written again at the next check-in.
  setUnsaved(adopt && !saved);
  return previous;
}

// Makes the refusals Pair can make without the cloud, so a caller can learn of them before the
// code is used. It takes no attempt and changes nothing.
Status PairPrecheck(const Context& ctx, const config::Config& cfg, Settings& settings, std::string_view code) {
  auto c = pairInputRefusal(ctx, cfg, &settings, TrimSpace(code));
  if (!c) return Fail(c.error());
  bool pinned;
  {
    // The lock ends with this block because ownStore takes the same mutex, which must not be
    // locked twice by one thread.
    std::shared_lock lock(state().mu);
    pinned = state().store_pinned;
  }
  if (c->replica && ownStore(ctx, c->eff, settings, pinned).empty()) return Fail(ErrReplicaWithoutShop);
  return Ok();
}

Registered Pair(const Context& ctx, const config::Config& cfg, Settings& settings, std::string_view raw_code) {
  std::string code = TrimmedCopy(raw_code);
  auto c = pairInputRefusal(ctx, cfg, &settings, code);
  if (!c) return {CurrentStatus(), c.error()};
  if (!acquireAttempt(ctx)) return {CurrentStatus(), withAttemptNotStarted(ctx)};
  // Created only after the attempt was acquired, so the early return above gives back nothing it
  // does not own; from here on every return releases it.
  AttemptGuard release;
  bool pinned;
  {
    std::shared_lock lock(state().mu);
    pinned = state().store_pinned;
  }
  std::string own = ownStore(ctx, c->eff, settings, pinned);
  if (!c->replica) {
    // A move gets the first try with the code. When it is not handled, for example because the
    // cloud answers move_unavailable, the same code goes on to the ordinary pairing below.
    if (auto [handled, err] = pairMove(ctx, cfg, settings, code); handled) return {CurrentStatus(), err};
  } else if (own.empty()) {
    logging::L().Warnf("enrolment: this replica has not received its store from its main till yet; not pairing");
    return {CurrentStatus(), ErrReplicaWithoutShop};
  }
  // The working identity stays until the cloud answered well for the
  // expected shop: a mistyped code or a lost answer leaves the till as it was.
  std::string device = newDeviceID();
  auto a = postPairFull(ctx, c->eff.Marketplace.EndpointURL, code, device, false, DeviceName(ctx, settings), "");
  if (!a) {
    logging::L().WarnProblemf(kPairFailed, "enrolment: pairing this till with a shop failed: {}", a.error());
    return {CurrentStatus(), a.error()};
  }
  // Must stand before switchIdentity: a replica that took this credential would act for a
  // different shop than its main till.
  if (c->replica && a->store_id != own) {
    logging::L().Warnf(
        "enrolment: the pairing code belongs to store {}, but this replica's main till is in store {}; not adopting it",
        Quote(a->store_id), Quote(own));
    return {CurrentStatus(), ErrPairOtherShop};
  }
  std::string previous =
      switchIdentity(ctx, settings, c->replica, device, adoption{device, a->store_id, a->merchant_id, a->token});
  // Told after the switch, so the listener already finds the till in its new shop.
  storeLeft(ctx, previous, a->store_id);
  pairedWith(a->store_id, device);
  kickApprovalKeyReport(Effective(cfg).Marketplace);
  credentialChanged();
  return {CurrentStatus(), std::nullopt};
}

// Writes no settings and leaves the identity alone: setup has the result in hand and makes it
// permanent with Commit. Until then the new credential exists only in the returned value.
Result<FirstTillPairing> PairFirstTill(const Context& ctx, const config::Config& cfg, std::string_view raw_code,
                                       std::string_view device_name, std::string_view replace_device_id) {
  std::string replace = TrimmedCopy(replace_device_id);
  // The same bound as for the id in the confirm question, so an id offered there is accepted here.
  if (replace.size() > 200) return Fail(Error("pair: replace target too long"));
  std::string code = TrimmedCopy(raw_code);
  auto c = pairInputRefusal(ctx, cfg, nullptr, code);
  if (!c) return Fail(c.error());
  std::string device = newDeviceID();
  auto a = postPairFull(ctx, c->eff.Marketplace.EndpointURL, code, device, true, device_name, replace);
  if (!a) {
    // The confirm answer is a question, not a failure. Setup asks the user and calls again with
    // that device id as the replace target.
    if (!As<ReplaceConfirmError>(a.error())) {
      logging::L().WarnProblemf(kPairFailed, "enrolment: pair-first setup failed: {}", a.error());
    }
    return Fail(a.error());
  }
  return FirstTillPairing{device, a->token, a->store_id, a->merchant_id, a->store, a->replaced};
}

Registered FirstTillPairing::Commit(const Context& ctx, const config::Config& /*cfg*/, Settings& settings) const {
  if (!acquireAttempt(ctx)) return {CurrentStatus(), withAttemptNotStarted(ctx)};
  AttemptGuard release;
  // Always switched as no replica, so the shop is written along with the device. A shop the
  // settings still held is reported as left.
  std::string previous = switchIdentity(ctx, settings, false, DeviceID, adoption{DeviceID, StoreID, MerchantID, Token});
  storeLeft(ctx, previous, StoreID);
  pairedWith(StoreID, DeviceID);
  credentialChanged();
  return {CurrentStatus(), std::nullopt};
}

}  // namespace cv::enroll
