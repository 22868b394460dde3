#pragma once
// Tills finding one another on the shop's network: the mDNS service that
// main and single tills announce ("_corvane-sync._tcp", TXT "v", "name",
// "id", "link"), the candidate a browse of it turns up, and the ids a till
// goes by: its LAN discovery id (made on first use) and the id it reports.
// Plain functions, safe from any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/mdns_browser.h"

namespace cv::settings {
class Store;
}

namespace cv::fleet {

inline constexpr std::string_view kSyncService = "_corvane-sync._tcp";

// A till found on the LAN.
struct Candidate {
  std::string Name;     // TXT "name"; "this shop" when missing or empty
  std::string TillID;   // TXT "id": the advertiser's LAN discovery id, never empty
  std::string BaseURL;  // "http://" address ":" port, an IPv6 address in brackets
  int64_t Link = 0;     // TXT "link" when a positive number, else 0
  bool operator==(const Candidate&) const = default;
};

// {"name","till_id","base_url","link"}; a template so that this header needs no JSON header.
template <class BasicJson>
void to_json(BasicJson& j, const Candidate& c) {
  j = BasicJson::object();
  j["name"] = c.Name;
  j["till_id"] = c.TillID;
  j["base_url"] = c.BaseURL;
  j["link"] = c.Link;
}

// Nothing for an answer without "id", without an address or with port 0.
std::optional<Candidate> candidateFromEntry(const discovery::MDNSAnswer& answer);

using BrowseFunc = std::function<Result<std::vector<Candidate>>(const Context&, std::chrono::nanoseconds)>;
// Every till announcing the service, this one among them when it announces
// itself; nothing while LAN discovery is off.
Result<std::vector<Candidate>> Browse(const Context& ctx, std::chrono::nanoseconds timeout);

// "lan_discovery.till_id", a random UUID stored on first use (a racing first
// caller that stored first wins for both).
Result<std::string> TillID(const Context& ctx, const settings::Store& settings);
// "sync.till_id", else "till_identity.cloud_id", else TillID; trimmed, blanks skipped.
Result<std::string> ReportedTillID(const Context& ctx, const settings::Store& settings);

}  // namespace cv::fleet
