/*
 * Settles the data folder and the shell's log path from the environment and the server's own path
 * rules, and sends diagnostics to the shared standard-error writer.
 */
#include "desktop/shell_log.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/logging/log_file.h"
#include "internal/paths/paths.h"

namespace cv::desktop {

namespace {

std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// An empty HOME counts as unset; the user's passwd entry is tried next, and "" means neither gave
// a folder.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

std::string shellDataDir() {
  std::string dir = env("CV_DATA_DIR");
  if (!dir.empty()) return dir;
  // The server's configuration applies this rule whatever the system.
  return paths::defaultFor("windows", env, homeDir);
}

ShellLogChoice shellLogPath(std::string_view log_file_value, std::string_view data_dir, std::string_view os) {
  logging::LogFileChoice server = logging::ResolveFile(log_file_value, data_dir, os, "desktop.log");
  if (!server.wanted) return {};
  // Only the folder of the server's path is kept: "/var/log/corvane/till.log" gives
  // "/var/log/corvane/desktop.log".
  return {paths::Join({paths::Dir(server.path), "desktop.log"}), true};
}

std::string logFolder(const ShellLogChoice& log, std::string_view data_dir) {
  if (log.wanted) return paths::Dir(log.path);
  return paths::Join({data_dir, "logs"});
}

void printError(std::string_view prefix, const Error& err) {
  std::string line(prefix);
  line += ' ';
  line += err.message();
  line += '\n';
  // Built whole and written in one call, because the log file gets one time stamp per write.
  logging::Stderr()->Write(line);
}

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  logging::Stderr()->Write(line);
}

}  // namespace cv::desktop
