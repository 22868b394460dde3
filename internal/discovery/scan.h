#pragma once
// The mDNS browse of one service type on the shop's network: one query over
// IPv4 and IPv6 with an IPv4-only retry, at most 64 records, nothing while LAN
// discovery is off. Each answer passes the caller's conversion, which may drop it.

#include <chrono>
#include <cstddef>
#include <functional>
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
