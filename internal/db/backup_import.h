#pragma once
// Backup files that come from outside (an upload, a copy fetched back from
// off-site storage): checked in a staged copy in the backups folder, migrated
// to this build's schema, stripped of the other till's cloud identity and kept
// under an uploaded-backup name; copies without the identity for the off-site
// upload; the sweep of staged uploads a stop left behind. Safe from any
// thread: each import works on its own staged file.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {

extern const Error ErrBackupTooLarge;   // "backup file is larger than this till can take"
extern const Error ErrBackupTooNew;     // "backup was made by a newer version of Corvane"
extern const Error ErrBackupTooOld;     // "backup was made by a version too old to restore"
extern const Error ErrBackupOtherShop;  // "backup belongs to another shop"
// ErrNotABackup ("not a Corvane backup") comes from schema_check.h.

struct ImportedBackup {
  std::string Name;  // kept as, in the backups folder
  std::string ShopName;
  int64_t Sales = 0;  // completed or voided
  Time NewestSale{};  // zero without sales
};

// Fills buf with up to its size; 0 at the end; an error ends the stream.
using ByteSource = std::function<Result<size_t>(char* buf, size_t size)>;

// Reads at most limit + 1 bytes from the stream into a staged file and keeps
// it when it passes every check. live_store_id may be empty. Every refusal
// leaves nothing behind.
Result<ImportedBackup> ImportBackupFile(std::string_view db_path, const ByteSource& read, int64_t limit,
                                        std::string_view live_store_id);

// A copy of src at dst (which must not exist) without the cloud identity;
// on failure nothing is left at dst.
Status StripCloudIdentityCopy(std::string_view src, std::string_view dst);

// At start, before any import can run: deletes every staged upload (and its
// side files) a stopped process left behind.
Result<int> SweepOrphanedUploads(std::string_view db_path);

// A stored time in RFC 3339 or "YYYY-MM-DD HH:MM:SS" (also with "T"), read as
// UTC when it has no zone; the zero time when it is none of these.
Time parseSQLiteTime(std::string_view s);

}  // namespace cv::db
