#pragma once
// The shell's windows: the till's pages in the web view with the wanted
// window mode followed live, and the start-up failure page; each falls back
// to the default browser when no web view can be made. Both run on the main
// thread and return once closed, or once ctx ends (a signal to the shell).

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::webview {
class WindowKit;
}

namespace cv::desktop {

class ControlServer;
struct windowOps;

// Opens the till at base: titled, 1280 x 860, in the mode the server wants,
// with the autostart entry brought in line with the server's setting (only
// after the server answered), the long poll running, and the window's
// operations installed in the control server (when given) until it closes.
void showWindow(const Context& ctx, std::string_view base, std::string_view title, ControlServer* control);

// The operations the control server calls while this window is open: each
// hands the change to the window's thread and answers at once.
windowOps desktopWindowOps(webview::WindowKit& kit, ControlServer* control);

// Shows the failure page until the user closes it (in the browser for 5
// minutes when no web view can be made).
void showStartupFailure(const Context& ctx, std::string_view title, std::string_view html, ControlServer* control);

// Keeps the web view's cookies in "webview2" in the data folder (unless
// "WEBVIEW2_USER_DATA_FOLDER" already names a folder).
Status setupWebView2DataDir(std::string_view data_dir);

}  // namespace cv::desktop
