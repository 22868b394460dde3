#pragma once
// The address another device on the shop network should use for this till.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::pages {

// From the "host:port" the browser reached the till by: a loopback host or
// "localhost" becomes this till's LAN IPv4 address (IPv6 in brackets);
// anything else stays.
Result<std::string> advertisableHost(std::string_view host_port);

}  // namespace cv::pages
