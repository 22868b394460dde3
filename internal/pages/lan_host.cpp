#include "internal/pages/lan_host.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/languard/ip.h"
#include "internal/tilllink/lanip.h"

namespace cv::pages {

Result<std::string> advertisableHost(std::string_view host_port) {
  std::string_view host = host_port, port;
  bool has_port = false;
  if (auto hp = languard::SplitHostPort(host_port)) {
    host = hp->first;
    port = hp->second;
    has_port = true;
  }
  auto ip = languard::IP::Parse(host);
  bool local = (ip && ip->IsLoopback()) || EqualFoldASCII(host, "localhost");
  if (!local) return std::string(host_port);
  auto lan = tilllink::IPv4();
  if (!lan) return Fail(lan.error());
  if (!has_port) return std::move(*lan);
  if (lan->find(':') != std::string::npos) return fmt::format("[{}]:{}", *lan, port);
  return fmt::format("{}:{}", *lan, port);
}

}  // namespace cv::pages
