#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/app/stand_in_handler.h"
#include "internal/audit/audit_repo.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/datadir_lock.h"
#include "internal/db/db.h"
#include "internal/db/file_watch.h"
#include "internal/db/sql_functions.h"
#include "internal/logging/log_file.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"
#include "internal/netaccess/netaccess.h"
#include "internal/paths/paths.h"
#include "internal/server/server.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"

namespace cv::app {

namespace {

// Runs the registered clean-ups in reverse order of registration when Run
// returns, wherever it returns.
class Unwinder {
 public:
  ~Unwinder() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> f) { steps_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// A boot step whose component is not part of this build yet. Each one is named
// here, in its place in the order, so the component slots in without moving
// anything else.
void NotBuilt(std::string_view step) { logging::L().Debugf("boot: {}: not in this build", step); }

class ProcessLog final : public bootLogger {
 public:
  void Info(std::string_view msg) override { logging::L().Infof("{}", msg); }
  void Error(std::string_view msg) override { logging::L().Errorf("{}", msg); }
};

// Limits of the stop path.
constexpr auto kBackgroundDrain = std::chrono::seconds(10);
constexpr auto kAsyncWorkDrain = std::chrono::seconds(20);

constexpr auto kWatchdogPeriod = std::chrono::seconds(30);

// The error the data-folder watchdog tripped with. Shared with the watchdog's
// task, which may still be finishing when Run has returned.
struct WatchdogSlot {
  std::mutex mu;
  std::optional<Error> err;
};

}  // namespace

bootLogger& ProcessBootLogger() {
  static ProcessLog log;
  return log;
}

void drainBackgroundServices(const tasks::Group& group, logging::Logger& log, std::chrono::nanoseconds limit,
                             std::string_view name) {
  if (group.WaitFor(limit)) return;
  log.Errorf("shutdown: {} still running {} after cancel — closing database anyway", name, FormatDuration(limit));
}

int listenPort(std::string_view addr) {
  // Host and port split the way the listener reads them: "[v6]:port", "host:port", ":port".
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return 8080;
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || addr.find(':') != colon) return 8080;
    port = addr.substr(colon + 1);
  }
  if (port.empty() || port.size() > 9) return 8080;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 8080;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? n : 8080;
}

std::function<void(const Context&)> stopPluginsBeforeRestart(pluginShutdowner& plugins, logging::Logger& log) {
  return [&plugins, &log](const Context& ctx) {
    auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    auto st = plugins.Shutdown(limited);
    cancel();
    if (!st) log.Warnf("stop hardware-plugin processes before restart: {}", st.error());
  };
}

