#pragma once
// A shop's network of its own for tests of real tills: one network namespace
// per till, each joined by a veth pair to a bridge in one more namespace,
// addresses in a private /24 of the test's choice, no default route and no
// link to the host's network, so mDNS between the tills is real and nothing
// leaves the machine. Namespaces are "cvshop-<pid>-<n>" for till n and
// "cvshop-<pid>-br" for the bridge; removed when the object goes, and by the
// next run when a killed one left them. Needs root and iproute2; why() says
// what stopped the set-up.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/peer_namespace.h"

namespace cv::e2e {

class ShopNetwork {
 public:
  // Till n gets <subnet>.(10 + n); subnet is the first three parts of an address.
  explicit ShopNetwork(int tills, std::string subnet = "10.238.0")
      : prefix_("cvshop-" + std::to_string(getpid()) + "-"), subnet_(std::move(subnet)) {
    if (geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    Sweep();
    std::vector<std::string> steps = {"ip netns add " + Ns("br"), "ip -n " + Ns("br") + " link add br0 type bridge",
                                      "ip -n " + Ns("br") + " link set br0 up"};
    for (int n = 0; n < tills; ++n) {
      const std::string ns = Ns(std::to_string(n)), v = "v" + std::to_string(n);
      for (const std::string& step :
           {"ip netns add " + ns, "ip -n " + Ns("br") + " link add " + v + " type veth peer name eth0 netns " + ns,
            "ip -n " + Ns("br") + " link set " + v + " master br0", "ip -n " + Ns("br") + " link set " + v + " up",
            "ip -n " + ns + " addr add " + IP(n) + "/24 dev eth0", "ip -n " + ns + " link set eth0 up",
            "ip -n " + ns + " link set lo up", "ip -n " + ns + " route add 224.0.0.0/4 dev eth0"}) {
        steps.push_back(step);
      }
    }
    for (const std::string& step : steps) {
      made_ = true;
      if (auto [rc, out] = testsupport::ShellCommand(step); rc != 0) {
        why_ = step + ": " + out;
        return;
      }
    }
    ready_ = true;
  }
  ~ShopNetwork() {
    if (made_) Remove(prefix_);
  }
  ShopNetwork(const ShopNetwork&) = delete;
  ShopNetwork& operator=(const ShopNetwork&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  std::string Ns(const std::string& n) const { return prefix_ + n; }
  std::string Ns(size_t n) const { return Ns(std::to_string(n)); }
  // Till n's address, or with base another address of the same network.
  std::string IP(int n, int base = 10) const { return subnet_ + "." + std::to_string(base + n); }
  bool Run(const std::string& step) const { return testsupport::ShellCommand(step).first == 0; }
  // A command run inside till n's namespace.
  bool In(size_t n, const std::string& command) const { return Run("ip netns exec " + Ns(n) + " " + command); }

 private:
  static void Remove(const std::string& prefix) {
    auto [rc, list] = testsupport::ShellCommand("ip netns list");
    std::istringstream in(list);
    for (std::string name; in >> name;) {
      // Clearing what may be gone already: a failure leaves nothing to do.
      if (name.starts_with(prefix)) (void)testsupport::ShellCommand("ip netns del " + name);
    }
  }
  static void Sweep() {
    auto [rc, list] = testsupport::ShellCommand("ip netns list");
    std::istringstream in(list);
    for (std::string name; in >> name;) {
      if (!name.starts_with("cvshop-")) continue;
      int pid = std::atoi(name.c_str() + 7);
      // Clearing what may be gone already: a failure leaves nothing to do.
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) (void)testsupport::ShellCommand("ip netns del " + name);
    }
  }
  std::string prefix_, subnet_, why_;
  bool made_ = false, ready_ = false;
};

}  // namespace cv::e2e
