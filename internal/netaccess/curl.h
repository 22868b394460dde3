#pragma once
// The platform's transport (http.h's DefaultTransport) trusting other anchors
// or reaching names elsewhere, for a service whose peers the till is told
// about, and for loopback fakes that stand in for outside services.

#include <memory>
#include <string>
#include <vector>

#include "internal/netaccess/http.h"

namespace cv::netaccess {

struct CurlOptions {
  std::string CAFile;                // PEM anchors in place of the system's; empty: the system's
  std::vector<std::string> Resolve;  // "host:port:address" entries that bypass name resolution
};
std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts);

}  // namespace cv::netaccess
