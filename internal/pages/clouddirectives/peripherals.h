#pragma once
// The peripherals a check-in tells the cloud of (receipt printer, kitchen
// printers, paired Bluetooth devices, fiscal devices) and the address at
// which the shop's other tills reach this main till. The report carries no
// network or hardware address and no device path: connections are told by
// kind, and names that look like addresses are left blank. Every source
// fails on its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::pages {
struct Deps;
}
namespace cv::bluetooth {
class Client;
}

namespace cv::clouddirectives {

struct peripheral {
  std::string kind, name, connection, status;
};

// "network", "usb", "serial", "bluetooth" or "".
std::string connectionForAddress(std::string_view address);
bool looksLikeAddress(std::string_view text);
// One line of at most 64 code points, no control or format characters; "" for an address.
std::string peripheralName(std::string_view text);

using BluetoothOpener = std::function<Result<std::unique_ptr<bluetooth::Client>>()>;
// At most 32 objects, sorted, so that the cut falls in the same place every time.
nlohmann::ordered_json remotePeripheralsReport(const Context& ctx, const pages::Deps& deps,
                                               const BluetoothOpener& bluetooth = nullptr);
// This till's LAN IPv4 with the listen port; none when either is unknown.
std::optional<std::string> mainTillLANAddress(const pages::Deps& deps,
                                              const std::function<Result<std::string>()>& lan_ip = nullptr);

}  // namespace cv::clouddirectives
