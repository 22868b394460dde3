#pragma once
// The till's own register of card readers (card_readers) and the credentials
// of phones paired as readers (card_reader_credentials). Readers belong to
// this till: they travel in no journal or bundle. A reader is never deleted:
// removal marks the row, so history keeps its name and the one-time import of
// legacy "<entry>_reader_id" plug-in settings never brings it back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class DB;
class Querier;
}  // namespace cv::db

namespace cv::cardreaders {

inline constexpr int kMaxActiveReaders = 32;

// Compared by identity (cv::Is).
extern const Error ErrNotFound;  // "card reader not found"
extern const Error ErrName;      // "card reader name must be 1-40 characters and unused"
extern const Error ErrID;        // "card reader id is invalid or already added"
extern const Error ErrKind;      // "card reader kind is not allowed here"
extern const Error ErrLimit;     // "card reader limit reached"

struct CardReader {
  std::string ID;
  std::string Name;
  std::string MethodKey;
  std::string PluginID;
  std::string ReaderRef;
  std::string Kind;       // "cloud", "phone", "external", "tap_to_pay" or "sdk"
  std::string Transport;  // "internet", "none", "device_own", "bluetooth" or "usb"
  std::string DeviceSerial;
  std::string BoundAt;
  std::string Source;  // "manual", "migrated" or "paired"
  int64_t SortOrder = 0;
  bool UnattendedDefault = false;
  std::string LastUsedAt;
  std::string RemovedAt;
};

// 1 to 128 of A-Z a-z 0-9 _ . : -, no "..", beginning with a letter or digit.
bool ValidCardReaderRef(std::string_view ref);

class CardReaderRepo {
 public:
  explicit CardReaderRepo(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  // Runs after a removal deleted plug-in settings (after the commit).
  void OnSettingsChanged(std::function<void()> callback) { on_settings_changed_ = std::move(callback); }

  // Active readers by sort order, creation and id.
  Result<std::vector<CardReader>> ListActive(const Context& ctx) const;
  Result<std::vector<CardReader>> ListActiveByMethod(const Context& ctx, std::string_view method) const;
  // Removed readers included.
  Result<CardReader> Get(const Context& ctx, std::string_view id) const;
  Result<CardReader> GetByRef(const Context& ctx, std::string_view method, std::string_view ref) const;
  // Revives a removed reader of the same method and reference (keeping its id).
  Result<CardReader> Create(const Context& ctx, const CardReader& in) const;
  // A phone's reader with its credential, in one transaction; kind "phone" only.
  Result<CardReader> CreatePaired(const Context& ctx, std::string_view bearer_hash, std::string_view pin,
                                  const CardReader& in) const;
  Status Rename(const Context& ctx, std::string_view id, std::string_view name) const;
  // direction: -1 up, 1 down; past either end nothing changes.
  Status Move(const Context& ctx, std::string_view id, int direction) const;
  Status SetUnattendedDefault(const Context& ctx, std::string_view id, bool on) const;
  Status TouchLastUsed(const Context& ctx, std::string_view id) const;
  // Whether plug-in settings naming the reader were deleted.
  Result<bool> SoftRemove(const Context& ctx, std::string_view id) const;
  // The register-scope "_reader_id" setting of the reader's plug-in naming it; "" when none.
  Result<std::string> LegacySettingKey(const Context& ctx, const CardReader& r) const;
  // The number of readers imported from legacy settings.
  Result<int> MigrateLegacyReaderSettings(const Context& ctx) const;

 private:
  Result<std::vector<CardReader>> query(const Context& ctx, std::string_view method) const;
  Result<std::string> createTx(const Context& ctx, db::Querier& q, const CardReader& in) const;

  std::shared_ptr<db::DB> db_;
  std::function<void()> on_settings_changed_;
};

struct ReaderCredential {
  std::string ReaderID;
  std::string Name;
  std::string MethodKey;
  std::string PinSPKI;
  std::string NextPin;
  std::string LastSeenAt;
  std::string LastIP;
  std::string CreatedAt;
};

struct ProofHashes {
  std::string Current;
  std::string Previous;  // empty once its grace period is over
  bool Found = false;
};

// Bearer hashes are hex SHA-256 of the bearer, compared as opaque text.
class CardReaderCredentialRepo {
 public:
  explicit CardReaderCredentialRepo(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // An unrevoked credential of an active reader whose current bearer, or
  // previous one still in its grace period, has the hash.
  Result<std::optional<ReaderCredential>> ByBearerHashAt(const Context& ctx, std::string_view hash, Time now) const;
  // false when the presented bearer was already replaced or the reader is revoked.
  Result<bool> RotateBearer(const Context& ctx, std::string_view reader_id, std::string_view current_hash,
                            std::string_view new_hash, Time now) const;
  // false on a database failure as well, so a link is refused rather than kept.
  bool Active(const Context& ctx, std::string_view reader_id) const;
  Result<ProofHashes> ProofHashesByID(const Context& ctx, std::string_view reader_id, Time now) const;
  Status SetNextPin(const Context& ctx, std::string_view reader_id, std::string_view pin) const;
  Status PromotePin(const Context& ctx, std::string_view reader_id, std::string_view pin) const;
  void Touch(const Context& ctx, std::string_view reader_id, std::string_view addr) const;

 private:
  std::shared_ptr<db::DB> db_;
};

// The old bearer stays valid this long after a rotation, for a phone that lost the reply.
inline constexpr std::chrono::seconds kBearerGrace{600};

}  // namespace cv::cardreaders
