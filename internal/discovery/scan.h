#pragma once
// The mDNS browse of one service type on the shop's network: one query over
// IPv4 and IPv6 with an IPv4-only retry, at most 64 records, nothing while LAN
// discovery is off. Each answer passes the caller's conversion, which may drop it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/hooks.h"
#include "internal/discovery/mdns_browser.h"

namespace cv::discovery {

inline constexpr size_t kMaxScanRecords = 64;

// "discovery: browse panicked": a browse that failed unexpectedly.
extern const Error ErrBrowsePanicked;
// "local network access denied": a native bridge was refused the network.
extern const Error ErrLocalNetworkDenied;

// Where a mobile host could put native mDNS in place of the till's own; no
// code of this program fills it. TXT strings travel as a JSON array text,
// and Browse answers {"entries": [{"name","host","port","txt"}], "error"}.
struct NativeBridge {
  // Empty on success, else the reason of the failure.
  std::function<std::string(std::string_view instance, std::string_view service, int64_t port,
                            std::string_view txt_json)>
      Advertise;
  std::function<std::string(std::string_view service, int64_t timeout_ms)> Browse;
  std::function<void()> StopAdvertising;
};
// Answers the function that puts the previous bridge back.
std::function<void()> SetNativeBridge(std::optional<NativeBridge> bridge);
std::optional<NativeBridge> currentNativeBridge();

// A native entry as an answer: the host cut at "%" and without brackets must
// be an address, the port 1 to 65535. An IPv4 address (also IPv6-mapped)
// fills the IPv4 slot.
std::optional<MDNSAnswer> nativeServiceEntry(std::string_view name, std::string_view host, int64_t port,
                                             std::vector<std::string> txt, std::string_view service);

// Whether the answer's full name holds ".<service>." (letter case aside).
bool entryMatchesService(const MDNSAnswer& answer, std::string_view service);

// Whether a UDP socket on the IPv6 unspecified address can be opened.
bool detectIPv6Support();

// One query: the first 64 answers of the service that keep accepts, with the
// query's error beside them. When ctx ends first: its error at once, the
// query finishing on its own.
Result<std::vector<MDNSAnswer>> scanOnce(const Context& ctx, const Hooks& hooks, std::chrono::nanoseconds timeout,
                                         std::string_view service, bool ipv4_only,
                                         std::function<bool(const MDNSAnswer&)> keep);

// The answers that keep accepts, after the IPv4-only retry when the first
// query failed with none; the errors "lan scan failed (v4+v6: %w; v4-only
// retry: %w)" and "lan scan failed (v4-only, no IPv6 support: %w)".
Result<std::vector<MDNSAnswer>> scanAnswers(const Context& ctx, const Hooks& hooks, std::chrono::nanoseconds timeout,
                                            std::string_view service, std::function<bool(const MDNSAnswer&)> keep);

// scanAnswers with each answer converted into the caller's record.
template <class T>
Result<std::vector<T>> scan(const Context& ctx, const Hooks& hooks, std::chrono::nanoseconds timeout,
                            std::string_view service, std::optional<T> (*convert)(const MDNSAnswer&)) {
  auto answers = scanAnswers(ctx, hooks, timeout, service,
                             [convert](const MDNSAnswer& a) { return convert(a).has_value(); });
  if (!answers) return Fail(answers.error());
  std::vector<T> out;
  out.reserve(answers->size());
  for (const auto& a : *answers) {
    if (auto r = convert(a)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace cv::discovery
