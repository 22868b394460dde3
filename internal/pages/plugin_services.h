#pragma once
// What the plug-in management and the screens around it give the families
// that ask for them: the plug-ins' updates and installs, the tax plug-in's
// decline, the agent proposals' cards, the export plug-ins, the settings
// page's cards of other families, the automatic-update scheduler's wake and
// the AI plug-in's settings. The start fills it once, before the first
// request it serves, and hands it to the route families and tasks that
// declare it (the plug-in management and screens, the settings screens, the
// update screens, the data management API, the catalogue screens, the
// replication, the shell's plug-in reload and update pass); nothing here
// changes afterwards, and each part is safe from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pages/agent_confirms.h"
#include "internal/pages/deps.h"
#include "internal/pages/export_plugins.h"
#include "internal/pages/plugin_installs.h"
#include "internal/pages/settings_cards.h"

namespace cv::pages {

class TaxAutoInstallDecline;

struct PluginServices {
  // The plug-in management's updates, installs and following of the main
  // till's set (pluginmgmt::NewPluginInstalls). Asked by the plug-in reload
  // (Deps::ReloadPlugins refreshes the pending updates through it), the
  // shell's update scheduler, the settings screens and the replication
  // besides its provider. Absent (tests of other screens): no updates to look
  // for, every install refused and queued work waiting, the main till's set
  // not followed.
  std::shared_ptr<PluginInstalls> Plugins;
  // The settings screens' decline of the automatic tax plug-in
  // (settingscreens::NewTaxAutoInstallDecline), asked by the plug-ins
  // screens' uninstall. Absent, nothing is recorded.
  std::shared_ptr<const TaxAutoInstallDecline> TaxDecline;
  // The agent proposals' confirmation cards in plug-ins' views
  // (pluginsettings::NewAgentConfirms), asked by the plug-in pages. Absent
  // (tests of one screen): every card draws as no longer valid.
  std::shared_ptr<const AgentConfirms> Confirms;
  // The installed export plug-ins (NewInstalledExportPlugins over Db): the
  // settings page's data card lists their entries and the data management
  // API asks one. Absent (tests of other screens): none is installed.
  std::shared_ptr<const ExportPlugins> Exports;
  // The settings page's cards other families fill in (the backups', the
  // software updates').
  SettingsCards Cards;
  // Wakes the automatic-update scheduler at once (the main till's "update now").
  std::shared_ptr<WakeChannel> UpdateWake = std::make_shared<WakeChannel>();
  // The AI plug-in's stored settings while it is installed and active, for
  // the catalogue screens' photo cut-out; absent, or nothing answered: not
  // installed. A hook because nothing in the program provides it yet: the
  // settings are in the plug-in store (pluginreg::PluginSettingsRepo, saved
  // on the plug-in's settings page, which vets its image keys) and
  // bgremove::Resolve reads "image_provider", "image_endpoint" and
  // "image_model" of bgremove::kAIPluginID once handed them, but the start
  // reads no plug-in's settings from the store for this field, so the
  // cut-out follows the CV_AI_IMAGE_* environment alone; tests stand in.
  std::function<std::optional<std::vector<std::pair<std::string, std::string>>>(const Context&)> AIPluginSettings;
};

// Recomputes the pending plug-in updates the status bar and the plug-ins
// page show; a failed check keeps the previous status.
void RefreshPendingUpdates(const Context& ctx, const Deps& deps, const PluginServices& plugins);

}  // namespace cv::pages
