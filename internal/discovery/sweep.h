#pragma once
// The sweep of the raw print port over the till's own networks, and the checks
// that keep only the receipt printers among the devices that listen there.

#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/hooks.h"
#include "internal/discovery/printer_candidate.h"

namespace cv::discovery {

// Addresses ("host:port") that the mDNS answers put in a class of their own.
using AddrSet = std::unordered_set<std::string>;

inline constexpr size_t kMaxSweepCandidates = 64;

// The hosts of realLocalSubnetHosts whose raw port accepts a connection, in
// the order they answered; a host that does not is dialled once more after
// the first pass. "enumerate local subnet: %w" when the interfaces cannot be listed.
Result<std::vector<std::string>> sweepListeners(const Context& ctx, const Hooks& hooks);

// The listening addresses that are receipt printers, at most 64, sorted: not
// announced as wanting a page description language (non_escpos), not an
// office printer unless announced as raw, and answering the status request.
std::vector<PrinterCandidate> probeListeners(const Context& ctx, const Hooks& hooks,
                                             const std::vector<std::string>& listening, const AddrSet& non_escpos,
                                             const AddrSet& raw);

}  // namespace cv::discovery
