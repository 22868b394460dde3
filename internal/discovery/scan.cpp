/*
 * Fetches the mDNS answers for one service type, from the native bridge when one is set, else from
 * the browser in the hooks. Either query runs on a detached thread while the caller waits under
 * its context, so what they share is owned by both through a shared_ptr. Both ways keep only
 * records of the service that the caller's filter accepts, up to kMaxScanRecords. scanAnswers
 * picks the way and decides on the IPv4-only retry.
 */
#include "internal/discovery/scan.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/discovery/lan_switch.h"
#include "internal/languard/ip.h"
#include "internal/logging/logger.h"

namespace cv::discovery {

const Error ErrBrowsePanicked("discovery: browse panicked");
const Error ErrLocalNetworkDenied("local network access denied");

namespace {

std::shared_mutex bridge_mu;
// Allocated once and never destroyed, so a thread still running while the process exits finds it
// intact.
std::optional<NativeBridge>& bridgeSlot() {  // guarded by bridge_mu
  static auto* slot = new std::optional<NativeBridge>();
  return *slot;
}

// The bridge's answer for the service, at most 64 records that keep accepts.
Result<std::vector<MDNSAnswer>> nativeScan(const Context& ctx, const NativeBridge& bridge,
                                           std::chrono::nanoseconds timeout, std::string_view service,
                                           const std::function<bool(const MDNSAnswer&)>& keep) {
  struct Handoff {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<std::string> text;
  };
  auto h = std::make_shared<Handoff>();
  // The thread may outlive the call, so it owns copies, the service as a string of its own. The
  // time-out loses its fraction of a millisecond: a third of 1 s arrives as 333.
  std::thread([h, bridge, svc = std::string(service),
               ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()] {
    // Stands in when Browse brings no text, so the waiter is still woken and gets an error.
    std::string text = R"({"error":"native browse panicked"})";
    logging::RecoverAndLog("discovery.nativeBrowse", [&] { text = bridge.Browse(svc, ms); });
    std::lock_guard lock(h->mu);
    h->text = std::move(text);
    h->cv.notify_all();
  }).detach();
  std::string text;
  {
    std::unique_lock lock(h->mu);
    // The wait also ends with the context; ErrCanceled covers a context that names no error.
    if (!WaitUntil(ctx, h->cv, lock, [&] { return h->text.has_value(); })) return Fail(ctx.Err().value_or(ErrCanceled));
    text = *h->text;
  }
  // Parsing without exceptions: a malformed text gives a discarded value, which the object test
  // below turns into an error.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail(Error("native browse: bad response: not a JSON object"));
  std::vector<MDNSAnswer> kept;
  if (auto e = j.find("entries"); e != j.end() && e->is_array()) {
    for (const auto& entry : *e) {
      // A full list or an entry that is no object ends the walk; what was kept before stays.
      if (kept.size() >= kMaxScanRecords || !entry.is_object()) break;
      std::vector<std::string> txt;
      for (const auto& t : entry.value("txt", nlohmann::json::array())) {
        if (t.is_string()) txt.push_back(t.get<std::string>());
      }
      // Taken as raw JSON first, so a missing port or one sent as text becomes 0, which
      // nativeServiceEntry rejects.
      auto port = entry.value("port", nlohmann::json());
      auto a = nativeServiceEntry(entry.value("name", ""), entry.value("host", ""),
                                  port.is_number_integer() ? port.get<int64_t>() : 0, std::move(txt), service);
      if (a && entryMatchesService(*a, service) && keep(*a)) kept.push_back(std::move(*a));
    }
  }
  std::string err = j.value("error", "");
  // Records win over an error: it is reported only when nothing was kept.
  if (err.empty() || !kept.empty()) return kept;
  // The one failure that gets an error of its own, which callers can test for; others carry the
  // bridge's text.
  if (err == "local_network_denied") return Fail(ErrLocalNetworkDenied);
  return Fail(Errorf("native browse: {}", err));
}

// What the query and the waiting caller share; the query may outlive the wait.
struct ScanState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<MDNSAnswer> kept;  // guarded by mu
  bool finished = false;         // guarded by mu
  std::optional<Error> err;      // guarded by mu: the query's error
};

}  // namespace

bool entryMatchesService(const MDNSAnswer& answer, std::string_view service) {
  std::string name = ToLowerASCII(answer.full_name);
  // The dots on both sides make the service match whole labels: "Bar
  // Printer._pdl-datastream._tcp.local." holds "._pdl-datastream._tcp.".
  return name.find("." + ToLowerASCII(service) + ".") != std::string::npos;
}

std::function<void()> SetNativeBridge(std::optional<NativeBridge> bridge) {
  std::unique_lock lock(bridge_mu);
  // After the swap the parameter holds the previous bridge, which the returned function keeps and
  // puts back. Nested replacements must therefore be undone in reverse order.
  std::swap(bridgeSlot(), bridge);
  return [previous = std::move(bridge)] {
    std::unique_lock again(bridge_mu);
    bridgeSlot() = previous;
  };
}

