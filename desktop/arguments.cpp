/*
 * Scans the arguments twice, first for a help option anywhere, then for anything unknown, so help
 * wins even behind an option that would be refused.
 */
#include "desktop/arguments.h"

namespace cv::desktop {

Arguments ReadArguments(std::span<const std::string_view> args) {
  Arguments out;
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") return {.command = Command::kHelp};
  }
  for (std::string_view a : args) {
    if (a == "--install-autostart") {
      out.command = Command::kInstallAutostart;
    } else {
      return {.command = Command::kRefused, .unknown = std::string(a)};
    }
  }
  return out;
}

}  // namespace cv::desktop
