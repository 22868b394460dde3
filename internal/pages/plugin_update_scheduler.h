#pragma once
// The plug-in update pass: 30 s after start, then every 15 minutes, the
// installed plug-ins are compared with the cached catalogue. A till that
// follows no main till applies language-pack updates at once; every other
// update (and a language pack that failed) is counted into the pending update
// status the pages show. Passes never overlap; a failed check keeps the
// previous status.

#include "internal/base/context.h"

namespace cv::tasks {
class Group;
}

namespace cv::pages {

struct Deps;
struct PluginServices;

void StartPluginUpdateScheduler(const Context& ctx, const Deps& deps, const PluginServices& plugins, tasks::Group& wg);
void pluginUpdateCheckTick(const Context& ctx, const Deps& deps, const PluginServices& plugins);

}  // namespace cv::pages
