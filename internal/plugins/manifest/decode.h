#pragma once
// The JSON reading of a manifest, without any of its rules.

#include <cstddef>
#include <string_view>

#include "internal/base/error.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {

// The largest manifest text read; larger ones are refused before decoding.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// "parse manifest json: ..." on unreadable input.
Result<Manifest> DecodeManifest(std::string_view text);

}  // namespace cv::plugins::manifest
