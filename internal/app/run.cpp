#include <filesystem>
#include <future>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "catimport/importstage/importstage.h"
#include "internal/alerts/alerts.h"
#include "internal/analytics/core_view_sources.h"
#include "internal/app/app.h"
#include "internal/app/idle_shed.h"
#include "internal/app/program_pages.h"
#include "internal/assets/assets.h"
#include "internal/audit/audit_repo.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/change_events.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/identity_source.h"
#include "internal/cloud/enrol/reporting_policy.h"
#include "internal/cloud/enrol/restore.h"
#include "internal/catalog/gift_voucher_item.h"
#include "internal/cloudid/cloudid.h"
#include "internal/config/config.h"
#include "internal/db/datadir_lock.h"
#include "internal/db/db.h"
#include "internal/discovery/lan_switch.h"
#include "internal/db/file_watch.h"
#include "internal/db/backup_import.h"
#include "internal/db/backups.h"
#include "internal/db/join_snapshot.h"
#include "internal/db/restore.h"
#include "internal/db/restore_approval.h"
#include "internal/db/sql_functions.h"
#include "internal/dbimage/image.h"
#include "internal/auth/service.h"
#include "internal/fleet/advertiser.h"
#include "internal/fleet/primary_watch.h"
#include "internal/fleet/key_fetch.h"
#include "internal/fleet/rejoin_replay.h"
#include "internal/fleet/replica_identity.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/lantls/peer_transport.h"
#include "internal/logging/log_file.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"
#include "internal/app/till_startup_info.h"
#include "internal/netaccess/netaccess.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet/bearer_rotate.h"
#include "internal/pages/pluginjobs/plugin_job.h"
#include "internal/pages/settingscreens/settings_display.h"
#include "internal/pages/start/init.h"
#include "internal/pages/helpscreens/my_reports_page.h"
#include "internal/paths/paths.h"
#include "internal/plugins/manager/lock.h"
#include "internal/plugins/manager/plugin_manager.h"
#include "internal/plugins/supervisor.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/procrestart/procrestart.h"
#include "internal/pihealth/pihealth.h"
#include "internal/reports/reports_repo.h"
#include "internal/pos/basket_keeper.h"
#include "internal/pos/service.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/recovery/recovery.h"
#include "internal/secrets/keystore.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/updates/updates.h"
#include "internal/server/server.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "internal/settings/sync_bearer_file.h"
#include "internal/tasks/group.h"
#include "internal/wasmrt/egress.h"
#include "internal/wasmrt/runtime.h"

namespace cv::app {

namespace {

// Blocks of at least this are mapped on their own (see Run).
constexpr int kMmapThreshold = 1 << 20;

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

class ProcessLog final : public bootLogger {
 public:
  void Info(std::string_view msg) override { logging::L().Infof("{}", msg); }
  void Error(std::string_view msg) override { logging::L().Errorf("{}", msg); }
};

// Limits of the stop path.
constexpr auto kBackgroundDrain = std::chrono::seconds(10);
constexpr auto kAsyncWorkDrain = std::chrono::seconds(20);
constexpr auto kWasmCloseWait = std::chrono::seconds(5);
// The longest the server waits for the page layer's drawing ahead.
constexpr auto kPageWarmWait = std::chrono::seconds(1);
// And then for the sale screen's grid, within the same limit: enough for a
// grid of category tiles, drawn from counts, on a shop of a few hundred
// thousand items; a grid of every item (or a bigger shop) is fetched by the
// first screen once made.
constexpr auto kGridWarmWait = std::chrono::milliseconds(60);

constexpr auto kWatchdogPeriod = std::chrono::seconds(30);
// A period with fewer database uses than this is quiet: the background
// pollers take about one a second, a till ringing sales far more.
constexpr auto kIdleShedPeriod = std::chrono::seconds(30);
constexpr uint64_t kQuietLeases = 100;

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

namespace {

class supervisorStopper final : public pluginShutdowner {
 public:
  explicit supervisorStopper(std::shared_ptr<plugins::Supervisor> sup) : sup_(std::move(sup)) {}
  Status Shutdown(const Context& ctx) override { return sup_->Shutdown(ctx); }

 private:
  std::shared_ptr<plugins::Supervisor> sup_;
};

// The peer transport's view of the main till: its address and the keys it
// may present from the settings, read afresh for every request; with the
// page layer's record, a main till presenting a new key is proved again by
// the main-till watch, and the main till's request for a fresh bearer and a
// refusal of the current one go to the fleet screens' bearer rotation.
class mainTillPeer final : public lantls::MainTillPeer {
 public:
  mainTillPeer(std::shared_ptr<settings::Store> settings, std::shared_ptr<pages::Deps> deps)
      : settings_(std::move(settings)), deps_(std::move(deps)) {
    if (!deps_) return;
    watch_ = deps_->PrimaryWatch;
    rotate_ = pages::fleet::SyncBearerRotator(*deps_);
    previous_ = pages::fleet::SyncBearerFallback(*deps_);
  }
  Result<lantls::PeerTarget> Target(const Context& ctx) const override {
    lantls::PeerTarget t;
    for (auto [key, field] : {std::pair{"sync.primary_url", &t.PrimaryURL}, {"sync.primary_cert_pin", &t.Pin},
                              {"sync.primary_cert_next_pin", &t.NextPin}}) {
      auto v = settings_->Get(ctx, key);
      if (!v) return Fail(v.error());
      *field = v->value_or("");
    }
    return t;
  }
  Status Reproof(const Context& ctx, std::string_view addr, std::string_view old_pin) const override {
    if (!watch_) return Fail(Error("no main-till watch"));
    return watch_->Reproof(ctx, addr, old_pin);
  }
  bool RotatesBearer() const override { return static_cast<bool>(rotate_); }
  void RotateBearer(const Context& ctx) const override {
    if (rotate_) rotate_(ctx);
  }
  lantls::BearerOffer PreviousBearer(const Context& ctx, std::string_view presented) const override {
    return previous_ ? previous_(ctx, presented) : lantls::BearerOffer{};
  }

