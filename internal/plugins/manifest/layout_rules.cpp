// Layout entries against each other and against the layouts of the other
// installed plug-ins.

#include <map>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/plugins/manifest/entry_rules.h"
#include "internal/plugins/manifest/install_refusal.h"
#include "internal/plugins/manifest/wrap.h"
#include "internal/uislot/amendments.h"

namespace cv::plugins::manifest {

// Works in two passes: first this manifest's own layout entries, where a parse failure or a
// repeated key refuses the install, then a comparison with the stored entries of other plug-ins,
// where a parse failure is only logged.
Status validateLayoutEntries(const Context& ctx, db::Querier& q, std::string_view plugin,
                             const std::vector<ManifestEntry>& entries) {
  std::vector<uislot::Amendment> mine;
  std::map<std::pair<std::string, std::string>, std::string> amendedBy;  // (slot, key) -> entry key
  for (const auto& e : entries) {
    if (e.Type != "layout") continue;
    auto parsed = uislot::ParseAmendmentsJSON(plugin, entryConfigJSON(e));
    if (!parsed) return Fail(wrapf(fmt::format("layout entry {}", Quote(e.Key)), parsed.error()));
    for (auto& a : *parsed) {
      // The slot and key are copied into the map because a is moved away below. When the pair is
      // already present, emplace leaves the old value, so it->second names the entry that came
      // first. That can be the same entry, if it amends one key twice.
      auto [it, fresh] = amendedBy.emplace(std::pair{a.Slot, a.Key}, e.Key);
      if (!fresh) {
        return Fail(
            Errorf("layout entry {} amends {}-slot key {}, which layout entry {} of this manifest already "
                   "amends — amend each key once",
                   Quote(e.Key), a.Slot, Quote(a.Key), Quote(it->second)));
      }
      mine.push_back(std::move(a));
    }
  }
  // Without amendments nothing can conflict, so the registry isn't queried.
  if (mine.empty()) return Ok();
  // The plug-in's own stored entries are left out, or installing it again would collide with its
  // earlier version.
  auto rows = pluginreg::PluginEntryViewsRepo{}.ListLayoutEntriesExcept(ctx, q, plugin);
  if (!rows) return Fail(wrapf("check layout conflicts", rows.error()));
  std::vector<uislot::Amendment> theirs;
  for (const auto& row : *rows) {
    auto parsed = uislot::ParseAmendmentsJSON(row.PluginID, row.ConfigJSON);
    if (!parsed) {
      // An entry stored under older rules must not block every later install.
      logging::L().Warnf("plugin {}: layout entry {} no longer parses ({}) — ignored for conflict checking",
                         row.PluginID, Quote(row.EntryKey), parsed.error().message());
      continue;
    }
    theirs.insert(theirs.end(), parsed->begin(), parsed->end());
  }
  // The detail repeats the key and the other plug-in as separate fields, so that a caller needn't
  // take them out of the message.
  if (auto c = uislot::FindConflict(mine, theirs)) {
    return Fail(Errorf("layout amendment of key {} conflicts with plugin {}, which already restructures that "
                       "destination — uninstall it first or amend a different key",
                       Quote(c->Key), c->OtherPlugin)
                    .WithDetail(InstallRefusal{InstallRefusal::Kind::kLayoutConflict, c->Key, c->OtherPlugin}));
  }
  return Ok();
}

}  // namespace cv::plugins::manifest
