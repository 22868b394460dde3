/*
 * Serves the backup section of the settings: making, deleting, downloading, copying out, uploading
 * and restoring backups of the database file, and the status bar's chip for a waiting restore.
 * registerBackupAPI binds the routes to one shared backupRoutes object, whose handlers check the
 * permission themselves, do the file work through db:: and then write an audit row. A restore is
 * only staged here: the handler checks who may approve it, takes a safety backup, stages the named
 * file and leaves the swap to the next start. An upload ends as a named backup whose answer holds
 * a form that posts that name to the restore route.
 */
#include "internal/pages/backups/backup_api.h"
#include "internal/pages/backups/backups_internal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/backup_import.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore.h"
#include "internal/db/restore_approval.h"
#include "internal/db/schema_check.h"
#include "internal/db/storage_error.h"
#include "internal/diskspace/diskspace.h"
#include "internal/identity/restore_rights.h"
#include "internal/l10n/dateformat.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/open_payments.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/route_bind.h"
#include "internal/procrestart/procrestart.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/backup_retention.h"
#include "internal/settings/settings_repo.h"
#include "platform/http/http.h"
#include "platform/http/multipart.h"

namespace cv::pages::backups {

namespace {

constexpr std::string_view kBackupPermission = "data_management";
// Upper end of the accepted retention, which runs from 1 to 365 days; the refusal text is given
// the same number.
constexpr int kMaxRetentionDays = 365;
constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;
// The most an upload may take however much disk is free, and also the cap when the free space
// cannot be read.
constexpr int64_t kMaxUpload = 4 * kGiB;
// Bounds the comparison of a backup's staff with the live staff, so a slow file cannot hold the
// restore request open without end.
constexpr std::chrono::seconds kRightsCheckLimit{30};

// Headers are set before WriteHeader and the body follows it; the order matters because the status
// line and headers go out first. The body is written as it stands, so callers escape their texts
// beforehand.
void html(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

std::string okSpan(std::string_view text) { return "<span>✓ " + EscapeHTML(text) + "</span>"; }
std::string failSpan(std::string_view text) { return "<span class=\"muted\">✗ " + EscapeHTML(text) + "</span>"; }
void plainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").Ignore("the client hung up; there is no one left to answer");
}

// An unreadable retention setting stops the prune instead of falling back to some number of days,
// because a wrong number here would delete files. Failures are only logged: the backup or restore
// that led here has already succeeded. The names in keep are handed on as files to spare.
void pruneBackupsByAge(const Context& ctx, const Deps& deps, std::span<const std::string> keep) {
  auto days = settings::BackupRetentionDaysChecked(ctx, deps.Db.get());
  if (!days) {
    logging::L().Warnf("backups: not pruning, retention setting unreadable: {}", days.error());
    return;
  }
  auto pruned = db::PruneBackupsOlderThan(deps.Cfg->DBPath, *days, clock::Now(), keep);
  if (!pruned) logging::L().Warnf("backups: prune by age: {}", pruned.error());
}

// HOME wins when it is set and not empty, then the account's passwd entry; with neither the result
// is an empty string, which the caller has to treat as a failure.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Copies one backup into the Downloads folder of the account the server runs under and returns the
// full target path. Errors are built from errno so that saveCopy can choose its message by it: a
// missing home folder is reported as ENOENT, which backupSaveFailureKey turns into the
// "unreachable" text.
Result<std::string> saveBackupToDownloads(const std::string& from, std::string_view name) {
  std::string home = homeDir();
  if (home.empty()) return Fail(OSError("home folder", "", ENOENT));
  std::string dir = home + "/Downloads";
  // A folder that is already there is the normal case, so EEXIST is no failure. Just the last path
  // level is created; a home folder that does not exist fails here.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(OSError("mkdir", dir, errno));
  std::string to = dir + "/" + std::string(name);
  if (auto st = db::CopyBackupFile(from, to); !st) return Fail(st.error());
  return to;
}

std::string refusalParagraph(std::string_view text) {
  return "<p role=\"alert\" class=\"settings-msg-error\">⚠ " + EscapeHTML(text) + "</p>";
}

// An upload whose body could not be read to its end: cut short, badly
// framed or malformed. The sender's fault, never the till's.
const Error errBrokenUpload("the upload could not be read");

// A body source over one multipart part; what fails there is the upload's.
db::ByteSource partSource(http::MultipartReader::Part& part) {
  // The error carries both errBrokenUpload and the cause, so upload can tell a bad body from a
  // disk failure and still find http::ErrBodyTooLarge inside it. The part is captured by reference
  // and must outlive the returned source.
  return [&part](char* buf, size_t size) -> Result<size_t> {
    auto n = part.Read(std::span<char>(buf, size));
    if (!n) return Fail(Errorw(fmt::format("{}: {}", errBrokenUpload, n.error()), {errBrokenUpload, n.error()}));
    return n;
  };
}

// The handlers behind the backup routes, with the fragments they answer with. It holds nothing but
// the reference to Deps, so one object can serve all the routes, and backupCardValue can build a
// passing one just to render a fragment.
class backupRoutes {
 public:
  explicit backupRoutes(const Deps& deps) : deps_(deps) {}