 private:
  std::shared_ptr<settings::Store> settings_;
  std::shared_ptr<pages::Deps> deps_;  // the rotation holds it by reference
  std::shared_ptr<fleet::PrimaryWatch> watch_;
  lantls::BearerRotate rotate_;
  lantls::BearerFallback previous_;
};

// Both restarts (in place and into an installed update) stop the plug-in
// processes first.
class pluginsStopBeforeRestart final : public procrestart::RestartPreparation {
 public:
  explicit pluginsStopBeforeRestart(std::shared_ptr<supervisorStopper> stopper) : stopper_(std::move(stopper)) {}
  void BeforeRestart(const Context& ctx) const override { stopPluginsBeforeRestart(*stopper_, logging::L())(ctx); }

 private:
  std::shared_ptr<supervisorStopper> stopper_;
};

// The boot's state, shared by its steps, and its clean-ups. Each step is one
// member function; the clean-ups run in reverse order of registration when
// the boot ends, wherever it ends.
class Boot {
 public:
  explicit Boot(const Context& process_ctx) : process_ctx_(process_ctx) {}

  // Its entries fill the environment without replacing what the process
  // environment already holds.
  Status loadEnvFile() {
    const char* named = std::getenv("CV_ENV_FILE");
    std::string path = named && *named ? std::string(named) : std::string("pos.env");
    if (config::LoadEnvFile(path)) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(path, ec);
      env_file_used_ = ec ? path : abs.lexically_normal().string();
    }
    return Ok();
  }

  Status startLogger() {
    logging::Init();
    logging::L().Infof("Corvane POS starting...");
    return Ok();
  }

  // The message catalogues decode beside the steps up to the page layer.
  Status decodeTextsAhead() {
    texts_ = pages::start::DecodeTextsAhead();
    return Ok();
  }

  Status readConfig() {
    auto cfg = config::Init();
    if (!cfg) return Fail(cfg.error());
    cfg_ = std::move(*cfg);
    return Ok();
  }

  // The demo flag of the outbound guard.
  Status setProcessFlags() {
    netaccess::SetDemo(cfg_.Demo);
    unwind_.Add([] { netaccess::SetDemo(false); });
    return Ok();
  }

  // CV_LAN_DISCOVERY=false keeps every scan and announcement on the shop's
  // network off; a value that is no boolean leaves discovery on.
  Status setLANDiscoveryFlag() {
    const char* raw = std::getenv("CV_LAN_DISCOVERY");
    bool unused = false;
    if (raw && *raw && !ParseBool(raw, unused)) {
      logging::L().Warnf("CV_LAN_DISCOVERY={} is not a boolean: LAN discovery stays on", Quote(raw));
    }
    discovery::SetLANDisabled(!cfg_.LANDiscovery);
    unwind_.Add([] { discovery::SetLANDisabled(false); });
    return Ok();
  }

  Status attachLogFile() {
    const char* value = std::getenv("CV_LOG_FILE");
    auto choice = logging::ResolveFile(value ? value : "", cfg_.DataDir, "windows", "till.log");
    if (!choice.wanted) return Ok();
    if (auto st = logging::AttachFile(choice.path); !st) {
      logging::L().Warnf("log file unavailable (logging to stdout only): {}", st.error());
    } else {
      unwind_.Add([] { logging::DetachFile(); });
    }
    return Ok();
  }

  // An update a crash cut short is finished or undone before anything else
  // (undoing it starts the previous program in this one's place); a
  // rolled-back update becomes a problem; the marker is reconciled.
  Status reconcileUpdate() {
    selfupdate::SetListenAddr(cfg_.ListenAddr);
    // A pending restart is raised as a problem inside; the start goes on either way.
    (void)selfupdate::ReconcileAtStartup();
    return Ok();
  }

  Status startUpdateCheck() {
    netaccess::StartService("update check", [&] { updates::Start(service_ctx_, wg_); });
    return Ok();
  }

  Status lockDataFolder() {
    auto lock = db::AcquireDataDirLock(cfg_.DBPath);
    if (!lock && Is(lock.error(), db::ErrDataDirLocked)) {
      return Fail(Errorw(fmt::format("another Corvane server is already running against {} — refusing to start a "
                                     "second instance against the same data (cv-docs#1097): {}",
                                     paths::Dir(cfg_.DBPath), lock.error()),
                         {lock.error()}));
    }
    if (!lock) return Fail(Wrap(lock.error(), "acquire data directory lock"));
    auto held = std::make_shared<db::DataDirLock>(std::move(*lock));
    unwind_.Add([held] { held->Release().Ignore("unwinding at exit; the lock goes with the process either way"); });
    return Ok();
  }

  // A database and plug-ins left in the old place are copied into the data
  // folder. The store layer's SQL functions must be known before the first
  // connection opens, and the schema image before a fresh folder's database
  // is made.
  Status moveLegacyData() {
    db::RegisterSQLFunctions();
    db::InstallSchemaImage();
    // While a restore swap is cut short the live file is missing on purpose:
    // an old database must not be copied into its place.
    if (!db::RestoreSwapPending(cfg_.DBPath)) paths::MigrateLegacyData(cfg_.DBPath);
    return Ok();
  }

  // Opens the database with its migrations; a failure goes to the recovery
  // site (recoverFromOpenFailure). The database closes when the boot ends,
  // after the stop path has drained the background work: the clean-up owns
  // the handle, so nothing that still runs meets a destroyed one.
  Status openDatabase() {
    auto opened = db::Open(cfg_.DBPath);
    if (!opened) return Fail(opened.error());
    database_ = std::move(*opened);
    unwind_.Add([database = database_] { database->Close(); });
    return Ok();
  }

  // The core views whose rows these stores make answer from here on.

  // A pass of the database open loop failed. A public demo never offers the
  // recovery site; otherwise the site serves until the operator asks for
  // another pass (true) or a signal ends the process (false).
  Result<bool> recoverFromOpenFailure(const Error& err) {
    if (cfg_.Demo) {
      return Fail(Errorw(
          fmt::format("boot failed in demo mode — refusing boot-failure recovery mode (ADR-0113): {}", err), {err}));
    }
    auto classified = recovery::Classify(err);
    if (!classified) return Fail(err);
    auto retry = recovery::Serve(process_ctx_, cfg_, *classified);
    if (!retry) return Fail(Errorw(fmt::format("boot-failure recovery mode: {}", retry.error()), {retry.error()}));
    return *retry;
  }

