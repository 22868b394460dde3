// An additional till following its main till's version: the inputs, the
// decision, the step each scheduler tick takes, the main till's "update now",
// and what the till reports and shows about it.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/update_answers.h"
#include "internal/pages/updatescreens/update_logic.h"
#include "internal/settings/store.h"

namespace cv::pages::updatescreens {

namespace {

// A version this process tried, or the main till asked for.
struct followAttempt {
  // Guards version; get returns a copy, so no caller reads it outside the lock.
  std::mutex mu;
  std::string version;
  std::string get() {
    std::lock_guard lock(mu);
    return version;
  }
  void set(std::string v) {
    std::lock_guard lock(mu);
    version = std::move(v);
  }
};
// Lives only as long as the process, unlike the stored "update.follow_attempted": after a restart
// a next_idle install that failed may be tried once more.
followAttempt& lastAttempt() {
  static auto* a = new followAttempt();
  return *a;
}
// Set by onFleetUpdate, and cleared when an install starts or when the main till's version no
// longer matches it.
followAttempt& updateNowRequest() {
  static auto* a = new followAttempt();
  return *a;
}

// The random wait before a "next_idle" install of one version.
struct followWait {
  std::mutex mu;
  std::string version;
  TimePoint at{};
  // Empty unless a wait was armed for exactly this version, so a deadline never carries over to
  // another release.
  std::optional<TimePoint> deadline(std::string_view v) {
    std::lock_guard lock(mu);
    if (version.empty() || version != v) return std::nullopt;
    return at;
  }
  // Keeps the first deadline of a version, since drawing a new one on each tick could push the
  // install back again and again. Another version replaces it.
  void armIfNone(std::string_view v, TimePoint d) {
    std::lock_guard lock(mu);
    if (version == v) return;
    version = std::string(v);
    at = d;
  }
};
followWait& waitRecord() {
  static auto* w = new followWait();
  return *w;
}

// The longest random wait before a "next_idle" install, so that a shop's
// tills do not all fetch a release at once. Builds with the test release keys
// let a test shorten it (CV_UPDATE_TEST_FOLLOW_WAIT, seconds).
int followWaitLimitSeconds() {
  constexpr int kLimit = 120;
#if CV_UPDATE_TEST_KEYS
  // The value is held within 0 to 120: "500" gives 120, "-5" gives 0, and so does text that is no
  // number.
  if (const char* s = std::getenv("CV_UPDATE_TEST_FOLLOW_WAIT"); s && *s) return std::clamp(std::atoi(s), 0, kLimit);
#endif
  return kLimit;
}

// A failed write is logged and not reported, so the tick carries on.
void store(const Context& ctx, const Deps& deps, std::string_view key, std::string_view value) {
  if (!deps.Settings) return;
  if (auto st = deps.Settings->Set(ctx, key, value); !st) logging::L().Errorf("auto-update: record {}: {}", key, st.error());
}

}  // namespace

void resetFollowForTest() {
  lastAttempt().set("");
  updateNowRequest().set("");
  std::lock_guard lock(waitRecord().mu);
  waitRecord().version.clear();
}

// Drops one lower-case "v" after trimming: " v1.4.0 " becomes "1.4.0".
std::string normVersion(std::string_view v) {
  v = TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

// The version from the live link wins; the stored one serves only while that is blank.
std::string followTargetOf(std::string_view linked_version, std::string_view stored) {
  return std::string(TrimSpace(linked_version).empty() ? TrimSpace(stored) : TrimSpace(linked_version));
}

std::string followTarget(const Context& ctx, const Deps& deps) {
  std::string linked = deps.Links ? deps.Links->LinkedMainVersion() : std::string();
  return followTargetOf(linked, settingsReader(ctx, deps)("sync.main_version"));
}

bool followBehind(const followInputs& in) {
  return in.Replica && updates::IsReleaseVersion(in.OwnVersion) && updates::IsReleaseVersion(in.MainTillVersion) &&
         updates::Newer(normVersion(in.MainTillVersion), normVersion(in.OwnVersion));
}

// Returns {failed, done} for the current target. With 1.4.0 attempted and wanted, "failed:network"
// gives {true, false}, an empty error {false, true} and "applying" {false, false}. Callers here
// first make sure the till is behind, so done means an install that ended without error yet left
// the old version running.
std::pair<bool, bool> followSettled(const followInputs& in) {
  if (normVersion(in.Attempted) != normVersion(in.MainTillVersion)) return {false, false};
  return {in.FollowError.starts_with("failed:"), in.FollowError.empty()};
}

// Gathers all that followDecision needs, so the decision itself reads no settings or clock.
followInputs followInputsAt(const Context& ctx, const Deps& deps, const SaleServices& sale, TimePoint now) {
  auto get = settingsReader(ctx, deps);
  const UpdateOps& ops = updateOps();
  followInputs in;
  in.Replica = !get("sync.primary_url").empty();
  in.OwnVersion = ops.running();
  in.MainTillVersion = followTarget(ctx, deps);
  in.AutoEnabled = get("update.auto_enabled");
  in.ChecksOn = ops.checks_on();
  in.Busy = (deps.Engine != nullptr) && autoUpdateBusy(deps, sale);
  in.LastAttempt = lastAttempt().get();
  in.Attempted = get("update.follow_attempted");
  in.FollowError = get("update.follow_error");
  std::string target = normVersion(in.MainTillVersion);
  std::string asked = updateNowRequest().get();
  // A request for a version that is no longer the target is dropped here, so even gathering the
  // inputs for display can clear it.
  if (!asked.empty() && asked != target) {
    updateNowRequest().set("");
    asked.clear();
  }
  in.UpdateNow = !asked.empty() && asked == target;
  in.Policy = get("update.fleet_follow") == "nightly" ? "nightly" : "next_idle";
  in.CanSelfUpdate = followBehind(in) && ops.supported();
  if (in.Policy == "nightly") {
    Slot s = autoUpdateSlot(now, autoUpdateSchedule(get).second, defaultAutoUpdateJitter(ctx, deps));
    in.InSlot = s.inside;
    in.Slot = s.date;
    in.LastSlot = get("update.auto_last_attempt");
  } else {
    auto d = waitRecord().deadline(target);
    // With no deadline armed this stays false, which leads to "jitter_wait" and makes followTick
    // arm one.
    in.WaitOver = d && now >= *d;
  }
  return in;
}

followInputs followInputsOf(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  return followInputsAt(ctx, deps, sale, std::chrono::system_clock::now());
}

// The first reason that applies is returned, so the order of the tests matters. An "update now"
// request passes over the main till's off switch, earlier attempts, the nightly slot and the
// random wait, but not disabled checks, a missing ability to install, or a busy till.
std::pair<bool, std::string> followDecision(const followInputs& in) {
  std::string target = normVersion(in.MainTillVersion);
  if (!in.Replica) return {false, "not_replica"};
  if (!updates::IsReleaseVersion(in.OwnVersion) || !updates::IsReleaseVersion(in.MainTillVersion)) {
    return {false, "not_release"};
  }
  if (!updates::Newer(target, normVersion(in.OwnVersion))) return {false, "not_newer"};
  if (!in.ChecksOn) return {false, "off"};
  if (in.AutoEnabled == "false" && !in.UpdateNow) return {false, "off"};
  if (!in.CanSelfUpdate) return {false, "unsupported"};
  bool nightly = in.Policy == "nightly";
  // Under next_idle a version is tried once per process; under nightly the limit is once per slot,
  // tested further down.
  if (!in.UpdateNow && !nightly && normVersion(in.LastAttempt) == target) return {false, "attempted"};
  if (followSettled(in).second && !in.UpdateNow) return {false, "no_effect"};
  if (!in.UpdateNow && nightly && !in.InSlot) return {false, "nightly_wait"};
  if (!in.UpdateNow && nightly && !in.Slot.empty() && in.Slot == in.LastSlot) return {false, "attempted"};
  if (!in.UpdateNow && !nightly && !in.WaitOver) return {false, "jitter_wait"};
  // Tested last, so "busy" means nothing else stands in the way; followReportState relies on this.
  if (in.Busy) return {false, "busy"};
  if (in.UpdateNow) return {true, "update_now"};
  return {true, "follow"};
}

void followTick(const Context& ctx, const Deps& deps, const SaleServices& sale, TimePoint now) {
  followInputs in = followInputsAt(ctx, deps, sale, now);
  auto [install, reason] = followDecision(in);
  if (reason == "jitter_wait") {
    std::string target = normVersion(in.MainTillVersion);
    if (!waitRecord().deadline(target)) waitRecord().armIfNone(target, now + std::chrono::seconds(updateOps().random(0, followWaitLimitSeconds())));
    in = followInputsAt(ctx, deps, sale, now);
    // Decided again with the deadline in place: a random wait of 0 lets the install start in this
    // same tick, while 45 seconds leaves it to the first tick after they have passed.
    std::tie(install, reason) = followDecision(in);
  }
  if (!install) return;
  // An install waiting for its restart: the follow waits, its attempt unspent.
  if (updateOps().install_pending()) return;
  std::string target = normVersion(in.MainTillVersion);
  // The request is used up and the attempt recorded before the install starts, so a failure or a
  // restart in the middle does not set off the same attempt on every tick.
  if (in.UpdateNow) updateNowRequest().set("");
  lastAttempt().set(target);
  if (!in.Slot.empty()) store(ctx, deps, "update.auto_last_attempt", in.Slot);
  store(ctx, deps, "update.follow_attempted", target);
  // Stays stored if the process ends during the install. followReportState trusts it only when
  // lastAttempt matches too, so a leftover is not shown as a running download.
  store(ctx, deps, "update.follow_error", "applying");
  logging::L().Infof("auto-update: following the main till to v{}", target);
  // The idle test goes along because a sale may begin after the decision was made.
  auto st = updateOps().apply_when_idle(ctx, target, [&deps, &sale] { return !autoUpdateBusy(deps, sale); });
  if (!st) {
    store(ctx, deps, "update.follow_error", "failed:" + followErrorCode(st.error()));
    logging::L().Errorf("auto-update: following the main till to v{}: {}", target, st.error());
    return;
  }
  store(ctx, deps, "update.follow_error", "");
}

// Accepts a request only for a release version equal to the one the main till runs; anything else
// is logged and ignored.
void onFleetUpdate(const PluginServices& plugins, std::string_view target, bool now,
                   std::string_view main_version) {
  std::string t = normVersion(target);
  if (!now || !updates::IsReleaseVersion(t) || t != normVersion(main_version)) {
    logging::L().Infof("auto-update: ignored an update request for {} (main till runs {})", Quote(target),
                       Quote(main_version));
    return;
  }
  // Stored before the wake, so the woken tick finds it.
  updateNowRequest().set(t);
  logging::L().Infof("auto-update: the main till asked this till to update to v{} now", t);
  if (plugins.UpdateWake) (void)plugins.UpdateWake->TrySend();  // false when a wake is pending already
}

// Reports "idle" both when there is nothing to follow and while a wait or slot is still ahead.
std::string followReportState(const followInputs& in) {
  if (!followBehind(in)) return "idle";
  std::string target = normVersion(in.MainTillVersion);
  if (normVersion(in.Attempted) == target) {
    if (in.FollowError == "applying" && normVersion(in.LastAttempt) == target) {
      return in.Busy ? "waiting-safe-moment" : "downloading";
    }
    if (in.FollowError.starts_with("failed:")) return in.FollowError;
  }
  if (!in.CanSelfUpdate) return "failed:unsupported";
  if (followDecision(in).second == "busy") return "waiting-safe-moment";
  return "idle";
}

std::string followLine(const followInputs& in) {
  if (in.AutoEnabled == "false") return "main_off";
  if (!in.ChecksOn) return "checks_off";
  if (!followBehind(in)) return "follows";
  if (!in.CanSelfUpdate) return "manual";
  auto [failed, done] = followSettled(in);
  // A nightly failure has its own line because the next slot tries again, while next_idle does not
  // retry that version in this process.
  if (failed && in.Policy == "nightly") return "failed_nightly";
  if (failed || done) return "failed";
  return "follows";
}

// Leaves out Busy, the wait and the slot: it tells whether an install is possible, not whether
// this is the moment.
bool followCanInstall(const followInputs& in) {
  if (!in.CanSelfUpdate || in.AutoEnabled == "false" || !in.ChecksOn) return false;
  auto [failed, done] = followSettled(in);
  return !failed && !done;
}

}  // namespace cv::pages::updatescreens
