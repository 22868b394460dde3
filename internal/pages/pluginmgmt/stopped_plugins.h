#pragma once
// The plug-ins the till stopped for running past their time limit again and
// again, as people are told of them: the notice on the plug-in's card, and
// the status-bar chip every page polls ("GET /ui/stopped-plugins-chip"),
// which names each one and why, for the cashier as for the manager who can
// retry it on the plug-ins page.

#include <string>
#include <string_view>

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pluginreg/stalls_repo.h"

namespace cv::pages::pluginmgmt {

// The text between first-strong isolates, so an id or name in another
// script keeps its own direction inside a sentence.
std::string isolate(std::string_view s);

// "Stopped since 14:03: 3 of its calls within a minute ran past …", in the
// locale, the time in the shop's clock.
std::string stoppedNotice(std::string_view locale, const pluginreg::PluginStall& s);

void registerStoppedPluginsChip(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::pluginmgmt
