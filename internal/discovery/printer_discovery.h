#pragma once
// Printer discovery: the receipt and kitchen printers on the shop's own
// network, found by an mDNS browse of "_pdl-datastream._tcp" and a sweep of
// the raw print port (9100) over the till's own IPv4 networks (/24 to /30,
// never loopback, never an address from outside), with office printers and
// devices that do not answer the ESC/POS status request left out. One search
// runs at a time in the process; safe to call from any thread.

#include <chrono>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/printer_candidate.h"

namespace cv::discovery {

inline constexpr std::string_view kPrinterServiceType = "_pdl-datastream._tcp";

// "discovery: a printer search is already running": another search holds the
// network; callers test for it with Is.
extern const Error ErrDiscoveryBusy;

// The printers found within budget, sorted by address: the browse gets a
// third of it, and whatever is not confirmed when it runs out is left out.
// An empty list at once while LAN discovery is off; ErrDiscoveryBusy at once
// while another search runs; an error only when both the browse and the
// sweep failed (then the browse's). In demo mode every dial is refused, so
// the list is empty.
Result<std::vector<PrinterCandidate>> DiscoverPrinters(const Context& ctx, std::chrono::nanoseconds budget);

}  // namespace cv::discovery
