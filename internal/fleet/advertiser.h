#pragma once
// A till that may be a main till announces itself on the shop's network, so
// that other tills and the setup wizard find it without an address: every
// 30 s the advertiser asks whether this till may advertise (a main or single
// till, set up, not replaced) and starts or stops the announcement. What is
// announced (name, addresses, port) stays as it started until the till stops
// qualifying, its addresses change (announced again) or the process stops.
// One per process; its task is the only caller of tick.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/mdns_udp.h"

namespace cv::settings {
class Store;
}
namespace cv::tasks {
class Group;
}

namespace cv::fleet {

using RoleCheck = std::function<bool(const Context&)>;

// Passes on a till that follows no main till ("sync.primary_url" blank; a
// read error reads as blank).
RoleCheck RoleCheckFromSettings(std::shared_ptr<const settings::Store> settings);
// Fails while first-run setup is due, or when that cannot be told (WARN).
RoleCheck GateOnFirstBoot(RoleCheck inner, std::function<Result<bool>(const Context&)> needs_first_boot);
// Fails on a till another till of the shop replaced.
RoleCheck GateOnReplaced(RoleCheck inner, std::function<bool(const Context&)> replaced);

// "store.name" when not blank, else "this shop (" + the id's last four characters + ")".
std::string advertisedName(std::string_view store_name, std::string_view till_id);
// "v=1", "name=…", "id=…", "link=1", in this order.
std::vector<std::string> advertisedTXT(std::string_view name, std::string_view till_id);

class Advertiser : public std::enable_shared_from_this<Advertiser> {
 public:
  using ServerFactory =
      std::function<Result<std::unique_ptr<discovery::MDNSResponder>>(const discovery::MDNSZone&)>;

  // port 0 is announced as 8080.
  Advertiser(std::shared_ptr<const settings::Store> settings, RoleCheck is_primary, int port);
  ~Advertiser();

  // Runs tick now and every 30 s until ctx ends, then stops advertising;
  // nothing (an INFO line) while LAN discovery is off. The advertiser must
  // be held by a shared_ptr: its task keeps it alive.
  void Start(const Context& ctx, tasks::Group& wg);
  void tick(const Context& ctx);
  void shutdownIfAdvertising();
  bool advertising() const;

  // Replaceable before Start (tests): the responder, and this till's LAN addresses.
  ServerFactory new_server;
  std::function<std::vector<std::string>()> addresses;

 private:
  Result<std::unique_ptr<discovery::MDNSResponder>> startLocked(const Context& ctx);

  mutable std::mutex mu_;
  std::unique_ptr<discovery::MDNSResponder> server_;  // mu_
  std::vector<std::string> announced_;                // mu_: the addresses server_ announces
  std::shared_ptr<const settings::Store> settings_;
  RoleCheck is_primary_;
  int port_;
};

}  // namespace cv::fleet
