/*
 * Guards and carries out the fiscal side of moving the shop to another country. The authority
 * check and the clearing both compare the requested country with the one in the current state, and
 * both do nothing when it is the same. The setting keys are derived from that current country, so
 * both must run while the state still holds the country being left.
 */
#include "internal/pages/signing/fiscal_country_change.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/fiscal/market_rules.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/render/render.h"
#include "internal/db/db.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages::signing {

bool countryChanging(std::string_view current, std::string_view next) {
  std::string_view n = TrimSpace(next);
  // Current "DE" with next " de " is no change, while an empty current with next "DE" is one.
  return !n.empty() && !EqualFoldASCII(TrimSpace(current), n);
}

bool signingDeviceConfigured(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return false;
  auto v = deps.Settings->Get(ctx, fiscal::SigningDeviceConfiguredKey(deps.CurrentState().Country));
  // An unset flag counts as not configured; only a failed read or a stored true value gives true.
  return !v || (*v && fiscal::parseBoolSetting(**v));
}

bool requireFiscalAuthorityForCountryChange(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                            std::string_view next) {
  if (!deps.Settings || !countryChanging(deps.CurrentState().Country, next)) return true;
  // The permission is asked for only when a device counts as configured, so leaving a market
  // without one needs no override.
  if (!signingDeviceConfigured(r.context(), deps) || canPerform(deps, r, "fiscal_tse_override")) return true;
  // The response is already written when false is returned, so the caller must stop without
  // answering again.
  render::RenderError(w, r, 403, "fiscaldevice.error.owner_required_country_change");
  return false;
}

Status clearFiscalStateForCountryChange(const Context& ctx, const Deps& deps, std::string_view actor,
                                        std::string_view next, db::Querier* q) {
  const std::string current = deps.CurrentState().Country;
  if (!deps.Settings || !countryChanging(current, next) || (q && !deps.Db)) return Ok();
  const std::string configured_key = fiscal::SigningDeviceConfiguredKey(current);
  std::optional<settings::SettingsRepo> repo;
  if (q) repo.emplace(*deps.Db);
  // Reads go through the caller's querier when there is one, so they see what its transaction has
  // already written; the writes below choose the same way.
  auto get = [&](std::string_view k) { return q ? repo->Get(ctx, *q, k) : deps.Settings->Get(ctx, k); };
  // Read before the loop empties the key, because the audit entry records the old value and a
  // blank one needs no entry.
  auto old = get(configured_key);
  if (!old) return Fail(old.error());
  for (const std::string& key : {configured_key, fiscal::SigningDeviceFailingSinceKey(current)}) {
    if (auto st = q ? repo->Set(ctx, *q, key, "") : deps.Settings->Set(ctx, key, ""); !st) return Fail(st.error());
  }
  // Only blankness is tested here, so a stored "false" is audited too. Once cleared, the key is
  // blank, and a repeated call adds no second entry.
  if (!*old || TrimSpace(**old).empty()) return Ok();
  const std::string now = FormatRFC3339UTC(clock::Now());
  nlohmann::json details{{"from", **old},
                         {"to", ""},
                         {"reason", fmt::format("country changed from {} to {} — a fiscal posture is proven for one "
                                                "market only",
                                                TrimSpace(current), TrimSpace(next))}};
  auto st = audit::AuditRepo().InsertAudit(ctx, q ? *q : static_cast<db::Querier&>(*deps.Db),
                                           {.ActorID = actor, .EntityType = "settings", .EntityID = configured_key,
                                            .Action = "tse_configured_changed", .CreatedAt = now},
                                           details);
  // A failed audit entry is logged but does not fail the call, so it does not hold up the country
  // change; failures to read or clear the keys do.
  if (!st) logging::L().Errorf("audit fiscal clear on country change: {}", st.error());
  return Ok();
}

}  // namespace cv::pages::signing
