/*
 * Turns a list of permissions into the rows of a consent question, one for each name asked and in
 * the same order. PackageConsent takes the list and the need for events from a manifest and leaves
 * the rest to ConsentItems, which keeps no state.
 */
#include "internal/pages/pluginmgmt/package_consent.h"

#include <algorithm>

#include "internal/pages/permission_texts.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::pages::pluginmgmt {

std::vector<ConsentItem> ConsentItems(std::span<const std::string> asked, std::span<const std::string> listed,
                                      bool from_package, bool needs_events,
                                      const std::map<std::string, bool, std::less<>>* installed,
                                      std::string_view locale) {
  const auto has = [](std::span<const std::string> list, std::string_view p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  // Found before the loop because holding back one permission can depend on whether the whole list
  // asks for "ai.agent", wherever that stands in it.
  const bool agent = has(asked, "ai.agent");
  std::vector<ConsentItem> out;
  for (const auto& p : asked) {
    ConsentItem c;
    c.Name = p;
    c.Desc = permissionDescription(locale, p);
    c.Held = plugins::manager::InstallHoldsBack(p, agent);
    // Marks only a name that was asked: if "events:receive" is missing from the list, no row is
    // added for it.
    c.Required = needs_events && p == "events:receive";
    c.Unlisted = from_package && !has(listed, p);
    if (installed) {
      if (auto it = installed->find(p); it != installed->end()) {
        c.Kept = true;
        c.Granted = it->second;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ConsentItem> PackageConsent(const plugins::manifest::Manifest& m, std::span<const std::string> listed,
                                        const std::map<std::string, bool, std::less<>>* installed,
                                        std::string_view locale) {
  return ConsentItems(m.Permissions, listed, true, !m.Hooks.empty() || !m.Schedules.empty(), installed, locale);
}

}  // namespace cv::pages::pluginmgmt
