/*
 * Turns one mDNS answer into a listed printer, or rejects it, and orders printers by address. The
 * conversion writes host and port into one text, and the comparison splits that text again, so
 * both must agree on its form. scan calls the conversion twice for a kept answer, so it must stay
 * free of side effects.
 */
#include "internal/discovery/printer_candidate.h"

#include <algorithm>

#include "internal/languard/ip.h"

namespace cv::discovery {

namespace {

constexpr std::string_view kPrinterService = "._pdl-datastream._tcp";

}  // namespace

std::optional<PrinterCandidate> printerCandidateFromEntry(const MDNSAnswer& answer) {
  PrinterCandidate c;
  for (const auto& t : answer.txt) {
    // Cuts at the first "=" only, so a value may hold more of them; a string without one is
    // skipped.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(t.data(), eq);
    std::string_view value(t.data() + eq + 1, t.size() - eq - 1);
    if (key == "ty" && c.Name.empty()) c.Name = value;
    if (key == "pdl") c.PDL = value;
  }
  // "Bar Printer._pdl-datastream._tcp.local." gives "Bar Printer".
  if (c.Name.empty()) {
    if (size_t at = answer.full_name.find(kPrinterService); at != std::string::npos) {
      c.Name = answer.full_name.substr(0, at);
    }
  }
  if (answer.port <= 0 || answer.port > 65535) return std::nullopt;
  std::string port = std::to_string(answer.port);
  if (!answer.ipv4.empty()) {
    c.Address = answer.ipv4 + ":" + port;
  } else if (!answer.ipv6.empty()) {
    c.Address = "[" + answer.ipv6 + "]:" + port;
  } else {
    return std::nullopt;
  }
  return c;
}

bool lessAddr(std::string_view a, std::string_view b) {
  auto ha = languard::SplitHostPort(a);
  auto hb = languard::SplitHostPort(b);
  if (ha && hb) {
    auto ia = languard::IP::Parse(ha->first);
    auto ib = languard::IP::Parse(hb->first);
    if (ia && ib && ia->v4 && ib->v4) {
      return std::lexicographical_compare(ia->bytes.begin(), ia->bytes.begin() + 4, ib->bytes.begin(),
                                          ib->bytes.begin() + 4);
    }
  }
  return a < b;
}

// Ports on one host compare equal, and std::sort leaves their mutual order open.
void sortByAddress(std::vector<PrinterCandidate>& list) {
  // Every address here is an IP literal with a port, so the order is a strict
  // weak one: IPv4 texts begin with a digit and all others with "[".
  std::sort(list.begin(), list.end(),
            [](const PrinterCandidate& x, const PrinterCandidate& y) { return lessAddr(x.Address, y.Address); });
}

}  // namespace cv::discovery
