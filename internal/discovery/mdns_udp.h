#pragma once
// The till's own mDNS over UDP sockets, for its one service: a responder that
// answers questions for the service, its instance and its host (and announces
// itself at start and says goodbye at shutdown), and a querier that asks for
// the service and hands each complete instance on. No daemon is needed, so it
// runs the same inside a network namespace. Packets whose source is not on one
// of this machine's networks are dropped, like malformed ones, with no log
// line (mdns::DroppedPackets counts them).
//
// By default both speak to the mDNS group 224.0.0.251:5353 on every IPv4
// interface; a query leaves from a port of its own, so responders answer it
// by unicast (RFC 6762 §6.7). Tests give loopback addresses instead.

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/discovery/mdns_browser.h"
#include "internal/languard/ip.h"

namespace cv::discovery {

struct MDNSTransport {
  // The responder's socket: "0.0.0.0:5353" also joins the group on every
  // interface; any other address is bound as given ("127.0.0.1:0").
  std::string listen = "0.0.0.0:5353";
  // Where queries and announcements go ("ip:port"); empty: the group on every interface.
  std::vector<std::string> peers;
  // The networks whose packets are read; empty: this machine's own, loopback included.
  std::vector<languard::Network> networks;
};

// What a responder announces.
struct MDNSZone {
  std::string instance;  // "3f2c…"
  std::string service;   // "_corvane-sync._tcp"
  std::string host;      // "3f2c….local."
  int port = 0;
  std::vector<std::string> ipv4;
  std::vector<std::string> txt;
};

class MDNSResponder {
 public:
  virtual ~MDNSResponder() = default;
  // Says goodbye and stops answering; the destructor does the same when it was not called.
  virtual Status Shutdown() = 0;
  // The port its socket is bound to.
  virtual int port() const = 0;
};

Result<std::unique_ptr<MDNSResponder>> StartResponder(const MDNSZone& zone, const MDNSTransport& transport = {});

// The querier as an mDNS browser. The query travels over IPv4 (the only
// family the till's responder listens on); answers may carry AAAA records.
std::shared_ptr<MDNSBrowser> NewUDPBrowser(MDNSTransport transport = {});

// This machine's networks: every address of every interface that is up, loopback included.
std::vector<languard::Network> OwnNetworks();

}  // namespace cv::discovery