  // On false the 403 is already written, so a handler must return without touching the response
  // again. The same holds for ready.
  bool permitted(http::ResponseWriter& w, http::Request& r) {
    if (canPerform(deps_, r, kBackupPermission)) return true;
    render::RefuseText(w, localizedText(r, "common.error.manager_or_admin_required"), 403);
    return false;
  }
  // Has to pass before dbPath() or *deps_.Db is used, as both dereference without a check.
  // Handlers that skip it, such as saveCopy and upload, test the pointers they need themselves so
  // that they can answer in their own markup.
  bool ready(http::ResponseWriter& w, http::Request& r) {
    if (deps_.Cfg && deps_.Db) return true;
    LogAndLocalizedError(w, r, 500, "common.error.server", "backup", Error("no database"));
    return false;
  }
  std::string dbPath() const { return deps_.Cfg->DBPath; }

  // Makes a backup on demand. Unlike the other handlers it does not start with permitted():
  // someone without the permission gets the PIN prompt instead of a plain 403, and a manager's PIN
  // sent with the repeated request lets it through.
  void now(http::ResponseWriter& w, http::Request& r) {
    if (!ready(w, r)) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    elevationCheck check = checkOrElevate(deps_, r, kBackupPermission, r.PostFormValue(kOverridePINField));
    if (check.Outcome == elevationOutcome::kRefused) {
      return renderElevationPrompt(w, r, "/api/backup/now", "#backup-msg",
                                   localizedText(r, "elevation.summary.backup_now"), {}, check);
    }
    // Worked out once, so the failure row and the success row name the same people.
    Approval who = actorOf(check, r);
    // The result has two independent parts. An empty path means no backup was made; a path
    // together with an error means the data was saved but the photos were not, which is answered
    // as a success with a warning.
    auto snap = db::SnapshotWithAssets(*deps_.Db, dbPath(), deps_.Cfg->DataDir + "/public/assets");
    if (snap.path.empty()) {
      std::string err = snap.err ? snap.err->message() : "no file written";
      logging::L().Errorf("backup: on demand: {}", err);
      auditRow(deps_, r, "backup_failed", who, {{"error", err}});
      return html(w, snap.err ? writeErrorStatus(*snap.err) : 500,
                  failSpan(localizedText(r, snap.err ? backupNowFailureKey(*snap.err) : "settings.backup.failed")));
    }
    // Old files are pruned only once the new one exists, so a failed backup does not also cost the
    // shop an older one.
    pruneBackupsByAge(r.context(), deps_, {});
    nlohmann::json details{{"file", std::string(BaseName(snap.path))}};
    if (snap.err) details["photos_error"] = snap.err->message();
    auditRow(deps_, r, "backup_created", who, details);
    w.header().Set("X-CV-Response", "ok");
    if (snap.err) {
      const char* key = db::IsNoSpace(*snap.err) ? "settings.backup.done_no_photos_space" : "settings.backup.done_no_photos";
      return html(w, 200, "<span class=\"settings-msg-warn\">⚠ " + EscapeHTML(localizedText(r, key)) + "</span>");
    }
    html(w, 200, okSpan(localizedText(r, "settings.backup.done")));
  }

  // Leaves the checks on the name to DeleteBackup and maps its errors to statuses: 400 for a name
  // that is not a backup's, 409 for the newest backup, which is kept, 404 for one that is gone,
  // and 500 with a log line for the rest.
  void remove(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r) || !ready(w, r)) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    std::string name(TrimSpace(r.PostFormValue("name")));
    auto st = db::DeleteBackup(dbPath(), name);
    if (!st) {
      const Error& e = st.error();
      if (Is(e, db::ErrInvalidBackupName))
        return render::RefuseText(w, localizedText(r, "settings.backup.delete_invalid"), 400);
      if (Is(e, db::ErrNewestBackupKept))
        return render::RefuseText(w, localizedText(r, "settings.backup.delete_newest"), 409);
      if (Is(e, db::ErrBackupNotFound))
        return render::RefuseText(w, localizedText(r, "settings.backup.delete_missing"), 404);
      return LogAndLocalizedError(w, r, 500, "settings.backup.delete_failed", "backup_delete", e);
    }
    auditRow(deps_, r, "backup_deleted", actorOf({}, r), {{"file", name}});
    w.header().Set("X-CV-Response", "ok");
    html(w, 200, okSpan(localizedText(r, "settings.backup.deleted")));
  }

