/*
 * Clears a leftover settings value and answers two yes-or-no questions about a market's plug-ins.
 * Both questions first rule out a market without the obligation, then share one helper that reads
 * the plug-in registry. Their read failures travel back as errors, so a caller can tell them from
 * a plain false, while the queue drop only logs.
 */
#include "internal/pages/signing/fiscal_upkeep.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/fiscal/market_rules.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/signing/tax_rate_asker.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/settings/store.h"

namespace cv::pages::signing {

namespace {

constexpr std::string_view kRetryQueueKey = "fiscal.pending_sign_retries";
constexpr std::string_view kSignAskHook = "fiscal.sign.ask";

// Whether no active plug-in hooks the event, or a broken one does.
Result<bool> noWorkingHook(const Context& ctx, const Deps& deps, std::string_view event) {
  if (!deps.Db) return Fail(Error("no database"));
  pluginreg::PluginEntriesRepo entries;
  auto owner = entries.ActiveHookOwner(ctx, *deps.Db, event, "");
  if (!owner) return Fail(owner.error());
  auto broken = entries.HasBrokenActivePluginForEvent(ctx, *deps.Db, event);
  if (!broken) return Fail(broken.error());
  // One broken plug-in is enough: with an owner found and another plug-in on the same event
  // broken, the result is still true.
  return !owner->found || *broken;
}

}  // namespace

void dropStaleFiscalSignRetryQueue(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return;
  auto queue = deps.Settings->Get(ctx, kRetryQueueKey);
  if (!queue) {
    logging::L().Warnf("fiscal signing: read stale retry queue for one-time drop: {}", queue.error());
    return;
  }
  // The write below leaves an empty string, so a later run returns here without a warning.
  if (!*queue || TrimSpace(**queue).empty()) return;
  // With exceptions off, bad text parses to a discarded value, which is no array, so one branch
  // covers both bad JSON and valid JSON of another shape, such as an object.
  auto entries = nlohmann::json::parse(**queue, nullptr, false);
  if (!entries.is_array()) {
    logging::L().Warnf(
        "fiscal signing: dropping an unparseable re-sign queue of {} bytes from an earlier version — background "
        "re-signing was removed",
        (*queue)->size());
  } else {
    logging::L().Warnf(
        "fiscal signing: dropping {} queued re-sign entries from an earlier version — background re-signing was "
        "removed; those sales stay unsigned, as their audit rows and receipts already declare",
        entries.size());
  }
  if (auto st = deps.Settings->Set(ctx, kRetryQueueKey, ""); !st) {
    logging::L().Errorf("fiscal signing: clear stale retry queue: {}", st.error());
  }
}

Result<bool> missingFiscalSigner(const Context& ctx, const Deps& deps, std::string_view country) {
  if (!fiscal::RequiresHardGate(country)) return false;
  // The shop's role is settled before the registry is read, so a shop that is not the system of
  // record gets false even with a broken signer.
  auto record = fiscal::IsSystemOfRecord(ctx, *fiscalRulesReader(deps));
  if (!record) return Fail(record.error());
  if (!*record) return false;
  return noWorkingHook(ctx, deps, kSignAskHook);
}

Result<bool> missingTaxRateSwitcher(const Context& ctx, const Deps& deps, std::string_view country) {
  if (!fiscal::RequiresTaxRateSwitch(country)) return false;
  return noWorkingHook(ctx, deps, kTaxRateAsk);
}

}  // namespace cv::pages::signing