  // A restore swap that a crash or power cut cut short is finished or undone
  // before anything reads the database. A failure leaves the files as they
  // are for the next start; this one goes on.
  Status recoverInterruptedRestore() {
    auto recovered = db::RecoverInterruptedRestore(cfg_.DBPath);
    if (!recovered) {
      logging::L().Errorf("restore: recover an interrupted restore: {}", recovered.error());
    } else if (*recovered) {
      restored_ = true;
    }
    return Ok();
  }

  // A join staged before the restart: the sales this till rang since then
  // go to its new main till first. Undelivered, they would be lost with the
  // live database, so the join waits (files kept, a lasting notice) and the
  // next start tries again.
  Status replayStagedJoin() {
    if (!db::PendingRestore(cfg_.DBPath) || !std::filesystem::exists(fleet::ReplicaIdentityPath(cfg_.DBPath))) {
      return Ok();
    }
    db::RegisterSQLFunctions();
    auto opened = db::Open(cfg_.DBPath);
    if (!opened) {
      logging::L().Errorf("join: open the database to send its latest sales before the join: {}", opened.error());
      return Ok();
    }
    auto r = fleet::ReplayStagedJoinAtStart(process_ctx_, **opened, cfg_.DBPath);
    if (r.err) {
      join_held_ = true;
      logging::L().Errorf(
          "join: {} sale(s) of this till could not be sent to its new main till ({}); the staged join is not applied "
          "and waits for the next start",
          r.unsent, *r.err);
    } else if (r.sent.sales + r.sent.no_sales + r.sent.cleared_baskets + r.sent.day_closes > 0) {
      logging::L().Infof("join: sent {} sale(s), {} no-sale open(s), {} cleared basket(s), {} day close(s) to the new "
                         "main till before applying the join",
                         r.sent.sales, r.sent.no_sales, r.sent.cleared_baskets, r.sent.day_closes);
    }
    // The lasting notice follows this start's outcome.
    settings::SettingsRepo repo(**opened);
    auto note = join_held_ ? repo.Set(process_ctx_, **opened, fleet::kStagedJoinHeldKey, std::to_string(r.unsent))
                           : repo.Delete(process_ctx_, **opened, fleet::kStagedJoinHeldKey);
    if (!note) logging::L().Errorf("join: record the waiting join: {}", note.error());
    (*opened)->Close();
    return Ok();
  }

  // A restore or join staged before the restart takes the live file's place.
  Status applyPendingRestore() {
    if (join_held_) return Ok();
    joined_ = db::PendingRestore(cfg_.DBPath) && std::filesystem::exists(fleet::ReplicaIdentityPath(cfg_.DBPath));
    auto applied = db::ApplyPendingRestore(cfg_.DBPath);
    if (!applied) return Fail(Wrap(applied.error(), "apply pending restore"));
    if (*applied) {
      restored_ = true;
      logging::L().Infof("staged backup restore applied to {}", cfg_.DBPath);
    }
    return Ok();
  }

  // The restored data's own audit says who approved the restore: the live
  // database that recorded it was set aside with the swap.
  Status recordRestoreApproval() {
    auto a = db::TakeRestoreApproval(cfg_.DBPath);
    if (!a) return Ok();
    if (!restored_ || joined_) {
      logging::L().Infof("restore: the restore of {} that {} approved was not applied", a->File, a->Approver);
      return Ok();
    }
    auto known = [&](const std::string& id) {
      if (id.empty()) return false;
      auto n = database_->QueryRow(process_ctx_, "SELECT COUNT(*) FROM users WHERE id = ?", id).Get<int64_t>();
      return n && *n > 0;
    };
    // Someone the restored data does not know is named in the details alone.
    nlohmann::json details{{"file", a->File},
                           {"approver", a->Approver},
                           {"staged_at", FormatRFC3339UTC(a->StagedAt)},
                           {"rights_differ", a->Reasons}};
    if (!a->Asker.empty()) details["asker"] = a->Asker;
    const std::string actor = known(a->Approver) ? a->Approver : "system", at = FormatRFC3339UTC(clock::Now());
    audit::AuditRecord rec{
        .ActorID = actor, .EntityType = "backup", .EntityID = "-", .Action = "restore_applied", .CreatedAt = at};
    auto st = known(a->Asker) ? audit::AuditRepo().InsertAuditElevated(process_ctx_, *database_, rec, a->Asker, details)
                              : audit::AuditRepo().InsertAudit(process_ctx_, *database_, rec, details);
    if (!st) logging::L().Warnf("restore: record who approved it: {}", st.error());
    return Ok();
  }

  // On every start: a restored database carries the shop's pictures once.
  Status restoreBackupPhotos() {
    auto put = db::RestoreBackupAssets(*database_, paths::Join({cfg_.DataDir, "public", "assets"}));
    if (put.err) logging::L().Warnf("restore backup photos: {}", *put.err);
    if (put.written > 0) logging::L().Infof("restored {} photo file(s) from the backup", put.written);
    return Ok();
  }

  // What a stop left in the backups folder: uploads half-checked, and
  // backups half-written, which no list, download or restore may offer.
  Status sweepBackupUploads() {
    auto n = db::SweepOrphanedUploads(cfg_.DBPath);
    if (!n) {
      logging::L().Warnf("sweep orphaned backup uploads: {}", n.error());
    } else if (*n > 0) {
      logging::L().Infof("swept {} orphaned backup upload file(s)", *n);
    }
    auto unfinished = db::SweepUnfinishedBackups(cfg_.DBPath);
    if (!unfinished) {
      logging::L().Warnf("sweep unfinished backups: {}", unfinished.error());
    } else if (*unfinished > 0) {
      logging::L().Warnf("[Backup] removed {} backup(s) a stop left unfinished", *unfinished);
    }
    return Ok();
  }

