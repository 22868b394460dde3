#pragma once
// The files an import hands to a plug-in to read: the till registers a staged
// upload under a small handle of that plug-in, the plug-in reads it through
// the host functions, and closing the handle on the till's side deletes the
// file. Handles belong to one plug-in (another plug-in's handle is unknown to
// it) and count up from 0 for each plug-in; a plug-in holds at most four at a
// time. One registry per process; safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::plugins {

inline constexpr int kMaxImportFilesPerPlugin = 4;
// The most one read hands over.
inline constexpr size_t kImportFileReadChunk = 262144;

// The refusal of a fifth handle.
extern const Error ErrTooManyImportFiles;
// A handle the plug-in does not hold (never opened, closed, another plug-in's).
extern const Error ErrUnknownImportFile;

// Opens path and registers it for the plug-in; the registry owns the file from
// here. Fails with the open error or ErrTooManyImportFiles.
Result<int32_t> OpenImportFile(std::string_view plugin, const std::string& path);
// Forgets the handle, closes the file and deletes it; an unknown handle does nothing.
void CloseImportFile(std::string_view plugin, int32_t handle);

// The plug-in's side. Read answers the next bytes (at most
// kImportFileReadChunk, 0 at the end); Close only closes the plug-in's read,
// the till's CloseImportFile still deletes the file.
Result<size_t> ReadImportFile(std::string_view plugin, int32_t handle, std::span<char> buf);
Result<int64_t> ImportFileSize(std::string_view plugin, int32_t handle);
Status CloseImportFileEarly(std::string_view plugin, int32_t handle);

// How many handles the plug-in holds now (tests, diagnostics).
int OpenImportFiles(std::string_view plugin);

}  // namespace cv::plugins
