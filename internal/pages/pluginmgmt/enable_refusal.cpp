/*
 * Decides whether an installed plug-in may be switched on by asking in turn whether its release is
 * withdrawn, and whether another plug-in holds fiscal signing, the layout preset or one of its
 * fiscal capabilities. The first check that refuses or fails ends the call, so a plug-in with
 * several conflicts is told one of them. A broken rule answers 409 and a look-up error 500, while
 * nullopt means that no check objected.
 */
#include "internal/pages/pluginmgmt/enable_refusal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/manifest/owners.h"
#include "internal/plugins/verify/code_gate.h"

namespace cv::pages::pluginmgmt {

std::optional<EnableRefusal> pluginEnableRefusal(const Context& ctx, db::Querier& q, std::string_view id) {
  auto failed = [](std::string msg) { return EnableRefusal{.Status = 500, .Msg = std::move(msg)}; };
  auto refused = [](std::string msg) { return EnableRefusal{.Status = 409, .Msg = std::move(msg)}; };
  auto row = pluginreg::PluginRepo().GetPlugin(ctx, q, id, "");
  if (!row) return failed(fmt::format("cannot enable {}: revoked-release lookup failed: {}", id, row.error().message()));
  // An id without a registry row has no version to ask about, so the withdrawal check is skipped;
  // the checks after it still run.
  if (row->found) {
    if (auto st = plugins::verify::CheckNotRevoked(ctx, q, id, row->row.Version); !st) {
      // This one error is the rule itself. Any other means the look-up failed, and the 500 keeps
      // the plug-in off while the answer is unknown.
      if (Is(st.error(), plugins::verify::ErrReleaseRevoked)) {
        return EnableRefusal{.Status = 409, .GuardKey = "plugins.manage.error.revoked"};
      }
      return failed(fmt::format("cannot enable {}: {}", id, st.error().message()));
    }
  }

  pluginreg::PluginEntriesRepo entries;
  const auto& hooks = plugins::manifest::FiscalSignEvents();
  std::string_view own_hook;
  // The first event in the list's order that the plug-in actively hooks is enough to ask for a
  // rival, and it is the one named in the message.
  for (auto hook : hooks) {
    auto has = entries.HasActiveHook(ctx, q, id, hook);
    if (!has) return failed(fmt::format("cannot enable {}: exclusivity check for {} failed: {}", id, hook, has.error().message()));
    if (*has) {
      own_hook = hook;
      break;
    }
  }
  // A plug-in with no active signing hook cannot clash over signing, so the owner look-up is
  // skipped.
  if (!own_hook.empty()) {
    auto owner = plugins::manifest::FiscalSignExclusiveOwner(ctx, q, id);
    if (!owner) {
      return failed(fmt::format("cannot enable {}: exclusivity check for {} failed: {}", id, own_hook, owner.error().message()));
    }
    if (owner->found) {
      return refused(fmt::format(
          "cannot enable {}: {} ({}) is already the active fiscal signing provider (holds {}) \u2014 {} is an exclusive "
          "extension point, one owner across {}; disable the active provider first",
          id, owner->Name.empty() ? owner->ID : owner->Name, owner->ID, owner->Held, own_hook, fmt::join(hooks, ", ")));
    }
  }

  auto preset = entries.HasActiveLayoutRole(ctx, q, id, "preset");
  if (!preset) return failed(fmt::format("cannot enable {}: layout preset exclusivity check failed: {}", id, preset.error().message()));
  if (*preset) {
    auto owner = plugins::manifest::LayoutPresetOwner(ctx, q, id);
    if (!owner) return failed(fmt::format("cannot enable {}: layout preset exclusivity check failed: {}", id, owner.error().message()));
    if (owner->found) {
      return refused(fmt::format(
          "cannot enable {}: {} ({}) is already the active layout preset \u2014 only one preset can be active at a time; "
          "disable the active preset first",
          id, owner->Name.empty() ? owner->ID : owner->Name, owner->ID));
    }
  }

  auto caps = entries.ListPluginProvides(ctx, q, id);
  // A failed read of the capabilities is carried into rival, so one error branch answers for both
  // calls.
  Result<plugins::manifest::Owner> rival =
      caps ? plugins::manifest::FiscalProvidesConflict(ctx, q, id, *caps) : Result<plugins::manifest::Owner>(Fail(caps.error()));
  if (!rival) return failed(fmt::format("cannot enable {}: fiscal capability exclusivity check failed: {}", id, rival.error().message()));
  if (rival->found) {
    return refused(fmt::format(
        "cannot enable {}: {} ({}) already provides {} \u2014 only one installed plugin may provide each fiscal.* "
        "capability; uninstall it first",
        id, rival->Name.empty() ? rival->ID : rival->Name, rival->ID, rival->Held));
  }
  return std::nullopt;
}

}  // namespace cv::pages::pluginmgmt
