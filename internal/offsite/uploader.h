#pragma once
// The uploader: rounds that copy the till's newest own local backup to the
// cloud, at most once every 20 hours. A round first finishes an upload an
// earlier round began (sending only the parts the cloud lacks), else strips
// the newest own backup of the cloud identity, compresses and seals it under a
// key derived for this backup and sends it in numbered parts. Every outcome is
// recorded in settings: success, failure with back-off, a refusal that holds
// rounds off for a day, and a problem once failures last.
//
// The key side (escrow.cpp) makes sure before each upload that the till holds
// the shop's current key and that the cloud knows it, and carries out the
// owner's key actions.
//
// One round runs at a time (a second returns at once). The owner's key actions
// take no round lock; they meet a round only through the key file, which the
// key store serialises, and settings.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/offsite/cloud_client.h"
#include "internal/offsite/key_store.h"

namespace cv::db {
class DB;
}

namespace cv::offsite {

// The settings the uploader reads and writes.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) = 0;
  virtual Status Set(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // All of them in one transaction.
  virtual Status SetMany(const Context& ctx, const std::map<std::string, std::string>& values) = 0;
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
};

// The settings table of the database.
class DBStore final : public Store {
 public:
  explicit DBStore(db::DB& db) : db_(&db) {}
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override;
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Status SetMany(const Context& ctx, const std::map<std::string, std::string>& values) override;
  Status Delete(const Context& ctx, std::string_view key) override;

 private:
  db::DB* db_;
};

// Whether the till may make off-site backups (CheckGate, service.h).
enum class GateState { GateOpen, GateNotEnrolled, GateNotMainTill };

extern const Error ErrNothingToUpload;  // "nothing to upload"
// The key side's errors.
extern const Error ErrKeyNotShops;       // "offsitebackup: that key does not belong to this shop's backups"
extern const Error ErrNoNewKeyNeeded;    // "offsitebackup: this till does not need a new backup key"
extern const Error ErrOwnerMustApprove;  // "offsitebackup: the owner must approve a new backup key on <site>"
extern const Error ErrNoFurtherGeneration;  // "offsitebackup: no further key generation is possible"

// Not enough room in the backups folder.
struct diskError {
  uint64_t need = 0, free = 0;
  Error AsError() const;
};

// The settings of off-site backups.
namespace keys {
inline constexpr std::string_view kNextAttemptAt = "backup.offsite.next_attempt_at";
inline constexpr std::string_view kPendingID = "backup.offsite.pending_id";
inline constexpr std::string_view kPendingFile = "backup.offsite.pending_file";
inline constexpr std::string_view kPendingMeta = "backup.offsite.pending_meta";
inline constexpr std::string_view kLastSuccessAt = "backup.offsite.last_success_at";
inline constexpr std::string_view kLastSnapshot = "backup.offsite.last_snapshot";
inline constexpr std::string_view kLastError = "backup.offsite.last_error";
inline constexpr std::string_view kLastErrorAt = "backup.offsite.last_error_at";
inline constexpr std::string_view kFailingSince = "backup.offsite.failing_since";
inline constexpr std::string_view kAttempts = "backup.offsite.attempts";
inline constexpr std::string_view kRefusedReason = "backup.offsite.refused_reason";
inline constexpr std::string_view kLastCopiedAt = "backup.last_copied_at";
inline constexpr std::string_view kKeyInCloud = "backup.offsite.key_in_cloud";
inline constexpr std::string_view kEscrowBlocked = "backup.offsite.escrow_blocked";
inline constexpr std::string_view kLinkCopy = "backup.offsite.link_copy";
inline constexpr std::string_view kKeyExportedAt = "backup.offsite.key_exported_at";
// Whether the cloud held a copy of the key at the last look ("1"), so that a
// revoked till knows whether its key file is the only copy.
inline constexpr std::string_view kCloudHoldsKey = "backup.offsite.cloud_holds_key";
}  // namespace keys

inline constexpr std::string_view kProblemFailed = "backup.offsite_failed";
inline constexpr std::string_view kProblemKeyOnlyHere = "backup.offsite.key_only_here";

class Uploader {
 public:
  std::string DBPath;
  Store* Settings = nullptr;
  offsite::Cloud* Cloud = nullptr;
  std::function<GateState(const Context&, Time)> Gate;  // empty: always open
  std::string AppVersion;
  std::function<int()> SchemaVersion;
  std::function<Time()> Now;
  std::function<void(const Context&, std::chrono::nanoseconds)> Sleep;
  std::function<Result<uint64_t>(std::string_view path)> FreeDisk;
  std::function<Status(std::string_view src, std::string_view dst)> Strip;
  KeyStore Keys;
  std::function<std::string()> StoreID;

