#include "internal/db/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/restore_internal.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::db {

namespace {

constexpr std::string_view kStaged = "restore-pending.db";
// The throw-away copy a start checks, so that a check cut short never
// touches the staged copy itself.
constexpr std::string_view kChecking = "restore-checking.db";
constexpr std::string_view kJournal = "restore-swap";
constexpr std::string_view kRefused = "restore-refused";
constexpr std::string_view kMarker = "restore-numbers-pending";
constexpr std::string_view kReplicaIdentity = "replica-identity.json";

std::string beside(std::string_view db_path, std::string_view name) { return paths::Join({paths::Dir(db_path), name}); }

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool nonEmpty(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Creates (with the extra flag: O_TRUNC or O_EXCL) and writes a small file
// owner-only, flushed to the disk before it counts as written.
Status writeSynced(const std::string& path, std::string_view content, int extra) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra, 0600);
  if (fd < 0) return Fail(OSError("open", path, errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(OSError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(OSError("sync", path, e));
  }
  if (::close(fd) != 0) return Fail(OSError("close", path, errno));
  return Ok();
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(OSError("rename", from, errno));
  return Ok();
}

Status writeNumberJumpMarker(std::string_view db_path, std::string_view token, int extra) {
  return writeSynced(beside(db_path, kMarker), std::string(token) + "\n", extra);
}

Status writeNumberJumpPending(std::string_view db_path) {
  return writeNumberJumpMarker(db_path, FormatRFC3339Nano(clock::Now(), 0), O_TRUNC);
}

Status replaceNumberJumpMarker(std::string_view db_path, std::string_view token) {
  std::string tmpl = beside(db_path, kMarker) + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(OSError("create", tmpl, errno));
  ::close(fd);
  Status st = writeSynced(tmpl, std::string(token) + "\n", O_TRUNC);
  if (st) st = renameFile(tmpl, beside(db_path, kMarker));
  if (!st) ::unlink(tmpl.c_str());
  return st;
}

void markRestoreRefused(std::string_view db_path) {
  auto st = writeSynced(beside(db_path, kRefused), FormatRFC3339UTC(clock::Now()) + "\n", O_TRUNC);
  if (!st) logging::L().Warnf("restore: record the refused restore: {}", st.error());
}

void clearRestoreRefused(std::string_view db_path) { ::unlink(beside(db_path, kRefused).c_str()); }

Status writeRestoreSwap(std::string_view db_path, std::string_view pre_name) {
  return writeSynced(beside(db_path, kJournal), std::string(pre_name) + "\n", O_TRUNC);
}

void clearRestoreSwap(std::string_view db_path) { ::unlink(beside(db_path, kJournal).c_str()); }

// A side file of the live database that may hold commits goes along with the
// copy it belongs to; an empty or index-only one is dropped.
void moveSideFiles(const std::string& from, const std::string& to) {
  std::string wal = from + "-wal";
  if (nonEmpty(wal) && !exists(to + "-wal")) {
    if (::rename(wal.c_str(), (to + "-wal").c_str()) != 0) {
      logging::L().Warnf("restore: the commits in {} did not go along with the database: {}", wal,
                         OSError("rename", wal, errno));
    }
  } else if (!nonEmpty(wal)) {
    ::unlink(wal.c_str());
  }
  ::unlink((from + "-shm").c_str());
}

// Folds the live database's write-ahead log into its main file, so that the
// copy set aside is whole by itself.
void checkpointLive(const std::string& db_path) {
  auto opened = openBackupFile(db_path);
  if (!opened) return;
  Context ctx;
  (*opened)
      ->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)")
      .Ignore("a log left beside the file is replayed by the next open");
  (*opened)->Close();
}

Status failStep(std::string_view step) {
  auto& fault = restoreSwapFaultForTest();
  return fault ? fault(step) : Ok();
}

void checkStep(std::string_view step) {
  if (auto& hook = restoreCheckHookForTest(); hook) hook(step);
  const char* hold = std::getenv("CV_TEST_RESTORE_HOLD");
  if (hold == nullptr || step != hold) return;
  logging::L().Warnf("restore: check held at {} for a test", Quote(step));
  for (;;) ::pause();
}

// Whether a failed check speaks against the copy itself. The disk, the
// file system or a lock failing says nothing about it: the copy stays
// staged and the next start checks it again.
bool copyAtFault(const Error& err) {
  if (ErrnoOf(err) != 0) return false;
  const SQLiteError* e = AsSQLite(err);
  if (!e) return true;
  switch (e->primary()) {
    case 3:   // SQLITE_PERM
    case kBusy:
    case kLocked:
    case 7:   // SQLITE_NOMEM
    case 8:   // SQLITE_READONLY
    case kInterrupt:
    case kIOErr:
    case kFull:
    case 14:  // SQLITE_CANTOPEN
      return false;
    default:
      return true;
  }
}

// Whether a SQLite file's header puts it in write-ahead-log mode (its read
// and write versions are 2).
bool walMode(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[20];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof head) && (head[18] == 2 || head[19] == 2);
}

