#pragma once
// What printer discovery reaches the world through: the TCP connector, the
// list of the till's interfaces, the mDNS browser, the two ports it probes and
// the time limits of its probes. One process-wide set, the real ones unless
// replaced; tests replace it to run against fakes on loopback. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/mdns_browser.h"
#include "internal/netaccess/dial.h"

namespace cv::discovery {

// One address of an interface with its mask, both as text
// ({"192.168.1.5", "255.255.255.0"}; IPv6 ones in IPv6 form).
struct IfAddr {
  std::string ip;
  std::string mask;
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<IfAddr> addrs;
};

struct ProbeLimits {
  std::chrono::milliseconds dial{700};          // every connection attempt
  std::chrono::milliseconds status{3000};       // the ESC/POS status exchange after its dial
  std::chrono::milliseconds ipp_check{2500};    // all IPP paths of one host
  std::chrono::milliseconds ipp_exchange{2000};  // one IPP request after its dial
};

// A function left empty takes the process's own.
struct Hooks {
  // Opens a TCP connection to "host:port" within timeout. The demo guard
  // stands in front of it, whatever is put here.
  std::function<Result<netaccess::Socket>(const Context& ctx, std::string_view address,
                                          std::chrono::milliseconds timeout)>
      dial;
  // The machine's interfaces in the system's order.
  std::function<Result<std::vector<NetInterface>>()> interfaces;
  std::shared_ptr<MDNSBrowser> browser;
  // The browse of the tills' own service: the till's own querier over UDP
  // (mdns_udp.h), which needs no daemon.
  std::shared_ptr<MDNSBrowser> till_browser;
  // Whether an IPv6 socket can be opened here (then the browse asks over both
  // families first).
  std::function<bool()> ipv6_supported;
  int raw_port = 9100;  // swept on every host of the till's networks
  int ipp_port = 631;   // asked for the document formats of a device
  ProbeLimits limits;
};

// Installs hooks for every later discovery; answers the ones replaced.
Hooks SetHooksForTest(Hooks hooks);

// The hooks in force, every function filled.
Hooks currentHooks();

// A connection through the hooks' connector, refused at once with
// netaccess::ErrOutboundDisabled while the public demo mode is on.
Result<netaccess::Socket> dialDevice(const Context& ctx, const Hooks& hooks, std::string_view address,
                                     std::chrono::milliseconds timeout);

}  // namespace cv::discovery
