#pragma once
// The content digest binds every file of an unpacked plug-in package to its
// signed manifest: "sha256:" and the SHA-256 over the sorted lines
// "<hex>  <path>\n" of every regular file but the root "manifest.json". The
// marketplace computes the same bytes when it signs, so the walk, the path
// form and the order are fixed. Reads the tree only; safe from any thread.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::plugins::verify {

// The digest of the package folder (the one holding "manifest.json"); a link,
// a special file or a path that could leave the folder refuses the package.
Result<std::string> ComputeContentDigest(const std::string& folder);

// Whether a "/"-separated relative path may appear in a package (also the
// rule for the manifest's "entrypoint" and "executable").
Status validateContentPath(std::string_view path);

}  // namespace cv::plugins::verify
