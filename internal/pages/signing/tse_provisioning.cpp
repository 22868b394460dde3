/*
 * Orders a German shop's signing device from the cloud and fetches its credential, keeping the
 * progress in one settings record. Setup stores "pending_kickoff" and sends the order; the
 * background tick sends it again until the cloud accepts ("awaiting_ready") or refuses
 * ("kickoff_rejected"). The ready directive then runs applyFiscalTSEReady, which stores the
 * credential, sets the configured flag and clears the record, or leaves "credential_failed" or a
 * fresh "pending_kickoff". A person can restart the two failed states through
 * retryTSEProvisioning. Steps that change the record hold step_mu, and a till that follows a main
 * till may not write it.
 */
#include "internal/pages/signing/tse_provisioning.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/fiscal/market_rules.h"
#include "internal/fiscal/signing_device_credential.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/pages/till_role.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"

namespace cv::pages::signing {

// Kept as a named error because startTSEProvisioningForSetup tells it apart from a failed write.
const Error errTSEProvisioningMainOnly("TSE provisioning runs on the main till only");
const Error errNoRetryableTSEProvisioning("no retryable TSE provisioning state");

namespace {

// Bounds a kickoff that setup or a retry waits for; it is shorter than kCloudLimit, which covers a
// single cloud request. The background tick sends without this tighter limit.
constexpr auto kKickoffLimit = std::chrono::seconds(5);
constexpr auto kCloudLimit = std::chrono::seconds(15);
constexpr auto kRetryFirst = std::chrono::seconds(30);
constexpr auto kRetryPeriod = std::chrono::seconds(300);
constexpr size_t kMaxAnswer = 64 * 1024;

// One provisioning step at a time; steps nest (the directive finishes, a
// retry sends), so the lock may be taken again by its holder.
std::recursive_mutex step_mu;

bool complete(const tseIdentity& id) {
  return !id.LegalName.empty() && !id.OwnerName.empty() && !id.TaxNumber.empty() && !id.Address.empty();
}

// All three values are needed: the address to post to, the store named in the body and the token
// for the Authorization header.
bool registered(const config::Config& eff) {
  const auto& m = eff.Marketplace;
  return !m.EndpointURL.empty() && !m.StoreID.empty() && !m.MerchantToken.empty();
}

// The order as the cloud's provision route takes it, registering the till
// first when it has no cloud credentials yet.
tseKickoffAnswer cloudKickoff(const Context& ctx, const Deps& deps, const tseProvisioningState& state) {
  // An answer without Registered set makes tseKickoffAttempt leave the record as it is, so an
  // order still pending goes out on a later tick.
  if (!deps.Cfg) return {};
  config::Config eff = enroll::Effective(*deps.Cfg);
  if (!registered(eff) && deps.Db) {
    enroll::DBSettings settings(*deps.Db);
    eff = enroll::EnsureRegistered(ctx, *deps.Cfg, settings);
  }
  if (!registered(eff)) return {};
  tseIdentity id = tseIdentityOf(state);
  nlohmann::json body = {{"store_id", eff.Marketplace.StoreID},
                         {"country", state.Country},
                         {"business_identity",
                          {{"legal_name", id.LegalName},
                           {"owner_name", id.OwnerName},
                           {"tax_number", id.TaxNumber},
                           {"address", id.Address}}}};
  std::string text;
  // dump() throws on text that is not valid UTF-8. The exception must not leave here, since the
  // background task calls this too.
  try {
    text = body.dump();
  } catch (const nlohmann::json::exception& e) {
    logging::L().Errorf("tse provisioning: encode kickoff: {}", e.what());
    return {.Registered = true};
  }
  // From here on the till is registered, so a failed request is reported as Registered with no
  // status, which tseKickoffAttempt treats as not accepted yet.
  auto answer = tseCloudPostBody(ctx, "/v1/stores/fiscal/tse/provision", text, eff);
  if (!answer) {
    logging::L().Warnf("tse provisioning: kickoff request: {}", answer.error());
    return {.Registered = true};
  }
  return {.Registered = true, .Status = answer->Status, .ErrorCode = answer->ErrorCode};
}

std::mutex sender_mu;
tseKickoffSender& sender() {
  // Allocated once and never freed, so it outlives other static objects at exit; read and replace
  // it only under sender_mu.
  static tseKickoffSender* s = new tseKickoffSender();
  return *s;
}

tseKickoffAnswer sendKickoff(const Context& ctx, const Deps& deps, const tseProvisioningState& state) {
  // The sender is copied under the lock and called after it is released, so a slow send does not
  // hold up setTSEKickoffSender. An empty sender means the real cloud request.
  tseKickoffSender send;
  {
    std::lock_guard lock(sender_mu);
    send = sender();
  }
  return send ? send(ctx, state) : cloudKickoff(ctx, deps, state);
}

// A non-empty primary address marks a till that follows another one.
bool followsMainTill(const Context& ctx, const Deps& deps) { return !deps.SyncPrimaryURL(ctx).empty(); }

nlohmann::json identityJSON(const tseProvisioningState& state) {
  tseIdentity id = tseIdentityOf(state);
  return {{"legal_name", id.LegalName}, {"owner_name", id.OwnerName}, {"tax_number", id.TaxNumber},
          {"address", id.Address}};
}

// Stores the changed record and audits it; a failed write is logged under
// the step's name and leaves the audit out.
void persistStep(const Context& ctx, const Deps& deps, const tseProvisioningState& state, std::string_view step,
                 std::string_view actor) {
  // The audit row comes after the write, so it never tells of a state that was not stored.
  if (auto st = saveTSEProvisioningState(ctx, deps, state); !st) {
    logging::L().Errorf("tse provisioning: persist {}: {}", step, st.error());
    return;
  }
  auditTSEProvisioning(ctx, deps, actor, state.Status, state.ErrorCode);
}

}  // namespace

// The caller must keep the returned lock in a variable; a discarded result unlocks at once. The
// same thread may still call the functions here that take step_mu themselves.
std::unique_lock<std::recursive_mutex> lockTSEProvisioning() { return std::unique_lock(step_mu); }

void setTSEKickoffSender(tseKickoffSender send) {
  std::lock_guard lock(sender_mu);
  sender() = std::move(send);
}

// Unreadable identity text gives four empty fields, which complete() then refuses, so no order is
// restarted from it.
tseIdentity tseIdentityOf(const tseProvisioningState& state) {
  auto j = nlohmann::json::parse(state.Identity, nullptr, false);
  if (!j.is_object()) return {};
  auto text = [&j](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  return {text("legal_name"), text("owner_name"), text("tax_number"), text("address")};
}

// No state is stored as an empty string, which loadTSEProvisioningState reads as none. The
// main-till check sits here so that every write of the record passes it, whichever step it comes
// from.
Status saveTSEProvisioningState(const Context& ctx, const Deps& deps, const std::optional<tseProvisioningState>& state) {
  if (followsMainTill(ctx, deps)) return Fail(errTSEProvisioningMainOnly);
  if (!deps.Settings) return Fail(Error("no settings store"));
  std::string value;
  if (state) {
    // The identity is rebuilt from its four known fields, so other keys in the stored text are
    // dropped.
    nlohmann::json j = {{"status", state->Status}, {"country", state->Country}, {"identity", identityJSON(*state)}};
    if (!state->ErrorCode.empty()) j["error_code"] = state->ErrorCode;
    value = j.dump();
  }
  return deps.Settings->Set(ctx, "fiscal.tse_provisioning_state", value);
}

void auditTSEProvisioning(const Context& ctx, const Deps& deps, std::string_view actor, std::string_view status,
                          std::string_view error_code) {
  // Auditing is best effort: without a database it is skipped, and a failed row is logged without
  // undoing the step.
  if (!deps.Db) return;
  Status st = writeAudit(ctx, *deps.Db, actor, "", "fiscal", "tse", "tse_provisioning_state_changed",
                         {{"status", std::string(status)}, {"error_code", std::string(error_code)}});
  if (!st) logging::L().Errorf("tse provisioning: audit {} transition: {}", status, st.error());
}

// Sends the order once and stores the outcome only when it is final for this step. Callers pass a
// state that is "pending_kickoff"; an outcome that stores nothing therefore leaves the order for
// the next tick.
void tseKickoffAttempt(const Context& ctx, const Deps& deps, tseProvisioningState state, std::string_view actor) {
  tseKickoffAnswer answer = sendKickoff(ctx, deps, state);
  if (!answer.Registered) {
    logging::L().Infof("tse provisioning: till not registered with the cloud yet, will retry");
    return;
  }
  if (answer.Status == 200) {
    state.Status = "awaiting_ready";
    state.ErrorCode.clear();
    persistStep(ctx, deps, state, "awaiting_ready", actor);
    logging::L().Infof("tse provisioning: kickoff accepted, awaiting fiscal_tse_ready directive");
    // A person waits for the device: the cloud sync looks for the ready
    // directive at once instead of on its next round.
    if (actor != "system" && deps.CloudSyncNow) (void)deps.CloudSyncNow->TrySend();
    return;
  }
  // These answers end the automatic retries, because the tick only looks at "pending_kickoff". A
  // 403 without a code in its body is stored as "http_403"; with a code, that code is stored.
  if (answer.Status == 400 || answer.Status == 403 || answer.Status == 503) {
    state.Status = "kickoff_rejected";
    state.ErrorCode = answer.ErrorCode.empty() ? "http_" + std::to_string(answer.Status) : answer.ErrorCode;
    persistStep(ctx, deps, state, "kickoff_rejected", actor);
    logging::L().Warnf("tse provisioning: kickoff rejected by the cloud ({}), not retrying", state.ErrorCode);
    return;
  }
  // Other statuses, such as 429 or 500, change nothing in the record, so the order stays pending.
  logging::L().Warnf("tse provisioning: kickoff not accepted yet (status={} err={}), will retry in background",
                     answer.Status, answer.ErrorCode);
}

// Puts the order back in the queue without sending it; the identity and country stay, and
// error_code tells why it was queued again.
void requeueTSEKickoffState(const Context& ctx, const Deps& deps, tseProvisioningState state,
                            std::string_view error_code, std::string_view actor) {
  state.Status = "pending_kickoff";
  state.ErrorCode = std::string(error_code);
  persistStep(ctx, deps, state, "requeue", actor);
}

// Restarts an order that ended in a failure and returns the record as it stands after one attempt.
// An order still pending or awaiting the device is refused, so a second press does not send it
// twice.
Result<std::optional<tseProvisioningState>> retryTSEProvisioning(const Context& ctx, const Deps& deps,
                                                                 std::string_view actor) {
  std::lock_guard step(step_mu);
  if (followsMainTill(ctx, deps)) return Fail(errTSEProvisioningMainOnly);
  auto loaded = loadTSEProvisioningState(ctx, deps);
  if (!loaded) return Fail(loaded.error());
  if (!*loaded) return Fail(errNoRetryableTSEProvisioning);
  const tseProvisioningState& state = **loaded;
  tseIdentity id = tseIdentityOf(state);
  bool ended = state.Status == "kickoff_rejected" || state.Status == "credential_failed";
  if (!ended || !complete(id)) return Fail(errNoRetryableTSEProvisioning);
  // Queued before sending: if the attempt times out, the stored record is already pending and the
  // tick carries on with it.
  requeueTSEKickoffState(ctx, deps, state, "", actor);
  {
    auto [limited, cancel] = WithTimeout(ctx, kKickoffLimit);
    // The loaded record still holds the old status and error, so the attempt gets a copy that
    // matches what was just stored.
    tseProvisioningState pending = state;
    pending.Status = "pending_kickoff";
    pending.ErrorCode.clear();
    tseKickoffAttempt(limited, deps, pending, actor);
    cancel();
  }
  // Read again because the attempt may have moved the record on to "awaiting_ready" or
  // "kickoff_rejected".
  return loadTSEProvisioningState(ctx, deps);
}

// Any HTTP status comes back as an answer; only a refused endpoint or a failed request is an
// error. Callers must check Status themselves.
Result<tseCloudAnswer> tseCloudPostBody(const Context& ctx, std::string_view path, std::string_view body,
                                        const config::Config& eff) {
  // Trailing slashes go because the paths passed in begin with one; otherwise the URL would hold a
  // double slash.
  std::string url = eff.Marketplace.EndpointURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  // Checked before the request is built, so the merchant token is not sent to an endpoint that
  // fails the check.
  if (auto st = enroll::CheckCloudEndpoint(url); !st) return Fail(st.error());
  netaccess::Request req = netaccess::JSONPost(url, std::string(body));
  req.headers.push_back({"Authorization", "Bearer " + eff.Marketplace.MerchantToken});
  // One byte more than is kept shows whether the body was too long: 65536 bytes count as whole,
  // 65537 are cut and marked Truncated.
  req.max_response_body = kMaxAnswer + 1;
  auto resp = netaccess::NewClient(kCloudLimit).Do(ctx, req);
  if (!resp) return Fail(resp.error());
  tseCloudAnswer out{.Status = resp->status, .Body = std::move(resp->body)};
  if (out.Body.size() > kMaxAnswer) {
    out.Body.resize(kMaxAnswer);
    out.Truncated = true;
  }
  // The code is read from {"error":{"code":"..."}}. A cut body is skipped, since its JSON is
  // incomplete.
  if (out.Status != 200 && !out.Truncated) {
    auto j = nlohmann::json::parse(out.Body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("code") &&
        j["error"]["code"].is_string()) {
      out.ErrorCode = j["error"]["code"].get<std::string>();
    }
  }
  return out;
}

void startTSEProvisioningForSetup(const Context& ctx, const Deps& deps, std::string_view country,
                                  const tseIdentity& identity) {
  // Another country or a partly filled identity stores nothing, so the tick finds no order to
  // send.
  if (!EqualFoldASCII(TrimSpace(country), "DE") || !complete(identity)) return;
  std::lock_guard step(step_mu);
  nlohmann::json id = {{"legal_name", identity.LegalName},
                       {"owner_name", identity.OwnerName},
                       {"tax_number", identity.TaxNumber},
                       {"address", identity.Address}};
  // Stored before the first attempt, so an order that does not get through within the limit is
  // left for the tick.
  tseProvisioningState state{.Status = "pending_kickoff", .Country = "DE", .Identity = id.dump()};
  if (auto st = saveTSEProvisioningState(ctx, deps, state); !st) {
    if (Is(st.error(), errTSEProvisioningMainOnly)) {
      logging::L().Warnf("setup wizard: TSE provisioning skipped: {}", st.error());
      return;
    }
    logging::L().Errorf("setup wizard: persist pending TSE provisioning: {}", st.error());
  }
  auto [limited, cancel] = WithTimeout(ctx, kKickoffLimit);
  // With "system" as the actor, an accepted order does not wake the cloud sync.
  tseKickoffAttempt(limited, deps, state, "system");
  cancel();
}

void tseProvisionRetryTick(const Context& ctx, const Deps& deps) {
  if (followsMainTill(ctx, deps)) return;
  // Held through the request, so a retry by a person or a ready directive waits until this attempt
  // has stored its outcome.
  std::lock_guard step(step_mu);
  auto loaded = loadTSEProvisioningState(ctx, deps);
  if (!loaded) {
    logging::L().Warnf("tse provisioning retry: load state: {}", loaded.error());
    return;
  }
  if (*loaded && (*loaded)->Status == "pending_kickoff") tseKickoffAttempt(ctx, deps, **loaded, "system");
}

// The first tick comes after 30 seconds, later ones 300 seconds after the previous tick has ended;
// a SleepFor that returns false ends the task. deps is captured by reference and must outlive the
// group's task, while ctx is copied.
void StartTSEProvisionRetry(const Context& ctx, const Deps& deps, tasks::Group& wg) {
  wg.Go("pages.tseProvisionRetry", [ctx, &deps] {
    if (!ctx.SleepFor(kRetryFirst)) return;
    do {
      tseProvisionRetryTick(ctx, deps);
    } while (ctx.SleepFor(kRetryPeriod));
  });
}

void markTSECredentialFailed(const Context& ctx, const Deps& deps, std::string_view error_code) {
  std::lock_guard step(step_mu);
  auto loaded = loadTSEProvisioningState(ctx, deps);
  if (!loaded) logging::L().Warnf("tse provisioning: load state to mark failure: {}", loaded.error());
  // With no record a new one is started for DE without an identity. It shows the failure, but
  // retryTSEProvisioning refuses it as incomplete.
  tseProvisioningState state = loaded && *loaded ? **loaded : tseProvisioningState{.Country = "DE"};
  state.Status = "credential_failed";
  state.ErrorCode = std::string(error_code);
  persistStep(ctx, deps, state, "credential_failed", "system");
}

// For a credential the cloud can no longer hand out: a complete identity goes back to
// "pending_kickoff" for the next tick, anything else ends as "credential_failed" because there is
// nothing to order with.
void requeueTSEKickoff(const Context& ctx, const Deps& deps) {
  std::lock_guard step(step_mu);
  auto loaded = loadTSEProvisioningState(ctx, deps);
  if (!loaded) logging::L().Warnf("tse provisioning: load state for requeue: {}", loaded.error());
  if (loaded && *loaded && complete(tseIdentityOf(**loaded))) {
    return requeueTSEKickoffState(ctx, deps, **loaded, "credential_unavailable", "system");
  }
  markTSECredentialFailed(ctx, deps, "credential_unavailable");
}

Result<std::string> finishTSEProvisioning(const Context& ctx, const Deps& deps, std::string_view message) {
  std::lock_guard step(step_mu);
  auto loaded = loadTSEProvisioningState(ctx, deps);
  // The country picks the settings key of the configured flag, so it is taken from the record
  // before that is cleared; DE stands in when it is missing or blank.
  std::string country = "DE";
  if (loaded && *loaded && !TrimSpace((*loaded)->Country).empty()) country = std::string(TrimSpace((*loaded)->Country));
  if (followsMainTill(ctx, deps)) return Fail(errTSEProvisioningMainOnly);
  if (!deps.Settings) return Fail(Error("no settings store"));
  std::string key = fiscal::SigningDeviceConfiguredKey(country);
  // The flag is written first and the record cleared last. If the flag fails, the record remains
  // and the directive fails; if only the clearing fails, the device still counts as configured and
  // a warning is logged.
  if (auto st = deps.Settings->Set(ctx, key, "true"); !st) {
    return Fail(Errorw(fmt::format("persist {}: {}", key, st.error().message()), {st.error()}));
  }
  auditTSEProvisioning(ctx, deps, "system", "configured", "");
  if (auto st = saveTSEProvisioningState(ctx, deps, std::nullopt); !st) {
    logging::L().Warnf("tse provisioning: clear state after success: {}", st.error());
  }
  return std::string(message);
}

// Handles the cloud's ready directive: fetches the credential, stores it, reads it back and only
// then marks the device configured. Failures after the request is sent are recorded, so the shop
// can see and retry them.
Result<std::string> applyFiscalTSEReady(const Context& ctx, const Deps& deps) {
  if (auto st = requirePrimaryDirective(ctx, deps); !st) return Fail(st.error());
  std::lock_guard step(step_mu);
  fiscal::SigningDeviceCredentialStore store = fiscal::NewSigningDeviceCredentialStore();
  // A directive that comes twice must not ask for the credential again, as the cloud's record is
  // single-use. What is already held only needs the remaining steps; an empty object does not
  // count as held.
  if (auto held = store.Load(ctx); held && held->found && !held->json.empty() && held->json != "{}") {
    return finishTSEProvisioning(ctx, deps, "TSE operational credential already stored");
  }
  config::Config eff = deps.Cfg ? enroll::Effective(*deps.Cfg) : config::Config{};
  // Returned without marking a failure, so the record keeps its status.
  if (!registered(eff)) return Fail(Error("till is not registered with the cloud"));
  nlohmann::json body = {{"store_id", eff.Marketplace.StoreID}};
  auto answer = tseCloudPostBody(ctx, "/v1/stores/fiscal/tse/credential", body.dump(), eff);
  if (!answer) {
    markTSECredentialFailed(ctx, deps, "unreachable");
    return Fail(Errorw("credential fetch failed: " + answer.error().message(), {answer.error()}));
  }
  if (answer->Status == 200) {
    // A cut body becomes a discarded value, which is no object, so it takes the same path as
    // malformed JSON and differs only in the message.
    auto j = answer->Truncated ? nlohmann::json(nlohmann::json::value_t::discarded)
                               : nlohmann::json::parse(answer->Body, nullptr, false);
    const nlohmann::json* data = j.is_object() && j.contains("data") ? &j["data"] : nullptr;
    if (!data || !data->is_object()) {
      markTSECredentialFailed(ctx, deps, "bad_response");
      return Fail(Error(answer->Truncated ? "decode credential response: answer over 64 KiB"
                                          : "decode credential response: not a JSON object with data"));
    }
    auto cred = data->find("operational_credential");
    // Absent, null and {} all count as "empty_credential"; another type, such as a string, is a
    // "bad_response" below.
    if (cred == data->end() || cred->is_null() || (cred->is_object() && cred->empty())) {
      markTSECredentialFailed(ctx, deps, "empty_credential");
      return Fail(Error("credential response carried no operational_credential"));
    }
    if (!cred->is_object()) {
      markTSECredentialFailed(ctx, deps, "bad_response");
      return Fail(Error("decode credential response: operational_credential is not an object"));
    }
    if (auto st = store.Save(ctx, cred->dump()); !st) {
      markTSECredentialFailed(ctx, deps, "store_failed");
      return Fail(Errorw("store credential: " + st.error().message(), {st.error()}));
    }
    // Read back before the flag is set, so the till does not count as configured on a credential
    // it cannot load.
    auto again = store.Load(ctx);
    if (!again || !again->found || again->json.empty()) {
      markTSECredentialFailed(ctx, deps, "store_failed");
      return Fail(Errorf("credential not readable after store: ok={} err={}", again && again->found,
                         again ? std::string("<nil>") : again.error().message()));
    }
    return finishTSEProvisioning(ctx, deps, "TSE operational credential stored");
  }
  // 410 means the single-use record is spent or expired, so a new order is needed; asking for the
  // credential again would not help.
  if (answer->Status == 410) {
    requeueTSEKickoff(ctx, deps);
    return Fail(Error("credential unavailable (single-use record spent/expired) — re-running kickoff"));
  }
  // Any other status ends the step, for example 500 as "http_500", until someone retries it or
  // another directive arrives.
  markTSECredentialFailed(ctx, deps, "http_" + std::to_string(answer->Status));
  return Fail(Errorf("credential fetch returned {}", answer->Status));
}

}  // namespace cv::pages::signing
