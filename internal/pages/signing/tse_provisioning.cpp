#include "internal/pages/signing/tse_provisioning.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::pages::signing {

const Error errTSEProvisioningMainOnly("TSE provisioning runs on the main till only");
const Error errNoRetryableTSEProvisioning("no retryable TSE provisioning state");

namespace {

constexpr auto kKickoffLimit = std::chrono::seconds(5);

std::mutex sender_mu;
tseKickoffSender& sender() {
  static tseKickoffSender* s = new tseKickoffSender();
  return *s;
}

tseKickoffAnswer sendKickoff(const Context& ctx, const tseProvisioningState& state) {
  tseKickoffSender send;
  {
    std::lock_guard lock(sender_mu);
    send = sender();
  }
  return send ? send(ctx, state) : tseKickoffAnswer{};
}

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
  if (auto st = saveTSEProvisioningState(ctx, deps, state); !st) {
    logging::L().Errorf("tse provisioning: persist {}: {}", step, st.error());
    return;
  }
  auditTSEProvisioning(ctx, deps, actor, state.Status, state.ErrorCode);
}

}  // namespace

void setTSEKickoffSender(tseKickoffSender send) {
  std::lock_guard lock(sender_mu);
  sender() = std::move(send);
}

tseIdentity tseIdentityOf(const tseProvisioningState& state) {
  auto j = nlohmann::json::parse(state.Identity, nullptr, false);
  if (!j.is_object()) return {};
  auto text = [&j](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  return {text("legal_name"), text("owner_name"), text("tax_number"), text("address")};
}

Status saveTSEProvisioningState(const Context& ctx, const Deps& deps, const std::optional<tseProvisioningState>& state) {
  if (followsMainTill(ctx, deps)) return Fail(errTSEProvisioningMainOnly);
  if (!deps.Settings) return Fail(Error("no settings store"));
  std::string value;
  if (state) {
    nlohmann::json j = {{"status", state->Status}, {"country", state->Country}, {"identity", identityJSON(*state)}};
    if (!state->ErrorCode.empty()) j["error_code"] = state->ErrorCode;
    value = j.dump();
  }
  return deps.Settings->Set(ctx, "fiscal.tse_provisioning_state", value);
}

void auditTSEProvisioning(const Context& ctx, const Deps& deps, std::string_view actor, std::string_view status,
                          std::string_view error_code) {
  if (!deps.Db) return;
  Status st = writeAudit(ctx, *deps.Db, nullptr, actor, "", "fiscal", "tse", "tse_provisioning_state_changed",
                         {{"status", std::string(status)}, {"error_code", std::string(error_code)}});
  if (!st) logging::L().Errorf("tse provisioning: audit {} transition: {}", status, st.error());
}

void tseKickoffAttempt(const Context& ctx, const Deps& deps, tseProvisioningState state, std::string_view actor) {
  tseKickoffAnswer answer = sendKickoff(ctx, state);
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
  if (answer.Status == 400 || answer.Status == 403 || answer.Status == 503) {
    state.Status = "kickoff_rejected";
    state.ErrorCode = answer.ErrorCode.empty() ? "http_" + std::to_string(answer.Status) : answer.ErrorCode;
    persistStep(ctx, deps, state, "kickoff_rejected", actor);
    logging::L().Warnf("tse provisioning: kickoff rejected by the cloud ({}), not retrying", state.ErrorCode);
    return;
  }
  logging::L().Warnf("tse provisioning: kickoff not accepted yet (status={} err={}), will retry in background",
                     answer.Status, answer.ErrorCode);
}

void requeueTSEKickoffState(const Context& ctx, const Deps& deps, tseProvisioningState state,
                            std::string_view error_code, std::string_view actor) {
  state.Status = "pending_kickoff";
  state.ErrorCode = std::string(error_code);
  persistStep(ctx, deps, state, "requeue", actor);
}

Result<std::optional<tseProvisioningState>> retryTSEProvisioning(const Context& ctx, const Deps& deps,
                                                                 std::string_view actor) {
  if (followsMainTill(ctx, deps)) return Fail(errTSEProvisioningMainOnly);
  auto loaded = loadTSEProvisioningState(ctx, deps);
  if (!loaded) return Fail(loaded.error());
  if (!*loaded) return Fail(errNoRetryableTSEProvisioning);
  const tseProvisioningState& state = **loaded;
  tseIdentity id = tseIdentityOf(state);
  bool ended = state.Status == "kickoff_rejected" || state.Status == "credential_failed";
  bool complete = !id.LegalName.empty() && !id.OwnerName.empty() && !id.TaxNumber.empty() && !id.Address.empty();
  if (!ended || !complete) return Fail(errNoRetryableTSEProvisioning);
  requeueTSEKickoffState(ctx, deps, state, "", actor);
  {
    auto [limited, cancel] = WithTimeout(ctx, kKickoffLimit);
    tseProvisioningState pending = state;
    pending.Status = "pending_kickoff";
    pending.ErrorCode.clear();
    tseKickoffAttempt(limited, deps, pending, actor);
    cancel();
  }
  return loadTSEProvisioningState(ctx, deps);
}

}  // namespace cv::pages::signing
