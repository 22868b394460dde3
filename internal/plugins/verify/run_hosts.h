#pragma once
// Where a plug-in runs: on the till, in the cloud's plug-in host, or both
// ("hosts"). A till never installs or loads one that lacks "till".

#include "internal/base/error.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::verify {

extern const Error ErrRunsInCloud;  // "plugin runs in the cloud, not on a till"

bool RunsOnTill(const manifest::Manifest& m);
bool IsCloudHosted(const manifest::Manifest& m);
// "<ErrRunsInCloud>: <id> declares hosts [cloud]".
Status RefuseOnTill(const manifest::Manifest& m);

}  // namespace cv::plugins::verify
