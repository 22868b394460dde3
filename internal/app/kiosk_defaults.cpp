/*
 * Runs a command that writes the kiosk window mode and launch on startup into the settings, and
 * does nothing once a mark says it was done. ProvisionDesktopKioskDefaults parses the flags, loads
 * the configuration, opens the database through openForCommand and calls
 * provisionDesktopKioskDefaults for the writes. Whether the data folder's lock could be taken
 * decides how the database is opened. Opening is retried either way through retryOnError.
 */
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/datadir_lock.h"
#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/logging/logger.h"
#include "internal/settings/settings_repo.h"

namespace cv::app {

namespace {

constexpr std::string_view kCommand = "provision-desktop-kiosk-defaults";
// The presence of this key alone means done; the time stored under it is not read here.
constexpr std::string_view kMarkKey = "install.desktop_kiosk_overlay_provisioned";
// Eight tries have seven pauses between them, so an open that keeps failing waits at least 7 x 750
// ms = 5.25 s before its error comes back.
constexpr int kOpenAttempts = 8;
constexpr auto kOpenPause = std::chrono::milliseconds(750);

std::string usage() {
  return fmt::format(
      "Usage of {}:\n"
      "  -autostart-staged\n"
      "    \twhether the caller managed to stage the desktop session's autostart entry (recorded in the audit "
      "entry)\n"
      "  -trigger string\n"
      "    \twhat invoked this provisioning run (recorded in the audit entry) (default \"manual\")\n",
      kCommand);
}

// The database as the command may use it. With the data folder to itself it
// opens as the server would, migrations included. Beside a running server it
// must not migrate under that server's feet: it opens the file as it is and
// goes on only when the schema is exactly this build's.
Result<std::unique_ptr<db::DB>> openForCommand(const config::Config& cfg, std::optional<db::DataDirLock>& lock) {
  auto taken = db::AcquireDataDirLock(cfg.DBPath);
  if (taken) {
    // Moved out to the caller, so that the lock outlives this function and covers the writes that
    // follow. Beside a running server it stays empty.
    lock.emplace(std::move(*taken));
    return openWithRetry(cfg.DBPath, kOpenAttempts, kOpenPause);
  }
  // Only a lock held by someone else leads on to the unmigrated open; any other failure ends the
  // command.
  if (!Is(taken.error(), db::ErrDataDirLocked)) return Fail(Wrap(taken.error(), "acquire data directory lock"));
  std::unique_ptr<db::DB> opened;
  auto st = retryOnError(kOpenAttempts, kOpenPause, [&]() -> Status {
    auto d = db::openRaw(cfg.DBPath);
    if (!d) return Fail(d.error());
    opened = std::move(*d);
    return Ok();
  });
  if (!st) return Fail(st.error());
  int64_t version = 0;
  auto read = retryOnError(kOpenAttempts, kOpenPause, [&] {
    // COALESCE makes an empty table read as version 0 instead of NULL.
    return opened->QueryRow(Context::Background(), "SELECT COALESCE(MAX(version), 0) FROM schema_migrations")
        .Scan(version);
  });
  if (!read) {
    opened->Close();
    return Fail(Wrap(read.error(), "read schema version"));
  }
  // Must be equal: an older schema and a newer one are both refused.
  if (version != db::LatestMigrationVersion()) {
    opened->Close();
    return Fail(Error(fmt::format("the running server's database has schema version {} but this build's is {} — "
                                  "nothing written; run this again once the server runs this build",
                                  version, db::LatestMigrationVersion())));
  }
  return opened;
}

}  // namespace

// On a refusal or a help request, said receives the text to print; on success it is left
// untouched. It must not be null.
Result<kioskFlags> parseKioskFlags(std::span<const std::string> args, std::string* said) {
  kioskFlags flags;
  auto refuse = [&](std::string message) -> Result<kioskFlags> {
    *said = message + "\n" + usage();
    return Fail(Error(std::move(message)));
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Like the standard flag parsers: the first argument that is no flag, or
    // "--", ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    // Takes off one dash or two, so -trigger and --trigger mean the same; a third dash is refused
    // below.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return refuse(fmt::format("bad flag syntax: {}", arg));
    std::string_view name = body, value;
    bool has_value = false;
    // Splits at the first '=' only, so -trigger=a=b gives the value a=b.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "help" || name == "h") {
      *said = usage();
      // Help comes back as an error too, which makes the caller print the usage and stop.
      return Fail(Error("flag: help requested"));
    }
    if (name == "trigger") {
      if (!has_value) {
        if (i + 1 >= args.size()) return refuse("flag needs an argument: -trigger");
        // Takes the next argument even if it begins with a dash, and moves i past it so that the
        // loop does not read it again as a flag.
        value = args[++i];
      }
      flags.trigger = std::string(value);
    } else if (name == "autostart-staged") {
      // The bare flag means true and never takes the next argument: in "-autostart-staged false"
      // the flag is on, and "false" ends the flags.
      bool on = true;
      if (has_value && !ParseBool(value, on)) {
        return refuse(fmt::format("invalid boolean value {} for -autostart-staged: parse error", Quote(value)));
      }
      flags.autostart_staged = on;
    } else {
      return refuse(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return flags;
}

// Blocks the calling thread during the pauses. Fewer than one attempt counts as one, so op runs at
// least once, and after the last failure there is no further pause.
Status retryOnError(int attempts, std::chrono::nanoseconds pause, const std::function<Status()>& op) {
  if (attempts < 1) attempts = 1;
  Status last = Ok();
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    last = op();
    if (last) return Ok();
  }
  return last;
}

Result<std::unique_ptr<db::DB>> openWithRetry(std::string_view path, int attempts, std::chrono::nanoseconds pause) {
  // Kept outside the lambda because retryOnError passes back only a Status.
  std::unique_ptr<db::DB> opened;
  auto st = retryOnError(attempts, pause, [&]() -> Status {
    auto d = db::Open(path);
    if (!d) return Fail(d.error());
    opened = std::move(*d);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return opened;
}

// Answers true when this call wrote the defaults and false when the mark was already there.
Result<bool> provisionDesktopKioskDefaults(const Context& ctx, db::DB& db, std::string_view trigger,
                                           bool autostart_staged) {
  settings::SettingsRepo repo(db);
  auto mark = repo.Get(ctx, db, kMarkKey);
  if (!mark) return Fail(mark.error());
  // Done once: a shop that chose another window mode since keeps it.
  if (*mark) return false;
  if (auto st = repo.SetMany(ctx, db, {{"display.window_mode", "kiosk"}, {"display.launch_on_startup", "true"}});
      !st) {
    return Fail(st.error());
  }
  // Read once, so that the audit entry and the mark carry the same instant.
  Time now = clock::Now();
  nlohmann::json details = {{"trigger", std::string(trigger)},
                            {"window_mode", "kiosk"},
                            {"launch_on_startup", true},
                            {"autostart_staged", autostart_staged}};
  // The audit column holds UTC like every other writer's rows; the mark is
  // the same instant in the shop's local time.
  std::string at = FormatRFC3339UTC(now);
  if (auto st = audit::AuditRepo().InsertAudit(ctx, db,
                                               {.ActorID = "system",
                                                .EntityType = "settings",
                                                .EntityID = "display.window_mode",
                                                .Action = "desktop_kiosk_overlay_provisioned",
                                                .CreatedAt = at},
                                               details);
      !st) {
    return Fail(st.error());
  }
  // The mark goes in last: if the settings or the audit entry fail, there is no mark and the next
  // run does the work again. Written earlier, it would make that run stop at the check above.
  if (auto st = repo.Set(ctx, db, kMarkKey, FormatRFC3339Local(now)); !st) return Fail(st.error());
  return true;
}

Status ProvisionDesktopKioskDefaults(const Context& ctx, std::span<const std::string> args) {
  std::string said;
  auto flags = parseKioskFlags(args, &said);
  if (!flags) {
    // The command's own answer to its caller, as any command-line parser gives it.
    std::fputs(said.c_str(), stderr);
    return Fail(flags.error());
  }
  // A CV_ENV_FILE that is set but empty counts as not set.
  const char* named = std::getenv("CV_ENV_FILE");
  config::LoadEnvFile(named && *named ? std::string(named) : std::string("pos.env"))
      .Ignore("the env file is optional: a missing or malformed one sets nothing and the defaults apply");
  auto cfg = config::Init();
  if (!cfg) return Fail(cfg.error());
  // Declared before the database, so on an early return it is destroyed after it and the folder
  // stays locked until the database is gone.
  std::optional<db::DataDirLock> lock;
  auto opened = openForCommand(*cfg, lock);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<db::DB> database = std::move(*opened);
  auto done = provisionDesktopKioskDefaults(ctx, *database, flags->trigger, flags->autostart_staged);
  if (!done) {
    database->Close();
    return Fail(done.error());
  }
  // Logging starts only here; the failures above are returned to the caller instead of logged.
  logging::Init();
  if (*done) {
    logging::L().Infof(
        "desktop-kiosk-overlay defaults provisioned: window_mode=kiosk, launch_on_startup=true (recorded in the "
        "audit trail)");
  } else {
    logging::L().Infof("desktop-kiosk-overlay defaults already provisioned — nothing to do");
  }
  // Closed before the lock is released, so that no other process can take the folder while this
  // one still has the database open.
  database->Close();
  if (lock) lock->Release().Ignore("the provisioning run ends here; the lock goes with the process");
  return Ok();
}

}  // namespace cv::app
