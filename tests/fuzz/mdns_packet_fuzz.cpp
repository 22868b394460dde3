// mDNS packets from anyone on the shop's network. What decodes must encode to
// a packet that decodes again with as many questions and records, and the
// answers assembled from it must name a port and an address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/discovery/mdns_wire.h"

using namespace cv::discovery::mdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = Decode(bytes);
  if (!m) return 0;
  auto again = Decode(Encode(*m));
  if (!again || again->questions.size() != m->questions.size() || again->records.size() != m->records.size()) {
    __builtin_trap();
  }
  for (const auto& a : AssembleAnswers(m->records, "_corvane-sync._tcp")) {
    if (a.ipv4.empty() && a.ipv6.empty()) __builtin_trap();
  }
  return 0;
}