  // The restored-install and copied-hardware checks come before the key
  // store: a sealed credential is only told from an empty one here.
  Status runRestoreChecks() {
    enroll::DBSettings settings(*database_, false);
    auto newest = [this](const Context& ctx) { return reports::ReportsRepo().NewestLocalJournalEntryAt(ctx, *database_); };
    bootRestoreChecks(process_ctx_, *database_, cfg_.DBPath, clock::Now(), ProcessBootLogger(),
                      [&](const std::function<Status(std::string_view)>& owe) -> Status {
                        // What it finds restored it records and logs itself; the boot checks go on either way.
                        (void)enroll::CheckRestoredInstall(process_ctx_, &cfg_, settings, newest, owe);
                        return Ok();
                      });
    return Ok();
  }

  // Copies for joining tills that a crash left in the backups folder.
  Status sweepJoinSnapshots() {
    auto n = db::SweepOrphanedJoinSnapshots(cfg_.DBPath);
    if (!n) {
      logging::L().Warnf("sweep orphaned join snapshots: {}", n.error());
    } else if (*n > 0) {
      logging::L().Infof("swept {} orphaned join-snapshot file(s)", *n);
    }
    return Ok();
  }

  // A join staged before the restart: this till becomes itself inside the
  // main till's copy. A failure keeps the identity file for the next start.
  Status applyReplicaIdentity() {
    if (join_held_) return Ok();
    auto applied = fleet::ApplyReplicaIdentity(*database_, cfg_.DBPath, secrets::KeyFilePath());
    if (!applied) return Fail(applied.error());
    if (*applied) logging::L().Infof("replica identity applied — this till is now part of the shop");
    return Ok();
  }

  // From here on no copy of the database holds the sync bearer.
  Status keepSyncBearerOutOfDB() {
    if (auto st = settings::KeepSyncBearerOutOfDB(process_ctx_, *database_, paths::Data({"secrets", "sync-bearer"}));
        !st) {
      logging::L().Warnf("sync bearer stays in the database (cv-docs#5172): {}", st.error());
    }
    return Ok();
  }

  Status noteDemoMode() {
    if (cfg_.Demo) logging::L().Warnf("demo mode (ADR-0113): public try-the-till demo instance");
    return Ok();
  }

  // Only a restored boot: the cloud's stock mirror may hold levels the
  // restored data never had.
  Status renewStockStream() {
    if (restored_) rotateStockStreamAfterRestore(process_ctx_, *database_, ProcessBootLogger());
    return Ok();
  }

  // Only a restored (or joined) boot: the sale the data held open is not this
  // till's of now, so the page layer parks none.
  Status dropRestoredKeptBasket() {
    if (restored_) dropKeptBasketAfterRestore(process_ctx_, *database_, ProcessBootLogger());
    return Ok();
  }

  Status demoGate() { return enforceDemoGate(process_ctx_, *database_, cfg_); }

  // Beside the serving till; it ends with the services.
  Status startPhoneBackfill() {
    startCustomerPhoneE164Backfill(service_ctx_, database_, wg_, ProcessBootLogger());
    return Ok();
  }

  // From the first request on, a sale issues, tops up and redeems vouchers
  // (and a void voids them) in the sale's own transaction.
  Status installVoucherLedger() {
    pos::SetVoucherLedger(pos::NewStoreVoucherLedger());
    return Ok();
  }

  // The plug-in cache and scratch folders of the data folder's layout.
  Status makePluginFolders() { return bootstrapPluginDirectories(); }

  // Kept alive with the handle for the tasks that use it.
  Status openSettings() {
    settings_ = std::make_shared<settings::Store>(*database_);
    unwind_.Add([settings = settings_] {});
    return Ok();
  }

  // The shop's stored values replace the configured ones and every default
  // becomes a stored value; a failed save is logged by the store and the boot
  // goes on with the loaded values. Then the printer code page.
  Status loadRuntimeSettings() {
    settings_->LoadRuntimeConfig(process_ctx_, cfg_);
    if (auto st = settings_->SaveRuntimeConfig(process_ctx_, cfg_); !st)
      logging::L().Warnf("runtime settings: save: {}", st.error());
    auto adopted = settings_->AdoptDefaultPrinterCharset(process_ctx_);
    if (!adopted) {
      logging::L().Errorf("adopt default printer charset: {}", adopted.error());
      return Ok();
    }
    if (!adopted->changed) return Ok();
    logging::L().Infof(
        "printer charset {} -> {}: moved off the never-chosen utf8 default for this store's currency (cv-docs#1728)",
        adopted->previous, adopted->next);
    // The audit column holds UTC like every other writer's rows.
    nlohmann::json details = {{"charset", adopted->next},
                              {"from", adopted->previous},
                              {"reason", "default adopted for store currency/locale (cv-docs#1728)"}};
    auto st = audit::AuditRepo().InsertAudit(process_ctx_, *database_,
                                             {.ActorID = "system",
                                              .EntityType = "settings",
                                              .EntityID = "printer.charset",
                                              .Action = "printer_settings_changed",
                                              .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                             details);
    if (!st) logging::L().Errorf("audit printer charset adoption: {}", st.error());
    return Ok();
  }

  Status backfillSKUs() {
    backfillItemSKUsOnPrimary(process_ctx_, *database_, ProcessBootLogger());
    return Ok();
  }

  Status repairDiscoveryID() {
    repairInheritedDiscoveryIDOnPrimary(process_ctx_, *database_, ProcessBootLogger());
    return Ok();
  }

  // The peer transport knows the main till from the settings as soon as they
  // open; the page layer's re-proof and bearer rotation join it once that is
  // up (installLANTLSHooks).
  Status installPeerSource() {
    unwind_.Add(lantls::UseMainTillPeer(std::make_shared<mainTillPeer>(settings_, nullptr)));
    return Ok();
  }

  // The same peer with the page layer's main-till watch and bearer rotation.
  // The page layer's record outlives it.
  Status installLANTLSHooks() {
    const std::shared_ptr<pages::Deps>& deps = *page_deps_;
    if (!deps) return Ok();
    unwind_.Add(lantls::UseMainTillPeer(std::make_shared<mainTillPeer>(settings_, deps)));
    return Ok();
  }

  // A main or single till that is set up and not replaced announces itself;
  // in demo mode the service starter skips it.
  Status startAdvertising() {
    auto auth_svc = auth::NewService(*database_);
    fleet::RoleCheck may = fleet::GateOnReplaced(
        fleet::GateOnFirstBoot(fleet::RoleCheckFromSettings(settings_),
                               [auth_svc](const Context& ctx) { return auth_svc->NeedsFirstBoot(ctx); }),
        [settings = settings_](const Context& ctx) {
          auto v = settings->Get(ctx, "till_identity.replaced");
          return v && *v && TrimSpace(**v) == "1";
        });
    auto advertiser = std::make_shared<fleet::Advertiser>(settings_, std::move(may), listenPort(cfg_.ListenAddr));
    netaccess::StartService("mDNS advertising", [&] { advertiser->Start(service_ctx_, wg_); });
    return Ok();
  }

  // The key secret settings are sealed under, looked up on first use.
  Status installKeyStore() {
    // A Load still running when the boot ends keeps the handle alive.
    secrets::KeyFetch fetch = [database = database_, ask = fleet::PrimaryKeyFetch(*database_)](const Context& ctx) {
      return ask(ctx);
    };
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(secrets::KeyFilePath(), std::move(fetch)));
    unwind_.Add([] { secrets::SetDefault(nullptr); });
    return Ok();
  }

