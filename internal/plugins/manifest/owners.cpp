/*
 * Answers who already holds a single-owner extension point and turns a clash into an install
 * refusal. The lookup functions ask the plug-in registry through q and return an Owner, and the
 * validate functions call them, wrap lookup errors and attach an InstallRefusal detail to the
 * message when another plug-in is found. A failed lookup stops the check and is never read as "no
 * owner". persistProvidesAndMarkets writes capability rows of the kind that later provider checks
 * look for.
 */
#include "internal/plugins/manifest/owners.h"
#include "internal/plugins/manifest/install_refusal.h"

#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/plugins/manifest/wrap.h"
#include "internal/pluginreg/entries_repo.h"

namespace cv::plugins::manifest {

// The list is built once and shared by reference. Both hook functions walk it and the refusal text
// joins it, so adding or moving an event changes which clash is named as well as the wording.
const std::vector<std::string_view>& FiscalSignEvents() {
  static const std::vector<std::string_view> events = {"fiscal.sign.ask", "fiscal.sign.start",
                                                        "fiscal.sign.reconcile.ask", "fiscal.order.start",
                                                        "fiscal.order.cancel"};
  return events;
}

// Runs the manifest's own rule on a throwaway manifest with one capability, so this answer cannot
// drift from what validation accepts.
bool IsKnownCapability(std::string_view c) {
  Manifest m;
  m.Provides = {std::string(c)};
  return validateProvidesAndMarkets(m).has_value();
}

// Stops at the first event that has another active owner and records that event in Held. The
// plug-in being installed is passed to the lookup so that its own hooks do not count against it on
// a reinstall.
Result<Owner> FiscalSignExclusiveOwner(const Context& ctx, db::Querier& q, std::string_view plugin) {
  for (auto event : FiscalSignEvents()) {
    auto owner = pluginreg::PluginEntriesRepo{}.ActiveHookOwner(ctx, q, event, plugin);
    if (!owner) return Fail(owner.error());
    if (owner->found) return Owner{owner->ID, owner->Name, std::string(event), true};
  }
  return Owner{};
}

// The events are exclusive as a group, not one by one: a plug-in that hooks only
// fiscal.order.cancel is refused while another holds fiscal.sign.start. The message therefore
// names both the event held and the event wanted.
Status validateExclusiveHookOwnership(const Context& ctx, db::Querier& q, std::string_view plugin,
                                      const std::vector<ManifestHook>& hooks) {
  std::string_view hooked;
  // The outer loop runs over the fixed list, so the event named is the first in that order,
  // whatever order the manifest lists its hooks in.
  for (auto event : FiscalSignEvents()) {
    for (const auto& h : hooks) {
      if (h.Event == event) {
        hooked = event;
        break;
      }
    }
    // The break above leaves only the inner loop; this one keeps a later event from replacing the
    // match.
    if (!hooked.empty()) break;
  }
  // Without an exclusive hook the registry is not queried at all.
  if (hooked.empty()) return Ok();
  auto owner = FiscalSignExclusiveOwner(ctx, q, plugin);
  if (!owner) return Fail(wrapf("check fiscal signing exclusivity", owner.error()));
  if (!owner->found) return Ok();
  return Fail(Errorf("{} ({}) is already the active fiscal signing provider (holds {}) — {} is an exclusive extension "
                     "point, one owner across {}; disable or uninstall it before installing {}",
                     owner->Name, owner->ID, owner->Held, hooked, fmt::join(FiscalSignEvents(), ", "), plugin)
                  .WithDetail(InstallRefusal{InstallRefusal::Kind::kFiscalExclusive, std::string(hooked), owner->Name}));
}

Result<Owner> LayoutPresetOwner(const Context& ctx, db::Querier& q, std::string_view plugin) {
  auto owner = pluginreg::PluginEntriesRepo{}.ActiveLayoutRoleOwner(ctx, q, "preset", plugin);
  if (!owner) return Fail(owner.error());
  // Held stays empty, as the role is fixed; the refusal names the layout entry's key instead.
  return Owner{owner->ID, owner->Name, "", owner->found};
}

Status validateLayoutPresetExclusivity(const Context& ctx, db::Querier& q, std::string_view plugin,
                                       const std::vector<ManifestEntry>& entries) {
  for (const auto& e : entries) {
    if (e.Type != "layout" || e.Config.empty()) continue;
    // Parsing without exceptions gives a discarded value on bad JSON, which is not an object, so a
    // malformed config is passed over here and not reported.
    auto cfg = nlohmann::json::parse(e.Config, nullptr, false);
    if (!cfg.is_object()) continue;
    auto role = cfg.find("role");
    // The type test has to come before get, which throws on a non-string. A role of ["preset"] is
    // passed over.
    if (role == cfg.end() || !role->is_string() || role->get<std::string>() != "preset") continue;
    auto owner = LayoutPresetOwner(ctx, q, plugin);
    if (!owner) return Fail(wrapf("check layout preset exclusivity", owner.error()));
    // The owner lookup does not depend on the entry, so the first preset entry settles the answer
    // and later ones need no query.
    if (!owner->found) return Ok();
    return Fail(Errorf("{} ({}) is already the active layout preset — layout entry {} declares role:{}, and only one "
                       "preset can be active at a time; disable or uninstall it before installing {}",
                       owner->Name, owner->ID, Quote(e.Key), Quote("preset"), plugin)
                    .WithDetail(InstallRefusal{InstallRefusal::Kind::kLayoutPreset, e.Key, owner->Name}));
  }
  return Ok();
}

// Other capabilities may have many providers and are skipped without a query. Unlike the signing
// events, each fiscal.* capability is looked up separately, and the first clash in the order given
// is returned.
Result<Owner> FiscalProvidesConflict(const Context& ctx, db::Querier& q, std::string_view plugin,
                                     const std::vector<std::string>& capabilities) {
  for (const auto& c : capabilities) {
    if (!std::string_view(c).starts_with("fiscal.")) continue;
    auto owner = pluginreg::PluginEntriesRepo{}.CapabilityProviderOwner(ctx, q, c, plugin);
    if (!owner) return Fail(owner.error());
    if (owner->found) return Owner{owner->ID, owner->Name, c, true};
  }
  return Owner{};
}

Status validateFiscalProvidesExclusivity(const Context& ctx, db::Querier& q, std::string_view plugin,
                                         const std::vector<std::string>& provides) {
  auto owner = FiscalProvidesConflict(ctx, q, plugin, provides);
  if (!owner) return Fail(wrapf("check fiscal capability exclusivity", owner.error()));
  if (!owner->found) return Ok();
  // Shares its refusal kind with the signing hooks; the detail carries a capability here and an
  // event there.
  return Fail(Errorf("{} ({}) already provides {} — only one installed plugin may provide each fiscal.* capability; "
                     "uninstall it before installing {}",
                     owner->Name, owner->ID, owner->Held, plugin)
                  .WithDetail(InstallRefusal{InstallRefusal::Kind::kFiscalExclusive, owner->Held, owner->Name}));
}

// These are two separate writes. If the second fails, the first has already been made through q,
// so undoing it is up to the caller's transaction.
Status persistProvidesAndMarkets(const Context& ctx, db::Querier& q, std::string_view plugin, const Manifest& m) {
  pluginreg::PluginEntriesRepo repo;
  if (auto st = repo.ReplacePluginProvides(ctx, q, plugin, m.Provides); !st) {
    return Fail(wrapf("persist plugin provides", st.error()));
  }
  if (auto st = repo.ReplacePluginMarkets(ctx, q, plugin, m.Markets); !st) {
    return Fail(wrapf("persist plugin markets", st.error()));
  }
  return Ok();
}

}  // namespace cv::plugins::manifest
