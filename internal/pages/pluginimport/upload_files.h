#pragma once
// The files an upload becomes on its way to an import plug-in: owner-only
// "cv-import-*.upload" files in the temporary folder, which the
// housekeeping sweep removes when a crash leaves one behind.

#include <cstddef>
#include <string>
#include <utility>

#include "internal/base/error.h"

namespace cv::pages::pluginimport {

// A new empty one: its open descriptor (the caller closes it) and its path.
Result<std::pair<int, std::string>> createImportUploadFile();
// Writes all n bytes, going on after interruptions.
Status writeAllTo(int fd, const char* p, size_t n);

}  // namespace cv::pages::pluginimport