  // Stores how many days backups are kept. Nothing is pruned here; the new value is read at the
  // next prune, after a backup or a staged restore.
  void retention(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r) || !ready(w, r)) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    const std::string posted = r.PostFormValue("days");
    std::string_view text = TrimSpace(posted);
    int days = 0;
    // At most three characters, all digits, so std::stoi can neither throw nor overflow. "030"
    // gives 30; "400" passes here but fails the range check; "-5", "7.5" and an empty field are
    // refused before any conversion.
    bool whole = !text.empty() && text.size() <= 3 &&
                 std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c); });
    if (whole) days = std::stoi(std::string(text));
    if (!whole || days < 1 || days > kMaxRetentionDays) {
      return render::RefuseText(
          w, l10n::Tf(l10n::RequestLocale(r), "settings.backup.retention_invalid", kMaxRetentionDays), 400);
    }
    // Read before the new value is stored, as the audit row records both the old and the new
    // number.
    int before = settings::BackupRetentionDays(r.context(), deps_.Db.get());
    auto st = settings::SettingsRepo(*deps_.Db).Set(r.context(), *deps_.Db, "backup.retention_days",
                                                     std::to_string(days));
    if (!st) return LogAndLocalizedError(w, r, 500, "settings.backup.retention_failed", "backup_retention", st.error());
    auditRow(deps_, r, "backup_retention_changed", actorOf({}, r), {{"from_days", before}, {"to_days", days}});
    w.header().Set("X-CV-Response", "ok");
    html(w, 200, okSpan(localizedText(r, "settings.backup.retention_saved")));
  }

  // The path of a named backup that exists; the answer is written otherwise.
  std::optional<std::string> existing(http::ResponseWriter& w, std::string_view name, std::string_view missing) {
    // The name is checked before it is joined to the folder, so the path built below stays a file
    // directly in the backup folder.
    if (!db::ValidBackupName(name)) {
      plainError(w, 400, "invalid backup name");
      return std::nullopt;
    }
    auto dir = db::BackupDir(dbPath());
    std::string path = dir ? *dir + "/" + std::string(name) : std::string();
    struct stat st{};
    // Covers three cases with one 404: no backup folder, no such entry, and an entry that is not a
    // regular file, such as a directory.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      plainError(w, 404, missing);
      return std::nullopt;
    }
    return path;
  }

  // Sends the file as an attachment. It is opened and measured before any header goes out, so a
  // failure can still be answered with an error status.
  void download(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r) || !ready(w, r)) return;
    std::string name(r.PathValue("name"));
    auto path = existing(w, name, "backup not found");
    if (!path) return;
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    // The size comes from the open descriptor, not from the path, so Content-Length belongs to the
    // very file that is sent even if the name is replaced meanwhile.
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      Error e = OSError("open", *path, errno);
      if (fd >= 0) ::close(fd);
      return LogAndLocalizedError(w, r, 500, "settings.backup.download_failed", "backup_download", e);
    }
    // Reading a backup changes nothing, as every GET; a client that kept the
    // copy reports it through "POST /api/backup/copied/{name}", under the
    // same-origin rule, and that records it.
    if (r.method() == "GET") logging::L().Infof("backup: {} served for download to user {}", name, auth::UserID(r));
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Disposition", "attachment; filename=" + Quote(name));
    w.header().Set("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    // A HEAD request gets the same headers, the length included, but no body.
    if (r.method() != "HEAD")
      w.WriteFile(fd, 0, st.st_size).Ignore("the client hung up; there is no one left to answer");
    ::close(fd);
  }

  // Puts the copy on the machine the server runs on, for use where the browser itself cannot save
  // it. It does not ask for the database: just the configuration is needed for the paths, and
  // auditRow and recordBackupCopied return by themselves when there is no Db.
  void saveCopy(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    std::string name(r.PathValue("name"));
    if (!db::ValidBackupName(name)) return html(w, 400, failSpan(localizedText(r, "settings.backup.save_failed")));
    if (!deps_.Cfg) return html(w, 500, failSpan(localizedText(r, "settings.backup.save_failed")));
    auto dir = db::BackupDir(dbPath());
    if (!dir) return html(w, 500, failSpan(localizedText(r, "settings.backup.save_failed")));
    // Whether the backup exists is not asked beforehand; a missing file comes back as a copy error
    // and is worded by its errno.
    auto saved = saveBackupToDownloads(*dir + "/" + name, name);
    if (!saved) {
      logging::L().Errorf("backup: save a copy: {}", saved.error());
      return html(w, 500, failSpan(localizedText(r, backupSaveFailureKey(ErrnoOf(saved.error())))));
    }
    // The audit row holds the full target path, the same one shown to the user, so a copy can be
    // traced later.
    auditRow(deps_, r, "backup_saved_copy", actorOf({}, r), {{"file", name}, {"dest", *saved}});
    recordBackupCopied(deps_, r);
    w.header().Set("HX-Trigger", "backup-copied");
    html(w, 200,
         "<span>✓ " + EscapeHTML(localizedText(r, "settings.backup.saved_to")) + " <code dir=\"ltr\">" +
             EscapeHTML(*saved) + "</code></span>");
  }

  // Called after the browser has stored a copy by itself. The server cannot see where it went, so
  // the destination is recorded as the fixed text "file picker"; it does check that the named
  // backup exists before it records a copy of it. The 204 has no body, and the HX-Trigger header
  // alone tells the page.
  void copied(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r) || !ready(w, r)) return;
    std::string name(r.PathValue("name"));
    if (!existing(w, name, "unknown backup")) return;
    auditRow(deps_, r, "backup_saved_copy", actorOf({}, r), {{"file", name}, {"dest", "file picker"}});
    recordBackupCopied(deps_, r);
    w.header().Set("HX-Trigger", "backup-copied");
    w.WriteHeader(204);
  }

  // Stages a restore in a fixed order: name, PIN, rights, safety backup, staging. Nothing in the
  // live database is replaced by this request, and a failure at one step leaves the later ones
  // undone. Failures from the file check on go through stageFailed, which writes an audit row as
  // well, except for the errors of the approver check, which have their own answers.
  void restore(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r) || !ready(w, r)) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    std::string name(TrimSpace(r.PostFormValue("name")));
    if (!db::ValidBackupName(name)) return plainError(w, 400, "invalid backup name");
    // A step-up: whatever outcome is not kApproved shows the PIN prompt, so the permission alone
    // is not enough to go on. The backup's name travels along as a hidden field, since the prompt
    // posts to this same route again.
    elevationCheck check = checkStepUp(deps_, r, kBackupPermission, r.PostFormValue(kOverridePINField));
    if (check.Outcome != elevationOutcome::kApproved) {
      elevationHiddenField hidden[] = {{"name", name}};
      return renderElevationPrompt(w, r, "/api/backup/restore", "#restore-msg",
                                   l10n::Tf(l10n::RequestLocale(r), "elevation.summary.backup_restore", name),
                                   hidden, check);
    }
    Approval who = actorOf(check, r);
    auto stageFailed = [&](int status, std::string_view key, std::string_view err) {
      auditRow(deps_, r, "restore_stage_failed", who, {{"file", name}, {"error", std::string(err)}});
      html(w, status, failSpan(localizedText(r, key)));
    };
    // An unreadable backup folder skips the stat below and is carried into rights as its error, so
    // it is reported by the same branch as a failed comparison.
    auto dir = db::BackupDir(dbPath());
    struct stat st{};
    if (dir && ::stat((*dir + "/" + name).c_str(), &st) != 0) return stageFailed(400, "settings.backup.stage_failed", "backup not found");
    // Nobody comes out of a restore with more rights than the person who
    // approved it could grant.
    auto rights = dir ? rightsAfterRestore(r, *dir + "/" + name, !db::IsUploadedBackupName(name))
                      : Result<identity::RestoreRights>(Fail(dir.error()));
    // When the staff cannot be compared the restore is refused: without an answer here nobody
    // knows which rights it would hand out.
    if (!rights) {
      logging::L().Errorf("[backup_restore] compare the staff of {}: {}", name, rights.error());
      return stageFailed(400, "settings.backup.stage_failed", rights.error().message());
    }
    nlohmann::json reasons = rights->Reasons;
    // kDataManager is what the PIN check above already established. A higher need is measured
    // against the person whose PIN was given, check.ApproverID, and not against the signed-in
    // user.
    if (rights->Needed != identity::RestoreApprover::kDataManager) {
      auto& repo = deps_.AuthSvc->Repo();
      auto approver = repo.GetUser(r.context(), repo.handle(), check.ApproverID);
      // Three outcomes: an approver who was found is asked about, one who no longer exists counts
      // as a plain no, and a failed look-up stays an error so that it ends as a 500 and not as a
      // refusal of rights.
      auto may = approver && *approver
                     ? identity::MayApproveRestore(r.context(), repo, repo.handle(), **approver, rights->Needed)
                     : approver ? Result<bool>(false) : Result<bool>(Fail(approver.error()));
      if (!may) return LogAndLocalizedError(w, r, 500, "common.error.server", "backup_restore", may.error());
      if (!*may) {
        const bool owner = rights->Needed == identity::RestoreApprover::kPermissionManager;
        auditRow(deps_, r, "restore_refused_rights", who,
                 {{"file", name}, {"needs", owner ? "permission_manager" : "administrator"}, {"reasons", reasons}});
        elevationHiddenField hidden[] = {{"name", name}};
        // The approved check is turned into a refused one so that the same prompt opens again with
        // the reason, and someone with higher rights can enter a PIN for the same backup.
        elevationCheck again = check;
        again.Outcome = elevationOutcome::kRefused;
        again.Err = ErrApproverNotPermitted;
        return renderElevationPrompt(
            w, r, "/api/backup/restore", "#restore-msg",
            l10n::Tf(l10n::RequestLocale(r),
                     owner ? "elevation.summary.backup_restore_owner" : "elevation.summary.backup_restore_admin", name),
            hidden, again);
      }
    }
    // Taken before anything is staged, so the data the restore will replace has a backup of its
    // own. No file means no restore; a file whose photos failed has a path and is enough to go on.
    auto safety = db::SnapshotWithAssets(*deps_.Db, dbPath(), deps_.Cfg->DataDir + "/public/assets");
    if (safety.path.empty()) {
      std::string err = "safety backup: " + (safety.err ? safety.err->message() : std::string("no file written"));
      logging::L().Errorf("[backup_restore] {}", err);
      // The safety backup is a backup: a full disk is said as its own failure.
      if (safety.err && db::IsNoSpace(*safety.err)) return stageFailed(507, "settings.backup.failed_space", err);
      return stageFailed(500, "settings.backup.safety_failed", err);
    }
    // Staging has its own wording for a full disk, as the safety backup above has; other failures
    // are answered as a problem with the chosen file.
    if (auto staged = db::StageRestore(dbPath(), name); !staged) {
      logging::L().Errorf("[backup_restore] stage {}: {}", name, staged.error());
      if (db::IsNoSpace(staged.error())) {
        return stageFailed(507, kStorageErrorKey, staged.error().message());
      }
      return stageFailed(400, "settings.backup.stage_failed", staged.error().message());
    }
    auditRow(deps_, r, "restore_staged", who,
             {{"file", name}, {"safety_backup", std::string(BaseName(safety.path))}, {"rights_differ", reasons}});
    // Keeps who approved the restore beside the database file, outside the data about to be
    // replaced. If that fails the restore stays staged and only a warning is logged.
    if (auto st = db::WriteRestoreApproval(dbPath(), {.File = name, .Approver = who.actor, .Asker = who.blocked,
                                                      .Reasons = rights->Reasons, .StagedAt = clock::Now()});
        !st) {
      logging::L().Warnf("[backup_restore] keep who approved {} for the restored data: {}", name, st.error());
    }
    // The staged backup may itself be older than the retention limit, so its name is passed as one
    // to keep; otherwise choosing an old backup could delete it right here.
    std::string keep[] = {name};
    pruneBackupsByAge(r.context(), deps_, keep);
    // The status bar says at once, on this page too, that a restore waits.
    w.header().Set("HX-Trigger", "restore-staged");
    html(w, 200, stagedRestoreFragment(r));
  }

  // The backup's staff and rights beside the live ones, read from the file on
  // its own read-only connection.
  Result<identity::RestoreRights> rightsAfterRestore(http::Request& r, const std::string& path, bool made_here) {
    // The connection lives just for this comparison. Closing it comes after RightsAfterRestore has
    // returned, and out holds the result or the error, a timeout among them.
    auto backup = db::openBackupReadOnly(path);
    if (!backup) return Fail(backup.error());
    auto [ctx, cancel] = WithTimeout(r.context(), kRightsCheckLimit);
    auto out = identity::RightsAfterRestore(ctx, *deps_.Db, **backup, made_here);
    cancel();
    (*backup)->Close();
    return out;
  }

  // Takes one backup file from a multipart body. The body is streamed into ImportBackupFile
  // through partSource and not gathered in memory first, and the size limits are set before
  // reading starts. Refusals are paragraphs of HTML with the matching status, while success
  // answers with the form that starts the restore.
  void upload(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    auto refuse = [&](int status, std::string_view text) { html(w, status, refusalParagraph(text)); };
    if (!deps_.Cfg || !deps_.Db) {
      logging::L().Errorf("[backup_upload] {}", "no database");
      return refuse(500, localizedText(r, "settings.backup.upload.error.failed"));
    }
    auto dir = db::BackupDir(dbPath());
    if (!dir) {
      logging::L().Errorf("[backup_upload] {}", dir.error());
      return refuse(500, localizedText(r, "settings.backup.upload.error.failed"));
    }
    // Asked anew for each upload, as the free space changes. Zero means the disk is already at its
    // reserve, so the request is refused with 507 before its body is read.
    int64_t cap = backupUploadCap()(*dir);
    if (cap <= 0) return refuse(507, localizedText(r, "settings.backup.upload.error.no_space"));
    auto tooLarge = [&] {
      refuse(413, l10n::Tf(l10n::RequestLocale(r), "settings.backup.upload.error.too_large", formatBackupBytes(cap)));
    };
    // A declared length over the limit fails the first read, before a byte of it is taken.
    r.LimitBody(cap + kMiB);
    auto reader = r.OpenMultipart();
    if (!reader) return refuse(400, localizedText(r, "settings.backup.upload.error.no_file"));
    // These two tell the endings of the loop apart: a read error sets broken, the first file part
    // sets imported, and a body that ends without a file leaves both empty.
    std::optional<Result<db::ImportedBackup>> imported;
    std::optional<Error> broken;
    for (;;) {
      auto part = (*reader)->NextPart();
      if (!part) {
        broken = part.error();
        break;
      }
      if (*part == nullptr) break;
      // Both the field name and the form-data disposition must match; the header is lowered first,
      // since its letter case may vary.
      bool is_file = (*part)->FormName() == "file" &&
                     ToLowerASCII((*part)->header().Get("Content-Disposition")).starts_with("form-data");
      if (!is_file) continue;  // read past by the next NextPart
      // The first file part is the upload; what follows it stays unread, so
      // nothing after a file that was kept can turn it into a refusal.
      imported = db::ImportBackupFile(dbPath(), partSource(**part), cap, backupLiveStoreID(r.context(), deps_));
      break;
    }
    if (imported && !*imported) {
      const Error& e = imported->error();
      // Size is looked at first because an oversized body arrives wrapped as errBrokenUpload too.
      // In any other order it would be answered as an incomplete upload instead of a 413.
      if (Is(e, db::ErrBackupTooLarge) || Is(e, http::ErrBodyTooLarge)) return tooLarge();
      if (Is(e, db::ErrBackupTooOld)) return refuse(409, localizedText(r, "settings.backup.upload.error.too_old"));
      if (Is(e, db::ErrBackupTooNew)) return refuse(409, localizedText(r, "settings.backup.upload.error.newer"));
      if (Is(e, db::ErrBackupOtherShop))
        return refuse(409, localizedText(r, "settings.backup.upload.error.other_shop"));
      if (Is(e, db::ErrNotABackup)) {
        logging::L().Infof("[backup_upload] refused: {}", e);
        return refuse(400, localizedText(r, "settings.backup.upload.error.not_backup"));
      }
      // What is left and does not carry errBrokenUpload went wrong on this side, so it is logged
      // as an error and answered with 507 or 500. A broken body falls through to the block below,
      // where it shares its answer with a body that failed between parts.
      if (!Is(e, errBrokenUpload)) {
        logging::L().Errorf("[backup_upload] {}", e);
        if (db::IsNoSpace(e)) return refuse(507, localizedText(r, "settings.backup.upload.error.no_space"));
        return refuse(500, localizedText(r, "settings.backup.upload.error.failed"));
      }
      broken = e;
    }
    if (broken) {
      if (Is(*broken, http::ErrBodyTooLarge)) return tooLarge();
      logging::L().Infof("[backup_upload] broken body: {}", *broken);
      return refuse(400, localizedText(r, "settings.backup.upload.error.incomplete"));
    }
    // The body was read to its end without a fitting part, for example a form sent with no file
    // chosen.
    if (!imported) return refuse(400, localizedText(r, "settings.backup.upload.error.no_file"));
    const db::ImportedBackup& got = **imported;
    auditRow(deps_, r, "backup_uploaded", actorOf({}, r), {{"file", got.Name}, {"sales", got.Sales}});
    // Decides about a warning only. If the look-up fails the warning is left out and the stored
    // upload is still offered.
    auto live_sales = sales::SalesRepo().HasCompletedSales(r.context(), *deps_.Db);
    html(w, 200, uploadReadyFragment(r, got, live_sales && *live_sales));
  }

  // Restarts the program so that a staged restore takes effect. It refuses with 409 when nothing
  // is waiting, so the button on a page left open from earlier does not restart the till for
  // nothing. The answers are JSON with data and error, one of them null.
  void restartNow(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    w.header().Set("Content-Type", "application/json");
    if (!deps_.Cfg || !db::PendingRestore(dbPath())) {
      w.WriteHeader(409);
      w.Write(
           nlohmann::json{{"data", nullptr}, {"error", localizedText(r, "settings.backup.nothing_to_restart")}}.dump())
          .Ignore("the client hung up; there is no one left to answer");
      return;
    }
    // The answer is written after this call, so it relies on Restart coming back before the
    // process ends.
    procrestart::Restart();
    w.WriteHeader(200);
    w.Write(nlohmann::json{{"data", {{"restarting", true}}}, {"error", nullptr}}.dump())
        .Ignore("the client hung up; there is no one left to answer");
  }

  // Whether this till, following a main till, sold or refunded after the
  // staged backup was taken: its newest sale is not in the copy.
  bool soldAfterStagedBackup(http::Request& r) {
    // Without a database or a main till there is nothing to compare. In this method each failure
    // gives false, so the note is shown only when the staged copy was read and lacks the sale.
    if (!deps_.Db || !deps_.FollowsMainTill(r.context())) return false;
    sales::SalesRepo sales;
    // One sale is enough for the test: if the newest local sale is S9 and the staged copy has no
    // S9, the copy was taken before it.
    auto newest = sales.LatestLocalSaleID(r.context(), *deps_.Db);
    if (!newest || !*newest) return false;
    auto staged = db::openBackupReadOnly(db::StagedRestorePath(dbPath()));
    if (!staged) {
      logging::L().Warnf("[backup_restore] read the staged copy: {}", staged.error());
      return false;
    }
    auto held = sales.SaleExists(r.context(), **staged, **newest);
    (*staged)->Close();
    return held && !*held;
  }

  // Says that a restore is waiting and how to finish it. It is used twice, for the answer right
  // after staging and by backupCardValue for a page opened later, so it reads the current state
  // itself and takes nothing from the restore request but the language.
  std::string stagedRestoreFragment(http::Request& r) {
    std::string out = "<div class=\"backup-staged\" data-testid=\"restore-staged\">" +
                      okSpan(localizedText(r, "settings.backup.staged"));
    // What the till's X and Z will count, as a join's confirmation says it.
    if (soldAfterStagedBackup(r)) {
      out += "<p class=\"notice-block-warn\" data-testid=\"restore-reports-note\">" +
             EscapeHTML(localizedText(r, "settings.backup.staged_reports_note")) + "</p>";
    }
    // What the restore carries over rather than leave to the backup.
    if (auto carried = openPaymentsCarried(r.context(), deps_, l10n::RequestLocale(r)); !carried.empty()) {
      out += "<p class=\"muted\">" + EscapeHTML(localizedText(r, "payments.carried.restore")) +
             "</p><ul class=\"carried-payments\" data-testid=\"restore-carried\">";
      for (const auto& line : carried) out += "<li>" + EscapeHTML(line) + "</li>";
      out += "</ul>";
    }
    // Where the program can restart itself a button is shown, with its progress and error texts
    // stored in data attributes for the page's script. Elsewhere the user is told to close and
    // reopen.
    if (procrestart::Supported()) {
      out +=
          "<p><button type=\"button\" class=\"btn btn-primary\" data-backup-restart data-testid=\"restore-restart\""
          " data-restarting=\"" +
          EscapeHTML(localizedText(r, "settings.backup.restarting")) + "\" data-restarting-slow=\"" +
          EscapeHTML(localizedText(r, "settings.backup.restarting_slow")) + "\" data-server-error=\"" +
          EscapeHTML(localizedText(r, "common.error.server")) + "\">" +
          EscapeHTML(localizedText(r, "settings.backup.restart_now")) +
          "</button></p><p class=\"settings-msg\" data-backup-restart-msg aria-live=\"polite\"></p>";
    } else {
      out += "<p class=\"muted\">" + EscapeHTML(localizedText(r, "tills.pairing.close_and_reopen")) + "</p>";
    }
    return out + "</div>";
  }

  // Shows what the uploaded file holds, so that the user can recognise it before replacing live
  // data. The shop name and the file name come from outside and are escaped like the translated
  // texts.
  std::string uploadReadyFragment(http::Request& r, const db::ImportedBackup& got, bool live_sales) {
    std::string locale = l10n::RequestLocale(r);
    std::string out = "<div class=\"backup-upload-ready\" data-testid=\"upload-ready\"><p>" +
                      EscapeHTML(localizedText(r, "settings.backup.upload.ready")) + " <code dir=\"ltr\">" +
                      EscapeHTML(got.Name) + "</code></p>";
    if (!got.ShopName.empty()) {
      out += "<p>" + EscapeHTML(l10n::Tf(locale, "settings.backup.upload.shop", got.ShopName)) + "</p>";
    }
    if (got.Sales > 0) {
      out += "<p>" + EscapeHTML(l10n::Tf(locale, "settings.backup.upload.sales", got.Sales)) + "</p>";
      // A zero time means no date is known, and the line then gets an empty text in place of a
      // meaningless date.
      std::string newest =
          got.NewestSale == Time{} ? std::string() : l10n::FormatDateTime(l10n::ZonedTime::Local(got.NewestSale), locale);
      out += "<p>" + EscapeHTML(l10n::Tf(locale, "settings.backup.upload.newest_sale", newest)) + "</p>";
    } else {
      out += "<p>" + EscapeHTML(localizedText(r, "settings.backup.upload.no_sales")) + "</p>";
    }
    out += "<p>" + EscapeHTML(localizedText(r, "settings.backup.upload.replaces")) + "</p>";
    if (live_sales) {
      out += "<p role=\"alert\" class=\"settings-msg-warn\">⚠ " +
             EscapeHTML(localizedText(r, "settings.backup.upload.live_sales")) + "</p>";
    }
    // Posts only the name to the restore route, where it is checked again together with the PIN
    // and the rights; the upload by itself approves nothing. The answer lands in #restore-msg, the
    // same target the PIN prompt uses.
    out +=
        "<form class=\"settings-form\" hx-post=\"/api/backup/restore\" hx-target=\"#restore-msg\" "
        "hx-swap=\"innerHTML\"><input type=\"hidden\" name=\"name\" value=\"" +
        EscapeHTML(got.Name) + "\"><button type=\"submit\" class=\"btn btn-primary\" data-testid=\"upload-restore\">" +
        EscapeHTML(localizedText(r, "settings.backup.upload.restore")) + "</button></form></div>";
    return out;
  }

 private:
  // Not owned: the Deps given to registerBackupAPI must live as long as the routes do.
  const Deps& deps_;
};

}  // namespace

