#pragma once
// Restoring a backup. While the server runs a backup is only staged (put at
// "restore-pending.db" beside the database, as a second name of the kept
// backup where the folders share a file system, so whatever replaces a
// staged copy replaces the name and never writes through it); the next start,
// before anything opens the database, checks the staged copy, carries this
// till's own identity and number floors into it, sets the live file aside as
// "backups/pre-restore-<stamp>.db" and moves the copy into place. A journal
// ("restore-swap") lets a start that follows a crash finish or undo a swap cut
// short; a marker ("restore-numbers-pending") tells the boot's checks that
// receipt and Z numbers must jump past what other tills may have issued. The
// checks run on a throw-away copy ("restore-checking.db"), so a start cut
// short while checking leaves the staged copy as it was and the next start
// checks it again. A staged copy whose content fails its checks is withdrawn
// and "restore-refused" says so; one that cannot be checked now (a full disk,
// a lock) stays staged.
//
// Every call takes the database file path first. The swap and its recovery run
// only in the boot, alone, under the data-folder lock; staging and the marker
// calls may run from any thread and take no lock (a second staging replaces
// the first). Files written here are owner-only.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::db {

// Puts the backup of that name at "restore-pending.db" (a second name for the
// file, or a copy where the folders cannot share one) and withdraws an
// earlier refusal. ErrInvalidBackupName; "backup not found: ...".
Status StageRestore(std::string_view db_path, std::string_view name);

// The staged copy's path ("restore-pending.db" beside the database).
std::string StagedRestorePath(std::string_view db_path);

bool PendingRestore(std::string_view db_path);
// A restore of a backup (made here, brought in or from the cloud) is staged:
// PendingRestore of a copy that is no join.
bool BackupRestorePending(std::string_view db_path);
bool RestoreSwapPending(std::string_view db_path);
// The last staged copy was refused at start; cleared by the next staging.
bool RestoreRefused(std::string_view db_path);

// Finishes a swap cut short, then applies a staged restore (or join, when
// "replica-identity.json" lies beside the database). True when a copy was
// put in place. A refused copy, or one that could not be checked now, is no
// error: false, the live data stays.
Result<bool> ApplyPendingRestore(std::string_view db_path);
// True when it finished an interrupted restore; false when nothing was in
// flight or it put the previous data back.
Result<bool> RecoverInterruptedRestore(std::string_view db_path);

bool NumberJumpPending(std::string_view db_path);
// The marker's token; "mtime-<RFC 3339 nano>" for a blank marker; "" when it
// cannot be read.
std::string NumberJumpToken(std::string_view db_path);
// Records that a number jump is owed under token. A marker already there is
// kept unless may_replace answers yes for its token.
Status OweNumberJump(std::string_view db_path, std::string_view token,
                     const std::function<bool(std::string_view present)>& may_replace = {});
// A failure other than absence is only logged.
void ClearNumberJumpPending(std::string_view db_path);

}  // namespace cv::db
