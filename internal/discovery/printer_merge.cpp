/*
 * Checks the browsed printers through runBounded, then joins those that pass with the swept ones
 * into one entry per address and sorts the result. Swept entries are not checked here and must
 * arrive confirmed.
 */
#include "internal/discovery/printer_merge.h"

#include <optional>
#include <unordered_map>

#include "internal/discovery/bounded.h"
#include "internal/discovery/escpos_probe.h"
#include "internal/discovery/ipp.h"

namespace cv::discovery {

std::vector<PrinterCandidate> mergePrinterCandidates(const Context& ctx, const Hooks& hooks,
                                                     const std::vector<PrinterCandidate>& browsed,
                                                     const std::vector<PrinterCandidate>& swept,
                                                     const AddrSet& non_escpos, const AddrSet& raw) {
  // Each check writes its own slot: no lock.
  std::vector<std::optional<PrinterCandidate>> kept(browsed.size());
  // A slot left empty means the printer was dropped or never checked.
  runBounded(ctx, browsed.size(), "discovery.mergePrinter", [&](size_t i) {
    const PrinterCandidate& c = browsed[i];
    if (non_escpos.contains(c.Address)) return;
    // For an address announced as raw, the short circuit saves the IPP question.
    if (!raw.contains(c.Address) && isOfficePrinter(ctx, hooks, c.Address)) return;
    if (SpeaksESCPOS(ctx, hooks, c.Address)) kept[i] = c;
  });

  std::vector<PrinterCandidate> merged;
  std::unordered_map<std::string, size_t> at;
  auto add = [&](const PrinterCandidate& c) {
    // merged.size() is the index a new entry is about to get, so this must precede the push_back.
    auto [it, fresh] = at.try_emplace(c.Address, merged.size());
    if (fresh) {
      merged.push_back(c);
    } else if (merged[it->second].Name.empty()) {
      merged[it->second].Name = c.Name;
    }
  };
  for (const auto& c : kept) {
    if (c) add(*c);
  }
  for (const auto& c : swept) add(c);
  // Last, because sorting makes the indexes in at stale.
  sortByAddress(merged);
  return merged;
}

}  // namespace cv::discovery