// Finds the two people for an audit row. With u-1 signed in and mgr's PIN approved, it gives actor
// mgr and blocked u-1. If mgr is signed in and enters their own PIN, blocked stays empty. Without
// an approver, as with the empty check several handlers pass, the signed-in user is the actor.
Approval actorOf(const elevationCheck& check, http::Request& r) {
  std::string signed_in = auth::UserID(r);
  if (check.Outcome == elevationOutcome::kApproved && !check.ApproverID.empty()) {
    return {check.ApproverID, signed_in == check.ApproverID ? std::string() : signed_in};
  }
  return {signed_in, {}};
}

// Writes on the pool after the file work, since a file operation cannot share a database
// transaction. A row that cannot be written is logged and does not change the answer, because the
// action it records has already happened.
void auditRow(const Deps& deps, http::Request& r, std::string_view action, const Approval& who,
              const nlohmann::json& details) {
  if (!deps.Db) return;
  std::string at = FormatRFC3339UTC(clock::Now());
  // A backup is a file and has no row id, so the entity id is a fixed dash and the name goes into
  // the details.
  audit::AuditRecord rec{.ActorID = who.actor, .EntityType = "backup", .EntityID = "-", .Action = action, .CreatedAt = at};
  // An empty blocked name means nobody was helped past a refusal, and the plain insert is used;
  // otherwise both people are stored.
  auto st = who.blocked.empty() ? audit::AuditRepo().InsertAudit(r.context(), *deps.Db, rec, details)
                                : audit::AuditRepo().InsertAuditElevated(r.context(), *deps.Db, rec, who.blocked, details);
  if (!st) logging::L().Errorf("backup: audit {}: {}", action, st.error());
}

