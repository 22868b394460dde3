#pragma once
// Names that arrive from another till or from the cloud.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::catalog {

// The name to store for a received name: trimmed; unchanged from the stored
// one (both trimmed) it passes as it is, so a name stored before the
// single-line rule never blocks an edit that leaves it alone; otherwise the
// single-line rule decides. stored is empty when a row is being created.
Result<std::string> checkReceivedName(std::optional<std::string_view> stored, std::string_view received);

}  // namespace cv::catalog