  // The process wait group and the service context; the stop path runs from
  // here on whenever the boot ends. It runs after the boot's state is gone,
  // so it holds its own copies.
  Status startServices() {
    auto [ctx, cancel] = WithCancel(process_ctx_);
    service_ctx_ = ctx;
    cancel_service_ = cancel;
    unwind_.Add([wg = wg_, cancel, page_deps = page_deps_, wasm = wasm_] {
      // The LAN TLS hooks were installed after this and are restored before it.
      cancel();
      drainBackgroundServices(wg, logging::L(), kBackgroundDrain, "background services");
      if (*page_deps) {
        drainBackgroundServices((*page_deps)->AsyncWork, logging::L(), kAsyncWorkDrain,
                                "async print/kitchen/invoice work");
        // No request runs any more: the sale in progress is on disk as it
        // stands, for the next start to park under its cashier.
        if (auto basket = (*page_deps)->Engine) {
          if (auto keeper = basket->Keeper()) keeper->Flush(*basket);
        }
      }
      // The plug-ins' queued events get a bounded wait; calls still
      // running end by their own time limits. Long jobs, which may run for
      // minutes, are cancelled first and given the same wait to end.
      if (auto rt = *wasm) {
        auto [stop_ctx, stop] = WithTimeout(Context::Background(), kWasmCloseWait);
        if (pages::pluginjobs::PluginJobs().cancelAll() > 0 && !pages::pluginjobs::PluginJobs().Wait(stop_ctx)) {
          logging::L().Warnf("plugin jobs: still ending after {}s", kWasmCloseWait.count());
        }
        rt->Close(stop_ctx);
        stop();
      }
      // No request is left to commit an import's preview, and none can once
      // the program starts again.
      if (size_t n = importstage::discardAllStagedCatalogUploads(); n > 0) {
        logging::L().Infof("stop: deleted {} staged import file(s) no commit can take now", n);
      }
      // The peer source is not part of this build; the database, the lock,
      // the log file and the flags were registered where they were taken and
      // unwind after this.
    });
    return Ok();
  }

  // A data folder whose database is deleted or replaced stops the server.
  Status watchDataFolder() {
    if (cfg_.DBPath.find(":memory:") != std::string::npos) return Ok();
    auto watch = db::NewFileWatch(cfg_.DBPath);
    if (!watch) {
      logging::L().Warnf("data-folder watchdog not started: {}", watch.error());
      return Ok();
    }
    wg_.Go("app.fileWatch", [watch = std::move(*watch), ctx = service_ctx_, cancel = cancel_service_,
                             slot = watchdog_] {
      watch.Run(ctx, kWatchdogPeriod, [&](const Error& err) {
        logging::L().Errorf("{}", err);
        {
          std::lock_guard lock(slot->mu);
          slot->err = err;
        }
        cancel();
      });
    });
    return Ok();
  }

  // A till left alone gives back what its busy hours took: after a period in
  // which only the background pollers touched the database, the pool keeps
  // one connection (the others each held a copy of the schema, a page cache
  // and their kept statements), the allocator hands its free pages back
  // to the system, and so do the embedded files' pages and the pages of the
  // program's code and read-only data that the busy period mapped (the quiet
  // till's own work maps back the few it runs). Once per quiet spell, and at
  // each quiet look after it the heap, the embedded files and the program's
  // pages alone again, for what the quiet till's own work (or a short spell
  // under a busy one's uses) took since; the next busy period starts over.
  Status startIdleShed() {
    wg_.Go("app.idleShed", [ctx = service_ctx_, database = database_] {
      const auto period = IdleShedPeriod(kIdleShedPeriod);
      IdleShed idle(period, kQuietLeases, database->LeasesSoFar(), std::chrono::steady_clock::now());
      while (ctx.SleepFor(period)) {
        switch (idle.Look(database->LeasesSoFar(), std::chrono::steady_clock::now())) {
          case IdleShed::Action::kNone: break;
          case IdleShed::Action::kShed: {
            const int closed = database->ShedIdle();
            ::malloc_trim(0);
            assets::ReleaseResident();
            const size_t program = ReleaseProgramPages();
            logging::L().Debugf(
                "idle: closed {} database connection(s), trimmed the heap and gave back the embedded files' pages "
                "and {} KiB of the program's read-only pages",
                closed, program / 1024);
            break;
          }
          case IdleShed::Action::kTrim:
            ::malloc_trim(0);
            assets::ReleaseResident();
            ReleaseProgramPages();
            break;
        }
      }
    });
    return Ok();
  }