Status Run(const Context& process_ctx) {
  Unwinder unwind;

  // 1. Env file: its entries fill the environment without replacing what the
  // process environment already holds.
  std::string env_path = [] {
    const char* v = std::getenv("CV_ENV_FILE");
    return (v && *v) ? std::string(v) : std::string("pos.env");
  }();
  std::string env_file_used;
  if (config::LoadEnvFile(env_path)) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(env_path, ec);
    env_file_used = ec ? env_path : abs.lexically_normal().string();
  }

  // 2. Logger.
  logging::Init();
  auto& log = logging::L();
  log.Infof("Corvane POS starting...");

  // 3. Configuration.
  auto cfg_or = config::Init();
  if (!cfg_or) return Fail(cfg_or.error());
  config::Config cfg = std::move(*cfg_or);

  // 4. Process-wide flags: the demo flag of the outbound guard and LAN discovery off.
  netaccess::SetDemo(cfg.Demo);
  unwind.Add([] { netaccess::SetDemo(false); });
  NotBuilt("LAN discovery off flag");

  // 5. Log file.
  {
    const char* value = std::getenv("CV_LOG_FILE");
    auto choice = logging::ResolveFile(value ? value : "", cfg.DataDir, "windows", "till.log");
    if (choice.wanted) {
      if (auto st = logging::AttachFile(choice.path); !st) {
        log.Warnf("log file unavailable (logging to stdout only): {}", st.error());
      } else {
        unwind.Add([] { logging::DetachFile(); });
      }
    }
  }
  // 6. Data-folder lock.
  {
    auto lock = db::AcquireDataDirLock(cfg.DBPath);
    if (!lock && Is(lock.error(), db::ErrDataDirLocked)) {
      return Fail(Errorw(fmt::format("another Corvane server is already running against {} — refusing to start a "
                                     "second instance against the same data (cv-docs#1097): {}",
                                     paths::Dir(cfg.DBPath), lock.error()),
                         {lock.error()}));
    }
    if (!lock) return Fail(Wrap(lock.error(), "acquire data directory lock"));
    auto held = std::make_shared<db::DataDirLock>(std::move(*lock));
    unwind.Add([held] { (void)held->Release(); });
  }
  // 7. Interrupted restore.
  bool restored = false;
  NotBuilt("recover an interrupted restore");
  // 8. Join replay.
  NotBuilt("join replay");
  // 9. Database open loop: legacy move, staged restore, photos, sweeps, open with
  // migrations, recovery site on a classified failure.
  // The store layer's SQL functions must be known before the first connection opens.
  db::RegisterSQLFunctions();
  std::shared_ptr<db::DB> database;
  for (;;) {
    // 1. Legacy data move (it must wait while a restore swap is under way; the
    //    restore staging is not part of this build).
    paths::MigrateLegacyData(cfg.DBPath);
    NotBuilt("apply pending restore");
    NotBuilt("restore backup photos");
    NotBuilt("sweep orphaned join snapshots");
    NotBuilt("sweep orphaned backup uploads");
    auto opened = db::Open(cfg.DBPath);
    if (opened) {
      database = std::move(*opened);
      break;
    }
    if (cfg.Demo) {
      return Fail(Errorw(
          fmt::format("boot failed in demo mode — refusing boot-failure recovery mode (ADR-0113): {}", opened.error()),
          {opened.error()}));
    }
    NotBuilt("boot-failure classification and recovery server");
    return Fail(opened.error());
  }
  // 10. The database closes when Run returns, after the stop path has drained
  // the background work. The clean-up owns the handle, so nothing that still
  // runs meets a destroyed one.
  unwind.Add([database] { database->Close(); });
  // 11. Stock-upload stream after a restore.
  if (restored) NotBuilt("renew stock-upload stream");
  // 12. Card payments left open by the last run.
  NotBuilt("mark orphaned tap attempts");
  // 13. Demo gate.
  NotBuilt("demo gate");
  if (cfg.Demo) log.Warnf("demo mode (ADR-0113): public try-the-till demo instance");
  // 14. Replica identity.
  NotBuilt("replica identity");
  // 15. Sync bearer out of the database.
  NotBuilt("sync bearer file");
  // 16. Settings store, kept alive with the handle for the tasks that use it.
  auto settings_store = std::make_shared<settings::Store>(*database);
  unwind.Add([settings_store] {});
  // 17. Restore checks.
  NotBuilt("restore checks");
  // 18. LAN TLS peer source.
  NotBuilt("LAN TLS peer source");
  // 19. Plug-in folders.
  NotBuilt("plug-in folders");
  // 20. Runtime settings and printer code page. A failed save is logged by the
  // store and the boot goes on with the loaded values.
  settings_store->LoadRuntimeConfig(process_ctx, cfg);
  (void)settings_store->SaveRuntimeConfig(process_ctx, cfg);
  if (auto adopted = settings_store->AdoptDefaultPrinterCharset(process_ctx); !adopted) {
    log.Errorf("adopt default printer charset: {}", adopted.error());
  } else if (adopted->changed) {
    log.Infof("printer charset {} -> {}: moved off the never-chosen utf8 default for this store's currency (cv-docs#1728)",
              adopted->previous, adopted->next);
    // The audit column holds UTC like every other writer's rows.
    nlohmann::json details = {{"charset", adopted->next},
                              {"from", adopted->previous},
                              {"reason", "default adopted for store currency/locale (cv-docs#1728)"}};
    auto st = audit::AuditRepo().InsertAudit(process_ctx, *database,
                                             {.ActorID = "system",
                                              .EntityType = "settings",
                                              .EntityID = "printer.charset",
                                              .Action = "printer_settings_changed",
                                              .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                             details);
    if (!st) log.Errorf("audit printer charset adoption: {}", st.error());
  }
  // 21. Item SKUs and the discovery-id repair.
  backfillItemSKUsOnPrimary(process_ctx, *database, ProcessBootLogger());
  NotBuilt("discovery-id repair");

  // 22. The process wait group and the service context; the stop path runs
  // from here on whenever Run returns.
  tasks::Group wg;
  auto [service_ctx, cancel_service] = WithCancel(process_ctx);
  auto watchdog = std::make_shared<WatchdogSlot>();
  // The stop path runs after Run's locals are gone: it holds its own copies.
  unwind.Add([wg, cancel_service, &log] {
    // 1. LAN TLS hooks restored (none set in this build).
    // 2. Cancel every service.
    cancel_service();
    // 3. Background services.
    drainBackgroundServices(wg, log, kBackgroundDrain, "background services");
    // 4. Asynchronous print, kitchen and invoice work (no page layer in this build).
    (void)kAsyncWorkDrain;
    // 5-6. WebAssembly runtime and peer source are not part of this build.
    // 7-10: the database, the lock, the log file and the flags were registered
    // where they were taken and unwind after this.
  });

  // 23. Data-folder watchdog.
  if (cfg.DBPath.find(":memory:") == std::string::npos) {
    if (auto watch = db::NewFileWatch(cfg.DBPath); !watch) {
      log.Warnf("data-folder watchdog not started: {}", watch.error());
    } else {
      wg.Go("app.fileWatch", [watch = std::move(*watch), ctx = service_ctx, cancel = cancel_service, watchdog] {
        watch.Run(ctx, kWatchdogPeriod, [&](const Error& err) {
          logging::L().Errorf("{}", err);
          {
            std::lock_guard lock(watchdog->mu);
            watchdog->err = err;
          }
          cancel();
        });
      });
    }
  }
  // 24. Cloud enrolment.
  NotBuilt("cloud enrolment");
  // 25. Change-event policy and version report.
  NotBuilt("change-event policy and version report");
  // 26. Start-up line. The configured endpoint stands in for the effective cloud
  // one; enrolment, shop id and role come from the till's identity, which is not
  // part of this build.
  {
    logging::StartupInfo info{.Version = std::string(buildinfo::Version()),
                              .GOOS = std::string(logging::BuildOS()),
                              .GOARCH = std::string(logging::BuildArch()),
                              .DataDir = cfg.DataDir,
                              .EnvFile = env_file_used,
                              .EndpointURL = cfg.Marketplace.EndpointURL,
                              .LogFile = logging::FilePath()};
    logging::RememberStartup(info);
    log.Infof("{}", info.Line());
  }
  // 27. Process key store.
  NotBuilt("secret-settings key store");
  // 28. Built-in plug-ins.
  NotBuilt("built-in plug-ins");
  // 29. Plug-in runtime.
  NotBuilt("plug-in runtime");
  // 30. Marketplace.
  if (cfg.Marketplace.EndpointURL.empty()) {
    log.Warnf("Marketplace not configured (CV_MARKETPLACE_ENDPOINT_URL not set)");
  } else {
    NotBuilt("marketplace catalog, revocation and telemetry");
  }
  // 31. Update check.
  NotBuilt("self-update check");
  // 32. Power check.
  NotBuilt("power check");
  // 33. Customer phone numbers.
  NotBuilt("customer phone back-fill");
  // 34. Alerts.
  NotBuilt("alerts");
  // 35. mDNS advertising: the advertiser's main-till check asks the first-boot
  // test of an authentication service of its own.
  auto advertiser_auth = auth::NewService(*database);
  NotBuilt("mDNS advertising");
  (void)advertiser_auth;
  // 36. Plug-in supervisor and before-restart hooks.
  NotBuilt("plug-in supervisor");
  // 37. Page layer.
  NotBuilt("page layer");
  // 38. LAN TLS hooks.
  NotBuilt("LAN TLS hooks");
  // 39. Plug-in processes.
  NotBuilt("plug-in auto-start");

  // 40. HTTP server, serving the stand-in for the page layer's handler. It
  // returns once serving has ended; its shutdown task is in the wait group,
  // which the stop path drains before the database closes.
  Status served = server::Start(service_ctx, cfg, standInHandler(cfg, database, settings_store), database, wg);

  // 41. Result: a watchdog trip wins over the server's own answer.
  std::optional<Error> tripped;
  {
    std::lock_guard lock(watchdog->mu);
    tripped = watchdog->err;
  }
  if (tripped && !served) {
    return Fail(Errorw(fmt::format("{} (server: {})", *tripped, served.error()), {*tripped}));
  }
  if (tripped) return Fail(*tripped);
  return served;
}

}  // namespace cv::app
