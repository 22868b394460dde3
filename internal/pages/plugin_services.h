#pragma once
// What the plug-in management and the screens around it give the families
// that ask for them: the plug-ins' updates and installs, the tax plug-in's
// decline, the agent proposals' cards, the export plug-ins, the settings
// page's cards of other families, the automatic-update scheduler's wake and
// the settings of active plug-ins. The start fills it once, before the first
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

#include "internal/pages/active_plugin_settings.h"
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
  // The stored settings of an active plug-in (NewInstalledPluginSettings
  // over Db): the catalogue screens' photo cut-out takes the AI plug-in's
  // image settings from it. Absent (tests of other screens): no plug-in is
  // active.
  std::shared_ptr<const ActivePluginSettings> PluginSettings;
};

// Recomputes the pending plug-in updates the status bar and the plug-ins
// page show; a failed check keeps the previous status.
void RefreshPendingUpdates(const Context& ctx, const Deps& deps, const PluginServices& plugins);

}  // namespace cv::pages