  // The till's cloud identity, before anything that talks to the cloud. In
  // demo mode it is not loaded and the till reads as not enrolled. Every
  // caller outside enrolment reads the identity through cloudid.
  Status startEnrolment() {
    enrol_settings_ = std::make_shared<enroll::DBSettings>(*database_);
    netaccess::StartService("cloud enrolment",
                            [&] { enroll::Init(service_ctx_, cfg_, *enrol_settings_, wg_, /*start_tasks=*/true); });
    unwind_.Add(cloudid::UseSource(enroll::NewIdentitySource(cfg_)));
    return Ok();
  }

  // Change events are kept for the cloud only while the till may report
  // about itself; a changed program version is one of them.
  Status installReportingPolicy() {
    enroll::ReportVersionChange(process_ctx_, cfg_, *enrol_settings_,
                                [db = database_, policy = cloud::ChangeEventPolicy(enroll::ReportingPolicy(cfg_))](
                                    const Context& ctx, std::string_view from, std::string_view to) {
                                  cloud::ChangeEventsRepo(*db).RecordVersionChangeNow(ctx, policy, from, to);
                                });
    enroll::PublishNoticePending(process_ctx_, *enrol_settings_);
    return Ok();
  }

  // The gift-voucher item the setup seeded in English takes the shop
  // language's word for it, once the message catalogue is published. A till
  // that follows a main till gets its catalogue from there instead.
  Status seededGiftVoucherRenamer() {
    constexpr std::string_view key = "catalog.item_type.gift_voucher";
    if (ownRole() != "main") return Ok();
    auto english = l10n::TExact("en", key);
    auto local = l10n::TExact(cfg_.Locales.Locale, key);
    if (!english || !local || local->view() == english->view()) return Ok();
    auto renamed =
        catalog::GiftVoucherItemRepo().RenameSeededGiftVoucherItem(process_ctx_, *database_, *english, *local);
    if (!renamed) {
      logging::L().Errorf("boot: rename the seeded gift voucher item: {}", renamed.error());
    } else if (*renamed) {
      logging::L().Infof("boot: seeded gift voucher item renamed to {}", Quote(local->view()));
    }
    return Ok();
  }

  // "main" on a till that follows no main till, else its role in the fleet.
  std::string ownRole() {
    settings::SettingsRepo repo(*database_);
    auto primary = repo.Get(process_ctx_, *database_, "sync.primary_url");
    if (primary && (!*primary || TrimSpace(**primary).empty())) return "main";
    auto role = repo.Get(process_ctx_, *database_, "sync.till_role");
    std::string_view r = role && *role ? TrimSpace(**role) : std::string_view();
    // A till that cannot tell its role counts as an additional one.
    return r == "satellite" ? "satellite" : "additional";
  }

  Status logStartup() {
    settings::SettingsRepo repo(*database_);
    logging::StartupInfo info = TillStartupInfo(
        cfg_,
        [&](std::string_view key) -> std::optional<std::string> {
          auto v = repo.Get(process_ctx_, *database_, key);
          return v && *v ? std::optional<std::string>(**v) : std::nullopt;
        },
        env_file_used_);
    logging::RememberStartup(info);
    logging::L().Infof("{}", info.Line());
    return Ok();
  }

  Status noteMarketplace() {
    if (cfg_.Marketplace.EndpointURL.empty()) {
      logging::L().Warnf("Marketplace not configured (CV_MARKETPLACE_ENDPOINT_URL not set)");
    }
    return Ok();
  }

  // Only on a Raspberry Pi; it reads local files and runs in demo mode too.
  Status startPowerCheck() {
    pihealth::Start(service_ctx_, wg_);
    return Ok();
  }

  // The report and stock figures the alerts read are not in this build; a
  // till not enrolled with the cloud is told once that nothing is sent.
  Status startAlerts() {
    netaccess::StartService("alerts", [&] {
      alerts::Start(service_ctx_, {.locale = [] { return l10n::DefaultLocale(); }}, wg_);
    });
    return Ok();
  }

  // A route refused at registration stops the start. The report list reads
  // the delivered reports from their store.
  // The plug-in manager builds its picture of the installed plug-ins and
  // keeps the runtime in step with the registry; a failing first load stops
  // the start. Built-in modules are judged by the pinned lock before any loads.
  Status startPluginRuntime() {
    wasmrt::SetTillListenAddr(cfg_.ListenAddr);  // the server records the port it binds
    std::shared_ptr<wasmrt::WasmRuntime> rt =
        wasmrt::NewWasmRuntimeWithCacheFor(paths::Plugins(), paths::Data({"wasm-cache"}), logging::BuildOS());
    // Plug-ins' view queries read the trading, stock and catalogue views from
    // the analytics engine and the shop's facts from the settings screens.
    rt->SetCoreViewSources({.rows = analytics::NewCoreViewRowSource(cfg_.DataDir),
                            .shop = std::make_shared<const pages::settingscreens::ViewShopFacts>()});
    plugins::verify::UseBundledCode(plugins::manager::NewBundledCode());
    auto pm = plugins::manager::PluginManager::Init(
        process_ctx_, cfg_.Env, database_, paths::Plugins(),
        {.Sync = [rt, db = database_](const Context& ctx) { rt->Sync(ctx, db); },
         .Close = {},
         .Processes =
             [sup = supervisor_slot_](const Context& ctx) {
               if (*sup) (*sup)->Reconcile(ctx);
             }});
    if (!pm) return Fail(pm.error());
    plugin_manager_ = std::move(*pm);
    *wasm_ = std::move(rt);
    return Ok();
  }

  // Native plug-in processes live no longer than the process context; the
  // stop path ends them after the HTTP server, within 5 s, and so does a
  // restart of the till or its update before the new program runs. Every
  // change of the installed plug-ins brings the processes in step.
  Status startPluginSupervisor() {
    supervisor_ = std::make_shared<plugins::Supervisor>(database_, paths::Plugins());
    *supervisor_slot_ = supervisor_;
    auto before_restart = std::make_shared<pluginsStopBeforeRestart>(std::make_shared<supervisorStopper>(supervisor_));
    procrestart::UseRestartPreparation(before_restart);
    selfupdate::UseRestartPreparation(before_restart);
    unwind_.Add([sup = supervisor_, slot = supervisor_slot_] {
      procrestart::UseRestartPreparation(nullptr);
      selfupdate::UseRestartPreparation(nullptr);
      slot->reset();
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      sup->Shutdown(ctx).Ignore("stopping for a restart: a plug-in that does not stop in time ends with this process");
      cancel();
    });
    return Ok();
  }

