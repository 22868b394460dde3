// The sync loop: the first tick shortly after start, then about every two
// minutes, spread with jitter, backing off while ticks fail, honouring the
// cloud's Retry-After, once an hour while the credential is refused, and early
// when kicked.
#include <cstdlib>
#include <random>

#include "internal/clock/clock.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/link/cloudlink.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/tasks/group.h"

namespace cv::cloudsync {

namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds jittered(std::chrono::nanoseconds base, double r) {
  double f = 0.8 + 0.4 * std::clamp(r, 0.0, 1.0);
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(base.count()) * f));
}

// Waits for a kick up to d (the timer) or until ctx ends. With no wake
// only the timer or the end of ctx wakes the loop.
enum class Woke { kDone, kTimer, kKick };
Woke waitFor(const Context& ctx, const Services& services, std::chrono::nanoseconds d) {
  if (d < 0ns) d = 0ns;
  if (!services.Wake) return ctx.SleepFor(d) ? Woke::kTimer : Woke::kDone;
  bool kicked = services.Wake->Wait(ctx, d);
  if (ctx.Done()) return Woke::kDone;
  return kicked ? Woke::kKick : Woke::kTimer;
}

}  // namespace

Tunables tunablesFrom(const char* env) {
  Tunables t;
  if (!env || !*env) return t;
  char* end = nullptr;
  errno = 0;
  long long ms = std::strtoll(env, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 200) return t;
  t.tick_interval = t.first_wait = std::chrono::milliseconds(ms);
  return t;
}

Tunables& tunables() {
  static Tunables t = tunablesFrom(std::getenv("CV_TEST_CLOUDSYNC_TICK_MS"));
  return t;
}

std::chrono::nanoseconds scheduler::firstWait() { return jittered(tunables().first_wait, rng_()); }

std::chrono::nanoseconds scheduler::next(const std::optional<Error>& err) {
  AuthTracker& auth = authTracker();
  auth.observe(err);
  std::chrono::nanoseconds interval = tunables().tick_interval;
  if (!err) {
    fails_ = 0;
    return jittered(interval, rng_());
  }
  ++fails_;
  if (auth.lockedOut()) return 3600s;
  auto cap = std::max<std::chrono::nanoseconds>(interval, 600s);
  return std::max(backoffWait(interval, cap, fails_, rng_()), retryAfterHint(err));
}

void runLoop(const Context& ctx, const config::Config& cfg, db::DB& db, const Services& services, const TickFunc& tick,
             std::function<double()> rng) {
  scheduler sched(std::move(rng));
  std::chrono::nanoseconds wait = sched.firstWait();
  if (waitFor(ctx, services, wait) == Woke::kDone) return;
  for (;;) {
    // A kick raised before this tick starts is served by it.
    if (services.Wake) (void)services.Wake->Wait(ctx, 0ns);
    if (services.Link) services.Link->TickStarting();
    const uint64_t credential = credentialGeneration().load();
    TickResult r;
    try {
      r = tick(ctx, cfg, db, services);
    } catch (const std::exception& e) {
      logging::L().Errorf("cloudsync: tick threw: {}", e.what());
      r = {false, Error("cloudsync: internal error on the till")};
    } catch (...) {
      logging::L().Errorf("cloudsync: tick threw");
      r = {false, Error("cloudsync: internal error on the till")};
    }
    logTickError(r.err);
    if (services.Till) services.Till->AfterTick(ctx, r.completed, r.err);
    if (services.Link) services.Link->CheckedIn(r.completed && !r.err);
    wait = sched.next(r.err);
    // A kick while the last tick's error stands is dropped: the back-off
    // holds, unless the till has taken a new credential since.
    Time until = clock::Now() + wait;
    for (;;) {
      std::chrono::nanoseconds left = std::min(wait, until - clock::Now());
      Woke w = waitFor(ctx, services, left);
      if (w == Woke::kDone) return;
      if (w == Woke::kTimer || !r.err || credentialGeneration().load() != credential) break;
    }
  }
}

void Start(const Context& ctx, const config::Config& cfg, db::DB& db, tasks::Group& wg, Services services) {
  wg.Go("cloudsync.issue_reports", [ctx, cfg, &db] {
    logging::RecoverAndLog("cloudsync.issue_reports", [&] { runIssueReportUploads(ctx, cfg, db); });
  });
  wg.Go("cloudsync.loop", [ctx, cfg, &db, services = std::move(services)] {
    logging::RecoverAndLog("cloudsync.loop", [&] {
      std::random_device seed;
      std::mt19937_64 gen(seed());
      std::uniform_real_distribution<double> dist(0.0, 1.0);
      runLoop(ctx, cfg, db, services, tick, [&] { return dist(gen); });
    });
  });
}

}  // namespace cv::cloudsync
