#pragma once
// The printer settings of this till as every printing path reads them: one
// plain value, resolved afresh for each print (printer_config.h).

#include <string>

namespace cv::print {

struct Config {
  std::string Mode;     // "off", "network", "device" or "system"
  std::string Address;  // network: host or host:port; system: the print queue's name
  std::string Device;   // device path of a directly attached printer
  std::string Charset;  // "ascii", "cp858", "utf8", "win1250", "win1253", "win1254" or "win1257"
  std::string ReceiptPolicy;  // resolved: "always", "ask" or "never"
  bool AutoPrint = false;     // ReceiptPolicy is "always"
  int DrawerPin = 2;          // 2 or 5
  std::string KitchenAddress;  // host[:port], or a device path beginning with "/"
  bool VoucherSlip = false;    // a stand-alone slip per gift voucher, behind the receipt

  // Mode is exactly "network", "device" or "system".
  bool Enabled() const;
  // KitchenAddress is not blank.
  bool KitchenEnabled() const;
};

}  // namespace cv::print
