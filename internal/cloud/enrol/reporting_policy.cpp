#include "internal/cloud/enrol/reporting_policy.h"

#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/logging/logger.h"
#include "internal/tasks/group.h"

namespace cv::enroll {

namespace {

constexpr auto kNotAllowedWait = std::chrono::seconds(60);
constexpr auto kAttemptLimit = std::chrono::seconds(30);
constexpr auto kBackoffFirst = std::chrono::seconds(30);
constexpr auto kBackoffCap = std::chrono::seconds(600);

std::atomic<bool> notice_pending{false};

struct Kick {
  std::mutex mu;
  std::condition_variable_any cv;
  bool pending = false;
};
Kick& kick() {
  static auto* k = new Kick();
  return *k;
}

std::mutex hooks_mu;
WaitFunc& waitOverride() {
  static auto* f = new WaitFunc();
  return *f;
}
std::function<double()>& jitterOverride() {
  static auto* f = new std::function<double()>();
  return *f;
}

double drawJitter() {
  {
    std::lock_guard lock(hooks_mu);
    if (jitterOverride()) return jitterOverride()();
  }
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  double unit = static_cast<double>(gen() >> 11) * 0x1p-53;
  return (unit * 2 - 1) * 0.2;
}

// Takes the pending kick, waiting at most d; false when the context ended.
bool waitOrKick(const Context& ctx, std::chrono::nanoseconds d) {
  Kick& k = kick();
  std::unique_lock lock(k.mu);
  k.cv.wait_for(lock, ctx.Token(), d, [&] { return k.pending; });
  k.pending = false;
  return !ctx.Done();
}

Runtime flagsOf(const config::Config& cfg) {
  return Runtime{.configured = true,
                 .demo = cfg.Demo,
                 .never_register = cfg.NeverRegister,
                 .e2e_auto_register = cfg.E2EAutoRegister};
}

SettingGetter getterOver(const Context& ctx, Settings& settings) {
  return [&ctx, &settings](std::string_view key) { return TrimmedCopy(quietSetting(ctx, settings, key)); };
}

}  // namespace

bool IsReleaseVersion(std::string_view version) {
  static const re2::RE2 pattern(R"(v?[0-9]+\.[0-9]+\.[0-9]+)");
  std::string_view v = TrimSpace(version);
  return re2::RE2::FullMatch(re2::StringPiece(v.data(), v.size()), pattern);
}

std::pair<bool, std::string> neverReports(const Runtime& cfg, std::string_view version) {
  bool e2e = cfg.configured && cfg.e2e_auto_register && !IsReleaseVersion(version);
  if (!e2e && !IsReleaseVersion(version)) return {true, "dev_build"};
  if (cfg.configured && cfg.demo) return {true, "demo"};
  if (cfg.configured && cfg.never_register && !e2e) return {true, "never_register"};
  return {false, ""};
}

std::string reportingAllowedWith(const Runtime* cfg, const SettingGetter& get, std::string_view version) {
  if (auto [never, reason] = neverReports(cfg ? *cfg : Runtime{}, version); never) return reason;
  if (TrimSpace(get("registration.stopped")) == "true") return "stopped";
  if (TrimSpace(get("setup.completed")) != "true") return "setup_incomplete";
  if (TrimSpace(get("registration.notice_shown_at")).empty() ||
      TrimSpace(get("registration.notice_version")) != kNoticeVersion) {
    return "notice_not_shown";
  }
  if (countryCode(get("store.country")) == "IR") return "country_denied";
  if (!TrimSpace(get("sync.primary_url")).empty()) return "replica";
  return "";
}

std::pair<bool, std::string> ReportingAllowed(const Context& ctx, const config::Config& cfg, Settings& settings) {
  Runtime flags = flagsOf(cfg);
  std::string reason = reportingAllowedWith(&flags, getterOver(ctx, settings), buildinfo::Version());
  return {reason.empty(), reason};
}

bool ReportingAllowed(const Context& ctx, Settings& settings) {
  Runtime r = runtime();
  return reportingAllowedWith(r.configured ? &r : nullptr, getterOver(ctx, settings), buildinfo::Version()).empty();
}

SettingsPredicate ReportingPolicy(const config::Config& cfg) {
  Runtime flags = flagsOf(cfg);
  return [flags](const std::function<std::string(std::string_view)>& setting) {
    return reportingAllowedWith(&flags, setting, buildinfo::Version()).empty();
  };
}

std::pair<bool, std::string> AutoRegisterAllowed(const Context& ctx, const config::Config& cfg, Settings& settings) {
  EnrolmentStatus st = CurrentStatus();
  if (st.Registered || st.RedeemPending) return {false, "registered"};
  if (auto [allowed, reason] = ReportingAllowed(ctx, cfg, settings); !allowed) return {false, reason};
  if (RegistrationHeld() || RegisterBlockedUntil(ctx, settings) != Time{} || KeyRefusedAt(ctx, settings) != Time{}) {
    return {false, "held"};
  }
  return {true, ""};
}

bool AutoRegistered(const Context& ctx, Settings& settings) {
  return TrimmedCopy(quietSetting(ctx, settings, "registration.auto_registered")) == "true";
}

bool Stopped(const Context& ctx, Settings& settings) {
  return TrimmedCopy(quietSetting(ctx, settings, "registration.stopped")) == "true";
}

bool registrationStopped(const Context& ctx, Settings& settings) { return Stopped(ctx, settings); }

void setAutoRegistered(const Context& ctx, Settings& settings, bool automatic) {
  std::string want = automatic ? "true" : "";
  auto v = settings.Get(ctx, "registration.auto_registered");
  if (v && v->value_or("") == want) return;
  if (auto st = settings.Set(ctx, "registration.auto_registered", want); !st) {
    logging::L().Warnf("enrolment: remember registration origin: {}", st.error());
  }
}

std::pair<std::string, Time> CurrentCardStatus(const Context& ctx, Settings& settings) {
  EnrolmentStatus st = CurrentStatus();
  std::string state = st.Registered || st.RedeemPending ? "registered" : "not_registered";
  if (Stopped(ctx, settings)) state = "paused";
  auto at = ParseRFC3339(TrimmedCopy(quietSetting(ctx, settings, "registration.last_checkin_at")));
  return {state, at ? at->time : Time{}};
}

bool NoticeShown(const Context& ctx, Settings& settings) {
  return !TrimmedCopy(quietSetting(ctx, settings, "registration.notice_shown_at")).empty() &&
         TrimmedCopy(quietSetting(ctx, settings, "registration.notice_version")) == kNoticeVersion;
}

Status MarkNoticeShown(const Context& ctx, Settings& settings, Time now) {
  if (NoticeShown(ctx, settings)) return Ok();
  if (auto st = settings.Set(ctx, "registration.notice_version", kNoticeVersion); !st) return st;
  if (auto st = settings.Set(ctx, "registration.notice_shown_at", FormatRFC3339UTC(now)); !st) return st;
  notice_pending.store(false);
  KickAutoRegister();
  return Ok();
}

bool NoticePending() { return notice_pending.load(); }

void PublishNoticePending(const Context& ctx, Settings& settings) {
  notice_pending.store(TrimmedCopy(quietSetting(ctx, settings, "setup.completed")) == "true" && !NoticeShown(ctx, settings));
}

void KickAutoRegister() {
  Kick& k = kick();
  {
    std::lock_guard lock(k.mu);
    k.pending = true;
  }
  k.cv.notify_all();
}

void ReportVersionChange(const Context& ctx, const config::Config& cfg, Settings& settings,
                         const VersionChange& onChange) {
  std::string current = TrimmedCopy(buildinfo::Version());
  std::string previous = TrimmedCopy(quietSetting(ctx, settings, "registration.last_reported_version"));
  if (current == previous) return;
  bool allowed = ReportingAllowed(ctx, cfg, settings).first;
  if (allowed && !previous.empty() && onChange) onChange(ctx, previous, current);
  if (!allowed && !IsReleaseVersion(current)) return;
  if (auto st = settings.Set(ctx, "registration.last_reported_version", current); !st) {
    logging::L().Warnf("enrolment: remember the reported version: {}", st.error());
  }
}

// ---- the waits and the loop ----

void setWaitForTest(WaitFunc f) {
  std::lock_guard lock(hooks_mu);
  waitOverride() = std::move(f);
}

void setJitterForTest(std::function<double()> f) {
  std::lock_guard lock(hooks_mu);
  jitterOverride() = std::move(f);
}

bool waitFor(const Context& ctx, std::chrono::nanoseconds d, bool kickable) {
  WaitFunc f;
  {
    std::lock_guard lock(hooks_mu);
    f = waitOverride();
  }
  if (f) return f(ctx, d, kickable);
  if (kickable) return waitOrKick(ctx, d);
  return ctx.SleepFor(d);
}

std::chrono::nanoseconds autoBackoff(int n) {
  std::chrono::nanoseconds d = kBackoffFirst;
  for (; n > 1 && d < kBackoffCap; --n) d *= 2;
  d = std::min<std::chrono::nanoseconds>(d, kBackoffCap);
  auto jittered = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * (1 + drawJitter())));
  return std::min<std::chrono::nanoseconds>(jittered, kBackoffCap);
}

