/*
 * Runs one printer search: an mDNS browse on its own thread beside a sweep for listeners on the
 * calling thread, then the probes and the merge. The formats the browse brings back sort its
 * addresses into two sets that steer both later steps, so the browse must be joined before they
 * are built. One deadline covers the whole search, and a process-wide flag turns a second one
 * away.
 */
#include "internal/discovery/printer_discovery.h"

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/discovery/hooks.h"
#include "internal/discovery/lan_switch.h"
#include "internal/discovery/pdl.h"
#include "internal/discovery/printer_merge.h"
#include "internal/discovery/scan.h"
#include "internal/discovery/sweep.h"
#include "internal/logging/logger.h"

namespace cv::discovery {

const Error ErrDiscoveryBusy("discovery: a printer search is already running");

namespace {

std::atomic<bool> searching{false};

// Clears the one-search flag however the search ends.
struct SearchSlot {
  ~SearchSlot() { searching.store(false); }
};

struct browseResult {
  std::vector<PrinterCandidate> candidates;
  // Starts out as a failure, so that a browse that ends unexpectedly still answers.
  std::optional<Error> err = ErrBrowsePanicked;
};

}  // namespace

Result<std::vector<PrinterCandidate>> DiscoverPrinters(const Context& ctx, std::chrono::nanoseconds budget) {
  if (LANDisabled()) return std::vector<PrinterCandidate>{};
  // Test and set in one step, so of two callers at once only one passes. SearchSlot must come
  // after it: built by a refused caller, it would clear the running search's flag.
  if (bool idle = false; !searching.compare_exchange_strong(idle, true)) return Fail(ErrDiscoveryBusy);
  SearchSlot slot;
  // One copy for the whole search, so all its steps use the same hooks.
  const Hooks hooks = currentHooks();
  auto [search, cancel] = WithTimeout(ctx, budget);

  browseResult browsed;
  auto browsePrinters = [&, search = search] {
    logging::RecoverAndLog("discovery.browsePrinters", [&] {
      // Only a third, so that time remains to probe what the browse finds: a budget of 9 s gives
      // it 3 s.
      auto found = scan<PrinterCandidate>(search, hooks, budget / 3, kPrinterServiceType, printerCandidateFromEntry);
      if (found) {
        browsed.candidates = std::move(*found);
        browsed.err.reset();
      } else {
        browsed.err = found.error();
      }
    });
  };
  std::thread browse;
  try {
    browse = std::thread(browsePrinters);
  } catch (const std::system_error&) {
    browsePrinters();  // out of threads: one after the other
  }
  auto listening = sweepListeners(search, hooks);
  // The join also makes the thread's writes to browsed visible here, so they need no lock.
  if (browse.joinable()) browse.join();

  if (browsed.err && !listening) {
    cancel();
    return Fail(*browsed.err);
  }
  AddrSet non_escpos;
  AddrSet raw;
  for (const auto& c : browsed.candidates) {
    if (nonESCPOSPDL(c.PDL)) {
      non_escpos.insert(c.Address);
    } else if (declaresRawPrinting(c.PDL)) {
      raw.insert(c.Address);
    }
  }
  std::vector<PrinterCandidate> swept;
  if (listening) swept = probeListeners(search, hooks, *listening, non_escpos, raw);
  auto merged = mergePrinterCandidates(search, hooks, browsed.candidates, swept, non_escpos, raw);
  // Only now, since the merge still runs its checks under search.
  cancel();
  return merged;
}

}  // namespace cv::discovery
