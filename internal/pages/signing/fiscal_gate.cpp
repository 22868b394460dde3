#include "internal/pages/signing/fiscal_gate.h"

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/pages/deps.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"

namespace cv::pages::signing {

const Error fiscalNeverConfiguredError(
    "fiscal gate: shop is system of record but no fiscal-signing device is configured");
const Error fiscalTSEFailingError("fiscal gate: fiscal-signing device is failing and no owner override is active");

FiscalSettingsReader fiscalSettingsReader(const Deps& deps) {
  if (deps.Settings) {
    return [store = deps.Settings](const Context& ctx, std::string_view key) { return store->Get(ctx, key); };
  }
  return [db = deps.Db](const Context& ctx, std::string_view key) -> Result<std::optional<std::string>> {
    if (!db) return std::optional<std::string>();
    return settings::SettingsRepo(*db).Get(ctx, *db, key);
  };
}

Result<FiscalGateAnswer> evaluateFiscalGate(const Context& ctx, const Deps& deps) {
  if (!deps.Fiscal) return FiscalGateAnswer{};
  return deps.Fiscal->EvaluateGate(ctx, fiscalSettingsReader(deps), deps.CurrentState().Country, clock::Now());
}

Result<FiscalGateAnswer> enforceFiscalGate(const Context& ctx, const Deps& deps) {
  auto gate = evaluateFiscalGate(ctx, deps);
  if (!gate) return gate;
  if (gate->Decision == GateDecision::kNeverConfigured) return Fail(fiscalNeverConfiguredError);
  if (gate->Decision == GateDecision::kFailing) return Fail(fiscalTSEFailingError);
  return gate;
}

}  // namespace cv::pages::signing
