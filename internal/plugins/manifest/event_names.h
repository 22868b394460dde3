#pragma once
// The names a plug-in may give its own events: dot-separated lower-case
// segments in its own namespace, never in one of the till's.

#include <string_view>

#include "internal/base/error.h"

namespace cv::plugins::manifest {

extern const Error ErrNotSegments;          // "not dot-separated lower-case segments"
extern const Error ErrCoreNamespace;        // "in a core event namespace"
extern const Error ErrOutsideOwnNamespace;  // "outside the plugin's own namespace"

// Ok, or one of the three refusals in that order of testing.
Status CheckPluginEventName(std::string_view plugin, std::string_view name);

}  // namespace cv::plugins::manifest
