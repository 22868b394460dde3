#pragma once
// The log file beside the console: where it goes, and attaching it to both log
// outputs (the process logger and the standard log output) so that each line,
// already redacted, is written to the console and the rotating file. The
// attached file is process-wide state behind one lock, held only for the swap.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/logging/writer.h"

namespace cv::logging {

constexpr int64_t kLogFileMaxBytes = 5 * 1024 * 1024;
constexpr int kLogFileMaxFiles = 5;

struct LogFileChoice {
  std::string path;
  bool wanted = false;
};

// Where the log file goes for a "CV_LOG_FILE" value: empty means
// "<dataDir>/logs/<defaultName>" (no file on "android" and "ios"); "0", "no",
// "off" and "false" mean none; "1", "on", "yes" and "true" the default; anything
// else is a path, made absolute against the working folder.
LogFileChoice ResolveFile(std::string_view value, std::string_view data_dir, std::string_view platform,
                          std::string_view default_name);

// Opens the rotating file (5 files of 5 MiB) and tees both log outputs into it.
// A file attached before is closed. On error nothing changes.
Status AttachFile(const std::string& path);
// Returns both log outputs to the console alone and closes the file.
void DetachFile();
// The attached file's path; empty when none.
std::string FilePath();

// The desktop shell's standard-error writer for its free-text diagnostics,
// choosing its outputs afresh at each write: every write is redacted, then
// goes to standard error unchanged and, while a log file is attached, to that
// file after the local time in RFC 3339 form and one blank (once per write).
std::shared_ptr<Writer> Stderr();

}  // namespace cv::logging
