#pragma once
// The till's "start with the computer" setting, carried out by the shell: an
// autostart entry "Corvane.desktop" in the user's autostart folder
// ("$XDG_CONFIG_HOME/autostart", or "~/.config/autostart") starts the shell
// when the user signs in. It always points to the program that runs now.

#include <string_view>

#include "internal/base/error.h"

namespace cv::desktop {

// The entry as wanted: written (over any older one) or removed.
Status reconcileAutostart(bool wanted);
// The same for a given folder and program.
Status reconcileStartupShortcut(std::string_view folder, bool wanted, std::string_view executable);

}  // namespace cv::desktop