// Keeps only the time of the latest copy, as each call overwrites the one before. A failure is a
// warning, since the copy itself is already made.
void recordBackupCopied(const Deps& deps, http::Request& r) {
  if (!deps.Db) return;
  auto st = settings::SettingsRepo(*deps.Db).Set(r.context(), *deps.Db, "backup.last_copied_at",
                                                  FormatRFC3339UTC(clock::Now()));
  if (!st) logging::L().Warnf("backup: record the copy: {}", st.error());
}

// Counts in powers of 1024 although the units read MB and GB: 524288000 bytes give "500 MB" and
// 1610612736 give "1.5 GB". The switch comes at exactly 1 GiB, which reads "1.0 GB".
std::string formatBackupBytes(int64_t bytes) {
  if (bytes < kGiB) return fmt::format("{:.0f} MB", static_cast<double>(bytes) / kMiB);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGiB);
}

// The free-space cap of an upload; a test puts a fixed one in its place.
std::function<int64_t(const std::string&)>& backupUploadCap() {
  // One object for the whole process, returned by reference, so assigning to the result replaces
  // the cap for later uploads as well.
  static std::function<int64_t(const std::string&)> cap = [](const std::string& dir) -> int64_t {
    auto usage = diskspace::Probe(dir);
    // An unreadable disk does not block uploads; the fixed limit applies.
    if (!usage) return kMaxUpload;
    int64_t free = static_cast<int64_t>(usage->Free);
    // The same reserve at which the disk counts as low.
    int64_t reserve = static_cast<int64_t>(diskspace::Floor(usage->Total));
    // Checked before the subtraction, so the cap cannot become negative. A disk right at its
    // reserve gives 0, which upload answers as no space.
    if (free <= reserve) return 0;
    // With 10 GiB free and a reserve of 1 GiB the cap is 9 / 3 = 3 GiB. With 20 GiB free and 2 GiB
    // in reserve it would be 6 GiB and is cut to 4 GiB.
    return std::min((free - reserve) / 3, kMaxUpload);
  };
  return cap;
}

