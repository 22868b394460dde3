#pragma once
// Opening the setup page in the desktop's browser once the till listens.

#include <functional>
#include <string>
#include <string_view>

namespace cv::server {

// "CV_OPEN_BROWSER" decides when set (only its true forms open); otherwise a
// kiosk ("CV_KIOSK" true) opens nothing and everything else does.
bool shouldOpenBrowser();

// Starts the setup-page task outside the process wait group (the process
// never waits for a browser).
void openBrowserFor(const std::string& bound_addr);

// Waits until the port answers (50 tries, 200 ms connect timeout, 100 ms
// apart), then opens "http://host:port"; a wildcard host becomes "localhost".
void openSetupPage(std::string_view bound_addr);

// Opens a URL in the desktop's default browser and does not wait for it;
// failures are ignored. Replaceable for tests.
using OpenURLFunc = std::function<void(const std::string& url)>;
void SetOpenURL(OpenURLFunc f);

}  // namespace cv::server