// Folds a log an interrupted check of an older build left beside the staged
// copy into the throw-away copy, which took the log along, and takes the copy
// out of write-ahead-log mode: read-only, the checks could neither replay the
// log nor build its index.
Status foldCopiedLog(const std::string& checking) {
  auto opened = openBackupFile(checking);
  if (!opened) return Fail(Wrap(opened.error(), "recover the staged copy's log"));
  Context ctx;
  auto r = (*opened)->Exec(ctx, "PRAGMA journal_mode = DELETE");
  (*opened)->Close();
  if (!r) return Fail(Wrap(r.error(), "recover the staged copy's log"));
  return Ok();
}

// Checks a throw-away copy of the staged one: a whole database of this
// system that this build can run, migrated and given this till's identity
// (unless it is a join). A copy that fails here never replaces the live
// data; one that passes takes the staged copy's place. A check cut short
// leaves the staged copy as it was staged, so the next start simply checks
// it again.
Status checkStagedCopy(const std::string& staged, std::string_view db_path, bool join) {
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  std::string checking = beside(db_path, kChecking);
  removeWithSideFiles(checking);
  if (auto st = CopyBackupFile(staged, checking); !st) return Fail(Wrap(st.error(), "copy the staged restore"));
  bool log_along = false;
  for (const char* suffix : {"-wal", "-journal"}) {
    if (!nonEmpty(staged + suffix)) continue;
    if (auto st = CopyBackupFile(staged + suffix, checking + suffix); !st) {
      return Fail(Wrap(st.error(), "copy the staged restore"));
    }
    log_along = true;
  }
  Status st = [&]() -> Status {
    checkStep("copied");
    if (auto s = checkSQLiteHeader(checking); !s) return s;
    if (log_along || walMode(checking)) {
      if (auto s = foldCopiedLog(checking); !s) return s;
    }
    if (auto s = checkCandidateSchema(checking); !s) return s;
    if (auto s = migrateAndCheck(checking, *dir, [] { checkStep("migrated"); }); !s) return s;
    if (!join) {
      if (auto s = keepLiveCloudIdentity(db_path, checking); !s) return s;
    }
    if (auto s = carryOwedToMainTill(db_path, checking, join); !s) return s;
    checkStep("identity kept");
    // Nothing a customer is owed at the provider goes with the replaced books.
    if (auto carried = carryLivePayments(db_path, checking, join); !carried) {
      return Fail(Wrap(carried.error(), "carry the open payments"));
    }
    return Ok();
  }();
  if (!st) {
    removeWithSideFiles(checking);
    return st;
  }
  // The side files went into the checked copy; left here they would be read
  // as part of it.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((staged + suffix).c_str());
  if (auto s = renameFile(checking, staged); !s) {
    removeWithSideFiles(checking);
    return Fail(Wrap(s.error(), "keep the checked restore"));
  }
  checkStep("checked");
  return Ok();
}

}  // namespace

Status CopyBackupFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(OSError("open", from, errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(OSError("open", to, e));
  }
  // A file staged before is replaced; it keeps owner-only either way.
  (void)::fchmod(out, 0600);
  char buf[1 << 16];
  Status st = Ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(OSError("read", from, errno));
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        st = Fail(OSError("write", to, errno));
        break;
      }
      off += w;
    }
    if (!st) break;
  }
  ::close(in);
  if (st && ::fsync(out) != 0) st = Fail(OSError("sync", to, errno));
  if (::close(out) != 0 && st) st = Fail(OSError("close", to, errno));
  if (!st) ::unlink(to.c_str());
  return st;
}

// Test seams: a fault in the swap and a look at the staged copy; none in a running till.
std::function<Status(std::string_view)>& restoreSwapFaultForTest() {
  static std::function<Status(std::string_view)> fault;
  return fault;
}

std::function<void(std::string_view)>& restoreCheckHookForTest() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void removeWithSideFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

