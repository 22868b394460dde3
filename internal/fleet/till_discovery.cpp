/*
 * Turns mDNS answers into candidate tills and settles which id this till goes by. Browse runs the
 * shared discovery scan with candidateFromEntry as its filter, so unusable answers drop out there.
 * ReportedTillID falls back on TillID, which stores a new UUID when none is kept, so merely asking
 * for the id can write to the settings.
 */
#include "internal/fleet/till_discovery.h"

#include <charconv>

#include "internal/base/text.h"
#include "internal/db/uuid.h"
#include "internal/discovery/hooks.h"
#include "internal/discovery/scan.h"
#include "internal/settings/store.h"

namespace cv::fleet {

std::optional<Candidate> candidateFromEntry(const discovery::MDNSAnswer& answer) {
  std::string id, name;
  int64_t link = 0;
  for (const auto& t : answer.txt) {
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(t.data(), eq), value(t.data() + eq + 1, t.size() - eq - 1);
    if (key == "id") {
      id = value;
    } else if (key == "name") {
      name = value;
    } else if (key == "link") {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must parse: "12x" or an overflowing number gives 0, and a bad later "link"
      // also resets a good earlier one.
      link = ec == std::errc() && end == value.data() + value.size() && n > 0 ? n : 0;
    }
  }
  const std::string& addr = answer.ipv4.empty() ? answer.ipv6 : answer.ipv4;
  if (id.empty() || addr.empty() || answer.port <= 0) return std::nullopt;
  std::string host = addr.find(':') == std::string::npos ? addr : "[" + addr + "]";
  return Candidate{.Name = name.empty() ? "this shop" : name,
                   .TillID = id,
                   .BaseURL = "http://" + host + ":" + std::to_string(answer.port),
                   .Link = link};
}

Result<std::vector<Candidate>> Browse(const Context& ctx, std::chrono::nanoseconds timeout) {
  auto hooks = discovery::currentHooks();
  // hooks is a local copy, so other scans keep their own browser.
  hooks.browser = hooks.till_browser;
  return discovery::scan<Candidate>(ctx, hooks, timeout, kSyncService, candidateFromEntry);
}

Result<std::string> TillID(const Context& ctx, const settings::Store& settings) {
  auto stored = settings.Get(ctx, "lan_discovery.till_id");
  if (!stored) return Fail(stored.error());
  if (*stored) return **stored;
  auto fresh = db::NewUUID();
  if (!fresh) return Fail(fresh.error());
  // If another caller stored an id since the Get above, that one is returned and fresh is dropped.
  return settings.GetOrCreate(ctx, "lan_discovery.till_id", *fresh);
}

Result<std::string> ReportedTillID(const Context& ctx, const settings::Store& settings) {
  for (std::string_view key : {"sync.till_id", "till_identity.cloud_id"}) {
    auto v = settings.Get(ctx, key);
    if (!v) return Fail(v.error());
    if (*v && !TrimSpace(**v).empty()) return std::string(TrimSpace(**v));
  }
  auto id = TillID(ctx, settings);
  if (!id) return id;
  return std::string(TrimSpace(*id));
}

}  // namespace cv::fleet
