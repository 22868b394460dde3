#pragma once
// The till's key/value settings store over table settings: one text value per
// dotted key ("store.currency"). It knows no key's meaning and holds no
// defaults: a missing key reads as not found and each caller applies its own.
// Two keys are special to it: "sync.bearer" lives in its own file once one is
// registered for the handle, and is never listed; a write of
// "barcode_enabled_symbologies" drops that setting's cache. Listings (All,
// GetByPrefix) also leave out every key whose value is a secret, so a page
// built from them never shows one. Values go in and come out exactly as given.
//
// Every operation runs on the querier it is given (the pool, or the caller's
// transaction, which a write joins: a file-backed bearer is written at once
// all the same). A SettingsRepo holds the handle whose bearer file and
// symbology cache it uses; any number of them may exist and are safe to use
// from any thread. Failures come back wrapped with the key or the operation,
// never logged here.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"

namespace cv::settings {

using SettingsMap = std::map<std::string, std::string>;

class SettingsRepo {
 public:
  explicit SettingsRepo(db::DB& db) : db_(&db) {}

  // The value, or nothing when the key is missing (an empty value is found).
  Result<std::optional<std::string>> Get(const Context& ctx, db::Querier& q, std::string_view key) const;
  // Get of every key in one read: the keys found with their values, a missing
  // key left out. Keys match exactly, secrets and the bearer included.
  Result<SettingsMap> GetMany(const Context& ctx, db::Querier& q, std::span<const std::string_view> keys) const;
  Status Set(const Context& ctx, db::Querier& q, std::string_view key, std::string_view value) const;
  // Every key in one transaction, in ascending byte order, with one timestamp.
  Status SetMany(const Context& ctx, db::Querier& q, const SettingsMap& values) const;
  // Like SetMany, but only on a till that follows a main till: ErrNotReplica
  // otherwise, and nothing is written.
  Status SetIfReplica(const Context& ctx, db::Querier& q, const SettingsMap& values) const;
  // The stored value; when the key is missing, value is stored and returned.
  // Concurrent callers agree on one value.
  Result<std::string> GetOrCreate(const Context& ctx, db::Querier& q, std::string_view key,
                                  std::string_view value) const;
  // Every listable key that begins with prefix (ASCII letters match in any case).
  Result<SettingsMap> GetByPrefix(const Context& ctx, db::Querier& q, std::string_view prefix) const;
  // Every listable key.
  Result<SettingsMap> All(const Context& ctx, db::Querier& q) const;
  // Deleting a missing key succeeds.
  Status Delete(const Context& ctx, db::Querier& q, std::string_view key) const;
  // Whether the shop sells stock it does not track ("pos.allow_negative_inventory").
  Result<bool> ShopStockUntracked(const Context& ctx, db::Querier& q) const;
  // Whether this till follows a main till.
  Result<bool> IsReplica(const Context& ctx, db::Querier& q) const;

  // The barcode symbologies the shop has enabled ("barcode_enabled_symbologies",
  // a JSON list of ids), served from the handle's cache after the first read.
  // A missing key is first stored as the default set. Blank ids are dropped;
  // a list left empty reads as the default set. On a failure the default set
  // comes back beside the error, so a scan can go on with it.
  struct EnabledSymbologies {
    std::shared_ptr<const std::vector<std::string>> ids;
    std::optional<Error> err;
  };
  EnabledSymbologies EnabledBarcodeSymbologies(const Context& ctx, db::Querier& q) const;
  // Writes the whole list as the setting (no check of the ids, an empty list
  // included: it reads as the default set) and drops the cache.
  Status SetEnabledBarcodeSymbologies(const Context& ctx, db::Querier& q, std::span<const std::string> ids) const;
  // Enables (appended at the end) or disables (every copy dropped) one id in
  // one transaction, and answers the new list. Disabling the last one is
  // ErrBarcodeSymbologyRequired and writes nothing. Any id is accepted.
  Result<std::vector<std::string>> SetBarcodeSymbologyEnabled(const Context& ctx, db::Querier& q, std::string_view id,
                                                              bool enabled) const;
  // The list SetBarcodeSymbologyEnabled would write, without writing it.
  Result<std::vector<std::string>> NextBarcodeSymbologySet(const Context& ctx, db::Querier& q, std::string_view id,
                                                           bool enabled) const;
  // Drops the handle's cached symbologies, for a writer of the setting that
  // goes around this store (the admin bundle's apply, after its commit).
  void InvalidateBarcodeSymbologies() const;

  // The sync bearer's rotation on this till. With the bearer file: the
  // previous bearer (empty when none); a compare-and-set of old to new that
  // keeps old as the previous bearer; and the return to the previous bearer
  // when the main till refused the current one. Without the file, the
  // rotation changes the row only when it holds old, there is no previous
  // bearer and nothing is adopted. Equal or empty bearers rotate nothing.
  Result<std::string> SyncBearerPrev(const Context& ctx, db::Querier& q) const;
  Result<bool> RotateSyncBearer(const Context& ctx, db::Querier& q, std::string_view old_bearer,
                                std::string_view new_bearer) const;
  struct AdoptedBearer {
    std::string bearer;  // the bearer now current, when adopted
    bool adopted = false;
    // The adoption took effect, but the refused bearer could not be kept as
    // the previous one.
    std::optional<Error> prev_err;
  };
  Result<AdoptedBearer> AdoptPrevSyncBearer(const Context& ctx, db::Querier& q, std::string_view refused) const;

  db::DB& handle() const { return *db_; }

 private:
  db::DB* db_;
};

// The refusal to disable the last enabled barcode symbology.
extern const Error ErrBarcodeSymbologyRequired;  // "at least one barcode symbology must stay enabled"

// Every id of the barcode registry in its order, less the scale labels that
// carry a weight or a price; a fresh list on each call.
std::vector<std::string> DefaultEnabledBarcodeSymbologyIDs();

}  // namespace cv::settings
