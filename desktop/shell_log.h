#pragma once
// Where the shell writes: its "desktop.log" sits beside the till server's log
// file, in the data folder both programs share, and its free-text diagnostics
// go to the time-stamped standard-error writer (standard error, and the log
// file while one is attached).

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::desktop {

// "CV_DATA_DIR" when set and not empty, else the server's own default data
// folder, so that both programs find the same "logs".
std::string shellDataDir();

struct ShellLogChoice {
  std::string path;  // "desktop.log" in the folder of the server's log file
  bool wanted = false;
};
// The shell log for a "CV_LOG_FILE" value, resolved like the server's.
ShellLogChoice shellLogPath(std::string_view log_file_value, std::string_view data_dir, std::string_view os);

// The folder the start-up failure page names: the shell log's, or "logs"
// under the data folder when the shell keeps none.
std::string logFolder(const ShellLogChoice& log, std::string_view data_dir);

// One write of the prefix, a blank, the error's text and a line feed.
void printError(std::string_view prefix, const Error& err);
// One write of the text and a line feed.
void printLine(std::string_view text);

}  // namespace cv::desktop
