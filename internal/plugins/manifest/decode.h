#pragma once
// The JSON reading of a manifest, without any of its rules.

#include <string_view>

#include "internal/base/error.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {

// "parse manifest json: ..." on unreadable input.
Result<Manifest> DecodeManifest(std::string_view text);

}  // namespace cv::plugins::manifest
