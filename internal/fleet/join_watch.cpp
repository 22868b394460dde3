/*
 * Looks for a main till to offer for joining and keeps the last one found for the pages to read.
 * Each tick first reads the settings that rule an offer out, then checks the waiting time,
 * browses, and publishes the outcome. The mutex guards the candidate, its flag and the time of the
 * last browse, and is not held while browsing.
 */
#include "internal/fleet/join_watch.h"

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/settings/store.h"

namespace cv::fleet {

namespace {

using namespace std::chrono_literals;

constexpr auto kJoinBrowseEvery = 300s;
constexpr auto kJoinBrowseFor = 3s;

// A failed read, a missing value and a blank one all come back as "".
std::string trimmed(const Context& ctx, const settings::Store& s, std::string_view key) {
  auto v = s.Get(ctx, key);
  return v && *v ? std::string(TrimSpace(**v)) : std::string();
}

}  // namespace

bool PairedWithCloudShop(const Context& ctx, const settings::Store& settings) {
  for (std::string_view key : {"marketplace.paired_at", "marketplace.store_id", "marketplace.token"}) {
    if (trimmed(ctx, settings, key).empty()) return false;
  }
  return true;
}

JoinWatch::JoinWatch(std::shared_ptr<const settings::Store> settings)
    : browse(Browse), now(clock::Now), settings_(std::move(settings)) {}

// The settings are checked before the waiting time, so an offer disappears on the first tick after
// a join or a dismissal, even within the 300 s.
void JoinWatch::Tick(const Context& ctx) {
  if (!trimmed(ctx, *settings_, "sync.primary_url").empty() ||
      !trimmed(ctx, *settings_, "sync.join_banner_dismissed").empty() || PairedWithCloudShop(ctx, *settings_)) {
    std::lock_guard lock(mu_);
    candidate_ = {};
    found_ = false;
    return;
  }
  {
    std::lock_guard lock(mu_);
    // A zero time means no browse has run yet, so the first tick looks at once. After a browse at
    // 0 s, a tick at 299 s returns here and one at 300 s browses again.
    if (last_browse_ != Time{} && now() - last_browse_ < kJoinBrowseEvery) return;
    // Stamped before the browse, so a failed one also waits the full interval.
    last_browse_ = now();
  }
  // Runs without the lock: a browse given 3 s would otherwise hold up every page calling Found.
  auto list = browse(ctx, kJoinBrowseFor);
  std::optional<Candidate> pick;
  if (!list) {
    if (!ctx.Done()) {
      logging::L().Infof("sync: could not look for a main till on this network ({}) — will look again in {}",
                         list.error(), FormatDuration(kJoinBrowseEvery));
    }
  } else {
    const std::string own = trimmed(ctx, *settings_, "lan_discovery.till_id");
    // The first candidate with an address that is not this till itself wins.
    for (const auto& c : *list) {
      if (!c.BaseURL.empty() && (own.empty() || c.TillID != own)) {
        pick = c;
        break;
      }
    }
  }
  // A failed or empty browse leaves nothing picked, which clears an earlier candidate.
  std::lock_guard lock(mu_);
  candidate_ = pick.value_or(Candidate{});
  found_ = pick.has_value();
}

std::pair<Candidate, bool> JoinWatch::Found() const {
  std::lock_guard lock(mu_);
  return {candidate_, found_};
}

}  // namespace cv::fleet