// Groups errno values by what the user can do about them: free some space, fix the access, or
// bring back a folder or drive that is not there. Other values, among them 0 for an error without
// an errno, get the general text.
std::string_view backupSaveFailureKey(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "settings.backup.save_failed_space";
    case EACCES:
    case EPERM:
    case EROFS:
      return "settings.backup.save_failed_permission";
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return "settings.backup.save_failed_unreachable";
    default:
      return "settings.backup.save_failed";
  }
}

// IsNoSpace is asked first, so the switch below needs no case for a full disk. Only called when
// the snapshot gave an error; now picks the general key itself when there is none.
std::string_view backupNowFailureKey(const Error& err) {
  if (db::IsNoSpace(err)) return "settings.backup.failed_space";
  switch (ErrnoOf(err)) {
    case EACCES:
    case EPERM:
    case EROFS:
      return "settings.backup.failed_permission";
    default:
      return "settings.backup.failed";
  }
}

// The stored setting comes before the configuration. A read error, a missing value or one of
// blanks alone falls through to the configured id, and the result may be empty. It is trimmed
// either way, so " s-1 " and "s-1" count as the same shop for ImportBackupFile.
std::string backupLiveStoreID(const Context& ctx, const Deps& deps) {
  if (deps.Db) {
    auto v = settings::SettingsRepo(*deps.Db).Get(ctx, *deps.Db, "marketplace.store_id");
    if (v && *v && !TrimSpace(**v).empty()) return std::string(TrimSpace(**v));
  }
  return deps.Cfg ? std::string(TrimSpace(deps.Cfg->Marketplace.StoreID)) : std::string();
}

