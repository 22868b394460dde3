#pragma once
// The platform's transport (http.h's DefaultTransport) trusting other anchors
// or reaching names elsewhere, for a service whose peers the till is told
// about, and for loopback fakes that stand in for outside services.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/netaccess/http.h"

namespace cv::netaccess {

struct CurlOptions {
  std::string CAFile;                // PEM anchors in place of the system's; empty: the system's
  std::vector<std::string> Resolve;  // "host:port:address" entries that bypass name resolution
  bool NoProxy = false;              // never a proxy, whatever the environment says
  // Fails a request whose response headers have not begun within this time
  // ("no response headers within 30s", a timeout); zero: no such bound.
  std::chrono::milliseconds HeaderWait{0};
};
std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts);

}  // namespace cv::netaccess