Status StageRestore(std::string_view db_path, std::string_view name) {
  if (!ValidBackupName(name)) return Fail(ErrInvalidBackupName);
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  std::string from = paths::Join({*dir, name});
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0) return Fail(Wrap(OSError("stat", from, errno), "backup not found"));
  if (int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    return Fail(OSError("open", from, errno));
  } else {
    ::close(fd);
  }
  clearRestoreRefused(db_path);
  clearRestoreApproval(db_path);
  std::string staged = beside(db_path, kStaged);
  // Side files of an earlier staged copy would be read as part of this one.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((staged + suffix).c_str());
  // A second name for the backup costs no copy of it: nothing writes a kept
  // backup in place, and the start checks (and then swaps in) a copy of the
  // staged file, never the file itself. Where the two folders cannot share a
  // file, it is copied.
  // Either way the staged name is given only to a whole file: a stop while
  // it is being copied leaves the temporary name, never half a restore.
  std::string linked = staged + ".link";
  ::unlink(linked.c_str());
  if (::link(from.c_str(), linked.c_str()) != 0) {
    if (auto copied = CopyBackupFile(from, linked); !copied) return copied;
  }
  int fd = ::open(linked.c_str(), O_RDONLY | O_CLOEXEC);
  Status synced = fd >= 0 && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0 ? Ok() : Fail(OSError("sync", from, errno));
  if (fd >= 0) ::close(fd);
  if (synced) synced = renameFile(linked, staged);
  if (!synced) ::unlink(linked.c_str());
  return synced;
}

bool PendingRestore(std::string_view db_path) { return exists(beside(db_path, kStaged)); }
bool BackupRestorePending(std::string_view db_path) {
  return PendingRestore(db_path) && !exists(beside(db_path, kReplicaIdentity));
}
bool RestoreSwapPending(std::string_view db_path) { return exists(beside(db_path, kJournal)); }
bool RestoreRefused(std::string_view db_path) { return exists(beside(db_path, kRefused)); }
std::string StagedRestorePath(std::string_view db_path) { return beside(db_path, kStaged); }

bool NumberJumpPending(std::string_view db_path) { return exists(beside(db_path, kMarker)); }

std::string NumberJumpToken(std::string_view db_path) {
  std::string path = beside(db_path, kMarker);
  auto content = ReadFile(path);
  if (!content) return {};
  std::string_view token = TrimSpace(*content);
  if (!token.empty()) return std::string(token);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  Time t(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return "mtime-" + FormatRFC3339Nano(t, 0);
}

Status OweNumberJump(std::string_view db_path, std::string_view token_in,
                     const std::function<bool(std::string_view)>& may_replace) {
  std::string token(TrimSpace(token_in));
  if (token.empty()) return Fail(Error("owe number jump: empty token"));
  std::string path = beside(db_path, kMarker);
  auto st = writeNumberJumpMarker(db_path, token, O_EXCL);
  if (st) return Ok();
  if (ErrnoOf(st.error()) == EEXIST) {
    if (may_replace && may_replace(NumberJumpToken(db_path))) return replaceNumberJumpMarker(db_path, token);
    return Ok();
  }
  ::unlink(path.c_str());
  return st;
}

void ClearNumberJumpPending(std::string_view db_path) {
  std::string path = beside(db_path, kMarker);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logging::L().Warnf("restore: clear the number-jump marker: {}", OSError("remove", path, errno));
  }
}