// A missing configuration and a folder that cannot be listed both give an empty list, so the
// settings page still renders.
std::vector<backupUIRow> listBackupsForUI(const Deps& deps, std::string_view locale) {
  std::vector<backupUIRow> out;
  if (!deps.Cfg) return out;
  auto list = db::ListBackups(deps.Cfg->DBPath);
  if (!list) return out;
  // Found once over the whole list and then compared by name, which marks at most one row as long
  // as names are unique in the folder.
  std::string newest = db::NewestOwnBackup(*list);
  for (const auto& b : *list) {
    // The file's modification time stands in when the backup's own age is not known.
    Time at = b.AgeKnown ? b.EffectiveTime : b.ModTime;
    out.push_back({.Name = b.Name,
                   .Size = fmt::format("{:.1f} MB", static_cast<double>(b.Size) / kMiB),
                   .Date = l10n::FormatDateTime(l10n::ZonedTime::Local(at), locale),
                   .Newest = b.Name == newest});
  }
  return out;
}

// Gathers what the settings template needs for the backup card. Backup names and the staged
// fragment are filled in for holders of the permission only; others get an empty list and an empty
// text, while the retention and the refused flag are passed to everyone.
tmpl::Value backupCardValue(const Deps& deps, http::Request& r, std::string_view locale) {
  tmpl::List rows;
  bool manager = canPerform(deps, r, kBackupPermission);
  if (manager) {
    for (const auto& row : listBackupsForUI(deps, locale)) {
      rows.push_back(tmpl::Map{{"Name", tmpl::Value(row.Name)},
                               {"Size", tmpl::Value(row.Size)},
                               {"Date", tmpl::Value(row.Date)},
                               {"Newest", tmpl::Value(row.Newest)}});
    }
  }
  bool pending = deps.Cfg && db::PendingRestore(deps.Cfg->DBPath);
  std::string staged;
  // There is no ready() here, and none is needed: pending is true only with a configuration, and
  // the fragment's own look-up of sales tests the database first.
  if (pending && manager) staged = backupRoutes(deps).stagedRestoreFragment(r);
  return tmpl::Value(tmpl::Map{{"Manager", tmpl::Value(manager)},
                               {"Rows", tmpl::Value(std::move(rows))},
                               {"Retention", tmpl::Value(int64_t{settings::BackupRetentionDays(r.context(), deps.Db.get())})},
                               {"Staged", tmpl::Value(tmpl::HTML{staged})},
                               {"Refused", tmpl::Value(deps.Cfg && db::RestoreRefused(deps.Cfg->DBPath))}});
}