std::optional<NativeBridge> currentNativeBridge() {
  std::shared_lock lock(bridge_mu);
  // Returns a copy, so the bridge is used without the lock and a replacement need not wait for a
  // browse.
  return bridgeSlot();
}

std::optional<MDNSAnswer> nativeServiceEntry(std::string_view name, std::string_view host, int64_t port,
                                             std::vector<std::string> txt, std::string_view service) {
  // The zone goes first, since it takes a closing bracket with it: "[fe80::5%en0]" becomes
  // "[fe80::5", then "fe80::5".
  host = host.substr(0, host.find('%'));
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  auto ip = languard::IP::Parse(host);
  // The range is tested on the 64-bit value, before the cast to int could change it.
  if (!ip || port < 1 || port > 65535) return std::nullopt;
  // Built in the form of a browsed name, so that entryMatchesService finds the service with a dot
  // after it.
  MDNSAnswer a{.full_name = fmt::format("{}.{}.local.", name, service),
               .port = static_cast<int>(port),
               .txt = std::move(txt)};
  (ip->v4 ? a.ipv4 : a.ipv6) = ip->String();
  return a;
}

bool detectIPv6Support() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Zeroed, so the port is 0 and the system picks a free one. Binding a datagram socket sends
  // nothing.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  ::close(fd);
  return ok;
}

Result<std::vector<MDNSAnswer>> scanOnce(const Context& ctx, const Hooks& hooks, std::chrono::nanoseconds timeout,
                                         std::string_view service, bool ipv4_only,
                                         std::function<bool(const MDNSAnswer&)> keep) {
  auto state = std::make_shared<ScanState>();
  MDNSQuery query{.service = std::string(service), .domain = "local", .timeout = timeout, .ipv6 = !ipv4_only};
  // Detached: when the caller's context ends it answers at once, and the
  // query, bounded by its own time-out and the same context, ends on its own.
  std::thread([state, browser = hooks.browser, query, keep = std::move(keep), ctx] {
    auto deliver = [&](MDNSAnswer answer) {
      logging::RecoverAndLog("discovery.browseCollect", [&] {
        // The filter runs before the lock is taken, so it does not hold up the waiting caller.
        if (!entryMatchesService(answer, query.service) || !keep(answer)) return;
        std::lock_guard lock(state->mu);
        // Answers beyond the limit are dropped, but the query runs on to its end.
        if (state->kept.size() < kMaxScanRecords) state->kept.push_back(std::move(answer));
      });
    };
    std::optional<Error> err = ErrBrowsePanicked;
    logging::RecoverAndLog("discovery.browseQuery", [&] {
      Status st = browser->Browse(ctx, query, deliver);
      err = st ? std::nullopt : std::optional<Error>(st.error());
    });
    // The end and its error are set under one lock, so the waiter cannot see the first without the
    // second.
    std::lock_guard lock(state->mu);
    state->finished = true;
    state->err = err;
    state->cv.notify_all();
  }).detach();

  std::unique_lock lock(state->mu);
  if (!WaitUntil(ctx, state->cv, lock, [&] { return state->finished; })) {
    return Fail(ctx.Err().value_or(ErrCanceled));
  }
  // Partial answers count as success; the error is passed on only when nothing was kept.
  if (state->err && state->kept.empty()) return Fail(*state->err);
  return state->kept;
}

Result<std::vector<MDNSAnswer>> scanAnswers(const Context& ctx, const Hooks& hooks, std::chrono::nanoseconds timeout,
                                            std::string_view service, std::function<bool(const MDNSAnswer&)> keep) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (LANDisabled()) return std::vector<MDNSAnswer>{};
  if (auto bridge = currentNativeBridge()) return nativeScan(ctx, *bridge, timeout, service, keep);
  if (hooks.ipv6_supported()) {
    auto both = scanOnce(ctx, hooks, timeout, service, false, keep);
    // An empty list is a success too, so a quiet network causes no retry.
    if (both) return both;
    // Once the context has ended a retry is pointless, and its error goes back bare, so that
    // callers can tell it from a failed scan.
    if (auto err = ctx.Err()) return Fail(*err);
    // The retry gets the whole time-out again, so two tries may take twice as long; the context
    // still limits both.
    auto v4 = scanOnce(ctx, hooks, timeout, service, true, keep);
    if (v4) return v4;
    if (auto err = ctx.Err()) return Fail(*err);
    // Carries both errors beside the text, so a test for either one can succeed.
    return Fail(Errorw(fmt::format("lan scan failed (v4+v6: {}; v4-only retry: {})", both.error(), v4.error()),
                       {both.error(), v4.error()}));
  }
  auto v4 = scanOnce(ctx, hooks, timeout, service, true, keep);
  if (v4) return v4;
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(Errorw(fmt::format("lan scan failed (v4-only, no IPv6 support: {})", v4.error()), {v4.error()}));
}

}  // namespace cv::discovery
