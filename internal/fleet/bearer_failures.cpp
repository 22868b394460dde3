/*
 * Counts failures per source address in one map under mu_ and, separately, judges whether an
 * enrolment is recent enough to withdraw. fail and retryAfter both pass the address through
 * limitedIP first. fail adds or updates an entry and calls makeRoomLocked when a new source meets
 * a full map, while retryAfter only reads.
 */
#include "internal/fleet/bearer_failures.h"

#include <cstdio>

#include <fmt/format.h>
#include <optional>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/languard/ip.h"

namespace cv::fleet {

bool limitedIP(std::string_view addr) {
  if (addr.empty()) return false;
  auto ip = languard::IP::Parse(addr);
  return !ip || !ip->IsLoopback();
}

bearerFailureLimiter::bearerFailureLimiter(Clock clock) : clock_(clock ? std::move(clock) : Clock(clock::Now)) {}

void bearerFailureLimiter::makeRoomLocked(Time now) {
  for (auto it = by_source_.begin(); it != by_source_.end();) {
    // Both must hold: no lock-out is running and the last failure is a whole window old. An
    // unlocked source that last failed at 10:00:00 can go from 10:01:00 on.
    bool idle = it->second.until <= now && it->second.last <= now - kWindow;
    it = idle ? by_source_.erase(it) : std::next(it);
  }
  if (by_source_.size() < kMaxSources) return;
  // Nothing idle for a whole window: the source quiet longest goes, a
  // locked-out one only when every source is locked out.
  auto victim = by_source_.end();
  for (auto it = by_source_.begin(); it != by_source_.end(); ++it) {
    if (it->second.until > now) continue;
    if (victim == by_source_.end() || it->second.last < victim->second.last) victim = it;
  }
  if (victim == by_source_.end()) {
    for (auto it = by_source_.begin(); it != by_source_.end(); ++it) {
      // With every source locked out, the one whose lock-out ends soonest loses the least by being
      // forgotten.
      if (victim == by_source_.end() || it->second.until < victim->second.until) victim = it;
    }
  }
  by_source_.erase(victim);
}

void bearerFailureLimiter::fail(std::string_view addr) {
  if (!limitedIP(addr)) return;
  std::lock_guard lock(mu_);
  Time now = clock_();
  auto it = by_source_.find(addr);
  if (it == by_source_.end()) {
    // Room is made before the insert, so the map stays within kMaxSources and the new entry cannot
    // be the one evicted.
    if (by_source_.size() >= kMaxSources) makeRoomLocked(now);
    it = by_source_.emplace(std::string(addr), ipFailures{}).first;
  }
  ipFailures& f = it->second;
  while (!f.times.empty() && f.times.front() <= now - kWindow) f.times.pop_front();
  f.times.push_back(now);
  f.last = now;
  if (static_cast<int>(f.times.size()) >= kThreshold) {
    f.until = now + kLockout;
    f.times.clear();
  }
}

std::chrono::nanoseconds bearerFailureLimiter::retryAfter(std::string_view addr) {
  if (!limitedIP(addr)) return {};
  std::lock_guard lock(mu_);
  auto it = by_source_.find(addr);
  if (it == by_source_.end()) return {};
  auto left = it->second.until - clock_();
  // A source that was never locked has until at its zero value, which gives a negative difference;
  // it is cut to zero.
  return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
}

size_t bearerFailureLimiter::sources() {
  std::lock_guard lock(mu_);
  return by_source_.size();
}

namespace {

std::optional<Time> parseSpaced(std::string_view s) {
  int y, mo, d, h, mi, sec;
  char tail;
  std::string text(s);
  // tail catches trailing text: one more character makes the result 7 instead of 6.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 6) {
    return std::nullopt;
  }
  // The widths in the format are upper limits, so 2026-1-2 3:4:5 gets past sscanf; the length of
  // 19 demands padded fields.
  if (text.size() != 19) return std::nullopt;
  auto rfc = ParseRFC3339(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, mo, d, h, mi, sec));
  if (!rfc) return std::nullopt;
  return rfc->time;
}

}  // namespace

bool withinJoinWithdrawWindow(std::string_view enrolled_at, Time now) {
  std::optional<Time> at = parseSpaced(enrolled_at);
  if (!at) {
    auto rfc = ParseRFC3339(enrolled_at);
    if (!rfc) return false;
    at = rfc->time;
  }
  // Negative when the enrolment lies ahead of now, as with clocks that differ: 10:00:00 seen at
  // 09:59:30 gives -30 s and passes.
  auto since = now - *at;
  return since >= -std::chrono::seconds(60) && since <= std::chrono::seconds(900);
}

}  // namespace cv::fleet
