#pragma once
// A printer found on the shop's network, and the order in which printers are
// listed. Plain values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/discovery/mdns_browser.h"

namespace cv::discovery {

struct PrinterCandidate {
  // The printer's own name from mDNS; empty for a printer found only by the sweep.
  std::string Name;
  // "host:port", an IPv6 host in brackets.
  std::string Address;
  // The comma-separated document formats the printer announced (TXT key
  // "pdl"); empty for sweep finds. Not serialised.
  std::string PDL;

  bool operator==(const PrinterCandidate&) const = default;
};

// {"name": ..., "address": ...} for nlohmann::json and ordered_json alike; a
// template so that this header needs no JSON header.
template <class BasicJson>
void to_json(BasicJson& j, const PrinterCandidate& c) {
  j = BasicJson::object();
  j["name"] = c.Name;
  j["address"] = c.Address;
}

// One answer of "_pdl-datastream._tcp" as a candidate: the first non-empty
// TXT "ty", else the instance name; the IPv4 address, else the IPv6 one; TXT
// "pdl". Nothing for an answer without an address or a port.
std::optional<PrinterCandidate> printerCandidateFromEntry(const MDNSAnswer& answer);

// The listing order: IPv4 hosts by their bytes (equal hosts are not less,
// whatever the ports), anything else by its text.
bool lessAddr(std::string_view a, std::string_view b);
void sortByAddress(std::vector<PrinterCandidate>& list);

}  // namespace cv::discovery
