/*
 * Runs a background task that repeats the update pass until its context ends. A pass builds its
 * status locally and publishes it as the last step, so one that stops early leaves the published
 * status alone. The wait begins after a pass has finished, which keeps two passes from
 * overlapping.
 */
#include "internal/pages/plugin_update_scheduler.h"

#include "internal/logging/logger.h"
#include "internal/pages/plugin_services.h"
#include "internal/tasks/group.h"

namespace cv::pages {

namespace {
constexpr auto kFirstPass = std::chrono::seconds(30);
constexpr auto kPeriod = std::chrono::minutes(15);
}  // namespace

void pluginUpdateCheckTick(const Context& ctx, const Deps& deps, const PluginServices& plugins) {
  try {
    if (!plugins.Plugins || !plugins.Plugins->ChecksUpdates()) return;
    std::string main_till = deps.SyncPrimaryURL(ctx);
    auto updates = plugins.Plugins->PendingUpdates(ctx);
    if (!updates) {
      logging::L().Warnf("[PluginUpdateScheduler] check failed: {}", updates.error());
      return;
    }
    PendingUpdateStatus next{.MainTillURL = main_till};
    for (const PendingUpdate& u : *updates) {
      const bool language = u.CanonicalType == "language";
      if (language && main_till.empty()) {
        Status st = plugins.Plugins->ApplyUpdate(ctx, u.PluginID);
        if (st) {
          logging::L().Infof("[PluginUpdateScheduler] auto-applied {} {} -> {}", u.PluginID, u.InstalledVersion,
                             u.AvailableVersion);
          // An applied update is not counted; a failed one falls through to the count. One
          // language pack applied and one failed give Count 1 and LanguagePending true.
          continue;
        }
        logging::L().Warnf("[PluginUpdateScheduler] auto-update of {} failed: {}", u.PluginID, st.error());
      }
      ++next.Count;
      next.LanguagePending = next.LanguagePending || language;
    }
    PublishPendingUpdates(std::move(next));
  } catch (const std::exception& e) {
    logging::L().Errorf("[PluginUpdateScheduler] recovered from panic (will retry next tick): {}", e.what());
  }
}

void StartPluginUpdateScheduler(const Context& ctx, const Deps& deps, const PluginServices& plugins, tasks::Group& wg) {
  // The task copies ctx but holds deps and plugins by reference, so both must outlive it.
  wg.Go("pages.pluginUpdateScheduler", [ctx, &deps, &plugins] {
    if (!ctx.SleepFor(kFirstPass)) return;
    do {
      pluginUpdateCheckTick(ctx, deps, plugins);
    } while (ctx.SleepFor(kPeriod));
  });
}

}  // namespace cv::pages
