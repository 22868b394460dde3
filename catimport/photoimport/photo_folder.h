#pragma once
// Photos from a folder on the till's own disk. The folder is refused when it
// is a system folder, a drive root, a network share or the till's own data
// folder (or inside or above it); a reference may not leave the folder, not
// through "..", an absolute path elsewhere or a link; only regular files are
// read, each opened one path element at a time without following links, and
// device names are refused. Stateless; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::photoimport {

// ErrOutsideFolder or ErrFileNotFound; none when the folder may be read.
Status ValidateFolder(std::string_view folder);
// The file's resolved absolute path; ErrOutsideFolder or ErrFileNotFound.
Result<std::string> ResolveInFolder(std::string_view folder, std::string_view ref);
// Whether path lies strictly inside root (both clean and absolute).
bool within(std::string_view root, std::string_view path);
// The file's bytes: ErrOutsideFolder, ErrNotRegular, ErrFileTooBig or ErrFileNotFound.
Result<std::string> ReadInFolder(std::string_view folder, std::string_view ref, int64_t max);
// Whether an element of the relative path is a device name ("CON",
// "LPT1.png", "aux .txt").
bool reservedDeviceName(std::string_view rel);
// At most max bytes of an open file: ErrNotRegular, ErrFileTooBig or ErrFileNotFound.
Result<std::string> readHandle(int fd, int64_t max);

// The rules of a folder path as text, on a path with slashes, cleaned and
// resolved: a network share, a relative path (on Windows one without a drive
// letter), a drive root other than another drive than system_drive (any root
// elsewhere), or a protected system folder is refused with ErrOutsideFolder.
Status folderPathRule(std::string_view path, bool windows, std::string_view system_drive);

}  // namespace cv::photoimport