namespace {

// The status bar's word, on every screen and to everyone, that a restore of a
// backup waits for the next start: what is sold until then is replaced by the
// restored data (kept only in the pre-restore copy of the live file).
void restorePendingChip(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // Set before either answer, so that a browser does not go on showing a stored chip, or a stored
  // empty reply, after the state has changed.
  w.header().Set("Cache-Control", "no-store");
  // An empty 200 is the normal answer and leaves the status bar without a chip.
  if (!deps.Cfg || !db::BackupRestorePending(deps.Cfg->DBPath)) return w.WriteHeader(200);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  render::RenderPartial("ui/partials/restore_pending_chip.html",
                        tmpl::Value(tmpl::Map{{"canFinish", tmpl::Value(canPerform(deps, r, kBackupPermission))}}))(w, r);
}

}  // namespace

// The chip is registered by itself because it is a background fragment for everyone. The other
// routes demand just a signed-in user from the router, and the data_management check is made
// inside each handler, so a handler added here must bring its own.
void registerBackupAPI(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/restore-pending-chip",
      [&deps](http::ResponseWriter& w, http::Request& r) { restorePendingChip(w, r, deps); },
      {.background = true, .board = auth::Board::kFragment});
  // Shared by the bound handlers, which keep it alive after this function returns.
  auto routes = std::make_shared<backupRoutes>(deps);
  auto on = [&](std::string_view pattern, void (backupRoutes::*fn)(http::ResponseWriter&, http::Request&)) {
    router.Handle(std::string(pattern), bindRoute(routes, fn), auth::kSignedInRoute);
  };
  on("POST /api/backup/now", &backupRoutes::now);
  on("POST /api/backup/delete", &backupRoutes::remove);
  on("POST /api/backup/retention", &backupRoutes::retention);
  on("GET /api/backup/download/{name}", &backupRoutes::download);
  on("POST /api/backup/save-copy/{name}", &backupRoutes::saveCopy);
  on("POST /api/backup/copied/{name}", &backupRoutes::copied);
  on("POST /api/backup/restore", &backupRoutes::restore);
  on("POST /api/backup/upload", &backupRoutes::upload);
  on("POST /api/backup/restart-now", &backupRoutes::restartNow);
}

}  // namespace cv::pages::backups
