#pragma once
// What the till's devices and its reachability monitors give the screens
// that ask for them: the cloud endpoint's and the fiscal signing back-ends'
// reachability, the system print queue, and the desktop shell's window
// channel. The start fills it once, before the first request it serves, and
// hands it to the route families and tasks that declare it (the shell's own
// routes, the cloud status, the refunds, the settings screens); nothing here
// changes afterwards, and each part locks itself.

#include <memory>

namespace cv::netreach {
class Monitor;
class Set;
}  // namespace cv::netreach
namespace cv::print {
class CachedProber;
}

namespace cv::pages {

class ShellChannel;

struct DeviceServices {
  std::shared_ptr<netreach::Monitor> NetReach;  // the cloud endpoint; absent: unknown
  std::shared_ptr<netreach::Set> SignerReach;   // fiscal signing back-ends
  // Whether the system print queue has a destination; set only on a kiosk
  // device, where the browser's print dialog is useless without one.
  std::shared_ptr<print::CachedProber> SystemPrinters;
  std::shared_ptr<ShellChannel> Shell;  // the wanted window mode; locks itself; absent in tests
};

}  // namespace cv::pages
