/*
 * Finds devices listening on the raw port and narrows them to receipt printers. sweepListeners
 * dials the local hosts in up to two passes, and its addresses are meant as input for
 * probeListeners, which asks each remaining device what it is. Both run their work through
 * forEachBounded and collect results under a local mutex, held only for the append and never
 * during network calls.
 */
#include "internal/discovery/sweep.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/discovery/bounded.h"
#include "internal/discovery/escpos_probe.h"
#include "internal/discovery/ipp.h"
#include "internal/discovery/local_subnets.h"

namespace cv::discovery {

Result<std::vector<std::string>> sweepListeners(const Context& ctx, const Hooks& hooks) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto hosts = realLocalSubnetHosts(hooks);
  if (!hosts) return Fail(Errorw(fmt::format("enumerate local subnet: {}", hosts.error()), {hosts.error()}));

  std::mutex mu;
  std::vector<std::string> listening;  // guarded by mu
  std::vector<std::string> retry;      // guarded by mu
  auto address = [&](const std::string& host) {
    // Hosts come from the interfaces as IPv4 text; a colon would be IPv6.
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, hooks.raw_port);
    return fmt::format("{}:{}", host, hooks.raw_port);
  };
  forEachBounded(ctx, *hosts, [&](const std::string& host) {
    std::string addr = address(host);
    bool open = Listens(ctx, hooks, addr, hooks.limits.dial);
    std::lock_guard lock(mu);
    if (open) {
      listening.push_back(std::move(addr));
    } else {
      // The bare host is kept, as the second pass builds the address again.
      retry.push_back(host);
    }
  });
  // A device busy with another job may miss the first knock.
  if (!retry.empty() && !ctx.Done()) {
    // The first pass is over, so `retry` is read here without the lock.
    forEachBounded(ctx, retry, [&](const std::string& host) {
      std::string addr = address(host);
      if (!Listens(ctx, hooks, addr, hooks.limits.dial)) return;
      std::lock_guard lock(mu);
      listening.push_back(std::move(addr));
    });
  }
  // A context that ends during the passes gives no error here: the hosts found so far are
  // returned.
  return listening;
}

std::vector<PrinterCandidate> probeListeners(const Context& ctx, const Hooks& hooks,
                                             const std::vector<std::string>& listening, const AddrSet& non_escpos,
                                             const AddrSet& raw) {
  std::mutex mu;
  std::vector<PrinterCandidate> found;  // guarded by mu
  forEachBounded(ctx, listening, [&](const std::string& addr) {
    // The set lookups come first because they need no network traffic; an address in `raw` also
    // skips the office printer query.
    if (non_escpos.contains(addr)) return;
    if (!raw.contains(addr) && isOfficePrinter(ctx, hooks, addr)) return;
    if (!SpeaksESCPOS(ctx, hooks, addr)) return;
    std::lock_guard lock(mu);
    // The cap takes candidates in the order their probes finish; sorting comes afterwards.
    if (found.size() < kMaxSweepCandidates) found.push_back(PrinterCandidate{.Address = addr});
  });
  sortByAddress(found);
  return found;
}

}  // namespace cv::discovery
