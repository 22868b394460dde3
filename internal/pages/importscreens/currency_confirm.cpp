/*
 * Settles which currency an import file's prices are read in before the import goes on. A missing
 * or unknown code is answered before the lock is taken; a known one is compared with the active
 * currency under the exclusive lock. A different code goes through the elevation check, the
 * re-parse, the state update and the audit record before the process takes it on, and that order
 * matters. After kAnswered the response is already written, while kConfirmed leaves it to the
 * caller.
 */
#include "internal/pages/importscreens/currency_confirm.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "catimport/importpreview/preview_texts.h"
#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/l10n/currency.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/runtime_state.h"
#include "internal/pages/settings_common.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::pages::importscreens {

// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// so callers share one mutex whatever order the program's globals start in.
std::shared_mutex& currencyLock() {
  static std::shared_mutex mu;
  return mu;
}

namespace {

// Only ASCII letters are raised, so the result does not depend on the process locale: "eur"
// becomes "EUR".
std::string upperTrimmed(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void refuseCurrency(http::ResponseWriter& w, int status, const std::string& text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text + "\n").Ignore("the client hung up; there is no one left to answer");
}

// A main till's refusal of the write-through answers as every settings save
// answers it; anything else is the import's own failure.
void refuseSave(http::ResponseWriter& w, http::Request& r, const importpreview::Translator& t, const Error& err) {
  // Each helper that recognises the error answers the request itself and returns true, so stopping
  // there keeps the response from being written twice.
  if (respondSettingsSyncError(w, r, err)) return;
  if (answerIfNoSpace(w, r, err, "import")) return;
  importpreview::respondImportCurrencySaveError(w, t, err);
}

}  // namespace

// T and Form must be non-null, as both are dereferenced unchecked, and Reparse must be callable
// whenever the choice can differ from the active currency.
CurrencyConfirmOutcome confirmImportCurrency(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                             const CurrencyConfirmInput& in) {
  const importpreview::Translator& t = *in.T;
  const std::string code = upperTrimmed(in.Choice);
  if (code.empty()) {
    importpreview::renderImportCurrencyConfirm(w, t, in.StagedID, *in.Form);
    return CurrencyConfirmOutcome::kAnswered;
  }
  if (!l10n::IsKnownCurrency(code)) {
    refuseCurrency(w, 400, t.T("import.error.invalid_currency"));
    return CurrencyConfirmOutcome::kAnswered;
  }
  // One confirmation at a time: the second of two racing ones compares its
  // choice with the currency the first left behind.
  std::unique_lock lock(currencyLock());
  const l10n::CurrencyInfo chosen = l10n::CurrencyByCode(code);
  const l10n::CurrencyInfo active = l10n::ActiveCurrency();
  const std::string actor = auth::UserID(r);
  // Confirming the active code skips the check below, so this default is what the final save then
  // receives.
  elevationCheck check{.Outcome = elevationOutcome::kAllowed, .ActorID = actor};
  if (chosen.Code != active.Code) {
    // Another currency changes how every amount of the shop reads: a settings change.
    check = checkOrElevate(deps, r, "settings", in.OverridePIN);
    if (check.Outcome == elevationOutcome::kRefused) {
      std::vector<elevationHiddenField> hidden;
      for (const auto& [k, vs] : in.Form->map()) {
        // The PIN is left out so that it is not echoed into the page. Values over 1 << 20 =
        // 1,048,576 bytes are dropped, and a repeated field keeps its first value.
        if (k == kOverridePINField || vs.empty() || vs.front().size() > (1 << 20)) continue;
        hidden.push_back({k, vs.front()});
      }
      if (!in.StagedID.empty() && !in.Form->Has("staged_id")) hidden.push_back({"staged_id", std::string(in.StagedID)});
      renderElevationPrompt(w, r, "/api/import", "#import-result", "", hidden, check);
      return CurrencyConfirmOutcome::kAnswered;
    }
    // Parsing comes before saving, so a file that does not parse with the new decimals leaves the
    // currency unchanged.
    if (auto st = in.Reparse(chosen.Decimals); !st) {
      logging::L().Warnf("[import] re-parse under confirmed currency {}: {}", chosen.Code, st.error());
      refuseCurrency(w, 400, t.T("import.error.invalid_file"));
      return CurrencyConfirmOutcome::kAnswered;
    }
    // Under the state-save lock, so another settings save cannot write the old currency back.
    RuntimeState next;
    auto switched = updateRuntimeState(
        r.context(), deps, check,
        [&](const RuntimeState&, RuntimeState& state, SettingsKV& implied) -> Status {
          state.Currency = chosen.Code;
          implied["store.currency_confirmed"] = "true";
          return Ok();
        },
        &next);
    if (!switched) {
      refuseSave(w, r, t, switched.error());
      return CurrencyConfirmOutcome::kAnswered;
    }
    const std::string at = FormatRFC3339Local(clock::Now());
    const std::string approver = check.Outcome == elevationOutcome::kApproved ? check.ApproverID : actor;
    audit::AuditRecord rec{.ActorID = approver,
                           .EntityType = "settings",
                           .EntityID = "store.currency",
                           .Action = "currency_switched_by_import",
                           .CreatedAt = at};
    nlohmann::json data = {{"from", active.Code}, {"to", chosen.Code}};
    Status audited = approver == actor ? audit::AuditRepo().InsertAudit(r.context(), *deps.Db, rec, data)
                                       : audit::AuditRepo().InsertAuditElevated(r.context(), *deps.Db, rec, actor, data);
    // The switch is already stored here, so a failed audit insert is logged and does not turn the
    // answer into a failure.
    if (!audited) logging::L().Errorf("[import] audit currency switch: {}", audited.error());
    InitCurrencyFromState(next);
  }
  // active was copied before the switch, so after one this save depends on there being no primary;
  // with a primary, the flag has already travelled in implied.
  if (chosen.Code == active.Code || deps.SyncPrimaryURL(r.context()).empty()) {
    if (auto st = saveShopSettings(r.context(), deps, {{"store.currency_confirmed", "true"}}, check); !st) {
      refuseSave(w, r, t, st.error());
      return CurrencyConfirmOutcome::kAnswered;
    }
  }
  return CurrencyConfirmOutcome::kConfirmed;
}

}  // namespace cv::pages::importscreens
