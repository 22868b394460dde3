#pragma once
// The browser print fallback: when the receipt printer cannot print, the sale
// screen offers the browser's own print dialog, except on a kiosk device whose
// system has no printer at all; there it points to the printer settings, or
// asks a manager.

#include <functional>
#include <string>
#include <string_view>

namespace cv::http {
class Request;
}

namespace cv::pages {
struct Deps;
struct DeviceServices;
}  // namespace cv::pages

namespace cv::pages::printing {


// True only on a kiosk device, for a request from the till itself, while the
// system print queue is known to have no destination.
bool browserPrintOff(const Deps* d, const DeviceServices* devices, const http::Request* r);

// The "Printer unavailable." block: the retry button while browser printing
// is on, else the set-up link for a user who may open the settings, else the
// ask-a-manager note. t translates a message key.
std::string receiptPrinterWarningHTML(const std::function<std::string(std::string_view)>& t, bool browser_print_off,
                                      bool may_open_settings);

}  // namespace cv::pages::printing
