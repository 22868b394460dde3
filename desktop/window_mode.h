#pragma once
// A window mode applied to the shell's window: "kiosk" and "fullscreen" hide
// the frame and fill the monitor, "maximized" is framed and maximized,
// anything else a normal framed window. Runs on the window's thread.

#include <string_view>

namespace cv::webview {
class WindowKit;
}

namespace cv::desktop {

// Failures are printed on the standard-error writer, not returned: the
// window stays usable whatever the toolkit refused.
void applyWindowMode(webview::WindowKit& kit, std::string_view mode);

}  // namespace cv::desktop
