/*
 * Carries the takeaway tax rates of the catalogue's tax codes into the override map stored among
 * the plug-in's settings. The two conditional functions at the end decide whether to run, one by
 * the plug-in id it is given, the other by asking whether the plug-in is active; both then have
 * the rates collected and merged. Failures are logged and end there: neither of the two returns an
 * error to its caller.
 */
#include "catimport/takeaway/takeaway_overrides.h"

#include <nlohmann/json.hpp>

#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"
#include "internal/diagnostics/events.h"
#include "internal/diagnostics/session.h"
#include "internal/eventbus/bus.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/settings_repo.h"

namespace cv::takeaway {

// Anything that cannot be read as a JSON object gives an empty map, as does a missing setting, so
// a caller cannot tell these from having no overrides. The false passed to parse turns exceptions
// off; bad text then yields a value that is no object.
Overrides currentTakeawayOverrides(const Context& ctx, db::Querier& q, const pluginreg::PluginSettingsRepo& repo) {
  Overrides out;
  auto got = repo.GetPluginSetting(ctx, q, kTaxDEPluginID, kOverridesKey, {});
  if (!got || !got->found || got->unreadable) return out;
  auto j = nlohmann::json::parse(pluginreg::DecodeMapSettingValue(got->value), nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_number_integer()) out[k] = v.get<int64_t>();
  }
  return out;
}

MergeOutcome mergeTakeawayOverrides(const Context& ctx, db::DB& db, const Overrides& overrides) {
  pluginreg::PluginSettingsRepo repo;
  // A changed setting must reach the plug-ins: their cached answers of the
  // old generation (tax rates among them) are dropped.
  repo.OnSettingsChanged([] { eventbus::SharedBus().BumpGeneration(); });
  std::optional<Overrides> before;
  // Read before the merge, since afterwards the new ids could not be told from those already
  // there, and only while a diagnostics session is active to use it.
  if (diagnostics::IsActive()) before = currentTakeawayOverrides(ctx, db, repo);
  std::map<std::string, int64_t> additions(overrides.begin(), overrides.end());
  auto added = repo.MergeAdditiveJSONMapSetting(ctx, db, kTaxDEPluginID, kOverridesKey, additions);
  if (!added) {
    logging::L().Errorf("[import] merge takeaway_rate_overrides: {}", added.error());
    return {0, true};
  }
  if (*added > 0 && before) {
    for (const auto& [id, rate] : overrides) {
      if (before->contains(id)) continue;
      diagnostics::Emit(diagnostics::TaxProvenance{id, "catalog_suggestion", "active_override"});
    }
  }
  return {*added, false};
}

MergeOutcome reconcileTaxDeTakeawayOverridesOnActivate(const Context& ctx, db::DB& db) {
  auto codes = catalog::CatalogRepo().ListTaxCodes(ctx, db);
  if (!codes) {
    logging::L().Errorf("[plugins] list tax codes for takeaway_rate_overrides reconcile: {}", codes.error());
    return {0, true};
  }
  Overrides map;
  for (const auto& c : *codes) {
    // An unset, zero or negative rate adds no override, and neither does an inactive code.
    if (c.IsActive && c.TakeawayRateBP && *c.TakeawayRateBP > 0) map[c.ID] = *c.TakeawayRateBP;
  }
  // Without rates the stored setting is neither read nor written.
  if (map.empty()) return {};
  return mergeTakeawayOverrides(ctx, db, map);
}

void reconcileTaxDeTakeawayOverridesIfActivated(const Context& ctx, db::DB& db, std::string_view plugin_id) {
  if (plugin_id != kTaxDEPluginID) return;
  if (reconcileTaxDeTakeawayOverridesOnActivate(ctx, db).Failed) {
    logging::L().Errorf("[plugins] reconcile takeaway_rate_overrides on activation of {}: failed, see prior log line",
                        plugin_id);
  }
}

void reconcileTaxDeTakeawayOverridesIfActive(const Context& ctx, db::DB& db) {
  auto active = pluginreg::PluginRepo().PluginActive(ctx, db, kTaxDEPluginID);
  if (!active) {
    logging::L().Errorf("[plugins] check {} active for takeaway_rate_overrides reconcile: {}", kTaxDEPluginID,
                        active.error());
    return;
  }
  if (!*active) return;
  if (reconcileTaxDeTakeawayOverridesOnActivate(ctx, db).Failed) {
    logging::L().Errorf("[plugins] reconcile takeaway_rate_overrides for {}: failed, see prior log line",
                        kTaxDEPluginID);
  }
}

}  // namespace cv::takeaway
