// The nightly install window of a main or single till and the scheduler that
// ticks every 30 s (an additional till's ticks follow its main till instead).
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <random>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/update_answers.h"
#include "internal/pages/updatescreens/update_logic.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"

namespace cv::pages::updatescreens {

namespace {

using namespace std::chrono_literals;

constexpr auto kTickEvery = 30s;
// Also the longest time the stuck flag may lag behind a folder that has become writable, give or
// take a tick.
constexpr auto kInstallTestKept = std::chrono::minutes(10);

// "H:MM" or "HH:MM", hour 0 to 23 and a two-digit minute.
std::optional<int> minuteOfDay(std::string_view t) {
  size_t colon = t.find(':');
  // The length is tied to the colon's place: "3:05" has it at 1 and four characters, while "03:0"
  // has it at 2 and is one short. This also makes the two minute digits read below exist.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || t.size() != colon + 3) return std::nullopt;
  int h = 0, m = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsDigit(t[i])) return std::nullopt;
    h = h * 10 + (t[i] - '0');
  }
  if (!IsDigit(t[colon + 1]) || !IsDigit(t[colon + 2])) return std::nullopt;
  m = (t[colon + 1] - '0') * 10 + (t[colon + 2] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

// Uses the process's time zone. localtime_r fills the caller's struct, so threads do not share a
// result.
std::tm localTm(TimePoint t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// answer means something only once at is set; mu guards both.
struct InstallTestCache {
  std::mutex mu;
  std::optional<TimePoint> at;
  bool answer = false;
};
InstallTestCache& installCache() {
  // Created on first use and deliberately not destroyed, so a thread still running at exit finds
  // it intact.
  static auto* c = new InstallTestCache();
  return *c;
}

}  // namespace

bool validHHMM(std::string_view t) { return t.size() == 5 && t[2] == ':' && minuteOfDay(t).has_value(); }

// The reader holds references, so ctx and deps must outlive it. A missing store, a failed read, an
// unset key and a blank value all come back as an empty string.
SettingReader settingsReader(const Context& ctx, const Deps& deps) {
  return [&ctx, &deps](std::string_view key) -> std::string {
    if (!deps.Settings) return {};
    auto v = deps.Settings->Get(ctx, key);
    return v && *v ? std::string(TrimSpace(**v)) : std::string();
  };
}

UpdateOps defaultUpdateOps() {
  return {
      .current = updates::Current,
      .check_now = updates::CheckNow,
      .supported = selfupdate::Supported,
      .linux_unwritable = selfupdate::LinuxInstallUnwritable,
      .apply = selfupdate::Apply,
      .apply_when_idle = selfupdate::ApplyVersionWhenIdle,
      .running = updates::Running,
      .checks_on = updates::Enabled,
      .install_pending = selfupdate::InstallPending,
      .random =
          [](int lo, int hi) {
            // The generator is shared and not thread-safe, hence the lock. Both bounds can be
            // drawn.
            static std::mutex mu;
            static std::mt19937 gen{std::random_device{}()};
            std::lock_guard lock(mu);
            return std::uniform_int_distribution<int>(lo, hi)(gen);
          },
      .os = serverOS,
  };
}

// Returns the one shared set by reference, so a caller can replace a single operation in place, as
// the follow tests do with random.
UpdateOps& updateOps() {
  static auto* ops = new UpdateOps(defaultUpdateOps());
  return *ops;
}

std::pair<bool, std::string> autoUpdateSchedule(const SettingReader& get) {
  std::string t = get("update.auto_time");
  std::string enabled = get("update.auto_enabled");
  // An explicit setting must be exactly "true" to switch on. When it is empty, the till's place
  // decides: on without a primary address, off with one.
  bool on = enabled.empty() ? get("sync.primary_url").empty() : enabled == "true";
  return {on, t.empty() ? "03:00" : t};
}

// A 32-bit FNV-1a hash reduced to 0 to 29 minutes. It depends on the key alone, so a till keeps
// its minute across restarts while different tills spread out. The unsigned overflow is intended.
std::chrono::minutes autoUpdateJitterFor(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return std::chrono::minutes(h % 30);
}

std::chrono::minutes defaultAutoUpdateJitter(const Context& ctx, const Deps& deps) {
  auto get = settingsReader(ctx, deps);
  if (deps.Settings) {
    // The first identity found wins, and its name is part of the hashed key; the host name is the
    // last resort. Changing the order would move tills' windows.
    for (std::string_view k : {"sync.till_id", "marketplace.device_id"}) {
      std::string v = get(k);
      if (!v.empty()) return autoUpdateJitterFor(std::string(k) + "=" + v);
    }
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return autoUpdateJitterFor(std::string("host=") + host);
}

Slot autoUpdateSlot(TimePoint now, std::string_view hhmm, std::chrono::minutes offset) {
  auto start_min = minuteOfDay(hhmm);
  if (!start_min) return {};
  int start = static_cast<int>((*start_min + offset.count()) % 1440);
  std::tm tm = localTm(now);
  // Adding a day before the remainder keeps the count positive across midnight: a start of 23:45
  // (1425) and a time of 00:05 (5) give -1420 + 1440 = 20 minutes.
  int elapsed = ((tm.tm_hour * 60 + tm.tm_min - start) + 1440) % 1440;
  if (elapsed >= 30) return {};
  // Stepping back to the opening gives both halves of a window that crosses midnight the same
  // date, so it counts as one attempt.
  std::tm began = localTm(now - std::chrono::minutes(elapsed));
  return {true, fmt::format("{:04d}-{:02d}-{:02d}", began.tm_year + 1900, began.tm_mon + 1, began.tm_mday)};
}

bool autoUpdateDue(TimePoint now, bool enabled, std::string_view hhmm, std::chrono::minutes offset,
                   std::string_view last_attempt) {
  if (!enabled || !validHHMM(hhmm)) return false;
  Slot s = autoUpdateSlot(now, hhmm, offset);
  return s.inside && s.date != last_attempt;
}

Window followNightlyWindow(std::string_view hhmm, std::chrono::minutes offset) {
  auto m = minuteOfDay(hhmm);
  if (!m) return {};
  int from = static_cast<int>((*m + offset.count()) % 1440), to = (from + 30) % 1440;
  return {fmt::format("{:02d}:{:02d}", from / 60, from % 60), fmt::format("{:02d}:{:02d}", to / 60, to % 60), true};
}

// The mutex is held during the test, so callers at the same moment share one answer. A clock set
// back to before the last test also leads to a new test.
bool cachedInstallUnwritable(TimePoint now) {
  auto& c = installCache();
  std::lock_guard lock(c.mu);
  if (c.at && now >= *c.at && now - *c.at < kInstallTestKept) return c.answer;
  c.answer = updateOps().linux_unwritable();
  c.at = now;
  return c.answer;
}

bool autoUpdateStuckWith(const SettingReader& get, TimePoint now) {
  std::string running = updateOps().running();
  if (running == "dev") return false;
  if (updateOps().os() != "linux" || !autoUpdateSchedule(get).first) return false;
  if (!updateOps().current().Available || !get("sync.primary_url").empty()) return false;
  // Last on purpose: the folder is tested only for a Linux till that has an update on offer and
  // its own schedule on.
  return cachedInstallUnwritable(now);
}

void autoUpdateTick(const Context& ctx, const Deps& deps, const SaleServices& sale, TimePoint now) {
  auto get = settingsReader(ctx, deps);
  // Set before the branch below, so a till that becomes an additional one has its flag cleared as
  // well.
  updates::SetAutoUpdateStuck(autoUpdateStuckWith(get, now));
  if (!get("sync.primary_url").empty()) return followTick(ctx, deps, sale, now);
  auto [enabled, hhmm] = autoUpdateSchedule(get);
  auto offset = defaultAutoUpdateJitter(ctx, deps);
  if (!autoUpdateDue(now, enabled, hhmm, offset, get("update.auto_last_attempt"))) return;
  const UpdateOps& ops = updateOps();
  if (!ops.current().Available) return;
  bool android = ops.os() == "android";
  if (!android && !ops.supported()) return;
  if (ops.running() == "dev") return;
  if (android && !updates::InAppChannel()) return;
  // This and the pending restart are checked before the date is stored; a return here leaves the
  // window open for the next tick.
  if (autoUpdateBusy(deps, sale)) return;
  // An install waiting for its restart: the window waits, unspent, as for a sale.
  if (ops.install_pending()) return;
  // There is no prefetcher of a mobile host in this program: an Android
  // till's window fetches nothing.
  if (android) return;
  // The date is stored before the fresh check and the install, so a failure or crash after this
  // point does not repeat all night. If storing fails, that is logged and the install still goes
  // ahead.
  if (deps.Settings) {
    if (auto st = deps.Settings->Set(ctx, "update.auto_last_attempt", autoUpdateSlot(now, hhmm, offset).date); !st) {
      logging::L().Errorf("auto-update: record the attempt: {}", st.error());
    }
  }
  if (!ops.check_now(ctx).Available) return;
  // The idle test is handed over to be asked again later, since a sale may begin after the check
  // above. It refers to deps and sale, which must live as long as it may be called.
  if (auto st = ops.apply_when_idle(ctx, "", [&deps, &sale] { return !autoUpdateBusy(deps, sale); }); !st) {
    logging::L().Errorf("auto-update: {}", st.error());
  }
}

void StartAutoUpdateScheduler(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                              const SaleServices& sale, tasks::Group& wg) {
  // ctx is copied, but deps, plugins and sale are held by reference and must outlive the task.
  wg.Go("pages.autoUpdateScheduler", [ctx, &deps, &plugins, &sale] {
    logging::RecoverAndLog("pages.autoUpdateScheduler", [&] {
      // Beats run on the steady clock, so a changed wall clock cannot delay them; the tick itself
      // gets wall time, which the window needs.
      auto next = std::chrono::steady_clock::now() + kTickEvery;
      while (!ctx.Done()) {
        auto left = next - std::chrono::steady_clock::now();
        bool woken = plugins.UpdateWake && plugins.UpdateWake->Wait(ctx, std::max<std::chrono::nanoseconds>(left, 0ns));
        if (!plugins.UpdateWake && !ctx.SleepFor(std::max<std::chrono::nanoseconds>(left, 0ns))) return;
        if (ctx.Done()) return;
        if (!woken) {
          // The wait may end early without a wake; the loop then waits for the rest. A real wake
          // ticks at once and leaves next alone, so the beat does not shift.
          if (std::chrono::steady_clock::now() < next) continue;
          // Beats that fell due during a long tick are dropped.
          while (next <= std::chrono::steady_clock::now()) next += kTickEvery;
        }
        autoUpdateTick(ctx, deps, sale, std::chrono::system_clock::now());
      }
    });
  });
}

}  // namespace cv::pages::updatescreens
