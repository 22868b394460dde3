#pragma once
// Where no native window can be made (the system's web view fails to start),
// the shell shows the till, or its start-up failure page, in the user's
// default browser and stays alive while it is needed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::desktop {

class ControlServer;

using OpenFunc = std::function<Status(const std::string& url)>;
using WaitFunc = std::function<void()>;

// "file://" and the path, escaped as a URL path.
std::string fileURL(std::string_view path);
// Opens the address in the default browser ("xdg-open"), without waiting.
Status openBrowser(const std::string& url);

// Writes the page as a new "corvane-startup-failure-*.html" in dir (which
// must be absolute), opens it, waits, then removes it.
Status startupFailureInBrowser(std::string_view dir, std::string_view html, const OpenFunc& open,
                               const WaitFunc& wait);

// The till in the browser: the control server (when given) answers without
// effect meanwhile; returns once wait does and closes the control server.
void browserFallback(std::string_view base, ControlServer* control, std::string_view reason, const OpenFunc& open,
                     const WaitFunc& wait);

// Returns once the server has stopped answering: checks every 15 s (the
// first 15 s after the call), two transport failures in a row end it; any
// HTTP answer counts as alive. Also returns when ctx ends.
void waitForServer(const Context& ctx, std::string_view base);

// "system WebView failed to start (HRESULT 0x…, runtime …)".
std::string webViewInitFailureReason(uint32_t code, std::string_view version);

// Window operations that answer success and change nothing, for the control
// server while no window shows the till.
void installNoWindowOps(ControlServer& control);

}  // namespace cv::desktop
