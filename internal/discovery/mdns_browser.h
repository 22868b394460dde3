#pragma once
// The mDNS browse behind one small interface: the system's mDNS daemon in the
// program, a canned list of answers in tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::discovery {

// One resolved service instance, as the browse delivers it.
struct MDNSAnswer {
  // "<instance>.<service>.<domain>.", e.g. "Kitchen._pdl-datastream._tcp.local.".
  std::string full_name;
  std::string host_name;
  std::string ipv4;  // dotted text; empty when the instance has no IPv4 address
  std::string ipv6;  // text without brackets; empty when none
  int port = 0;
  std::vector<std::string> txt;  // "key=value" strings as announced
  bool operator==(const MDNSAnswer&) const = default;
};

struct MDNSQuery {
  std::string service;  // "_pdl-datastream._tcp"
  std::string domain = "local";
  std::chrono::nanoseconds timeout{0};
  bool ipv6 = true;  // false: IPv4 only
};

class MDNSBrowser {
 public:
  virtual ~MDNSBrowser() = default;
  // Asks for the query's service on every interface and hands each answer to
  // deliver as it arrives, until the time-out passes or ctx ends; deliver is
  // called on the caller's thread. An error tells that the query itself failed.
  virtual Status Browse(const Context& ctx, const MDNSQuery& query,
                        const std::function<void(MDNSAnswer)>& deliver) = 0;
};

// The browse through the system's mDNS daemon (avahi). When the daemon is not
// running it answers nothing, without an error: a till without it simply
// finds no announced printers.
std::shared_ptr<MDNSBrowser> NewAvahiBrowser();

}  // namespace cv::discovery