std::string errClass(const Error& err) {
  if (const auto* h = As<RegisterHTTPError>(err)) return fmt::format("http_{}", h->Status);
  return "transport";
}

void autoRegisterLoop(const Context& ctx, const config::Config& cfg, Settings& settings) {
  int failures = 0;
  std::string last_class;
  while (!ctx.Done()) {
    auto [allowed, reason] = AutoRegisterAllowed(ctx, cfg, settings);
    if (reason == "registered") return;
    std::chrono::nanoseconds wait = kNotAllowedWait;
    if (allowed) {
      auto [attempt, cancel] = WithTimeout(ctx, kAttemptLimit);
      Registered r = RegisterNow(attempt, cfg, settings, true);
      cancel();
      if (r.status.Registered || r.status.RedeemPending) {
        logging::L().Infof("enrolment: this till registered itself with the cloud");
        return;
      }
      if (r.err && IsServiceRefused(*r.err)) {
        logging::L().Infof("enrolment: the cloud does not serve this shop; automatic registration stops");
        return;
      }
      if (!r.err) {
        wait = autoBackoff(++failures);
      } else if (IsDeviceLive(*r.err)) {
        if (last_class != "device_live") {
          logging::L().Infof("enrolment: another till is live with this identity; automatic registration waits");
        }
        last_class = "device_live";
      } else {
        wait = autoBackoff(++failures);
        if (std::string c = errClass(*r.err); c != last_class) {
          logging::L().Infof("enrolment: automatic registration failed (retrying in the background): {}", *r.err);
          last_class = c;
        }
      }
    }
    if (!waitFor(ctx, wait, true)) return;
  }
}

void startAutoRegister(const Context& ctx, const config::Config& cfg, Settings& settings) {
  Runtime r = runtime();
  if (auto [never, reason] = neverReports(flagsOf(cfg), buildinfo::Version()); never) {
    logging::L().Debugf("enrolment: automatic registration is off for this process ({})", reason);
    return;
  }
  if (!r.wg) return;
  r.wg->Go("enroll.autoRegisterLoop", [ctx, cfg, &settings] { autoRegisterLoop(ctx, cfg, settings); });
}

}  // namespace cv::enroll