  // One round; force skips the waiting rules. Outcomes are recorded, not
  // returned; only an ended context comes back, and is never recorded.
  Status Round(const Context& ctx, bool force);

  // The owner's key actions.
  Status StartNewKey(const Context& ctx);
  Status EnterSavedKey(const Context& ctx, std::string_view code);
  Status ApplyKeyChoice(const Context& ctx);

  // The till no longer serves that store (revoked, or moved to another
  // shop): the store's key file goes only when another copy of the key exists
  // (the cloud held one at the last look, or it was exported); otherwise it
  // stays and the problem "backup.offsite.key_only_here" is raised.
  void StoreLeft(const Context& ctx, std::string_view store_id);

  // ---- internals, open to the package's tests ----
  struct pendingMeta {
    std::string snapshot, taken_at;
    int64_t part_max = 0, parts = 0, ciphertext_bytes = 0, plaintext_bytes = 0;
    std::string started_at;
  };

  Result<LoadedKey> ensureKey(const Context& ctx);
  Status registerKey(const Context& ctx, std::span<const unsigned char> key, int generation);
  void syncEscrow(const Context& ctx, std::span<const unsigned char> key, int generation, const KeyState& state);
  std::string choice(const Context& ctx);
  void noteBlocked(const Context& ctx, bool blocked);
  void resume(const Context& ctx);

 private:
  Status startUpload(const Context& ctx, Time now, const std::string& dir, const std::string& last);
  Status finishUpload(const Context& ctx, Time now, const std::string& dir, bool resuming, const std::string& id,
                      const std::string& file, const pendingMeta& meta);
  Status putPart(const Context& ctx, const std::string& id, int64_t n, std::string_view bytes,
                 const std::string& digest);
  void succeed(const Context& ctx, Time now, const std::string& snapshot);
  void dropPending(const Context& ctx, const std::string& dir);
  Status record(const Context& ctx, Time now, const std::optional<Error>& err);
  void fail(const Context& ctx, Time now, const Error& err);
  void noteCloudCopy(const Context& ctx, bool held);

  Time now() const;
  void sleep(const Context& ctx, std::chrono::nanoseconds d) const;
  std::string storeID() const;
  int schemaVersion() const;
  Result<uint64_t> freeDisk(std::string_view path) const;
  std::string get(const Context& ctx, std::string_view key);

  std::mutex mu_;
};

// The error code of a failure as recorded and logged: "disk", "rate_limited",
// "too_large", "not_enabled", "server", "network" or "other".
std::string classify(const Error& err);
// The canonical hyphenated form only (8-4-4-4-12 hexadecimal digits).
std::optional<BackupID> parseUUID(std::string_view text);
// Free bytes of the volume holding path.
Result<uint64_t> probeFree(std::string_view path);
// Reads in to its end through gzip level 1 (in a task of its own) into Seal
// writing to dst; a failure at either end stops both.
Status sealStream(int in, const Sink& dst, std::span<const unsigned char> key, const BackupID& id);
// Compresses src at gzip level 1 and seals it into dst (0600); the size of dst.
// On any failure dst is removed.
Result<int64_t> sealFile(const std::string& src, const std::string& dst, std::span<const unsigned char> key,
                         const BackupID& id);

}  // namespace cv::offsite