Result<bool> RecoverInterruptedRestore(std::string_view db_path_in) {
  std::string db_path(db_path_in);
  std::string journal = beside(db_path, kJournal);
  auto content = ReadFile(journal);
  if (!content) {
    if (ErrnoOf(content.error()) == ENOENT) return false;
    return Fail(Wrap(content.error(), fmt::format("read restore journal {}", kJournal)));
  }
  if (exists(db_path)) {
    clearRestoreSwap(db_path);
    return false;
  }
  std::string pre_name(TrimSpace(*content));
  bool pre_name_ok = pre_name.starts_with("pre-restore-") && pre_name.ends_with(".db") &&
                     pre_name.find('/') == std::string::npos && pre_name.find('\\') == std::string::npos &&
                     pre_name.size() > std::string_view("pre-restore-.db").size();
  std::string staged = beside(db_path, kStaged);
  if (exists(staged)) {
    // The live file went aside; a log it left behind belongs with it.
    if (pre_name_ok) {
      if (auto dir = BackupDir(db_path)) moveSideFiles(db_path, paths::Join({*dir, pre_name}));
    } else if (!nonEmpty(db_path + "-wal")) {
      ::unlink((db_path + "-wal").c_str());
    }
    ::unlink((db_path + "-shm").c_str());
    if (!exists(beside(db_path, kReplicaIdentity)) && !NumberJumpPending(db_path)) {
      if (auto s = writeNumberJumpPending(db_path); !s) return Fail(Wrap(s.error(), "record the owed number jump"));
    }
    if (auto s = renameFile(staged, db_path); !s) return Fail(Wrap(s.error(), "finish interrupted restore"));
    clearRestoreSwap(db_path);
    logging::L().Warnf("restore: finished a restore interrupted between its two file moves");
    return true;
  }
  if (!pre_name_ok) return Fail(Errorf("restore journal names an unexpected file {}", Quote(pre_name)));
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  std::string pre = paths::Join({*dir, pre_name});
  if (auto s = renameFile(pre, db_path); !s) {
    return Fail(Wrap(s.error(), fmt::format("undo interrupted restore (journal {}, previous data expected at {})",
                                            kJournal, pre)));
  }
  if (nonEmpty(pre + "-wal") && !exists(db_path + "-wal") &&
      ::rename((pre + "-wal").c_str(), (db_path + "-wal").c_str()) != 0) {
    logging::L().Warnf("restore undo: the commits in {}-wal did not go back with the database: {}", pre,
                       OSError("rename", pre + "-wal", errno));
  }
  clearRestoreSwap(db_path);
  ClearNumberJumpPending(db_path);
  logging::L().Warnf("restore: undid a restore interrupted between its two file moves; the previous data is back");
  return false;
}

Result<bool> ApplyPendingRestore(std::string_view db_path_in) {
  std::string db_path(db_path_in);
  auto recovered = RecoverInterruptedRestore(db_path);
  if (!recovered) return Fail(recovered.error());
  if (*recovered) return true;
  std::string staged = beside(db_path, kStaged);
  if (!exists(staged)) {
    // A throw-away copy whose check was cut short after its restore went.
    removeWithSideFiles(beside(db_path, kChecking));
    return false;
  }
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  std::string identity_file = beside(db_path, kReplicaIdentity);
  bool join = exists(identity_file);

  Status checked = checkStagedCopy(staged, db_path, join);
  if (!checked && !copyAtFault(checked.error())) {
    logging::L().Errorf("restore: the staged copy could not be checked now; it stays staged for the next start: {}",
                        checked.error());
    return false;
  }
  if (!checked) {
    if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
      Error removal = OSError("remove", staged, errno);
      return Fail(Errorw(fmt::format("withdraw a restore that could not be checked ({}): {}", checked.error(), removal),
                         {removal}));
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((staged + suffix).c_str());
    // A join whose snapshot was refused must not turn this till into the
    // main till's copy on the data it keeps.
    if (join) ::unlink(identity_file.c_str());
    markRestoreRefused(db_path);
    logging::L().Errorf("restore refused, the current data is kept: {}", checked.error());
    return false;
  }

  if (!join) {
    if (auto s = writeNumberJumpPending(db_path); !s) return Fail(Wrap(s.error(), "record the owed number jump"));
  }
  auto undoMarker = [&] {
    if (!join) ::unlink(beside(db_path, kMarker).c_str());
  };
  if (exists(db_path)) {
    std::string pre_name = fmt::format("pre-restore-{}.db", backupStamp(clock::Now()));
    std::string pre = paths::Join({*dir, pre_name});
    if (auto s = writeRestoreSwap(db_path, pre_name); !s) {
      undoMarker();
      return Fail(Wrap(s.error(), "journal restore swap"));
    }
    if (auto s = failStep("journal written"); !s) return Fail(s.error());
    checkpointLive(db_path);
    if (auto s = renameFile(db_path, pre); !s) {
      clearRestoreSwap(db_path);
      undoMarker();
      return Fail(Wrap(s.error(), "set aside current db"));
    }
    // Best effort: the copy set aside keeps the owner-only mode it was made with otherwise.
    (void)::chmod(pre.c_str(), 0600);
    if (auto s = failStep("live set aside"); !s) return Fail(s.error());
    moveSideFiles(db_path, pre);
  }
  if (auto s = renameFile(staged, db_path); !s) return Fail(Wrap(s.error(), "apply restore"));
  clearRestoreSwap(db_path);
  return true;
}

}  // namespace cv::db
