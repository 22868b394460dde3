#pragma once
// The plug-in management API under "/api/plugins/": JSON envelopes
// {"data", "error"} (error a message key or an English sentence), plain
// texts for bad requests. Every route needs "plugin_management"; changes
// are made on the main till only.

#include "internal/auth/router.h"
#include "internal/pages/deps.h"

namespace cv::pages::pluginmgmt {

void registerPluginAPI(auth::Router& router, const Deps& deps, const PluginServices& plugins);

// A built-in plug-in installed with the built-in trust level.
bool isBundledPlugin(std::string_view id, std::string_view trust);

}  // namespace cv::pages::pluginmgmt