  Status autoStartPlugins() {
    if (auto st = supervisor_->AutoStartPlugins(process_ctx_); !st) {
      logging::L().Warnf("plugin auto-start failed: {}", st.error());
    }
    return Ok();
  }

  Status startPageLayer() {
    pages::helpscreens::SetSentReportsSource(pages::helpscreens::SentReportsOf(database_));
    unwind_.Add([] { pages::helpscreens::SetSentReportsSource({}); });
    auto page_layer = pages::start::Init(process_ctx_, service_ctx_, cfg_, plugin_manager_, database_, wg_, texts_);
    if (!page_layer) return Fail(page_layer.error());
    handler_ = std::move(page_layer->handler);
    *page_deps_ = std::move(page_layer->deps);
    *page_records_ = std::move(page_layer->records);
    page_warmed_ = std::move(page_layer->warmed);
    page_grid_warmed_ = std::move(page_layer->grid_warmed);
    page_warm_thread_ = std::move(page_layer->warm_thread);
    page_warm_threads_ = page_layer->warm_threads;
    return Ok();
  }

  // Returns once serving has ended; the server's shutdown task is in the wait
  // group, which the stop path drains before the database closes. A watchdog
  // trip wins over the server's own answer.
  Status serve() {
    // The first screens after a start find the sale screen drawn ahead; a
    // start whose drawing takes longer serves without it.
    // Then the threads of the event loops the first connections go to draw
    // it once, within the same wait, so that the loop a first screen lands
    // on has its caches and heap warm.
    const auto warm_until = std::chrono::steady_clock::now() + kPageWarmWait;
    server::LoopWarmUp warm_up;
    if (page_warmed_.valid() && page_warmed_.wait_until(warm_until) == std::future_status::ready && page_warm_thread_) {
      if (page_grid_warmed_.valid()) {
        // Only waited for up to the bound: a grid not drawn by then is drawn by the first screen that asks.
        (void)page_grid_warmed_.wait_until(std::min(warm_until, std::chrono::steady_clock::now() + kGridWarmWait));
      }
      warm_up = {.run = std::move(page_warm_thread_), .until = warm_until, .loops = page_warm_threads_};
    }
    server::PluginHooks hooks{
        .stop_plugin = [sup = supervisor_](const Context& ctx, std::string_view id) -> Status {
          if (!sup) return Ok();
          return sup->StopPlugin(ctx, std::string(id));
        },
        .reload = [deps = page_deps_, records = page_records_](const Context& ctx) -> Status {
          if (!*deps || !*records) return Ok();
          return (*deps)->ReloadPlugins(ctx, (*records)->Plugins);
        }};
    Status served = server::Start(service_ctx_, cfg_, std::move(handler_), database_, wg_, std::move(hooks),
                                   std::move(warm_up));
    std::optional<Error> tripped;
    {
      std::lock_guard lock(watchdog_->mu);
      tripped = watchdog_->err;
    }
    if (tripped && !served) {
      return Fail(Errorw(fmt::format("{} (server: {})", *tripped, served.error()), {*tripped}));
    }
    if (tripped) return Fail(*tripped);
    return served;
  }

