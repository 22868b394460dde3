#pragma once
// Local backups: whole copies of the till's database in the folder "backups"
// beside the database file, their names, their listing with an age that a
// wrong file clock cannot fake, and their removal by count, by age and by hand.
// Every call takes the database file path first. Safe from any thread: the
// three deleting operations share one process-wide lock; the others take none.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {

class DB;

extern const Error ErrInvalidBackupName;  // "invalid backup name"
extern const Error ErrBackupNotFound;     // "backup not found"
extern const Error ErrNewestBackupKept;   // "the newest backup is never deleted"

struct BackupInfo {
  std::string Name;  // bare file name
  int64_t Size = 0;
  Time ModTime{};
  // The age reference: the file time, or the stamp in the name when the file
  // claims to come from the future; zero when neither can be trusted.
  Time EffectiveTime{};
  bool AgeKnown = false;
};

// The backups folder, created (0755) when missing; "backup dir: ...".
Result<std::string> BackupDir(std::string_view db_path);

// Writes a new own backup "corvane-pos-<UTC stamp>.db" (owner-only) with
// VACUUM INTO and returns its path. The copy is made under a temporary name,
// flushed to the disk and only then given its name, so a backup under a
// backup's name is always whole. Every call writes a file of its own: a
// later one within the same second (or one beside it at the same time) is
// "corvane-pos-<UTC stamp>-<2..99>.db". "vacuum into: ...", "keep backup: ...".
Result<std::string> Snapshot(DB& db, std::string_view db_path);

// At start, before anything can be writing one: removes the copies a stop
// left unfinished ("cv-backup-*.db" and their side files) and any backup
// left with its journal or write-ahead log beside it (written in place by
// an earlier build); how many were removed.
Result<int> SweepUnfinishedBackups(std::string_view db_path);

// The backups, those of known age first (newest first), then by name descending.
Result<std::vector<BackupInfo>> ListBackups(std::string_view db_path);
Result<std::vector<BackupInfo>> ListBackupsAt(std::string_view db_path, Time now);

// The name of the newest own (not uploaded) backup of a listing; empty when none.
std::string NewestOwnBackup(std::span<const BackupInfo> list);

// A bare file name "corvane-pos-*.db".
bool ValidBackupName(std::string_view name);
// A backup name whose part before ".db" ends in "-file" and digits or nothing.
bool IsUploadedBackupName(std::string_view name);

// Keeps the first keep backups of the listing (at least 1) and, outside them,
// the newest own one; deletes the rest best effort. Fails only when the
// listing does.
Status PruneBackups(std::string_view db_path, int keep);

// Deletes own backups of known age older than days (at least 1) as of now,
// except the newest own one and the names in keep; returns how many went.
Result<int> PruneBackupsOlderThan(std::string_view db_path, int days, Time now, std::span<const std::string> keep);

// Deletes one backup by name: ErrInvalidBackupName, ErrNewestBackupKept,
// ErrBackupNotFound, or the file system's error.
Status DeleteBackup(std::string_view db_path, std::string_view name);

struct Pruned {
  int Removed = 0;
  int64_t Freed = 0;  // bytes
};

// Thins the "pre-restore-<stamp>.db" copies: one of the newest keep_count that
// is at most keep_age old stays; any other goes once older than max_age.
Result<Pruned> PrunePreRestore(std::string_view db_path, int keep_count, std::chrono::nanoseconds keep_age, Time now,
                               std::chrono::nanoseconds max_age);

// A backup-like file opened as a database of its own (one connection, none of
// the live database's SQL functions, schema code untrusted, defensive mode):
// read-write for embedding and restoring pictures, read-only for inspection.
Result<std::unique_ptr<DB>> openBackupFile(std::string_view path);
Result<std::unique_ptr<DB>> openBackupReadOnly(std::string_view path);
// The same through a read-only URI of the caller's (another VFS).
Result<std::unique_ptr<DB>> openBackupReadOnlyURI(std::string_view path, std::string uri);

// Pictures of the shop (under the assets root: "items", "categories", "logo")
// carried inside a backup, so that restoring it brings them back.
struct SnapshotResult {
  std::string path;          // empty when no copy was written
  std::optional<Error> err;  // with a path: the copy lacks the pictures
};
// Snapshot, then the pictures into its table "cv_backup_assets";
// "add photos to backup: ..." when only the pictures failed.
SnapshotResult SnapshotWithAssets(DB& db, std::string_view db_path, std::string_view assets_root);

struct PhotoCheck {
  bool lacks = false;
  std::optional<Error> err;
};
// Whether the backup has no picture table while the shop has pictures.
PhotoCheck BackupLacksPhotos(std::string_view backup_path, std::string_view assets_root);

// At start after a restore: writes the pictures the restored live database
// carries back under the assets root and drops their table. Stored paths that would
// leave their folder are passed over. The first failed picture: "restore
// photo <path>: ..."; the others are still written.
struct AssetsRestored {
  int written = 0;
  std::optional<Error> err;
};
AssetsRestored RestoreBackupAssets(DB& live, std::string_view assets_root);

// Copies a backup byte for byte to to (created owner-only or truncated),
// flushed to the disk; a copy that fails half-way is removed again.
Status CopyBackupFile(const std::string& from, const std::string& to);

// "20260314-210500": the UTC stamp of backup names.
std::string backupStamp(Time t);
// Reads a stamp; false when it is not one.
bool parseBackupStamp(std::string_view s, Time& out);

}  // namespace cv::db
