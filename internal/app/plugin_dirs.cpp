/*
 * Makes the plugins' cache and tmp folders for their owner alone, stopping at the first failure.
 */
#include "internal/app/app.h"
#include "internal/paths/paths.h"

namespace cv::app {

Status bootstrapPluginDirectories() {
  for (std::string_view name : {"cache", "tmp"}) {
    if (auto st = paths::MkdirAll(paths::Plugins({name}), 0700); !st) return st;
  }
  return Ok();
}

}  // namespace cv::app