 private:
  const Context& process_ctx_;
  std::string env_file_used_;
  // A restore was applied in this boot (or finished after a crash).
  bool restored_ = false;
  // What was applied was a join's snapshot, not a restore.
  bool joined_ = false;
  // A staged join could not deliver this till's latest journal: it waits.
  bool join_held_ = false;
  config::Config cfg_;
  std::shared_ptr<db::DB> database_;
  std::shared_ptr<settings::Store> settings_;
  std::shared_ptr<enroll::DBSettings> enrol_settings_;
  tasks::Group wg_;
  Context service_ctx_;
  CancelFunc cancel_service_;
  // Shared with the watchdog's task, which may still be finishing when the boot has ended.
  std::shared_ptr<WatchdogSlot> watchdog_ = std::make_shared<WatchdogSlot>();
  http::Handler handler_;
  pages::start::TextsAhead texts_;
  std::shared_future<void> page_warmed_;
  // The page layer's draw of the sale screen that each event loop runs once
  // before the port is bound (InitResult::warm_thread); empty until it starts.
  std::shared_future<void> page_grid_warmed_;
  std::function<void()> page_warm_thread_;
  size_t page_warm_threads_ = 0;
  // Shared with the stop path, which drains the page layer's asynchronous work.
  std::shared_ptr<std::shared_ptr<pages::Deps>> page_deps_ = std::make_shared<std::shared_ptr<pages::Deps>>();
  // The records the page layer's start made beside its Deps (the plug-in reload asks for the plug-in services).
  std::shared_ptr<std::shared_ptr<pages::start::PageRecords>> page_records_ =
      std::make_shared<std::shared_ptr<pages::start::PageRecords>>();
  // Shared with the stop path, which ends the plug-ins' event handling.
  std::shared_ptr<std::shared_ptr<wasmrt::WasmRuntime>> wasm_ =
      std::make_shared<std::shared_ptr<wasmrt::WasmRuntime>>();
  std::shared_ptr<plugins::Supervisor> supervisor_;
  // Filled once the supervisor exists: the plug-in manager's loads reach it.
  std::shared_ptr<std::shared_ptr<plugins::Supervisor>> supervisor_slot_ =
      std::make_shared<std::shared_ptr<plugins::Supervisor>>();
  std::shared_ptr<plugins::manager::PluginManager> plugin_manager_;
  // Last, so the clean-ups run before the state above goes.
  Unwinder unwind_;
};

// The boot in its fixed order. A step whose component is not in this build
// has no function: it is named in its place (and logged at DEBUG when the
// boot passes it), so the component slots in without moving anything else.
struct BootStep {
  std::string_view name;
  Status (Boot::*run)() = nullptr;
};

constexpr BootStep kBootOrder[] = {
    {"env file", &Boot::loadEnvFile},
    {"logger", &Boot::startLogger},
    {"message catalogues, decoded ahead", &Boot::decodeTextsAhead},
    {"configuration", &Boot::readConfig},
    {"process-wide flags", &Boot::setProcessFlags},
    {"LAN discovery off flag", &Boot::setLANDiscoveryFlag},
    {"log file", &Boot::attachLogFile},
    {"self-update reconcile", &Boot::reconcileUpdate},
    {"data-folder lock", &Boot::lockDataFolder},
    {"recover an interrupted restore", &Boot::recoverInterruptedRestore},
    {"join replay", &Boot::replayStagedJoin},
    // The database open loop.
    {"legacy data move", &Boot::moveLegacyData},
    {"apply pending restore", &Boot::applyPendingRestore},
    {"sweep orphaned join snapshots", &Boot::sweepJoinSnapshots},
    {"sweep orphaned backup uploads", &Boot::sweepBackupUploads},
    {"open the database", &Boot::openDatabase},
    {"restore backup photos", &Boot::restoreBackupPhotos},
    {"renew stock-upload stream", &Boot::renewStockStream},  // after a restore only
    {"drop a restored copy's kept basket", &Boot::dropRestoredKeptBasket},  // after a restore only
    {"voucher ledger", &Boot::installVoucherLedger},
    {"demo gate", &Boot::demoGate},
    {"demo mode notice", &Boot::noteDemoMode},
    {"replica identity", &Boot::applyReplicaIdentity},
    {"sync bearer: out of the database", &Boot::keepSyncBearerOutOfDB},
    {"settings store", &Boot::openSettings},
    {"restore checks", &Boot::runRestoreChecks},
    {"restore's approval", &Boot::recordRestoreApproval},
    {"LAN TLS peer source", &Boot::installPeerSource},
    {"plug-in folders", &Boot::makePluginFolders},
    {"runtime settings and printer code page", &Boot::loadRuntimeSettings},
    {"item SKUs", &Boot::backfillSKUs},
    {"discovery-id repair", &Boot::repairDiscoveryID},
    {"wait group, service context and stop path", &Boot::startServices},
    {"data-folder watchdog", &Boot::watchDataFolder},
    {"idle memory shed", &Boot::startIdleShed},
    // The merchant token is sealed under the secret-settings key, so the
    // key store comes before the enrolment loads it.
    {"secret-settings key store", &Boot::installKeyStore},
    {"cloud enrolment", &Boot::startEnrolment},
    {"change-event policy and version report", &Boot::installReportingPolicy},
    {"start-up line", &Boot::logStartup},
    {"built-in plug-ins"},
    {"plug-in runtime", &Boot::startPluginRuntime},
    {"marketplace notice", &Boot::noteMarketplace},
    {"marketplace catalog, revocation and telemetry"},
    {"self-update check", &Boot::startUpdateCheck},
    {"power check", &Boot::startPowerCheck},
    {"customer phone back-fill", &Boot::startPhoneBackfill},
    {"alerts", &Boot::startAlerts},
    {"mDNS advertising", &Boot::startAdvertising},
    {"plug-in supervisor", &Boot::startPluginSupervisor},
    {"page layer", &Boot::startPageLayer},
    {"seeded gift voucher item name", &Boot::seededGiftVoucherRenamer},
    {"LAN TLS hooks", &Boot::installLANTLSHooks},
    {"plug-in auto-start", &Boot::autoStartPlugins},
    {"HTTP server", &Boot::serve},
};

// The database open loop: its steps run again, in order, on each retry the
// recovery site is asked for, and a failure of any of them goes there.
constexpr size_t stepIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(kBootOrder); ++i) {
    if (kBootOrder[i].name == name) return i;
  }
  return std::size(kBootOrder);
}
constexpr size_t kOpenLoopFirst = stepIndex("legacy data move");
constexpr size_t kOpenLoopLast = stepIndex("open the database");
static_assert(kOpenLoopFirst < kOpenLoopLast && kOpenLoopLast < std::size(kBootOrder));

}  // namespace

Status Run(const Context& process_ctx) {
  // Large blocks (a request body buffered whole, a form, a big answer) are
  // mapped and unmapped on their own. Left to the allocator's own rule, the
  // threshold rises with every large block freed, until blocks of tens of
  // MiB are carved from each event loop's arena, whose top it keeps resident
  // below a trim threshold that rose with it: ten refused uploads left an
  // idle till holding some 200 MiB. A fixed threshold keeps the trim
  // threshold from rising with it, so freed memory goes back.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // An arena's free top goes back only above this, so an event loop's arena
  // keeps at most 1 MiB of it (malloc_trim gives back the main arena's top
  // alone). At the default 128 KiB each sale screen drawn (its buffer and its
  // answer, 80 KB each) handed its top back on the free and faulted it in at
  // the next page, and each hand-back flushed the TLB on every processor
  // running one of the program's threads, the other event loops mid-answer
  // among them.
  ::mallopt(M_TRIM_THRESHOLD, kMmapThreshold);
  Boot boot(process_ctx);
  for (size_t i = 0; i < std::size(kBootOrder); ++i) {
    const BootStep& step = kBootOrder[i];
    if (!step.run) {
      logging::L().Debugf("boot: {}: not in this build", step.name);
      continue;
    }
    auto st = (boot.*step.run)();
    if (st) continue;
    // A signal during the boot ends it as a signal ends serving: in order,
    // with status 0, whatever the step it cut short answered.
    if (process_ctx.Done()) {
      logging::L().Infof("boot: {}: stopped by a signal: {}", step.name, st.error());
      return Ok();
    }
    if (i < kOpenLoopFirst || i > kOpenLoopLast) return st;
    auto again = boot.recoverFromOpenFailure(st.error());
    if (!again) return Fail(again.error());
    if (!*again) return Ok();  // a signal ended the recovery site
    i = kOpenLoopFirst - 1;
  }
  return Ok();
}

}  // namespace cv::app
