#pragma once
// One list out of the printers the browse announced and the ones the sweep
// confirmed.

#include <vector>

#include "internal/base/context.h"
#include "internal/discovery/hooks.h"
#include "internal/discovery/printer_candidate.h"
#include "internal/discovery/sweep.h"

namespace cv::discovery {

// Keeps the browsed printers that are not announced as wanting a page
// description language, not office printers unless announced as raw, and
// answer the status request; then joins them with the swept ones by address
// (the first entry stays, an empty name is filled from a later one) and sorts
// by address.
std::vector<PrinterCandidate> mergePrinterCandidates(const Context& ctx, const Hooks& hooks,
                                                     const std::vector<PrinterCandidate>& browsed,
                                                     const std::vector<PrinterCandidate>& swept,
                                                     const AddrSet& non_escpos, const AddrSet& raw);

}  // namespace cv::discovery
