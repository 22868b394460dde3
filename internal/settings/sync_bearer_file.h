#pragma once
// Where "sync.bearer" lives once the boot has moved it out of the settings
// table: the file "<data>/secrets/sync-bearer" (0600 in a 0700 folder), with
// "sync-bearer-prev" beside it holding the bearer the last rotation replaced.
// A handle is registered once; with no registration the key is an ordinary
// settings row. Every write replaces a file by the rename of a complete
// temporary file, so a reader without the lock sees the old bearer or the new
// one, never part of one. Thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
}

namespace cv::settings {

inline constexpr std::string_view kSyncBearerKey = "sync.bearer";

// The bearer file of one handle, as the settings store uses it.
class SyncBearerFile {
 public:
  virtual ~SyncBearerFile() = default;
  // The bearer, nothing when the file is missing or empty. Takes no lock.
  virtual Result<std::optional<std::string>> Read() = 0;
  // Under the bearer lock: drops the previous bearer, then writes value (an
  // empty value removes the file).
  virtual Status Store(std::string_view value) = 0;
  // Under the bearer lock: the stored bearer, or value written as the new one.
  virtual Result<std::string> GetOrCreate(std::string_view value) = 0;
  // Under the bearer lock: the previous bearer, empty when none.
  virtual Result<std::string> Prev() = 0;
  // Under the bearer lock: when the file holds old_bearer, old_bearer becomes
  // the previous bearer and new_bearer the current one.
  virtual Result<bool> Rotate(std::string_view old_bearer, std::string_view new_bearer) = 0;
  // Under the bearer lock: when the file holds refused and a different
  // previous bearer exists, the two trade places; the adopted bearer, or
  // nothing when they did not.
  struct Adopted {
    std::string bearer;
    bool adopted = false;
    std::optional<Error> err;  // a failure after the adoption took effect
  };
  virtual Result<Adopted> AdoptPrev(std::string_view refused) = 0;
};

// The bearer file at path and its "-prev" companion.
std::shared_ptr<SyncBearerFile> NewSyncBearerFile(std::string path);

// Registers the bearer file of a handle; a handle is registered once, later
// calls change nothing.
void registerSyncBearerFile(const db::DB& handle, std::shared_ptr<SyncBearerFile> file);
// The registered file of a handle, or null.
std::shared_ptr<SyncBearerFile> registeredBearerFile(const db::DB& handle);

// Moves a "sync.bearer" row into the file at path, deletes the row so that no
// copy of it stays in the database files, and registers the file for the
// handle. A second call for a registered handle does nothing. On failure the
// handle stays unregistered and the row in use.
Status KeepSyncBearerOutOfDB(const Context& ctx, db::DB& handle, std::string_view path);

// The file's content less one trailing line feed; not found when missing or
// empty. "read sync bearer file: ...".
Result<std::optional<std::string>> readSyncBearerFile(const std::string& path);
// Replaces the file with value (0600, folder 0700), or removes it for an empty one.
Status writeSyncBearerFile(const std::string& path, std::string_view value);

}  // namespace cv::settings
