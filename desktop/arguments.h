#pragma once
// What the shell's command line asks of it. The shell takes no operands and
// only its own options: anything else is refused with the usage before a
// window or a till is started, so a mistyped option never starts a till.

#include <span>
#include <string>
#include <string_view>

namespace cv::desktop {

enum class Command {
  kRun,               // no arguments: attach to or start the till, show it
  kHelp,              // "--help" or "-h" anywhere: the usage, status 0
  kInstallAutostart,  // "--install-autostart": the autostart entry, then end
  kRefused,           // an argument the shell does not know: the usage, status 2
};

struct Arguments {
  Command command = Command::kRun;
  std::string unknown;  // kRefused: the first argument it does not know
};

// args: the arguments after the program's name.
Arguments ReadArguments(std::span<const std::string_view> args);

}  // namespace cv::desktop
