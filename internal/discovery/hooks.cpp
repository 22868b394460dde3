/*
 * Keeps one set of hooks behind a mutex and hands out completed copies, so a discovery holding its
 * copy does not notice a later SetHooksForTest. dialDevice connects through whichever copy it is
 * given.
 */
#include "internal/discovery/hooks.h"

#include <mutex>
#include <utility>

#include "internal/discovery/local_subnets.h"
#include "internal/discovery/mdns_udp.h"
#include "internal/discovery/scan.h"

namespace cv::discovery {

namespace {

std::mutex hooks_mu;

Hooks& installed() {  // guarded by hooks_mu
  // Never freed, so threads still running while static objects are destroyed can use it.
  static auto* hooks = new Hooks();
  return *hooks;
}

}  // namespace

Hooks SetHooksForTest(Hooks hooks) {
  std::lock_guard lock(hooks_mu);
  std::swap(installed(), hooks);
  return hooks;
}

Hooks currentHooks() {
  Hooks h;
  {
    std::lock_guard lock(hooks_mu);
    h = installed();
  }
  // Defaults go into the copy, so the installed set keeps its empty functions and SetHooksForTest
  // hands them back still empty.
  if (!h.dial) {
    h.dial = [](const Context& ctx, std::string_view address, std::chrono::milliseconds timeout) {
      return netaccess::TCPDialer(timeout)(ctx, "tcp", address);
    };
  }
  if (!h.interfaces) h.interfaces = systemInterfaces;
  if (!h.browser) {
    static const auto* avahi = new std::shared_ptr<MDNSBrowser>(NewAvahiBrowser());
    h.browser = *avahi;
  }
  if (!h.till_browser) {
    static const auto* udp = new std::shared_ptr<MDNSBrowser>(NewUDPBrowser());
    h.till_browser = *udp;
  }
  if (!h.ipv6_supported) h.ipv6_supported = detectIPv6Support;
  return h;
}

Result<netaccess::Socket> dialDevice(const Context& ctx, const Hooks& hooks, std::string_view address,
                                     std::chrono::milliseconds timeout) {
  // The wrapped dialer's signature has no timeout, so the lambda captures it.
  auto guarded = netaccess::DialContext([&](const Context& c, std::string_view, std::string_view a) {
    return hooks.dial(c, a, timeout);
  });
  return guarded(ctx, "tcp", address);
}

}  // namespace cv::discovery
