#pragma once
// The German tax plug-in switches a tax code to its takeaway rate from its
// own setting "takeaway_rate_overrides" (tax code id -> rate in basis
// points). The catalogue's takeaway rates are copied into it additively: a
// code the setting already holds keeps the value stored there, so an
// operator's edit or removal on the plug-in's settings page is never undone
// by a later copy. Runs after a catalogue import, after the sample shop is
// loaded, and whenever the plug-in becomes active. Nothing here fails its
// caller: failures are logged and reported as a flag. Safe from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace cv::db {
class DB;
class Querier;
}  // namespace cv::db
namespace cv::pluginreg {
class PluginSettingsRepo;
}

namespace cv::takeaway {

inline constexpr std::string_view kTaxDEPluginID = "com.corvane.tax-de";
inline constexpr std::string_view kOverridesKey = "takeaway_rate_overrides";

using Overrides = std::map<std::string, int64_t, std::less<>>;

struct MergeOutcome {
  int Added = 0;
  bool Failed = false;  // already logged
};

// Adds the absent members in one transaction; bumps the event bus generation
// when the setting changed, so cached tax-rate answers are dropped.
MergeOutcome mergeTakeawayOverrides(const Context& ctx, db::DB& db, const Overrides& overrides);
// The setting's current map; empty when absent, unreadable or not a JSON object.
Overrides currentTakeawayOverrides(const Context& ctx, db::Querier& q, const pluginreg::PluginSettingsRepo& repo);
// The active tax codes' positive takeaway rates merged in.
MergeOutcome reconcileTaxDeTakeawayOverridesOnActivate(const Context& ctx, db::DB& db);
// The reconcile when plugin_id is the German tax plug-in; nothing otherwise.
void reconcileTaxDeTakeawayOverridesIfActivated(const Context& ctx, db::DB& db, std::string_view plugin_id);
// The reconcile while the German tax plug-in is installed and active.
void reconcileTaxDeTakeawayOverridesIfActive(const Context& ctx, db::DB& db);

}  // namespace cv::takeaway
